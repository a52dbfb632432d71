// The profile banner and the area screenshot's upload against the contract service.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "online/banner.h"
#include "online/upload.h"
#include "online_test_env.h"
#include "screen/snip_finish.h"
#include "share_test_env.h"

namespace zembra::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Unwraps the parse result without a check, so every literal passed in must be valid JSON.
Json parse(std::string_view text) { return *json::parse_text(text); }

// Reads the process's peak resident set size, which getrusage reports in kibibytes on Linux. Being
// a peak, it can only stay level or grow between two calls.
long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The type comes from the name's extension alone, ignoring case, and the folder does not exist, so
// the file is never looked at. std::filesystem gives ".png" an empty extension because a leading
// dot begins the stem, so that name is refused while ".hidden.png" is accepted. "photo." has the
// extension "." and is refused.
TEST(BannerType, comes_from_the_extension_alone) {
  struct Case {
    const char* name;
    const char* type;  // nullptr: refused
  };
  const Case cases[] = {
      {"Photo.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"x.PnG", "image/png"}, {"w.webp", "image/webp"},
      {"a.b.png", "image/png"},     {".hidden.png", "image/png"}, {"photo.gif", nullptr}, {"photo", nullptr},
      {".png", nullptr},            {"photo.", nullptr},     {"png", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = banner_content_type(fs::path("/pictures") / c.name);
    if (c.type) {
      ASSERT_TRUE(type);
      EXPECT_EQ(*type, c.type);
    } else {
      EXPECT_FALSE(type);
    }
  }
}

// Fixture for banner uploads; the service, app, fixture folder and login come from OnlineTest.
class Banner : public OnlineTest {
 protected:
  // `size` bytes that begin with the signature of the kind the name's extension says.
  fs::path picture(const std::string& name, std::size_t size) {
    fs::path path = fixture.dir.path() / name;
    std::string bytes = known_bytes(size, 3);
    std::string head = signature_for(name);
    // known_bytes fills `size` bytes, then their start is overwritten with the signature, cut to
    // the file's length. A picture smaller than its signature keeps its size, and an unknown
    // extension gives an empty signature that leaves the bytes untouched.
    bytes.replace(0, std::min(head.size(), bytes.size()), head.substr(0, std::min(head.size(), bytes.size())));
    write_bytes(path, bytes);
    return path;
  }

  static std::string signature_for(const std::string& name) {
    std::string lower;
    // Lower-cases byte by byte so "Photo.JPEG" matches ".jpeg". The cast to unsigned char keeps
    // tolower defined for bytes above 127.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with(".png")) return "\x89PNG\r\n\x1a\n";
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "\xff\xd8\xff\xe0";
    // The length 16 is passed because the literal holds NUL bytes, and the plain char-pointer
    // constructor would stop at the first of them.
    if (lower.ends_with(".webp")) return std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
    return "";
  }
};

// The picture is exactly kMaxBannerBytes long, which the logged size shows is 3145728 (3 × 1024 ×
// 1024), so the limit itself is accepted. The log holds three requests: the announce, the PUT to
// the storage, and the confirmation.
TEST_F(Banner, an_image_is_sent_to_the_upload_address_and_the_account_comes_back) {
  log_in();
  fs::path path = picture("Photo.JPEG", kMaxBannerBytes);
  auto me = upload_banner(app, path);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["id"], "u1");
  EXPECT_TRUE((*me)["banner"].is_string());
  Json log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  // The announce carries the size and the type taken from the name, before any byte is sent.
  EXPECT_EQ(log[0]["body"], R"({"size":3145728,"type":"image/jpeg"})");
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["headers"]["content-type"], "image/jpeg");
  EXPECT_EQ(log[1]["headers"]["content-length"], "3145728");
  // The storage PUT goes without the login's authorization header.
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
  // The service hashes what it received. Matching the reference hash of the file shows the bytes
  // arrived unchanged.
  EXPECT_EQ(log[1]["sha256"], python_reference({path})[0].sha256);
  EXPECT_EQ(log[2]["path"], "/api/profile/banner/done");
  EXPECT_EQ(log[2]["body"], "null");
}

// Cases run in order and share state: a log_in inside a prepare stays in force for later cases, so
// the first four run logged out. "one byte too many" fails on size though logged out, so size is
// checked before login, and "missing.gif" fails on type though the file does not exist.
TEST_F(Banner, refusals_come_in_the_order_type_size_login) {
  std::string long_text(500, 'q');
  long_text[3] = 'Z';
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;
    std::string error;
  };
  std::vector<Case> cases = {
      {"another type, never opened", [&] { return fixture.dir.path() / "missing.gif"; }, "Use a JPG, PNG or WebP image"},
      {"no such file", [&] { return fixture.dir.path() / "missing.png"; }, "No such file or directory (os error 2)"},
      {"one byte too many", [&] { return picture("big.png", kMaxBannerBytes + 1); }, "Banners can be up to 3 MB"},
      {"logged out", [&] { return picture("ok.webp", 20); }, "Log in under Account first."},
      {"no upload address",
       [&] {
         log_in();
         // "upload" is a number where an address is expected, and times 1 limits this scripted
         // reply to one request.
         service.script(parse(R"({"path":"/api/profile/banner","method":"POST","json":{"upload":5},"times":1})"));
         return picture("ok.png", 10);
       },
       "bad server reply"},
      {"the storage refuses it",
       [&] {
         log_in();
         // A 403 from the storage with a 500-character body. The expected error keeps only its
         // first 200 characters after "Upload failed: ".
         service.script(Json{{"path", "/upload/*"}, {"status", 403}, {"body", long_text}, {"times", 1}});
         return picture("ok.png", 10);
       },
       "Upload failed: " + long_text.substr(0, 200)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    auto reply = upload_banner(app, c.prepare());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    // Only the last two cases reach the service; every earlier refusal comes before any request.
    if (c.name != "no upload address" && c.name != "the storage refuses it") EXPECT_TRUE(service.requests().empty());
  }
  // No case, whichever step it fails at, reaches the confirmation.
  EXPECT_TRUE(service.requests("/api/profile/banner/done").empty());
}

// The bytes decide, not the extension. A JPEG head under a .png name is sent, while text, a GIF
// head, SVG, a RIFF of another kind, a PNG signature cut short and an empty file are all refused
// with the type error.
TEST_F(Banner, only_a_jpeg_png_or_webp_signature_is_sent_whatever_the_name) {
  struct Case {
    const char* name;
    std::string bytes;
    bool sent;
  };
  const std::string tail = known_bytes(200, 4);
  const Case cases[] = {
      {"png.png", "\x89PNG\r\n\x1a\n" + tail, true},
      {"jpeg.jpg", "\xff\xd8\xff\xdb" + tail, true},
      {"webp.webp", std::string("RIFF\xc8\0\0\0WEBPVP8L", 16) + tail, true},
      {"jpeg named png.png", "\xff\xd8\xff\xe1" + tail, true},
      {"text.png", "just some text, no picture at all", false},
      {"gif.png", "GIF89a" + tail, false},
      {"svg.webp", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"riff without webp.webp", std::string("RIFF\xc8\0\0\0WAVEfmt ", 16) + tail, false},
      {"png cut short.png", "\x89PNG\r\n", false},
      {"empty.jpeg", "", false},
  };
  log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    fs::path path = fixture.dir.path() / c.name;
    write_bytes(path, c.bytes);
    auto reply = upload_banner(app, path);
    if (c.sent) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(service.requests("/api/profile/banner/done").size(), 1u);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Use a JPG, PNG or WebP image");
      // A refusal by content comes before the announce, so the log stays empty.
      EXPECT_TRUE(service.requests().empty()) << "nothing is announced or sent";
    }
  }
}

// Makes a sparse 4 GiB file; 4ULL << 30 is unsigned long long because 4 << 30 does not fit a
// 32-bit int. The peak resident size may then grow by less than 100 MiB (100 × 1024 KiB), which
// reading the file's body would exceed.
TEST_F(Banner, a_huge_file_is_refused_without_being_read) {
  log_in();
  fs::path path = fixture.dir.path() / "huge.png";
  write_bytes(path, "");
  fs::resize_file(path, 4ULL << 30);  // sparse: four GiB that take no disk
  long before = peak_resident_kib();
  auto reply = upload_banner(app, path);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Banners can be up to 3 MB");
  EXPECT_LT(peak_resident_kib() - before, 100 * 1024) << "the file was read into memory";
  EXPECT_TRUE(service.requests().empty());
}

// Fixture for screenshot uploads; it adds nothing to OnlineTest.
class ShotUpload : public OnlineTest {};

// A PNG head of the given size, then any bytes: the service only stores them.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // The chunk header is built with an explicit length of 8 because it begins with NUL bytes.
  png += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    // Writes each value as four bytes, most significant first, so 1920 becomes 00 00 07 80.
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xff);
  }
  // 500 more bytes follow, so png_of(1920, 1080) is 24 + 500 = 524 bytes long.
  return png + known_bytes(500, 2);
}

TEST_F(ShotUpload, the_shot_is_announced_sent_confirmed_and_its_link_copied) {
  log_in();
  // keep_shots_forever shows up as "keep":true in the announce.
  fixture.state.settings.with_locked([](Settings& s) { s.keep_shots_forever = true; });
  std::string png = png_of(1920, 1080);
  auto outcome = upload_snip(app, png, "Valorant");
  ASSERT_TRUE(outcome) << outcome.error();
  Json log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/shots");
  // The announce carries the game, the width and height from the head, the keep flag, and the byte
  // size.
  EXPECT_EQ(log[0]["body"], R"({"game":"Valorant","height":1080,"keep":true,"size":)" + std::to_string(png.size()) +
                                R"(,"width":1920})");
  EXPECT_EQ(log[1]["headers"]["content-type"], "image/png");
  EXPECT_FALSE(log[1]["headers"].contains("authorization"));
  EXPECT_EQ(log[2]["path"], "/api/shots/shot-1/done");
  // The copied link is the service's /c/ address for the id the service assigned.
  std::string url = service.base() + "/c/shot-1";
  EXPECT_EQ(fixture.desktop.clipboard(), url);
  EXPECT_EQ(outcome->title, "Link copied");
  EXPECT_EQ(outcome->body, url) << "a link without https:// is shown whole";

  // With the raw link on, the image's own address is copied.
  fixture.state.settings.with_locked([](Settings& s) { s.shot_raw_link = true; });
  // The first 20 bytes of png_of(0, 0) keep the signature, the chunk header and the width but cut
  // off the height. The announce still reports 0 for both, and a missing game is sent as null.
  auto raw = upload_snip(app, png_of(0, 0).substr(0, 20), std::nullopt);
  ASSERT_TRUE(raw) << raw.error();
  // The raw link is the /s/ address of the second shot.
  EXPECT_EQ(fixture.desktop.clipboard(), service.base() + "/s/shot-2");
  EXPECT_EQ(service.requests("/api/shots").back()["body"],
            R"({"game":null,"height":0,"keep":true,"size":20,"width":0})");
}

TEST_F(ShotUpload, a_link_on_https_is_shown_without_its_scheme_and_failures_are_the_services_texts) {
  log_in();
  // Scripts the confirmation to return an https link. The clipboard gets it whole, while the shown
  // body drops the scheme.
  service.script(parse(R"({"path":"/api/shots/shot-1/done","json":{"id":"shot-1","kind":"shot","url":"https://zembra.app/c/k",
                           "title":"Screenshot","size":1,"views":0,"created":1}})"));
  auto outcome = upload_snip(app, png_of(2, 2), std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(fixture.desktop.clipboard(), "https://zembra.app/c/k");
  EXPECT_EQ(outcome->body, "zembra.app/c/k");

  // A 507 from the storage gives "Upload failed: " followed by the storage's body.
  service.script(parse(R"({"path":"/upload/*","status":507,"body":"full","times":1})"));
  EXPECT_EQ(upload_snip(app, png_of(2, 2), std::nullopt).error(), "Upload failed: full");
  // An announce reply holding only an id is not accepted.
  service.script(parse(R"({"path":"/api/shots","json":{"id":"x"},"times":1})"));
  EXPECT_EQ(upload_snip(app, png_of(2, 2), std::nullopt).error(), "bad server reply");
  // A 401 from any shots path gives the expired-login text and clears the stored token, as the
  // next line checks.
  service.script(parse(R"({"path":"/api/shots/*","status":401,"json":{"error":"x"},"times":1})"));
  EXPECT_EQ(upload_snip(app, png_of(2, 2), std::nullopt).error(), "Your login expired. Log in again under Account.");
  EXPECT_FALSE(fixture.state.token.copy());
  service.clear_requests();
  // With the token gone, the next upload is refused before it sends anything.
  EXPECT_EQ(upload_snip(app, png_of(2, 2), std::nullopt).error(), "Log in under Account first.");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zembra::testing

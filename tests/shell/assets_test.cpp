#include <gtest/gtest.h>

#include <fstream>

#include <httplib.h>

#include "fakes/temp_dir.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/file_server.h"
#include "shell/permissions.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Assets, lookup_follows_the_fallbacks) {
  auto index = lookup_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<title>Zembra!</title>"), std::string::npos);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  for (const char* same : {"/", "", "index.html?snip", "/index.html#x", "/index", "/no/such/page", "/assets/"}) {
    auto found = lookup_asset(same);
    ASSERT_TRUE(found) << same;
    EXPECT_EQ(found->bytes, index->bytes) << same;
  }
  // Every embedded script is found by its own path with its type.
  for (std::size_t i = 0; i < kAssetFileCount; ++i) {
    auto file = lookup_asset(kAssetFiles[i].path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, std::string(kAssetFiles[i].path).substr(1));
    if (file->path.ends_with(".js")) EXPECT_EQ(file->content_type, "text/javascript; charset=utf-8");
  }
  EXPECT_NE(kScriptHashes[0], nullptr);
  EXPECT_TRUE(std::string(kScriptHashes[0]).starts_with("'sha256-"));
}

TEST(Assets, pages_get_a_policy_that_allows_scripts_only_from_the_app) {
  std::string csp = content_security_policy("http://127.0.0.1:4567/0123456789abcdef0123456789abcdef");
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("media-src 'self' http://127.0.0.1:4567 "), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(granted_builtin_count(), 94u);
}

class Scope : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "clips" / "Doom" / ".thumbs");
    fs::create_directories(dir / "clips2");
    fs::create_directories(dir / "secret");
    fs::create_directories(dir / "data");
    write(dir / "clips" / "a.mp4", std::string(5000, 'v'));
    write(dir / "clips" / "Doom" / ".thumbs" / "a.jpg", "jpeg");
    write(dir / "clips2" / "b.mp4", "other");
    write(dir / "secret" / "key.txt", "secret");
    write(dir / "data" / "settings.json", "{}");
    fs::create_symlink(dir / "secret", dir / "clips" / "link");
    fs::create_symlink(dir / "data", dir / "clips" / "datalink");
    scope.protect(dir / "data");
    scope.allow_folder(dir / "clips");
    scope.allow_folder("/");
  }
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }
  TempDir dir;
  AssetScope scope;
};

TEST_F(Scope, decides_on_whole_resolved_paths) {
  using V = AssetScope::Verdict;
  struct Case {
    fs::path path;
    V verdict;
  };
  const Case cases[] = {
      {dir / "clips" / "a.mp4", V::Allowed},
      {dir / "clips" / "Doom" / ".thumbs" / "a.jpg", V::Allowed},
      {dir / "clips" / "missing.mp4", V::Missing},
      {dir / "clips2" / "b.mp4", V::Outside},  // a sibling whose name starts the same
      {dir / "clips" / ".." / "secret" / "key.txt", V::Outside},
      {dir / "clips" / "link" / "key.txt", V::Outside},  // a symbolic link leading out
      {dir / "clips" / "datalink" / "settings.json", V::Outside},
      {"/etc/passwd", V::Outside},
      {"relative/a.mp4", V::Outside},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.check(c.path).verdict, c.verdict) << c.path;
  scope.allow_file(dir / "clips2" / "b.mp4");
  EXPECT_EQ(scope.check(dir / "clips2" / "b.mp4").verdict, V::Allowed);
}

TEST_F(Scope, the_file_server_answers_ranges_and_refusals) {
  auto server = FileServer::start(scope, "zembra://app");
  ASSERT_TRUE(server) << server.error();
  std::string base = (*server)->base_url();
  httplib::Client client("127.0.0.1", (*server)->port());
  auto path_of = [&](const fs::path& p) { return file_url(base, p).substr(base.find('/', 7)); };

  auto whole = client.Get(path_of(dir / "clips" / "a.mp4"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 5000u);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");

  auto part = client.Get(path_of(dir / "clips" / "a.mp4"), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 100u);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/5000");

  auto tail = client.Get(path_of(dir / "clips" / "a.mp4"), {{"Range", "bytes=4990-"}});
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body.size(), 10u);

  EXPECT_EQ(client.Get(path_of(dir / "clips" / "a.mp4"), {{"Range", "bytes=9000-9100"}})->status, 416);
  EXPECT_EQ(client.Get(path_of(dir / "secret" / "key.txt"))->status, 403);
  EXPECT_EQ(client.Get(path_of(dir / "clips" / "link" / "key.txt"))->status, 403);
  EXPECT_EQ(client.Get(path_of(dir / "clips" / "gone.mp4"))->status, 404);
  // Without the run's token nothing is served.
  EXPECT_EQ(client.Get("/00000000000000000000000000000000" + path_of(dir / "clips" / "a.mp4").substr(33))->status, 404);
  // The app's own pages may read the file from script (CORS), others may not.
  EXPECT_EQ(client.Get(path_of(dir / "clips" / "a.mp4"), {{"Origin", "zembra://app"}})
                ->get_header_value("Access-Control-Allow-Origin"),
            "zembra://app");
  EXPECT_EQ(client.Get(path_of(dir / "clips" / "a.mp4"), {{"Origin", "https://evil.example"}})
                ->get_header_value("Access-Control-Allow-Origin"),
            "");
}

}  // namespace
}  // namespace zembra

namespace zembra {
namespace {

TEST(AppContextTest, identity_and_service_address) {
  ::unsetenv("ZEMBRA_SERVICE_URL");
  AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Zembra!");
  EXPECT_EQ(c.version, "0.9.2");
  EXPECT_EQ(c.product.major, 0);
  EXPECT_EQ(c.product.minor, 9);
  EXPECT_EQ(c.product.patch, 2);
  EXPECT_EQ(c.product.description, "Zembra! - instant replay game clipper");
  EXPECT_EQ(c.identifier, "app.zembra.desktop");
  EXPECT_TRUE(c.has_front_end);
  EXPECT_TRUE(c.update_endpoint.ends_with("/updates/latest.json"));
  ::setenv("ZEMBRA_SERVICE_URL", "http://127.0.0.1:9999/", 1);
  EXPECT_EQ(build_context().update_endpoint, "http://127.0.0.1:9999/updates/latest.json");
  ::unsetenv("ZEMBRA_SERVICE_URL");
}

}  // namespace
}  // namespace zembra

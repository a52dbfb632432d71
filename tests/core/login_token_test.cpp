#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "core/clip_store.h"
#include "core/login_token.h"
#include "fakes/temp_dir.h"
#include "platform/secrets.h"

namespace zembra {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The key file fallback lives in the local data folder, so each test gets its own.
class LoginToken : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  TempDir dir;
  std::optional<std::string> saved_;
};

TEST_F(LoginToken, round_trip_and_private_files) {
  ASSERT_TRUE(save_login_token(dir / "roaming", "tok-123.abc"));
  EXPECT_EQ(read_login_token(dir / "roaming"), "tok-123.abc");
  auto sealed = *files::read_file(dir / "roaming" / "account.bin");
  EXPECT_EQ(sealed.find("tok-123"), std::string::npos) << "the token must not be stored in the clear";
  EXPECT_EQ(mode_of(dir / "roaming" / "account.bin"), 0600u);
  // Without a Secret Service the key sits in a private file.
  if (!secrets::lookup(login_key_name())) {
    auto key_file = dir / "share" / "app.zembra.desktop" / "login.key";
    ASSERT_TRUE(fs::exists(key_file));
    EXPECT_EQ(mode_of(key_file), 0600u);
  }
}

TEST_F(LoginToken, unreadable_files_give_no_token_and_stay_on_disk) {
  fs::path roaming = dir / "roaming";
  fs::create_directories(roaming);
  fs::path account = roaming / "account.bin";
  ASSERT_TRUE(save_login_token(roaming, "tok"));  // makes sure a key exists
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""}, {"garbage", std::string(64, '\x5a')}, {"short", "abc"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_file_atomic(account, c.bytes));
    EXPECT_FALSE(read_login_token(roaming)) << c.name;
    EXPECT_EQ(*files::read_file(account), c.bytes) << c.name;
  }
  auto failure = protect_login_data("abc", ProtectMode::Read);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "The system could not read the login");

  // Sealed under someone else's key.
  ASSERT_TRUE(save_login_token(roaming, "tok"));
  std::string foreign_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  if (secrets::lookup(login_key_name())) {
    ASSERT_TRUE(secrets::store(login_key_name(), "Zembra! login key", foreign_key));
  } else {
    ASSERT_TRUE(files::write_file_atomic(dir / "share" / "app.zembra.desktop" / "login.key", foreign_key));
  }
  EXPECT_FALSE(read_login_token(roaming));
  EXPECT_TRUE(fs::exists(account));
}

// A token sealed with the key file's key (the Secret Service was away) stays readable when the Secret Service
// holds a key of its own, and the other way round.
TEST_F(LoginToken, a_token_sealed_with_either_key_stays_readable) {
  if (!secrets::store("zembra-test probe " + dir.path().string(), "probe", "x")) {
    GTEST_SKIP() << "no Secret Service answers here";
  }
  fs::path roaming = dir / "roaming";
  fs::path key_file = dir / "share" / "app.zembra.desktop" / "login.key";
  fs::create_directories(key_file.parent_path());
  ASSERT_TRUE(files::write_file_atomic(key_file, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", files::Privacy::Private));
  ASSERT_TRUE(save_login_token(roaming, "sealed-with-the-file"));

  // The Secret Service now holds another key; the file's key still opens the token.
  ASSERT_TRUE(secrets::store(login_key_name(), "Zembra! login key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="));
  EXPECT_EQ(read_login_token(roaming), "sealed-with-the-file");

  // New tokens are sealed with the Secret Service's key, which opens them with the key file still there.
  ASSERT_TRUE(save_login_token(roaming, "sealed-with-the-service"));
  EXPECT_EQ(read_login_token(roaming), "sealed-with-the-service");
  fs::remove(key_file);
  EXPECT_EQ(read_login_token(roaming), "sealed-with-the-service");
}

// A session bus that takes the connection and never answers: start-up must not wait for it, and the login still
// works through the key file.
TEST_F(LoginToken, a_secret_service_that_never_answers_is_not_waited_for) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose D-Bus connection is made below
  EXPECT_EXIT(
      {
        ::alarm(30);  // a hang ends the child and fails the test instead of stalling it
        fs::path socket_path = dir / "silent-bus";
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
          std::exit(2);
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
        fs::path roaming = dir / "roaming";
        bool saved = save_login_token(roaming, "tok").has_value();
        bool read_back = read_login_token(roaming) == std::optional<std::string>("tok");
        bool key_in_file = fs::exists(dir / "share" / "app.zembra.desktop" / "login.key");
        std::exit(saved && read_back && key_in_file ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A locked keyring is never asked to unlock (that would show the user a password prompt while the app starts):
// the Secret Service answers at once that it is locked, and the login goes through the key file instead.
TEST_F(LoginToken, a_locked_keyring_is_never_asked_to_unlock) {
  if (!std::getenv("ZEMBRA_TEST_LOCKED_KEYRING")) {
    GTEST_SKIP() << "needs a keyring of its own, which core.locked_keyring gives it";
  }
  ASSERT_TRUE(secrets::store("zembra-test key", "probe", "x"));
  ASSERT_EQ(std::system("dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets "
                        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                        ">/dev/null"),
            0);
  auto looked_up = secrets::lookup("zembra-test key");
  ASSERT_FALSE(looked_up);
  EXPECT_EQ(looked_up.error(), "the keyring is locked");
  auto stored = secrets::store("zembra-test other key", "probe", "y");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "the keyring is locked");

  ASSERT_TRUE(save_login_token(dir / "roaming", "tok"));
  EXPECT_EQ(read_login_token(dir / "roaming"), "tok");
  EXPECT_TRUE(fs::exists(dir / "share" / "app.zembra.desktop" / "login.key"));
}

TEST(ClipStore, accepted_forms_and_whole_file_refusal) {
  EXPECT_TRUE(parse_favorites("[]")->empty());
  EXPECT_FALSE(parse_favorites("{}"));
  EXPECT_EQ(parse_favorites(R"(["a.mp4","a.mp4","b.mp4"])")->size(), 2u);
  EXPECT_EQ(parse_clip_games(R"({"a.mp4":"Doom","a.mp4":"Quake"})")->at("a.mp4"), "Quake");
  EXPECT_FALSE(parse_clip_games(R"({"a.mp4":"Doom","b.mp4":5})"));
  EXPECT_FALSE(parse_clip_games(R"({"a.mp4":"Doom"} [])"));
  EXPECT_FALSE(parse_favorites("\xEF\xBB\xBF[]"));

  auto as_array = parse_squad_tags(R"({"a.mp4":["m1",null]})");
  auto as_object = parse_squad_tags(R"({"a.mp4":{"moment":"m1","other":[1,2]}})");
  ASSERT_TRUE(as_array && as_object);
  EXPECT_EQ(as_array->at("a.mp4"), as_object->at("a.mp4"));
  EXPECT_EQ(as_array->at("a.mp4"), (SquadTag{"m1", std::nullopt}));
  EXPECT_EQ(parse_squad_tags(R"({"a.mp4":{"moment":"m1","from":"Ann"}})")->at("a.mp4").from, "Ann");
  for (const char* refused : {R"({"a.mp4":["m1"]})", R"({"a.mp4":["m1",null,3]})", R"({"a.mp4":{"from":"x"}})",
                              R"({"a.mp4":{"moment":"m1","moment":"m2"}})", R"({"a.mp4":{"moment":5}})"}) {
    EXPECT_FALSE(parse_squad_tags(refused)) << refused;
  }
}

TEST(ClipStore, a_refused_file_empties_its_table_only_and_is_kept) {
  TempDir dir;
  ASSERT_TRUE(files::write_file_atomic(dir / "favorites.json", R"(["a.mp4"])"));
  ASSERT_TRUE(files::write_file_atomic(dir / "games.json", R"({"a.mp4":"Doom","b.mp4":7})"));
  ASSERT_TRUE(files::write_file_atomic(dir / "squad.json", R"({"a.mp4":{"moment":"m"}})"));
  ClipStore store = load_clip_store(dir.path());
  EXPECT_EQ(store.favorites.count("a.mp4"), 1u);
  EXPECT_TRUE(store.games.empty());
  EXPECT_EQ(store.squad_tags.size(), 1u);
  EXPECT_EQ(store.games_path, dir / "games.json");
  EXPECT_EQ(*files::read_file(dir / "games.json.bad"), R"({"a.mp4":"Doom","b.mp4":7})");
  EXPECT_FALSE(fs::exists(dir / "favorites.json.bad"));
  // A reload finds the same refused file: it is kept once. A different refusal gets a name of its own.
  load_clip_store(dir.path());
  EXPECT_FALSE(fs::exists(dir / "games.json.bad.1"));
  ASSERT_TRUE(files::write_file_atomic(dir / "games.json", R"({"a.mp4":null})"));
  load_clip_store(dir.path());
  EXPECT_EQ(*files::read_file(dir / "games.json.bad"), R"({"a.mp4":"Doom","b.mp4":7})");
  EXPECT_EQ(*files::read_file(dir / "games.json.bad.1"), R"({"a.mp4":null})");
  // Missing files are simply empty.
  TempDir empty;
  EXPECT_TRUE(load_clip_store(empty.path()).favorites.empty());
}

}  // namespace
}  // namespace zembra

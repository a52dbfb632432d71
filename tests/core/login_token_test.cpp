#include <gtest/gtest.h>

#include <sys/stat.h>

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
  // Missing files are simply empty.
  TempDir empty;
  EXPECT_TRUE(load_clip_store(empty.path()).favorites.empty());
}

}  // namespace
}  // namespace zembra

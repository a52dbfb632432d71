// An app state pointed at a fresh contract service, logged in as its user "u1" unless a test says otherwise.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/login_token.h"
#include "fakes/app_fixture.h"
#include "fakes/online_service.h"
#include "online/service.h"

namespace zembra::testing {

class OnlineTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_base(service.base()); }

  // A login as the app keeps it: the token in its slot and sealed in account.bin.
  std::string log_in(const std::string& user = "u1") {
    std::string token = service.token_for(user);
    fixture.state.token.set(token);
    EXPECT_TRUE(save_login_token(fixture.state.data_dir, token));
    return token;
  }

  bool account_file_exists() const { return std::filesystem::exists(fixture.state.data_dir / "account.bin"); }

  int account_changed_events() {
    int n = 0;
    for (const auto& e : fixture.desktop.events()) n += e.name == "account-changed" && e.payload == "null";
    return n;
  }

  // A program on PATH for the test's duration (the browser the login opens, as a script).
  void put_on_path(const std::string& name, const std::string& script) {
    auto bin = fixture.dir / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / name) << script;
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    if (old_path_.empty()) old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  AppFixture fixture;
  OnlineService service;
  App app = fixture.app;

 private:
  std::string old_path_;
};

}  // namespace zembra::testing

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture/ffmpeg.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zembra-ffmpeg-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Ffmpeg, the_program_beside_the_executable_wins_else_the_path_search) {
  TempDir with_file;
  std::ofstream(with_file.path / "ffmpeg") << "#!/bin/sh\n";
  TempDir with_folder;
  fs::create_directory(with_folder.path / "ffmpeg");
  TempDir without;

  EXPECT_EQ(locate_ffmpeg_from(with_file.path / "zembra"), with_file.path / "ffmpeg");
  EXPECT_EQ(locate_ffmpeg_from(with_folder.path / "zembra"), with_folder.path / "ffmpeg");
  EXPECT_EQ(locate_ffmpeg_from(without.path / "zembra"), fs::path("ffmpeg"));
  EXPECT_EQ(locate_ffmpeg_from(fs::path("zembra")), fs::path("ffmpeg"));
  EXPECT_EQ(locate_ffmpeg_from(std::nullopt), fs::path("ffmpeg"));
}

TEST(Ffmpeg, a_folder_named_ffmpeg_is_taken_and_then_fails_to_start) {
  TempDir dir;
  fs::create_directory(dir.path / "ffmpeg");
  auto request = ffmpeg_command();
  request.program = locate_ffmpeg_from(dir.path / "zembra");
  auto child = proc::spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

TEST(Ffmpeg, the_base_command_is_quiet_and_dies_with_the_app) {
  auto request = ffmpeg_command();
  EXPECT_EQ(request.program, locate_ffmpeg());
  EXPECT_EQ(request.args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y"}));
  EXPECT_EQ(request.stdin_mode, proc::Stdio::Null);
  EXPECT_EQ(request.stdout_mode, proc::Stdio::Null);
  EXPECT_EQ(request.stderr_mode, proc::Stdio::Null);
  EXPECT_TRUE(request.die_with_app);

  request.args.insert(request.args.end(), {"-f", "lavfi", "-i", "nullsrc=s=64x64", "-frames:v", "1", "-f", "null", "-"});
  auto child = proc::spawn(request);
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(child->wait().success());
}

}  // namespace
}  // namespace zembra

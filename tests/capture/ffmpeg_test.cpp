#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

TEST(Ffmpeg, the_progress_report_gives_the_output_time_of_each_finished_block) {
  EXPECT_EQ(FfmpegProgress::args(), (std::vector<std::string>{"-progress", "pipe:1", "-nostats"}));
  FfmpegProgress progress;
  // Before the first frame the time is not known; that block tells nothing.
  EXPECT_EQ(progress.feed("frame=0\nout_time_us=N/A\nout_time=N/A\nprogress=continue\n"), std::nullopt);
  // A block cut anywhere, even inside a line, counts when its last line is complete.
  EXPECT_EQ(progress.feed("frame=30\nout_time_us=1250"), std::nullopt);
  EXPECT_EQ(progress.feed("000\nout_time=00:00:01.250000\nprogr"), std::nullopt);
  EXPECT_EQ(progress.feed("ess=continue\n"), 1.25);
  // Two blocks in one piece: the later one; the last block ends with "progress=end", lines may end in CR LF.
  EXPECT_EQ(progress.feed("out_time_us=2000000\nprogress=continue\nout_time_us=2500000\r\nprogress=end\r\n"), 2.5);
  // A line that is not a number changes nothing.
  EXPECT_EQ(progress.feed("out_time_us=12x\nprogress=continue\n"), 2.5);
}

}  // namespace
}  // namespace zembra

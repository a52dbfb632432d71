// The separate microphone track of a clip, and copies of a clip without it.
//
// A clip saved with the microphone on a track of its own carries three audio streams, in this order: everything
// mixed, the game and application sound alone, and the microphone alone. A copy without the microphone keeps the
// first video stream and the second audio stream, unchanged, under the clip's own file name, so a file pasted or
// uploaded from it is named like the clip.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace zembra {

// How many lines of FFmpeg's description of an input describe an audio stream (they hold both "Stream #" and
// "Audio:").
int count_audio_stream_lines(std::string_view ffmpeg_output);

// Whether FFmpeg lists at least three audio streams in the file; false whenever FFmpeg cannot tell.
bool has_separate_mic_track(const std::filesystem::path& clip);

// "Zembra! no mic" in the local data folder (private to the user), created when missing. It is emptied at every
// start of the program.
Result<std::filesystem::path> nomic_folder();

// Where the copy of a clip lies: a subfolder of `folder` per clip path (two clips of one name in two folders never
// share a copy) holding the clip's file name.
std::filesystem::path nomic_copy_path(const std::filesystem::path& folder, const std::filesystem::path& clip);

// The copy of the clip without its microphone track, in `folder`: reused while it is not older than the clip,
// else made again by a stream copy. FFmpeg writes a name of its own and the finished file is renamed into place,
// so concurrent copies never write into each other.
Result<std::filesystem::path> copy_without_mic(const std::filesystem::path& clip, const std::filesystem::path& folder);

}  // namespace zembra

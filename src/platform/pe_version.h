// The description a Windows executable gives itself: the "FileDescription" string of its version resource, read
// straight from the PE file (Wine and Proton games are plain .exe files on the Linux disk).
//
// The file is untrusted input, so every read is bounds-checked, nothing recurses, and the reader asks only for
// the few pieces it needs: the headers, three levels of the resource directory and the version block itself.
// It uses nothing beyond the standard library, so a fuzzer can build it on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zembra::pe {

// Fills `into` with the bytes at `offset`; false when the file does not hold them all.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The largest piece of a file the reader asks for at once (a version block is a few KB).
inline constexpr std::size_t kMaxVersionBlockBytes = 256 * 1024;

// The FileDescription value for the language and code page of the first "\VarFileInfo\Translation" entry, as
// UTF-16 up to its first NUL (not trimmed, possibly empty); none when the file is not a PE image, has no
// version resource, or lacks the translation or the value.
std::optional<std::u16string> version_file_description(const ReadAt& read);

// The same over an image held in memory.
std::optional<std::u16string> version_file_description(std::span<const std::uint8_t> image);

}  // namespace zembra::pe

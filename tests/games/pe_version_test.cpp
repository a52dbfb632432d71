/*
 * Tests the reader that takes the FileDescription string out of a PE image's version resource, and
 * the helper that turns an executable path into a display name. Images are built in memory by the
 * fake PE builder from given version resources, or taken from committed seed files. The name
 * helper is checked on files written to a temporary folder, including a missing file and a named
 * pipe. A seeded mutation run edits valid images at random and feeds them to the reader through a
 * bounded read callback, checking the total bytes asked for and that many images still read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>

#include "fakes/pe_image.h"
#include "fakes/temp_dir.h"
#include "platform/pe_version.h"
#include "platform/processes.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::PeBytes;
using testing::VersionResource;

// Committed seed images sit in the pe folder under the ZEMBRA_FIXTURES root.
fs::path seeds_dir() { return fs::path(ZEMBRA_FIXTURES) / "pe"; }

// Reads from an in-memory image; the file-based path is exercised through
// processes::file_description below.
std::optional<std::u16string> description_of(const PeBytes& image) { return pe::version_file_description(image); }

// Only the first translation pair names the string table, as language and code page in hex: 0x0407
// and 0x04E4 give the key 040704E4, and the table for the second pair is never used instead.
TEST(PeVersion, the_first_translation_picks_the_table) {
  VersionResource german{.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}},
                         .table = "040704E4",  // table keys match ignoring case
                         .strings = {{u"FileDescription", u"Spiel"}}};
  EXPECT_EQ(description_of(testing::pe_image(german)), u"Spiel");

  VersionResource wrong_table = german;
  wrong_table.table = "040904b0";
  EXPECT_EQ(description_of(testing::pe_image(wrong_table)), std::nullopt);

  // With no translation there is no key to pick a table, so even a present FileDescription is not
  // found.
  VersionResource no_translation{.translations = {}, .strings = {{u"FileDescription", u"Foo"}}};
  EXPECT_EQ(description_of(testing::pe_image(no_translation)), std::nullopt);

  VersionResource no_description{.strings = {{u"ProductName", u"Foo"}}};
  EXPECT_EQ(description_of(testing::pe_image(no_description)), std::nullopt);
  EXPECT_EQ(description_of(testing::pe_image(std::nullopt)), std::nullopt) << "no resources";
  // Text outside ASCII, including a character that needs a UTF-16 surrogate pair, must come back
  // unchanged.
  EXPECT_EQ(description_of(testing::pe_with_description(u"Caf\u00e9 \U0001F3AE")), u"Caf\u00e9 \U0001F3AE");
  // A bare MZ signature and an empty buffer are too short for any header and give no description.
  EXPECT_EQ(description_of(PeBytes{'M', 'Z'}), std::nullopt);
  EXPECT_EQ(description_of(PeBytes{}), std::nullopt);
}

// A readable PE whose name ends in .exe in any letter case gives its trimmed description;
// otherwise an .exe gives its stem and any other file keeps its whole name, without being read.
TEST(PeVersion, file_description_reads_exe_files_and_falls_back_to_the_name) {
  testing::TempDir dir;
  struct Case {
    std::string file;
    std::optional<std::u16string> description;  // none: not a PE file
    std::string expected;
  };
  // Leading spaces and a trailing U+3000 are trimmed; a description that is blank or holds a
  // control character anywhere (tab, U+0085) is refused, so Tab.exe and Nel.exe fall back to their
  // stems.
  const Case cases[] = {
      {"Bar.exe", u"  Bar Deluxe\u3000", "Bar Deluxe"},
      {"Lower.EXE", u"Loud", "Loud"},
      {"Mixed.Exe", u"Mixed Game Name", "Mixed Game Name"},
      {"Blank.exe", u" \t ", "Blank"},
      {"Tab.exe", u"Tab\tbed", "Tab"},
      {"Nel.exe", u"Next\u0085Line", "Nel"},  // U+0085 inside: a control character
      {"Elf.exe", std::nullopt, "Elf"},
      {"game.x86_64", u"Not read", "game.x86_64"},
  };
  for (const auto& c : cases) {
    fs::path path = dir / c.file;
    // Files without a description get ELF magic bytes, so they exist but are not PE images.
    if (c.description) testing::write_pe(path, testing::pe_with_description(*c.description));
    else testing::write_pe(path, PeBytes{0x7F, 'E', 'L', 'F'});
    EXPECT_EQ(processes::file_description(path.string()), c.expected) << c.file;
  }
  EXPECT_EQ(processes::file_description((dir / "missing.exe").string()), "missing");
  // A pipe is never opened for reading: it would block until a writer came.
  ASSERT_EQ(::mkfifo((dir / "pipe.exe").c_str(), 0600), 0);
  // Returning here at all shows the fifo was not opened; the answer is its stem.
  EXPECT_EQ(processes::file_description((dir / "pipe.exe").string()), "pipe");
}

// The committed files must give the same answers as the builder: a plain description, the first
// translation's table, and the stem when there is no description.
TEST(PeVersion, the_committed_seeds_read_as_expected) {
  auto read = [](const char* name) { return processes::file_description((seeds_dir() / name).string()); };
  EXPECT_EQ(read("bar_deluxe.exe"), "Bar Deluxe");
  EXPECT_EQ(read("two_translations.exe"), "Spiel");
  EXPECT_EQ(read("no_version.exe"), "no_version");
}

// Seeded mutations of valid images: the reader must never read outside the image or ask for much of it.
TEST(PeVersion, mutated_images_are_read_safely) {
  // One plain image, one with two translations and two strings, and one without resources, so
  // edits reach each reading path.
  std::vector<PeBytes> seeds = {
      testing::pe_with_description(u"Bar Deluxe"),
      testing::pe_image(VersionResource{.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}},
                                        .table = "040704e4",
                                        .strings = {{u"FileDescription", u"Spiel"}, {u"ProductName", u"Spiel"}}}),
      testing::pe_image(std::nullopt),
  };
  // A fixed seed makes a failing run number reproducible.
  std::mt19937 rng(20260314);
  constexpr int kRuns = 30000;
  int read_some = 0;
  for (int run = 0; run < kRuns; ++run) {
    PeBytes image = seeds[rng() % seeds.size()];
    // Between one and eight edits are stacked on each copy.
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // Drawn against the current size; the image is never empty here.
      std::size_t at = rng() % image.size();
      switch (rng() % 6) {
        case 0: image[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: image[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: image[at] = (rng() % 2) ? 0xFF : 0x00; break;
        // Truncates to the first `at` bytes, keeping at least one.
        case 3: image.resize(std::max<std::size_t>(1, at)); break;
        // Inserts 0 to 15 copies of one random byte, shifting every later offset.
        case 4: image.insert(image.begin() + static_cast<std::ptrdiff_t>(at), rng() % 16, static_cast<std::uint8_t>(rng())); break;
        case 5: {  // a plausible 16- or 32-bit field value (lengths, offsets, counts)
          // Half the time a small value below 0x400, half a full 32-bit value; it is written
          // little-endian and cut at the image end, so v = 0x123 at the second-to-last byte writes
          // only 0x23 and 0x01.
          std::uint32_t v = (rng() % 2) ? rng() % 0x400 : rng();
          for (int i = 0; i < 4 && at + i < image.size(); ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
          break;
        }
      }
      // Keeps the image non-empty so the next modulo by image.size() never divides by zero.
      if (image.empty()) image.push_back(0);
    }
    // Counts every byte asked for, including reads the callback refuses as out of range.
    std::uint64_t requested = 0;
    auto description = pe::version_file_description([&](std::uint64_t offset, std::span<std::uint8_t> into) {
      requested += into.size();
      // Compared as a difference after the offset check, so a huge offset cannot overflow an
      // addition and slip past.
      if (offset > image.size() || image.size() - offset < into.size()) return false;
      std::copy_n(image.data() + offset, into.size(), into.data());
      return true;
    });
    // No image may make the reader ask for more than 1 MiB in total.
    ASSERT_LE(requested, 1024u * 1024u) << "run " << run;
    if (description) ++read_some;
  }
  // More than 30000 / 20 = 1500 runs must still yield a description, so the run does not test
  // rejection alone.
  EXPECT_GT(read_some, kRuns / 20) << "the mutations should leave many images readable";
}

}  // namespace
}  // namespace zembra

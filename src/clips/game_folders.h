// Per-game clip folders: the one rule that turns a game name into a file-name component, and the one-time
// filing of the clips at the top of the clips folder into the folders of their games.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace zembra {

// Drops the nine characters that Windows refuses in file names (< > : " / \ | ? *) and the control characters
// (U+0000..U+001F, U+007F..U+009F). Invalid UTF-8 is made valid first.
std::string drop_forbidden_characters(std::string_view name);

// Drops the characters that show nothing (Unicode's default-ignorable code points: the marks that steer the
// direction of text, zero-width spaces and joiners, the byte order mark, the soft hyphen, fillers, variation
// selectors, tags): in a name that comes from someone else they would make it read as something it is not (a
// ".exe" shown as ".mp4"), and a name of nothing else would show as blank. Those that emoji are made of stay: a
// zero-width joiner between two pictographs, U+FE0E or U+FE0F right after a character that has an emoji form
// (Unicode's Emoji property, which the digits, '#' and '*' of keycaps have), and the tags of a flag after
// U+1F3F4. Everything else, invalid UTF-8 included, stays as it is.
std::string drop_invisible_characters(std::string_view name);

// White space, and the symbols drawn as an empty glyph that Unicode counts neither as white space nor as
// default-ignorable (U+2800 BRAILLE PATTERN BLANK, U+1D159 MUSICAL SYMBOL NULL NOTEHEAD): a name made of them
// reads as blank, so at its ends they count as space.
bool shows_as_space(char32_t c);

// The name without the characters of shows_as_space at either end.
std::string trim_blanks(std::string_view name);

// A folder name for the game, never empty and never leaving the clips folder: forbidden characters dropped,
// white space collapsed to single spaces, dots and spaces trimmed at both ends (a leading dot would make a folder
// the library never searches), at most 120 bytes (cut on a character boundary), "(game)" when nothing is left,
// and " (game)" after a reserved device name or "screenshots".
std::string game_folder_name(std::string_view game);

// Once (while game folders are on and the filing has not run): moves each top-level clip that has a game into
// that game's folder, never over an existing file; its thumbnail follows. Logs the count and marks the filing
// as done in the settings.
void move_clips_to_game_folders(App app);

}  // namespace zembra

// The application icon (icons/zembra.png), built into the program.
#pragma once

#include <cstddef>

namespace zembra {

extern const unsigned char kAppIcon[];
extern const std::size_t kAppIconSize;

}  // namespace zembra

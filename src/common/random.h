// Random values from the system's secure source.
#pragma once

#include <cstddef>
#include <string>

namespace zembra {

// `bytes` random bytes written as lower-case hexadecimal (tokens that must not be guessed).
std::string random_hex(std::size_t bytes);

}  // namespace zembra

// libFuzzer entry for the version-resource reader: any bytes as a PE image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zembra::pe::version_file_description(std::span<const std::uint8_t>(data, size));
  return 0;
}

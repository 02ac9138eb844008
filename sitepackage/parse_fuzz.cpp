// libFuzzer entry: arbitrary bytes as a Site Package archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sitepackage/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvi::sitepackage::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// libFuzzer entry: arbitrary bytes as a Site Package archive. Whatever Parse
// takes, libzip must read alike, and what Parse refuses for another end
// record libzip must read otherwise: a disagreement is a crash for the
// fuzzer to keep.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sitepackage/archive.h"
#include "sitepackage/libzip_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (const std::string why = corvi::sitepackage::testing::parseAndLibzipDisagree(archive); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}

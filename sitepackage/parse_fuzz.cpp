// libFuzzer entry: arbitrary bytes as a Site Package archive. Whatever Parse
// takes, libzip must read alike, in UTC and, where the archive holds
// another end record, in zones that shift their clocks; what Parse refuses
// for another end record libzip must read otherwise, unless the refusal
// turns on a time alone (libzip_reading.h): a disagreement is a crash for
// the fuzzer to keep.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "sitepackage/archive.h"
#include "sitepackage/libzip_reading.h"

// The first reading in UTC, whatever zone the machine is in.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (const std::string why = corvi::sitepackage::testing::parseAndLibzipDisagree(archive); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return 0;
}

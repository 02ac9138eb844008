// libFuzzer entry: arbitrary bytes as JSON text. Besides crashes, it stops
// on answers that disagree: valid and compact accept the same texts, parse
// none beyond them (it also refuses numbers out of float64 range, as Go's
// Unmarshal does), and what encode writes parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = corvi::base::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  auto compacted = json::compact(text);
  bool valid = json::valid(text);
  if (compacted.ok() != valid || (value.ok() && !valid)) std::abort();
  if (!value.ok()) return 0;
  if (!json::parse(*compacted).ok()) std::abort();
  std::string written = json::encode(*value);
  auto again = json::parse(written);
  if (!again.ok() || json::encode(*again) != written) std::abort();
  (void)json::encodeIndent(*value);
  return 0;
}

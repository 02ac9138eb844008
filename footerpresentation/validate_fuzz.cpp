// libFuzzer entry: arbitrary bytes as a footer template source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "footerpresentation/allowlist.h"
#include "footerpresentation/presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvi::footerpresentation;
  std::string source(reinterpret_cast<const char*>(data), size);
  (void)Validate(1, {Template{"document", "", source}});
  // Also run what parses, so execution and escaping see odd trees too.
  auto parsed = parseFooterTemplate(source, Data{});
  if (parsed.ok()) {
    auto html = parsed->Execute();
    if (html.ok()) (void)inspect(*html, MarkerMode::Marker);
  }
  return 0;
}

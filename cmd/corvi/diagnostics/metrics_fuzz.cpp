// libFuzzer entry: arbitrary bytes as a metrics page; the first half and
// the whole input as two scrapes, analysed as the performance command does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/corvi/diagnostics/metrics.h"
#include "cmd/corvi/diagnostics/performance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = corvi::diagnostics;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  (void)d::parseMetricDescriptor(page);
  auto whole = d::parsePerformanceSnapshot(page);
  auto half = d::parsePerformanceSnapshot(page.substr(0, size / 2));
  if (!whole.ok()) return 0;
  d::performanceOptions options;
  options.minRequests = 0;
  (void)d::analyzePerformance(*whole, *whole, options);
  if (half.ok()) (void)d::analyzePerformance(*half, *whole, options);
  for (const auto& [id, sample] : whole->durations) {
    for (double q : {0.0, 0.5, 0.95, 0.99, 1.0}) (void)d::histogramQuantile(sample, q);
  }
  return 0;
}

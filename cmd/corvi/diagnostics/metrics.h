// The metrics scrape reader: one read of the server's metrics page in the
// text exposition format, reduced to the families that the route
// performance analysis compares. The reader is strict: one sample per line,
// no timestamps, comments ignored, other families passed over.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/corvi/request/session.h"

namespace corvi::core {
struct app;
}

namespace corvi::diagnostics {

// A whole page is held in memory; a larger answer is refused, since a page
// cut short would give wrong counters without a word.
inline constexpr std::int64_t maxMetricsAnswerBytes = std::int64_t{32} << 20;
// A line of this many bytes or more (its line end not counted) is refused.
inline constexpr std::size_t maxMetricsLineBytes = std::size_t{1} << 20;

// The labels method, target and status_class of a sample ("" when absent).
struct metricIdentity {
  std::string method{};
  std::string target{};
  std::string status{};
  auto operator<=>(const metricIdentity&) const = default;
};

// One histogram of one identity; buckets are cumulative counts by upper
// bound, the "+Inf" bucket kept apart in `infinity`.
struct histogramSample {
  std::map<double, std::uint64_t> buckets{};
  std::uint64_t infinity = 0;
  double sum = 0;
  std::uint64_t count = 0;
};

using histogramFamily = std::map<metricIdentity, histogramSample>;

struct performanceSnapshot {
  double startTime = 0;  // 0 until seen
  std::map<metricIdentity, std::uint64_t> requests{};
  histogramFamily durations{};
  histogramFamily databaseDurations{};
  histogramFamily databaseQueries{};
  std::map<std::string, double> databasePool{};  // keyed by the whole metric name
};

struct metricDescriptor {
  std::string name{};
  std::map<std::string, std::string> labels{};
};

// A finite non-negative sample value as a counter: truncated toward zero,
// values at or past 2^64 held at the largest count.
std::uint64_t metricCount(double value);

// GET /api/v1/system/metrics with Accept "text/plain" and the session
// cookie; an answer of 400 or above is an httpStatusError.
base::Result<performanceSnapshot> fetchPerformanceSnapshot(const base::Context& ctx, core::app& a,
                                                           const request::resourceSessionContext& sess);
base::Result<performanceSnapshot> parsePerformanceSnapshot(std::string_view body);
// `name{label="value",...}` or a bare name.
base::Result<metricDescriptor> parseMetricDescriptor(std::string_view descriptor);
// One line of a histogram family named `baseName`: its _bucket, _sum or
// _count sample; any line of the family makes the identity present.
void addHistogramValue(histogramFamily& family, const metricIdentity& identity, std::string_view metricName,
                       double value, std::string_view baseName, const std::map<std::string, std::string>& labels);

}  // namespace corvi::diagnostics

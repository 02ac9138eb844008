// `performance routes`: two scrapes of the metrics page a window apart,
// the differences of the request counters and of three histograms per
// route, and the routes ranked by their 95th-percentile latency.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotime.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"
#include "cmd/corvi/diagnostics/metrics.h"

namespace corvi::base::cli {
class Command;
}

namespace corvi::core {
struct terminalUI;
}

namespace corvi::diagnostics {

inline constexpr base::Duration maxPerformanceWindow = std::chrono::minutes(15);

struct performanceOptions : core::commandEnv {
  base::Duration window = std::chrono::seconds(30);
  std::uint64_t minRequests = 5;
  int limit = 20;
  bool json = false;
};

// A route: the status class is not part of it.
struct aggregateKey {
  std::string method{};
  std::string target{};
  auto operator<=>(const aggregateKey&) const = default;
};

// What a route gathered over the window (after minus before).
struct aggregateDelta {
  std::uint64_t requests = 0;
  std::uint64_t clientErrors = 0;
  std::uint64_t serverErrors = 0;
  histogramSample duration{};
  histogramSample databaseDuration{};
  histogramSample databaseQueries{};
};

struct performanceRoute {
  std::string method{};
  std::string target{};
  std::uint64_t requests = 0;
  double clientErrorRate = 0;
  double serverErrorRate = 0;
  double averageMs = 0;
  double p50Ms = 0;
  double p95Ms = 0;
  double p99Ms = 0;
  bool p50Capped = false;
  bool p95Capped = false;
  bool p99Capped = false;
  double totalDurationMs = 0;
  double averageDatabaseMs = 0;
  double averageDatabaseQueries = 0;
};
CORVI_JSON_RECORD(performanceRoute, CORVI_JSON_FIELD(method, "method"), CORVI_JSON_FIELD(target, "target"),
                  CORVI_JSON_FIELD(requests, "requests"), CORVI_JSON_FIELD(clientErrorRate, "clientErrorRate"),
                  CORVI_JSON_FIELD(serverErrorRate, "serverErrorRate"), CORVI_JSON_FIELD(averageMs, "averageMs"),
                  CORVI_JSON_FIELD(p50Ms, "p50Ms"), CORVI_JSON_FIELD(p95Ms, "p95Ms"), CORVI_JSON_FIELD(p99Ms, "p99Ms"),
                  CORVI_JSON_FIELD(p50Capped, "p50Capped"), CORVI_JSON_FIELD(p95Capped, "p95Capped"),
                  CORVI_JSON_FIELD(p99Capped, "p99Capped"), CORVI_JSON_FIELD(totalDurationMs, "totalDurationMs"),
                  CORVI_JSON_FIELD(averageDatabaseMs, "averageDatabaseMs"),
                  CORVI_JSON_FIELD(averageDatabaseQueries, "averageDatabaseQueries"))

struct performanceOutput {
  double windowSeconds = 0;
  std::uint64_t requests = 0;  // of every qualifying route, before the limit
  std::vector<performanceRoute> routes{};
  std::map<std::string, double> databasePool{};
};
CORVI_JSON_RECORD(performanceOutput, CORVI_JSON_FIELD(windowSeconds, "windowSeconds"),
                  CORVI_JSON_FIELD(requests, "requests"), CORVI_JSON_FIELD(routes, "routes"),
                  CORVI_JSON_OMITEMPTY(databasePool, "databasePool"))

base::Result<performanceOutput> analyzePerformance(const performanceSnapshot& first,
                                                   const performanceSnapshot& second, const performanceOptions& o);
// Adds after minus before to `accumulated`; a count, sum or bucket that
// went down is an error.
base::Error mergeHistogramDelta(histogramSample& accumulated, const histogramSample& before,
                                const histogramSample& after);
// The smallest bucket bound that holds the quantile's rank, without
// interpolation; capped when no bound does.
std::pair<double, bool> histogramQuantile(const histogramSample& sample, double q);
base::Error printPerformanceRoutes(const core::terminalUI& ui, std::uint64_t totalRequests,
                                   const std::vector<performanceRoute>& routes,
                                   const std::map<std::string, double>& databasePool, double windowSeconds);

base::Error runPerformanceRoutes(const performanceOptions& o);
std::unique_ptr<base::cli::Command> newPerformanceRoutesCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newPerformanceCommand(const core::commandEnv& env);

}  // namespace corvi::diagnostics

/*
 * Ranks HTTP routes by what changed between two scrapes of the metrics page taken a window apart.
 * runPerformanceRoutes checks the flags, fetches, waits and fetches again, then hands both
 * snapshots to analyzePerformance. There the counters become differences per method and target,
 * with the status classes merged, and routes with enough requests get their rates, averages and
 * quantiles. Both scrapes must come from the same server process, since counters start over with a
 * new one. The result goes out as JSON or as a table.
 */
#include "cmd/corvi/diagnostics/performance.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/cli.h"
#include "base/format.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/jsonout.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/session.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view performanceRoutesHeader =
    "METHOD  REQUESTS  P95       AVG       DB AVG    DB Q/REQ  4XX     5XX     TARGET\n";

// The histogram of `identity`, or an empty one when the scrape has none.
const histogramSample& performanceSampleOf(const histogramFamily& family, const metricIdentity& identity) {
  // Static, so that the returned reference outlives the call. An empty histogram in place of a
  // missing one makes a series that first appears during the window count from zero.
  static const histogramSample empty{};
  auto it = family.find(identity);
  return it == family.end() ? empty : it->second;
}

// Ties a family in the snapshot to its place in the delta and to the error for its absence, so
// that analyzePerformance can loop over the histograms.
struct performanceFamilies {
  histogramFamily performanceSnapshot::*family;
  histogramSample aggregateDelta::*delta;
  const char* missing;
};

// The order decides which message appears when several families lack the same identity.
constexpr performanceFamilies performanceHistograms[] = {
    {&performanceSnapshot::durations, &aggregateDelta::duration, "metrics response is missing request duration data"},
    {&performanceSnapshot::databaseDurations, &aggregateDelta::databaseDuration,
     "metrics response is missing database duration data"},
    {&performanceSnapshot::databaseQueries, &aggregateDelta::databaseQueries,
     "metrics response is missing database query data"},
};

// Needs delta.requests above zero because it divides by it; analyzePerformance skips other routes.
// Duration sums are in seconds and become milliseconds, while query sums stay unscaled: 0.8 over 8
// requests gives an averageMs of 100 but an averageDatabaseQueries of 0.1.
performanceRoute performanceRouteOf(const aggregateKey& key, const aggregateDelta& delta) {
  const double requests = static_cast<double>(delta.requests);
  performanceRoute route;
  route.method = key.method;
  route.target = key.target;
  route.requests = delta.requests;
  route.clientErrorRate = static_cast<double>(delta.clientErrors) / requests;
  route.serverErrorRate = static_cast<double>(delta.serverErrors) / requests;
  route.averageMs = delta.duration.sum * 1000 / requests;
  std::tie(route.p50Ms, route.p50Capped) = histogramQuantile(delta.duration, 0.5);
  std::tie(route.p95Ms, route.p95Capped) = histogramQuantile(delta.duration, 0.95);
  std::tie(route.p99Ms, route.p99Capped) = histogramQuantile(delta.duration, 0.99);
  route.p50Ms *= 1000;
  route.p95Ms *= 1000;
  route.p99Ms *= 1000;
  route.totalDurationMs = delta.duration.sum * 1000;
  route.averageDatabaseMs = 1000 * delta.databaseDuration.sum / requests;
  route.averageDatabaseQueries = delta.databaseQueries.sum / requests;
  return route;
}

// The window runs out, or the command's deadline does first.
base::Error waitPerformanceWindow(const base::Context& ctx, base::Duration window) {
  // Empty when the context has no deadline, and then the full window is slept. With 10 s left of a
  // 30 s window the sleep lasts 10 s, and the context's error then ends the command before its
  // second scrape.
  const auto left = ctx.remaining();
  if (left && *left < window) {
    std::this_thread::sleep_for(*left);
    return ctx.err();
  }
  std::this_thread::sleep_for(window);
  return base::Error();
}

}  // namespace

// A bucket failure can leave `accumulated` partly updated, so callers must drop it on error, as
// analyzePerformance does by returning.
base::Error mergeHistogramDelta(histogramSample& accumulated, const histogramSample& before,
                                const histogramSample& after) {
  // Counts are unsigned, so a drop has to be caught before the subtractions below or it would wrap
  // to a huge number. The sum is floating point and may fall by up to 1e-12, which leaves room for
  // rounding.
  if (after.count < before.count || before.sum - after.sum > 1e-12 || after.infinity < before.infinity) {
    return base::newError("metrics histogram regressed during the measurement window");
  }
  accumulated.sum += after.sum - before.sum;
  accumulated.infinity += after.infinity - before.infinity;
  accumulated.count += after.count - before.count;
  // Walks the bounds of `after` only: a new bound counts from zero, and one found only in `before`
  // is passed over. Differences and sums of cumulative counts are cumulative again, so
  // histogramQuantile can read the merged result.
  for (const auto& [bound, count] : after.buckets) {
    auto it = before.buckets.find(bound);
    const std::uint64_t was = it == before.buckets.end() ? 0 : it->second;
    if (count < was) return base::newError("metrics histogram bucket regressed during the measurement window");
    accumulated.buckets[bound] += count - was;
  }
  return base::Error();
}

std::pair<double, bool> histogramQuantile(const histogramSample& sample, double q) {
  if (sample.count == 0) return {0, false};
  // Ten samples and q 0.95 give 9.5, hence rank 10; with counts 3, 8 and 10 at bounds 0.1, 0.25
  // and 0.5 the answer is 0.5. The map is sorted by bound, so the first hit is the smallest.
  const std::uint64_t rank = metricCount(std::ceil(static_cast<double>(sample.count) * q));
  for (const auto& [bound, count] : sample.buckets) {
    if (count >= rank) return {bound, false};
  }
  if (sample.buckets.empty()) return {0, true};
  // The rank lies beyond the largest finite bound, so that bound is only a lower limit and the
  // table prints it with >=.
  return {sample.buckets.rbegin()->first, true};
}

base::Result<performanceOutput> analyzePerformance(const performanceSnapshot& first,
                                                   const performanceSnapshot& second, const performanceOptions& o) {
  // Catches a restart that the counters could hide, such as one after which a counter has already
  // passed its old value.
  if (first.startTime != second.startTime) {
    return base::newError("server restarted during the measurement window; retry the measurement");
  }
  std::map<aggregateKey, aggregateDelta> routes;
  for (const auto& [identity, after] : second.requests) {
    auto was = first.requests.find(identity);
    const std::uint64_t before = was == first.requests.end() ? 0 : was->second;
    if (after < before) return base::newError("metrics counters regressed during the measurement window");
    // The scrapes themselves are no traffic of interest.
    if (after == before || base::hasSuffix(identity.target, "/system/metrics")) continue;
    // All three are checked before this identity is merged, so the .at() below finds its entry.
    // Identities without new requests do not get this far and may lack histograms.
    for (const auto& h : performanceHistograms) {
      if (!(second.*h.family).contains(identity)) return base::newError(h.missing);
    }
    // The status classes of a route meet here: 2xx +5, 3xx +1, 4xx +1 and 5xx +1 make 8 requests
    // with one client and one server error.
    aggregateDelta& delta = routes[aggregateKey{identity.method, identity.target}];
    const std::uint64_t added = after - before;
    delta.requests += added;
    if (identity.status == "4xx") delta.clientErrors += added;
    if (identity.status == "5xx") delta.serverErrors += added;
    for (const auto& h : performanceHistograms) {
      if (auto err = mergeHistogramDelta(delta.*h.delta, performanceSampleOf(first.*h.family, identity),
                                         (second.*h.family).at(identity))) {
        return err;
      }
    }
  }

  performanceOutput out;
  // The requested window, not the time that really passed between the scrapes.
  out.windowSeconds = std::chrono::duration<double>(o.window).count();
  // Gauges hold a current value, so the later scrape is used as it stands.
  out.databasePool = second.databasePool;
  for (const auto& [key, delta] : routes) {
    // Every listed route has a request, so the averages are defined.
    if (delta.requests == 0 || delta.requests < o.minRequests) continue;
    out.routes.push_back(performanceRouteOf(key, delta));
    out.requests += delta.requests;
  }
  // Slowest p95 first; whether it was capped plays no part. Method and target together are unique
  // among the routes, so ties end in a fixed order.
  std::sort(out.routes.begin(), out.routes.end(), [](const performanceRoute& x, const performanceRoute& y) {
    if (x.p95Ms != y.p95Ms) return x.p95Ms > y.p95Ms;
    if (x.totalDurationMs != y.totalDurationMs) return x.totalDurationMs > y.totalDurationMs;
    if (x.method != y.method) return x.method < y.method;
    return x.target < y.target;
  });
  // Cut after sorting, so the slowest routes stay. A negative limit, which the command refuses,
  // keeps the full list here.
  if (o.limit >= 0 && out.routes.size() > static_cast<std::size_t>(o.limit)) {
    out.routes.resize(static_cast<std::size_t>(o.limit));
  }
  return out;
}

base::Error printPerformanceRoutes(const core::terminalUI& ui, std::uint64_t /*totalRequests*/,
                                   const std::vector<performanceRoute>& routes,
                                   const std::map<std::string, double>& /*databasePool*/, double windowSeconds) {
  if (routes.empty()) {
    return ui.out->write(base::format("No routes reached the minimum of requests during %.3gs.\n", windowSeconds));
  }
  std::string text(performanceRoutesHeader);
  for (const auto& r : routes) {
    // Joined into one string first, so that the column padding covers the >= too.
    const std::string p95 = (r.p95Capped ? ">=" : "") + base::format("%.1fms", r.p95Ms);
    text += base::format("%-7s %-9d %-9s %-9.1f %-9.1f %-9.2f %-7.1f%% %-7.1f%% %s\n", r.method, r.requests, p95,
                         r.averageMs, r.averageDatabaseMs, r.averageDatabaseQueries, r.clientErrorRate * 100,
                         r.serverErrorRate * 100, r.target);
  }
  return ui.out->write(text);
}

base::Error runPerformanceRoutes(const performanceOptions& o) {
  // Checked before the session is prepared, so a bad flag costs no request.
  if (o.window <= base::Duration::zero() || o.window > maxPerformanceWindow) {
    return base::newError("--window must be greater than zero and at most 15m");
  }
  if (o.limit <= 0) return base::newError("--limit must be greater than zero");
  auto sess = request::prepareResourceSession(o);
  if (!sess.ok()) return sess.err();
  auto first = fetchPerformanceSnapshot(o.ctx, *o.a, *sess);
  if (!first.ok()) return first.err();
  if (auto err = waitPerformanceWindow(o.ctx, o.window)) return err;
  auto second = fetchPerformanceSnapshot(o.ctx, *o.a, *sess);
  if (!second.ok()) return second.err();
  auto out = analyzePerformance(*first, *second, o);
  if (!out.ok()) return out.err();
  return core::writeJSONOr(*o.a->out, o.json, *out, [&] {
    return printPerformanceRoutes(core::newOutputUI(*o.a), out->requests, out->routes, out->databasePool,
                                  out->windowSeconds);
  });
}

std::unique_ptr<base::cli::Command> newPerformanceRoutesCommand(const core::commandEnv& env) {
  auto [cmd, o] =
      core::newBoundCommand<performanceOptions>(env, "routes", "Rank slow HTTP routes over a measurement window");
  cmd->args = base::cli::noArgs;
  // These defaults equal the ones in performanceOptions, which apply when the struct is filled
  // without the command; keep the two in step.
  cmd->flags().durationVar(&o->window, "window", std::chrono::seconds(30), "measurement window (maximum 15m)");
  cmd->flags().uint64Var(&o->minRequests, "min-requests", 5, "minimum completed requests per route");
  cmd->flags().intVar(&o->limit, "limit", 20, "maximum routes to print");
  cmd->flags().boolVar(&o->json, "json", false, "print analysis as JSON");
  core::setRun(*cmd, o, runPerformanceRoutes);
  // cmd is a structured binding, which a plain return does not move from, and a unique_ptr cannot
  // be copied.
  return std::move(cmd);
}

std::unique_ptr<base::cli::Command> newPerformanceCommand(const core::commandEnv& env) {
  auto group = core::newGroupCommand("performance", "Analyze server performance metrics");
  group->addCommand(newPerformanceRoutesCommand(env));
  return group;
}

}  // namespace corvi::diagnostics

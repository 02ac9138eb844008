/*
 * Reads the server's metrics page and reduces it to a performanceSnapshot. The fetch gets the page
 * under the session cookie and passes the body to the parser, which walks it line by line; each
 * sample is split into descriptor and value, its labels are decoded, and the number is stored by
 * metric name. A histogram is spread over many lines, which gather under one identity in whatever
 * order they come. The first malformed line ends the whole read, and a page without the required
 * families is refused at the end.
 */
#include "cmd/corvi/diagnostics/metrics.h"

#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/baseurl.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"
#include "cmd/corvi/request/exchange.h"

namespace corvi::diagnostics {

namespace {

constexpr std::string_view metricsAPIPath = "/api/v1/system/metrics";
constexpr std::string_view requestDurationFamily = "corvane_http_request_duration_seconds";
constexpr std::string_view databaseDurationFamily = "corvane_http_request_database_duration_seconds";
constexpr std::string_view databaseQueriesFamily = "corvane_http_request_database_queries";

int metricsHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes of a double-quoted string literal; `body` is the text between
// the quotes. Bytes that are no UTF-8 read as U+FFFD, as the literal rules
// decode them.
std::optional<std::string> unquoteMetricLabel(std::string_view body) {
  // Plain text is returned as it is. A bare quote is not looked for here, because
  // parseMetricDescriptor ends the body at the first unescaped one; a line break falls through to
  // the loop, which refuses it.
  if (body.find('\\') == std::string_view::npos && body.find('\n') == std::string_view::npos &&
      base::isValidUTF8(body)) {
    return std::string(body);
  }
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\n' || c == '"') return std::nullopt;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
        ++i;
        continue;
      }
      base::DecodedRune r = base::decodeRune(body, i);
      base::appendRune(out, r.rune);
      i += r.size;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    // Octal takes exactly three digits, e being the first, and yields one raw byte: \101 runs 1,
    // 8, 65, the letter A; \400 would be 256 and is refused.
    if (e >= '0' && e <= '7') {
      if (i + 2 > body.size()) return std::nullopt;
      unsigned value = static_cast<unsigned>(e - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        const char d = body[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        value = value * 8 + static_cast<unsigned>(d - '0');
      }
      if (value > 255) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
      continue;
    }
    std::size_t digits = 0;
    if (e == 'x') digits = 2;
    if (e == 'u') digits = 4;
    if (e == 'U') digits = 8;
    // digits is still 0 for an unknown escape letter, which makes the literal invalid. Eight hex
    // digits just fill the 32 bits of value, so it cannot overflow.
    if (digits == 0 || i + digits > body.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = metricsHexDigit(body[i + k]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(value);
      continue;
    }
    if (!base::validRune(static_cast<char32_t>(value))) return std::nullopt;
    base::appendRune(out, static_cast<char32_t>(value));
  }
  return out;
}

base::Error malformedLabels(std::string_view descriptor) {
  return base::errorf("malformed metric labels %q", descriptor);
}

// The value of one sample line: a finite, non-negative number.
std::optional<double> metricSampleValue(std::string_view text) {
  auto parsed = base::parseFloat(text);
  if (!parsed.ok()) return std::nullopt;
  const double value = *parsed;
  // NaN needs its own test, because NaN < 0 is false.
  if (std::isnan(value) || std::isinf(value) || value < 0) return std::nullopt;
  return value;
}

base::Error addMetricsLine(performanceSnapshot& snapshot, const std::string& line) {
  // The last blank parts the value from the descriptor, since label values may hold blanks:
  // m{target="/a b"} 3 splits before the 3.
  const std::size_t split = line.find_last_of(" \t");
  if (split == std::string::npos) return base::errorf("malformed metrics line %q", line);
  const std::string valueText = base::trimSpace(std::string_view(line).substr(split + 1));
  const std::string descriptor = base::trimSpace(std::string_view(line).substr(0, split));
  // Value and labels are checked before the name is looked at, so a bad line ends the read even in
  // a family that is not kept.
  const std::optional<double> value = metricSampleValue(valueText);
  if (!value) return base::errorf("invalid metric value in %q", line);
  auto parsed = parseMetricDescriptor(descriptor);
  if (!parsed.ok()) return parsed.err();
  const metricDescriptor& metric = *parsed;
  auto label = [&](const char* name) {
    auto it = metric.labels.find(name);
    return it == metric.labels.end() ? std::string() : it->second;
  };
  // le is not part of the identity: that is how the bucket, sum and count lines of one histogram
  // meet in one sample.
  const metricIdentity identity{label("method"), label("target"), label("status_class")};
  const std::string& name = metric.name;
  auto histogram = [&](histogramFamily& family, std::string_view base) {
    addHistogramValue(family, identity, name, *value, base, metric.labels);
  };
  // Histogram families match by prefix because their sample names carry a suffix. No prefix here
  // begins another, so the order of the tests does not matter. A name that fits none is dropped
  // without an error.
  if (name == "corvane_process_start_time_seconds") {
    snapshot.startTime = *value;
  } else if (name == "corvane_http_requests_total") {
    snapshot.requests[identity] = metricCount(*value);
  } else if (base::hasPrefix(name, std::string(requestDurationFamily) + "_")) {
    histogram(snapshot.durations, requestDurationFamily);
  } else if (base::hasPrefix(name, std::string(databaseDurationFamily) + "_")) {
    histogram(snapshot.databaseDurations, databaseDurationFamily);
  } else if (base::hasPrefix(name, std::string(databaseQueriesFamily) + "_")) {
    histogram(snapshot.databaseQueries, databaseQueriesFamily);
  } else if (base::hasPrefix(name, "corvane_db_pool_")) {
    snapshot.databasePool[name] = *value;
  }
  return base::Error();
}

}  // namespace

std::uint64_t metricCount(double value) {
  // 2^64 is exact as a double; converting anything at or past it is undefined.
  constexpr double limit = 18446744073709551616.0;
  // Written as a negation so that NaN, which fails the comparison, also gives 0 and never reaches
  // the cast.
  if (!(value > 0)) return 0;
  if (value >= limit) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// Takes name="value" pairs off the front of rest until it is empty. m{} has no labels, a comma
// after the last pair is accepted, and a repeated label keeps its last value.
base::Result<metricDescriptor> parseMetricDescriptor(std::string_view descriptor) {
  metricDescriptor out;
  const std::size_t open = descriptor.find('{');
  if (open == std::string_view::npos) {
    out.name = std::string(descriptor);
    return out;
  }
  if (!base::hasSuffix(descriptor, "}")) return malformedLabels(descriptor);
  out.name = std::string(descriptor.substr(0, open));
  std::string_view rest = descriptor.substr(open + 1, descriptor.size() - open - 2);
  while (!rest.empty()) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformedLabels(descriptor);
    std::string labelName(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    if (rest.empty() || rest.front() != '"') return malformedLabels(descriptor);
    std::size_t close = std::string_view::npos;
    // A backslash skips the character after it, so an escaped quote does not end the value: in
    // "a\"b" the closing quote is found at index 5, and substr(1, 4) is the still escaped text.
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
        continue;
      }
      if (rest[i] == '"') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return malformedLabels(descriptor);
    std::optional<std::string> value = unquoteMetricLabel(rest.substr(1, close - 1));
    if (!value) return malformedLabels(descriptor);
    out.labels[std::move(labelName)] = std::move(*value);
    rest.remove_prefix(close + 1);
    if (rest.empty()) break;
    if (rest.front() != ',') return malformedLabels(descriptor);
    rest.remove_prefix(1);
  }
  return out;
}

// Each line fills its own part of the sample, so their order is free. A bucket without a usable le
// is passed over without an error.
void addHistogramValue(histogramFamily& family, const metricIdentity& identity, std::string_view metricName,
                       double value, std::string_view baseName, const std::map<std::string, std::string>& labels) {
  histogramSample& sample = family[identity];  // present from any line of the family
  const std::string suffix = base::trimPrefix(metricName, std::string(baseName) + "_");
  if (suffix == "sum") {
    sample.sum = value;
  } else if (suffix == "count") {
    sample.count = metricCount(value);
  } else if (suffix == "bucket") {
    auto le = labels.find("le");
    if (le == labels.end()) return;
    if (le->second == "+Inf") {
      sample.infinity = metricCount(value);
      return;
    }
    auto bound = base::parseFloat(le->second);
    // A NaN bound can be neither ordered nor found again; it counts as no number.
    if (!bound.ok() || std::isnan(*bound)) return;
    // The key is the number, not its text: "0.5" and "0.50" are the same bucket, and the map keeps
    // the bounds rising.
    sample.buckets[*bound] = metricCount(value);
  }
}

base::Result<performanceSnapshot> parsePerformanceSnapshot(std::string_view body) {
  performanceSnapshot snapshot;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t end = body.find('\n', pos);
    std::string_view raw = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? body.size() : end + 1;
    if (raw.size() >= maxMetricsLineBytes) {
      return base::errorf("metrics line longer than %d bytes", maxMetricsLineBytes - 1);
    }
    if (base::hasSuffix(raw, "\r")) raw.remove_suffix(1);
    const std::string line = base::trimSpace(raw);
    // # HELP and # TYPE lines are skipped here too, so a histogram is known by its name alone.
    if (line.empty() || line.front() == '#') continue;
    if (auto err = addMetricsLine(snapshot, line)) return err;
  }
  // A start time of 0 means that none was read. The connection pool is not in this list, so a page
  // without it is still accepted.
  if (snapshot.startTime == 0 || snapshot.requests.empty() || snapshot.durations.empty() ||
      snapshot.databaseDurations.empty() || snapshot.databaseQueries.empty()) {
    return base::newError("metrics response is missing required HTTP performance families");
  }
  return snapshot;
}

base::Result<performanceSnapshot> fetchPerformanceSnapshot(const base::Context& ctx, core::app& a,
                                                           const request::resourceSessionContext& sess) {
  auto url = core::apiURL(sess.baseURL, metricsAPIPath);
  if (!url.ok()) return url.err();
  // A copy, so that the body limit holds for this request and not for the app's own client.
  core::httpClient client = a.httpClient;
  client.maxBodyBytes = maxMetricsAnswerBytes;
  auto resp = request::sendSessionRequest(
      ctx, client, "GET", *url, core::firstNonEmpty(sess.cookieName, request::defaultSessionCookieName), sess.token,
      core::headerMap{{"Accept", {"text/plain"}}});
  if (!resp.ok()) return resp.err();
  // The status is tested before the parse; otherwise an error page could be reported as a
  // malformed metrics line.
  if (resp->statusCode >= 400) return request::httpStatusErrorOf(*resp);
  return parsePerformanceSnapshot(resp->body);
}

}  // namespace corvi::diagnostics

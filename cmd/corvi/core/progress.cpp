#include "cmd/corvi/core/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/path.h"
#include "base/tempfiles.h"
#include "base/term.h"
#include "base/text.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/http.h"
#include "cmd/corvi/core/output.h"

namespace corvi::core {

namespace {

using namespace std::chrono_literals;

// The line appears once a transfer has moved for this long, and is redrawn
// at most this often.
constexpr auto quietStart = 1s;
constexpr auto redrawEvery = 100ms;
// Columns when the terminal does not say.
constexpr int defaultColumns = 80;
// The shortest a shortened name gets before other figures make room.
constexpr int shortestName = 16;

// Columns of text: two for a character past ASCII, which may be wide (the
// line must never wrap, so a guess errs on the wide side).
int columnsOf(std::string_view text) {
  int n = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      n += 1;
    } else if (c >= 0xC0) {
      n += 2;  // a lead byte: one character
    }
  }
  return n;
}

// The longest start of `text` at most `columns` wide, whole characters only.
std::string_view headOf(std::string_view text, int columns) {
  std::size_t i = 0;
  int used = 0;
  while (i < text.size()) {
    std::size_t next = i + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const int w = columnsOf(text.substr(i, next - i));
    if (used + w > columns) break;
    used += w;
    i = next;
  }
  return text.substr(0, i);
}

// The shortest end of `text` at most `columns` wide, whole characters only.
std::string_view tailOf(std::string_view text, int columns) {
  std::size_t i = text.size();
  int used = 0;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const int w = columnsOf(text.substr(start, i - start));
    if (used + w > columns) break;
    used += w;
    i = start;
  }
  return text.substr(i);
}

// Appends to a fixed buffer; what does not fit is cut off.
struct lineWriter {
  char* out;
  std::size_t capacity;
  std::size_t used = 0;
  void add(std::string_view s) {
    const std::size_t n = std::min(s.size(), capacity - used);
    std::memcpy(out + used, s.data(), n);
    used += n;
  }
};

// A short figure in a buffer of its own.
struct figure {
  char text[40] = {};
  std::size_t size = 0;
  std::string_view view() const { return {text, size}; }
  template <class... A>
  void print(const char* format, A... args) {
    const int n = std::snprintf(text, sizeof text, format, args...);
    size = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
  }
};

figure bytesFigure(std::int64_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  figure f;
  if (bytes < 1024) {
    f.print("%lld B", static_cast<long long>(std::max<std::int64_t>(bytes, 0)));
    return f;
  }
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 1023.96 KiB would print as 1024.0 KiB: such a value moves up a unit.
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  f.print("%.1f %s", value, units[unit]);
  return f;
}

figure timeLeftFigure(double seconds) {
  figure f;
  const long long s = static_cast<long long>(std::min(seconds, 99.0 * 3600) + 0.5);
  if (s < 60) {
    f.print("%llds left", s);
  } else if (s < 3600) {
    f.print("%lldm%02llds left", s / 60, s % 60);
  } else {
    f.print("%lldh%02lldm left", s / 3600, (s % 3600) / 60);
  }
  return f;
}

}  // namespace

std::string formatBinaryBytes(std::int64_t bytes) { return std::string(bytesFigure(bytes).view()); }

std::string progressName(std::string_view path, bool utf8) {
  std::string name = base::baseName(std::string(path));
  if (name.empty() || name == "/" || name == ".") name = std::string(path);
  std::string safe = terminalSafeText(name, utf8);
  // The line is one line: a tab or line feed in a name would break it.
  for (char& c : safe) {
    if (c == '\t' || c == '\n') c = '?';
  }
  return safe;
}

std::size_t formatProgressLine(const progressFigures& f, int columns, char* out, std::size_t capacity) {
  const int width = std::min(columns, static_cast<int>(capacity)) - 1;
  if (width <= 0) return 0;
  const bool known = f.total >= 0;
  figure done = bytesFigure(f.done);
  figure amount;
  if (known) {
    figure total = bytesFigure(f.total);
    amount.print("%.*s / %.*s", static_cast<int>(done.size), done.text, static_cast<int>(total.size), total.text);
  } else {
    amount = done;
  }
  figure page, percent, rate, left;
  if (f.page > 0) page.print("page %d", f.page);
  if (known) {
    const std::int64_t pct = f.total == 0 ? 100 : std::min<std::int64_t>(f.done * 100 / f.total, 100);
    percent.print("%lld%%", static_cast<long long>(pct));
  }
  if (f.bytesPerSecond >= 0) {
    figure r = bytesFigure(static_cast<std::int64_t>(f.bytesPerSecond));
    rate.print("%.*s/s", static_cast<int>(r.size), r.text);
    if (known && f.bytesPerSecond > 0 && f.done <= f.total) {
      left = timeLeftFigure(static_cast<double>(f.total - f.done) / f.bytesPerSecond);
    }
  }
  const std::string_view direction = f.direction == transferDirection::upload ? "uploading" : "downloading";
  const int nameColumns = columnsOf(f.name);

  // The figures after the name; the optional ones go, last first, until
  // the name fits at its shortest.
  bool showDirection = true, showPercent = percent.size > 0, showRate = rate.size > 0, showLeft = left.size > 0;
  auto restColumns = [&] {
    int n = static_cast<int>(amount.size);
    if (page.size > 0) n += 2 + static_cast<int>(page.size);
    if (showPercent) n += 2 + static_cast<int>(percent.size);
    if (showRate) n += 2 + static_cast<int>(rate.size);
    if (showLeft) n += 2 + static_cast<int>(left.size);
    return n;
  };
  auto nameRoom = [&] {
    const int before = showDirection ? static_cast<int>(direction.size()) + 1 : 0;
    return width - before - restColumns() - 2;
  };
  for (bool* drop : {&showLeft, &showRate, &showPercent, &showDirection}) {
    if (nameRoom() >= std::min(nameColumns, shortestName)) break;
    *drop = false;
  }
  const int room = nameRoom();
  const bool showName = nameColumns > 0 && room >= std::min(nameColumns, 4);

  char buffer[progressLineCapacity];
  lineWriter line{buffer, sizeof buffer};
  if (showName) {
    if (showDirection) {
      line.add(direction);
      line.add(" ");
    }
    if (nameColumns <= room) {
      line.add(f.name);
    } else {
      // The end of a name tells files apart (an extension, a date): it keeps the larger half.
      const int tail = (room - 3 + 1) / 2;
      line.add(headOf(f.name, room - 3 - tail));
      line.add("...");
      line.add(tailOf(f.name, tail));
    }
    line.add("  ");
  }
  if (page.size > 0) {
    line.add(page.view());
    line.add("  ");
  }
  line.add(amount.view());
  if (showPercent) {
    line.add("  ");
    line.add(percent.view());
  }
  if (showRate) {
    line.add("  ");
    line.add(rate.view());
  }
  if (showLeft) {
    line.add("  ");
    line.add(left.view());
  }
  // Too narrow even for the figures: cut to the width (all ASCII here, or
  // a name that fitted).
  std::string_view whole = headOf(std::string_view(buffer, line.used), width);
  const std::size_t n = std::min(whole.size(), capacity);
  std::memcpy(out, whole.data(), n);
  return n;
}

std::string progressLine(const progressFigures& figures, int columns) {
  char buffer[progressLineCapacity];
  return std::string(buffer, formatProgressLine(figures, columns, buffer, sizeof buffer));
}

void progressMeter::begin(const progressLabel& label) {
  uploadName_ = label.upload.empty() ? "" : progressName(label.upload, utf8_);
  downloadName_ = label.download.empty() ? "" : progressName(label.download, utf8_);
  paged_ = label.paged;
  page_ = 0;
  earlierPages_ = 0;
  lastDownload_ = 0;
  const clock::time_point now = clock::now();
  due_ = now + quietStart;
  shown_ = uploadName_.empty() ? transferDirection::download : transferDirection::upload;
  sampledBytes_ = 0;
  sampledAt_ = now;
  rate_ = -1;
  active_ = !uploadName_.empty() || !downloadName_.empty();
}

void progressMeter::nextPage() {
  earlierPages_ += lastDownload_;
  lastDownload_ = 0;
  ++page_;
}

void progressMeter::redraw(clock::time_point now, std::int64_t dlNow, std::int64_t dlTotal, std::int64_t ulNow,
                           std::int64_t ulTotal) {
  due_ = now + redrawEvery;
  // While the body goes up, the upload; once the answer comes, the download.
  progressFigures f;
  const bool uploading = !uploadName_.empty() && ulTotal > 0 && ulNow < ulTotal;
  const bool downloading = !downloadName_.empty() && (dlNow > 0 || dlTotal > 0 || paged_);
  if (!uploading && downloading) {
    f.direction = transferDirection::download;
    f.name = downloadName_;
    f.done = earlierPages_ + dlNow;
    f.total = paged_ || dlTotal <= 0 ? -1 : dlTotal;
    f.page = paged_ ? page_ : 0;
  } else if (!uploadName_.empty() && ulTotal > 0) {
    f.direction = transferDirection::upload;
    f.name = uploadName_;
    f.done = ulNow;
    f.total = ulTotal;
  } else if (!downloadName_.empty()) {
    f.direction = transferDirection::download;
    f.name = downloadName_;
    f.done = earlierPages_ + dlNow;
    f.page = paged_ ? page_ : 0;
  } else {
    return;  // a request without a body of a watched way, as yet
  }
  if (f.direction != shown_) {
    shown_ = f.direction;
    sampledBytes_ = 0;
    sampledAt_ = now;
    rate_ = -1;
  }
  const double seconds = std::chrono::duration<double>(now - sampledAt_).count();
  if (seconds > 0) {
    const double recent = static_cast<double>(std::max<std::int64_t>(f.done - sampledBytes_, 0)) / seconds;
    // Smoothed over about a second, so the time left does not jump about.
    const double weight = rate_ < 0 ? 1.0 : seconds / (seconds + 1.0);
    rate_ = rate_ < 0 ? recent : rate_ + weight * (recent - rate_);
    sampledBytes_ = f.done;
    sampledAt_ = now;
  }
  f.bytesPerSecond = rate_;

  int columns = defaultColumns;
  if (auto size = base::terminalSize(fd_); size && size->first > 0) columns = size->first;
  const std::size_t n = formatProgressLine(f, columns, line_ + 1, sizeof line_ - 2);
  const int drawn = columnsOf(std::string_view(line_ + 1, n));
  // "\r", the line, blanks over what is left of a longer one, "\r": the
  // cursor waits at the line's start, where anything written next begins.
  line_[0] = '\r';
  std::size_t used = n + 1;
  const int blanks = std::min<int>(std::max(drawnColumns_ - drawn, 0), static_cast<int>(sizeof line_ - used - 1));
  std::memset(line_ + used, ' ', static_cast<std::size_t>(blanks));
  used += static_cast<std::size_t>(blanks);
  line_[used++] = '\r';
  if (drawnColumns_ == 0) base::catchTerminatingSignals();  // Ctrl-C erases it too
  // Told before it is drawn: a signal in between erases blanks, no harm.
  drawnColumns_ = std::max(drawn, drawnColumns_);
  base::noteDrawnLine(fd_, drawnColumns_);
  for (std::size_t off = 0; off < used;) {
    const ssize_t w = ::write(fd_, line_ + off, used - off);
    if (w <= 0) break;  // a view: a terminal that takes nothing loses nothing
    off += static_cast<std::size_t>(w);
  }
}

void progressMeter::end() {
  if (active_) base::eraseDrawnLine();
  active_ = false;
  drawnColumns_ = 0;
}

progressMeter* transferMeter(app& a) {
  if (!a.meterDecided) {
    a.meterDecided = true;
    const int fd = a.errOut != nullptr ? a.errOut->fd() : -1;
    const bool terminal = fd >= 0 && a.errIsTTY && a.errIsTTY();
    const auto env = [&a](std::string_view name) { return a.env ? a.env(name) : std::string(); };
    const bool dumb = base::toLower(base::trimSpace(env("TERM"))) == "dumb";
    if (terminal && !dumb && env("CORVI_NO_PROGRESS").empty() && !a.noProgress) {
      a.meter = std::make_unique<progressMeter>(fd, localeSupportsUTF8(&a));
    }
  }
  return a.noProgress ? nullptr : a.meter.get();
}

progressScope::progressScope(app& a, const progressLabel& label) {
  if (label.upload.empty() && label.download.empty()) return;
  meter_ = transferMeter(a);
  if (meter_ != nullptr) meter_->begin(label);
}

progressScope::~progressScope() { end(); }

void progressScope::end() {
  if (meter_ != nullptr) meter_->end();
  meter_ = nullptr;
}

void progressScope::watch(httpRequest& req) const { req.progress = meter_; }

}  // namespace corvi::core

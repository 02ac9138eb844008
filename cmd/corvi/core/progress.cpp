#include "cmd/corvi/core/progress.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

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
// A rate is shown once the body has moved for this long.
constexpr auto firstRateAfter = 500ms;
// After the terminal's width changes, the line waits until the width has
// held this long: a window's edge being dragged passes through many widths,
// and a line drawn at each lands on one the terminal is re-wrapping.
constexpr auto resizeHold = 400ms;
// Columns when the terminal does not say.
constexpr int defaultColumns = 80;
// The shortest a shortened name gets before other figures make room.
constexpr int shortestName = 16;

// A character of `text` at `at`: its code point (-1 for a byte that is no
// UTF-8, which a terminal shows as one replacement) and its length.
struct decoded {
  utf8proc_int32_t c = -1;
  std::size_t size = 1;
};

decoded decodeAt(std::string_view text, std::size_t at) {
  decoded d;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                              static_cast<utf8proc_ssize_t>(text.size() - at), &d.c);
  if (n <= 0) return {};
  d.size = static_cast<std::size_t>(n);
  return d;
}

// Walks text one grapheme cluster at a time (a letter with its combining
// marks, an emoji sequence): a name is cut between clusters only, so no
// mark is parted from its letter. A cluster's columns are its characters',
// as a terminal counts them.
class clusterWalk {
 public:
  explicit clusterWalk(std::string_view text) : text_(text) {}
  // The next cluster's length in bytes and its columns; false at the end.
  bool next(std::size_t& size, int& columns) {
    if (at_ >= text_.size()) return false;
    const std::size_t start = at_;
    decoded d = decodeAt(text_, at_);
    columns = characterColumns(d.c);
    at_ += d.size;
    while (at_ < text_.size()) {
      const decoded n = decodeAt(text_, at_);
      if (d.c < 0 || n.c < 0 || utf8proc_grapheme_break_stateful(d.c, n.c, &state_)) break;
      columns += characterColumns(n.c);
      at_ += n.size;
      d = n;
    }
    state_ = 0;  // a break: the state may start again
    size = at_ - start;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  utf8proc_int32_t state_ = 0;
};

int columnsOf(std::string_view text) {
  clusterWalk walk(text);
  int n = 0;
  std::size_t size = 0;
  for (int w = 0; walk.next(size, w);) n += w;
  return n;
}

// The longest start of `text` at most `columns` wide, whole clusters only.
std::string_view headOf(std::string_view text, int columns) {
  clusterWalk walk(text);
  std::size_t bytes = 0, size = 0;
  int used = 0;
  for (int w = 0; walk.next(size, w) && used + w <= columns;) {
    used += w;
    bytes += size;
  }
  return text.substr(0, bytes);
}

// The longest end of `text` at most `columns` wide, whole clusters only.
std::string_view tailOf(std::string_view text, int columns) {
  int over = columnsOf(text) - columns;  // what the start must give up
  clusterWalk walk(text);
  std::size_t bytes = 0, size = 0;
  for (int w = 0; over > 0 && walk.next(size, w);) {
    over -= w;
    bytes += size;
  }
  return text.substr(bytes);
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

enum class rounding { nearest, down, up };

// Binary units, one decimal past bytes, rounded as asked.
figure bytesFigure(std::int64_t bytes, rounding round = rounding::nearest) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  figure f;
  if (bytes < 1024) {
    f.print("%lld B", static_cast<long long>(std::max<std::int64_t>(bytes, 0)));
    return f;
  }
  // Tenths of a unit in integers: a value just under a tenth must not print
  // as it, as a double's rounding could make it.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
  std::uint64_t unitBytes = 1024;
  std::size_t unit = 0;
  for (;;) {
    const unsigned __int128 whole = scaled / unitBytes;
    const unsigned __int128 part = scaled % unitBytes;
    const auto tenths = static_cast<std::uint64_t>(
        whole + ((round == rounding::up && part > 0) || (round == rounding::nearest && part >= unitBytes / 2) ? 1 : 0));
    // 1024.0 KiB is 1.0 MiB.
    if (tenths < 10240 || unit + 1 == std::size(units)) {
      f.print("%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
              static_cast<unsigned long long>(tenths % 10), units[unit]);
      return f;
    }
    unitBytes *= 1024;
    ++unit;
  }
}

// Past this, an estimate says nothing.
constexpr long long longestTimeLeft = 100 * 3600;

// Empty when the time left is too long to be an estimate.
figure timeLeftFigure(double seconds) {
  figure f;
  if (!(seconds < static_cast<double>(longestTimeLeft))) return f;
  const long long s = static_cast<long long>(seconds + 0.5);
  if (s >= longestTimeLeft) return f;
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

int characterColumns(std::int32_t c) {
  if (c < 0) return 1;  // a byte that is no UTF-8: one replacement character
  // Where utf8proc and the C library part, terminals side with the C
  // library's wcwidth. Wide there (two of them spacing marks):
  if ((c >= 0x3248 && c <= 0x324F) || (c >= 0x4DC0 && c <= 0x4DFF) || c == 0x302E || c == 0x302F || c == 0x16FF0 ||
      c == 0x16FF1) {
    return 2;
  }
  // A spacing vowel sign of an Indic script stands in a column of its own,
  // and so does a sign that spans the digits after it.
  if (utf8proc_category(c) == UTF8PROC_CATEGORY_MC) return 1;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 || c == 0x08E2 ||
      c == 0x110BD || c == 0x110CD) {
    return 1;
  }
  // A Hangul vowel or final consonant joins the initial before it, whose
  // two columns the syllable takes.
  if ((c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) return 0;
  return utf8proc_charwidth(c);
}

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
  const bool complete = known && f.done >= f.total;
  // Bytes done round down and the total up, so the two read the same, as
  // the percentage reads 100%, only once the transfer is complete.
  figure done = bytesFigure(complete ? f.total : f.done, complete ? rounding::up : rounding::down);
  figure amount;
  if (known) {
    figure total = bytesFigure(f.total, rounding::up);
    amount.print("%.*s / %.*s", static_cast<int>(done.size), done.text, static_cast<int>(total.size), total.text);
  } else {
    amount = done;
  }
  figure page, percent, rate, left;
  if (f.page > 0) page.print("page %d", f.page);
  if (known) {
    const std::int64_t pct = complete ? 100 : f.done * 100 / f.total;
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
  due_ = clock::now() + quietStart;
  uploadStart_ = {};
  downloadStart_ = {};
  shown_ = uploadName_.empty() ? transferDirection::download : transferDirection::upload;
  sampling_ = false;
  rate_ = -1;
  columns_ = 0;
  resizedAt_ = {};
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
    sampling_ = false;
    rate_ = -1;
  }
  // The rate counts from the body's first bytes this way: a server slow to
  // answer is not a slow transfer.
  const bodyStart& start = f.direction == transferDirection::upload ? uploadStart_ : downloadStart_;
  if (!sampling_ && start.bytes >= 0) {
    sampling_ = true;
    sampledBytes_ = start.bytes;
    sampledAt_ = start.at;
  }
  if (sampling_ && now > sampledAt_ && (rate_ >= 0 || now - sampledAt_ >= firstRateAfter)) {
    const double seconds = std::chrono::duration<double>(now - sampledAt_).count();
    const double recent = static_cast<double>(std::max<std::int64_t>(f.done - sampledBytes_, 0)) / seconds;
    // Smoothed over about a second, so the time left does not jump about.
    const double weight = rate_ < 0 ? 1.0 : seconds / (seconds + 1.0);
    rate_ = rate_ < 0 ? recent : rate_ + weight * (recent - rate_);
    sampledBytes_ = f.done;
    sampledAt_ = now;
  }
  f.bytesPerSecond = rate_;

  // The width as it is now: a line as wide as the terminal was may wrap in
  // a narrower one. A changed width erases the line, which is drawn again
  // once the width has held.
  int columns = defaultColumns;
  if (auto size = base::terminalSize(fd_); size && size->first > 0) columns = size->first;
  if (columns != columns_) {
    if (columns_ != 0) {
      base::eraseDrawnLine();
      resizedAt_ = now;
    }
    columns_ = columns;
  }
  if (now - resizedAt_ < resizeHold) return;
  // The line on its row cleared (nothing of a longer one before it stays),
  // the rest of the screen cleared (what a narrower terminal rewrapped),
  // and the cursor back at its start, where anything written next begins:
  // one write.
  constexpr std::size_t lead = sizeof base::clearLine - 1;
  constexpr std::size_t clear = sizeof base::clearToScreenEnd - 1;
  std::memcpy(line_, base::clearLine, lead);
  const std::size_t n = formatProgressLine(f, columns, line_ + lead, sizeof line_ - lead - clear - 1);
  if (n == 0) {
    base::eraseDrawnLine();  // too narrow for anything
    return;
  }
  std::memcpy(line_ + lead + n, base::clearToScreenEnd, clear);
  line_[lead + n + clear] = '\r';
  base::drawLine(fd_, std::string_view(line_, lead + n + clear + 1));
}

void progressMeter::end() {
  if (active_) base::eraseDrawnLine();
  active_ = false;
}

namespace {

// Whether `fd` reads /dev/null (the device itself, under any name).
bool readsDevNull(int fd) {
  struct stat st{}, null{};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

}  // namespace

bool startedAsScriptJob(bool interruptIgnored, int inputFd) { return interruptIgnored || readsDevNull(inputFd); }

progressMeter* transferMeter(app& a) {
  if (!a.meterDecided) {
    a.meterDecided = true;
    const int fd = a.errOut != nullptr ? a.errOut->fd() : -1;
    const bool terminal = fd >= 0 && a.errIsTTY && a.errIsTTY();
    const auto env = [&a](std::string_view name) { return a.env ? a.env(name) : std::string(); };
    const bool dumb = base::toLower(base::trimSpace(env("TERM"))) == "dumb";
    // A script's `cmd &` or `( ... ) &` stays in the terminal's foreground
    // process group where there is no job control, and its line would land
    // in the script's own output; the shell starts such a job with SIGINT
    // ignored or reading /dev/null.
    if (terminal && !dumb && env("CORVI_NO_PROGRESS").empty() && !a.noProgress &&
        !startedAsScriptJob(base::startedIgnoring(SIGINT), a.in != nullptr ? a.in->fd() : -1)) {
      a.meter = std::make_unique<progressMeter>(fd, localeSupportsUTF8(&a));
    }
  }
  return a.noProgress ? nullptr : a.meter.get();
}

std::string openedFileName(int fd, std::string_view otherwise) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string(otherwise);
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // A file's path starts with "/"; a deleted one's ends in " (deleted)".
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target || target[0] != '/') return std::string(otherwise);
  std::string path(target, static_cast<std::size_t>(n));
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return std::string(otherwise);
  }
  return path;
}

namespace {

bool pipeOrSocket(int fd) {
  struct stat st{};
  return fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

progressScope::progressScope(app& a, const progressLabel& label) {
  if (label.upload.empty() && label.download.empty()) return;
  progressMeter* meter = transferMeter(a);
  if (meter == nullptr || (!label.download.empty() && pipeOrSocket(label.downloadFd))) return;
  meter_ = meter;
  if (label.downloadNamedByFd) {
    progressLabel named = label;
    named.download = openedFileName(label.downloadFd, label.download);
    meter_->begin(named);
    return;
  }
  meter_->begin(label);
}

progressScope::~progressScope() { end(); }

void progressScope::end() {
  if (meter_ != nullptr) meter_->end();
  meter_ = nullptr;
}

void progressScope::watch(httpRequest& req) const { req.progress = meter_; }

}  // namespace corvi::core

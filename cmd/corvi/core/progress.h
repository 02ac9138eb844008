// The transfer meter: one line on standard error, when it is a terminal,
// for a body sent from or saved into a file that has been moving for over a
// second. It is a view, never output: it is drawn in place from libcurl's
// transfer-info callback (no thread, no timer), at most ten times a second,
// at the terminal's width of the moment (erased when the width changes and
// drawn again once it has held), only while the process is the terminal's
// foreground job and not a script's background job, and erased before
// anything else reaches the terminal (the output streams do it), on Ctrl-Z
// and when the transfer ends (base::drawLine).
//
//   core::progressScope view(a, {.download = o.output});
//   view.watch(*req);                 // the transport feeds it
//   auto resp = a.httpClient.send(*req);
//   // the line is gone once `view` is
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvi::core {

struct app;
struct httpRequest;

enum class transferDirection : unsigned char { download, upload };

// What a meter names: the file a request body is read from and the file (or
// "stdout") its answer goes to; an empty name shows no meter for that way.
struct progressLabel {
  std::string upload{};
  std::string download{};
  // The descriptor the answer is written to, where it is open already: a
  // pipe or a socket there shows no meter at all, as its reader may write
  // to the same terminal at any moment, where the line cannot be erased
  // first.
  int downloadFd = -1;
  // `download` only names the descriptor ("stdout"): a regular file open
  // there is named by its path instead, once a meter is shown.
  bool downloadNamedByFd = false;
  bool paged = false;  // several requests, one per page: pages and bytes summed
};

// The figures of one line.
struct progressFigures {
  transferDirection direction = transferDirection::download;
  std::string_view name{};    // terminal-safe already (progressName)
  std::int64_t done = 0;
  std::int64_t total = -1;    // -1: unknown (no Content-Length)
  double bytesPerSecond = -1;  // -1: not known yet
  int page = 0;               // 0: not paged
};

// The name as the meter shows it: the path's last element with every
// character a terminal would act on replaced (tabs and line feeds too), and,
// outside a UTF-8 locale, every character past ASCII.
std::string progressName(std::string_view path, bool utf8);

// The columns a terminal gives a code point (-1: a byte that is no UTF-8,
// shown as one replacement character): the C library's wcwidth under a
// UTF-8 locale, which terminals follow: 0 for a combining mark, 1 for a
// spacing mark, 2 for a wide character. For a character too new for the C
// library, utf8proc's width.
int characterColumns(std::int32_t c);

// The meter's line, at most `columns` - 1 columns wide so that it never
// wraps: the name is shortened in its middle first, then the time left, the
// rate, the percentage and the direction are left out in that order. A
// character's columns are characterColumns', and a name is cut between
// grapheme clusters only. Bytes done round down and the total up: they
// read the same, and the percentage 100%, only once the transfer is
// complete. A time left past 100 hours is
// no estimate and is left out. Written into `out` (no allocation: it runs
// inside a transfer); returns its length in bytes.
std::size_t formatProgressLine(const progressFigures& figures, int columns, char* out, std::size_t capacity);
inline constexpr std::size_t progressLineCapacity = 1024;
// The same, as a string (tests).
std::string progressLine(const progressFigures& figures, int columns);

// "12.5 MiB": binary units, one decimal past bytes.
std::string formatBinaryBytes(std::int64_t bytes);

// The meter of the process's standard error.
class progressMeter {
 public:
  using clock = std::chrono::steady_clock;

  // `fd`: the terminal the line is drawn on; `utf8`: its locale.
  progressMeter(int fd, bool utf8) : fd_(fd), utf8_(utf8) {}
  progressMeter(const progressMeter&) = delete;
  progressMeter& operator=(const progressMeter&) = delete;

  // A new transfer (or paged set of them), timed from now.
  void begin(const progressLabel& label);
  // Paged: the next page's request is about to be sent.
  void nextPage();
  // libcurl's transfer-info figures, called often: until a redraw is due,
  // this is a store, a clock read and a few comparisons. The first call
  // that sees a way's body move starts its rate.
  void update(std::int64_t dlNow, std::int64_t dlTotal, std::int64_t ulNow, std::int64_t ulTotal) {
    if (!active_) return;
    lastDownload_ = dlNow;
    const clock::time_point now = clock::now();
    if (dlNow > 0 && downloadStart_.bytes < 0) downloadStart_ = {earlierPages_ + dlNow, now};
    if (ulNow > 0 && uploadStart_.bytes < 0) uploadStart_ = {ulNow, now};
    if (now < due_) return;
    redraw(now, dlNow, dlTotal, ulNow, ulTotal);
  }
  // Erases the line and forgets the transfer.
  void end();

 private:
  void redraw(clock::time_point now, std::int64_t dlNow, std::int64_t dlTotal, std::int64_t ulNow,
              std::int64_t ulTotal);

  int fd_;
  bool utf8_;
  bool active_ = false;
  std::string uploadName_;
  std::string downloadName_;
  bool paged_ = false;
  int page_ = 0;
  std::int64_t earlierPages_ = 0;  // bytes of the pages before this one
  std::int64_t lastDownload_ = 0;  // this page's bytes so far
  clock::time_point due_{};
  // When a way's body was first seen moving, and its bytes then.
  struct bodyStart {
    std::int64_t bytes = -1;  // -1: not yet
    clock::time_point at{};
  };
  bodyStart uploadStart_;
  bodyStart downloadStart_;
  // The rate, smoothed over about a second, of the direction shown.
  transferDirection shown_ = transferDirection::download;
  bool sampling_ = false;
  std::int64_t sampledBytes_ = 0;
  clock::time_point sampledAt_{};
  double rate_ = -1;
  // The terminal's width at the last redraw (0: none yet), and when it last
  // changed.
  int columns_ = 0;
  clock::time_point resizedAt_{};
  char line_[progressLineCapacity + 8];
};

// The meter for a transfer of `a`, or null when there is to be none:
// standard error is no terminal, TERM is dumb, CORVI_NO_PROGRESS is set and
// not empty, the process serves the agent protocol, or it is a script's
// background job (startedAsScriptJob). Decided once.
progressMeter* transferMeter(app& a);

// Whether the process is a job a script started in the background, which
// no one watches: one started with SIGINT ignored, or reading its input
// (`inputFd`) from /dev/null, as shells start `cmd &` and `( ... ) &`
// without job control.
bool startedAsScriptJob(bool interruptIgnored, int inputFd);

// The path of the regular file that `fd` opens, as the meter names it;
// `otherwise` for anything else (a terminal, a device, a deleted file).
std::string openedFileName(int fd, std::string_view otherwise);

// A transfer's meter from construction to destruction (which erases it):
// the requests it watches feed it. Without a meter, without a name for
// either way, or with the answer going to a pipe or socket, it does
// nothing.
class progressScope {
 public:
  progressScope(app& a, const progressLabel& label);
  ~progressScope();
  progressScope(const progressScope&) = delete;
  progressScope& operator=(const progressScope&) = delete;

  void watch(httpRequest& req) const;
  progressMeter* meter() const { return meter_; }
  // Paged: before each page's request.
  void nextPage() const {
    if (meter_ != nullptr) meter_->nextPage();
  }
  // The transfers are over: the line goes now, before what is written next.
  void end();

 private:
  progressMeter* meter_ = nullptr;
};

}  // namespace corvi::core

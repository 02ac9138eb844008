#include "cmd/corvi/core/app.h"

#include <atomic>
#include <cstdlib>

#include "base/format.h"
#include "base/fs.h"
#include "base/stdstreams.h"
#include "base/process.h"
#include "base/term.h"
#include "base/tempfiles.h"
#include "base/text.h"

namespace corvi::core {

std::string processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

namespace {

// Asked once: whether a descriptor is a terminal does not change during a run,
// and the output streams ask at every write, also from the thread that writes
// a streamed answer (hence atomic; two first askers get the same answer).
std::function<bool()> terminalProbe(int fd) {
  auto known = std::make_shared<std::atomic<signed char>>(-1);
  return [fd, known] {
    signed char answer = known->load(std::memory_order_relaxed);
    if (answer < 0) {
      answer = fd >= 0 && base::isTerminal(fd) ? 1 : 0;
      known->store(answer, std::memory_order_relaxed);
    }
    return answer == 1;
  };
}

}  // namespace

std::unique_ptr<app> newApp(base::Reader& in, base::Writer& out, base::Writer& errOut, envLookup env) {
  auto a = std::make_unique<app>();
  a->in = &in;
  if (auto* buffered = dynamic_cast<base::BufferedReader*>(&in); buffered && buffered->bufferSize() >= 4096) {
    a->promptReader = buffered;
  } else {
    a->ownedPromptReader = std::make_unique<base::BufferedReader>(in, 4096);
    a->promptReader = a->ownedPromptReader.get();
  }
  // The probes are read at each write, not now: a test replaces them after newApp.
  app* self = a.get();
  a->protocolOut = &out;
  // The process's own environment does not change during a run: its locale
  // is read once, so that a write (one of a streamed answer's, say) reads
  // and allocates nothing for it. An environment given is read at each write.
  std::function<bool()> utf8 = [self] { return localeSupportsUTF8(self); };
  if (!env) utf8 = [known = localeIsUTF8(processEnv)] { return known; };
  a->safeOut = std::make_unique<terminalSafeWriter>(
      out, [self] { return self->outIsTTY && self->outIsTTY(); }, utf8);
  a->out = a->safeOut.get();
  a->safeErrOut = std::make_unique<terminalSafeWriter>(
      errOut, [self] { return self->errIsTTY && self->errIsTTY(); }, utf8);
  a->errOut = a->safeErrOut.get();
  a->env = env ? std::move(env) : envLookup(processEnv);
  a->httpClient = newHTTPClient(a->env);
  // Programs are found through the app's own PATH, never the process's, so
  // an app over a test environment never runs a program of the machine.
  a->openURL = [lookup = a->env](const base::Context& ctx, const std::string& url) {
    return openBrowserURL(ctx, url, lookup);
  };
  a->lookupExecutable = [lookup = a->env](std::string_view name) { return base::lookPath(name, lookup); };
  a->runLocalCommand = [lookup = a->env](const base::Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, base::Writer* out, base::Writer* err) {
    // A bare name is found through the app's PATH, as every other program is.
    std::string path = program;
    if (program.find('/') == std::string::npos) {
      auto found = base::lookPath(program, lookup);
      if (!found.ok()) return found.err();
      path = *found;
    }
    return runLocalCommand(ctx, path, args, out, err);
  };
  a->commandArgs = [] { return std::vector<std::string>(); };
  a->now = [] { return std::chrono::system_clock::now(); };
  a->isTTY = terminalProbe(in.fd());
  a->outIsTTY = terminalProbe(out.fd());
  a->errIsTTY = terminalProbe(errOut.fd());
  return a;
}

app::~app() { flushOutput(); }

void app::flushOutput() {
  base::eraseDrawnLine();
  // A failed write has nowhere left to be reported.
  if (safeOut) (void)safeOut->flush();
  if (safeErrOut) (void)safeErrOut->flush();
}

base::Result<std::string> app::promptLine(std::string_view label) {
  if (!isTTY || !isTTY()) {
    return base::errorf("%s required; run interactively or provide a scriptable flag", label);
  }
  (void)errOut->write(base::format("%s: ", label));
  if (promptReader == nullptr) {
    ownedPromptReader = std::make_unique<base::BufferedReader>(*in, 4096);
    promptReader = ownedPromptReader.get();
  }
  auto line = promptReader->readLine();
  if (!line.ok()) return line.err();
  return base::trimSpace(line->text);
}

base::Result<std::string> app::promptSecret(std::string_view label) {
  if (!isTTY || !isTTY()) {
    return base::errorf("%s required; run interactively or use --password-stdin", label);
  }
  if (in->fd() < 0) return base::errorf("%s requires a terminal", label);
  (void)errOut->write(base::format("%s: ", label));
  auto secret = base::readPasswordNoEcho(in->fd());
  (void)errOut->write("\n");
  if (!secret.ok()) return secret.err();
  return base::trimSpace(*secret);
}

std::string app::givenConfigDir() const {
  if (!base::trimSpace(configDir).empty()) return configDir;
  return base::trimSpace(env ? env("CORVI_CONFIG_DIR") : "");
}

base::Result<std::string> app::effectiveConfigDir() const {
  if (std::string given = givenConfigDir(); !given.empty()) return given;
  std::string xdg = env ? env("XDG_CONFIG_HOME") : "";
  std::string base;
  if (!xdg.empty()) {
    if (xdg.front() != '/') return base::newError("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    std::string home = env ? env("HOME") : "";
    if (home.empty()) return base::newError("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = home + "/.config";
  }
  return base + "/corvi";
}

base::Error openBrowserURL(const base::Context& ctx, const std::string& url, const envLookup& env) {
  auto path = base::lookPath("xdg-open", env);
  if (!path.ok()) return base::errorf("open browser: %w", path.err());
  base::ProcessSpec spec;
  spec.program = *path;
  spec.args = {url};
  if (auto err = base::runProcess(ctx, spec)) return base::errorf("open browser: %w", err);
  return base::Error();
}

base::Error runLocalCommand(const base::Context& ctx, const std::string& program,
                            const std::vector<std::string>& args, base::Writer* out, base::Writer* err) {
  base::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.out = out;
  spec.err = err;
  return base::runProcess(ctx, spec);
}

bool terminalColorEnabled(const app* a, bool standardError) {
  if (a == nullptr || !a->env) return false;
  if (!base::trimSpace(a->env("NO_COLOR")).empty()) return false;
  if (base::toLower(base::trimSpace(a->env("TERM"))) == "dumb") return false;
  const auto& probe = standardError ? a->errIsTTY : a->outIsTTY;
  return probe ? probe() : false;
}

bool localeSupportsUTF8(const app* a) { return a != nullptr && localeIsUTF8(a->env); }

terminalUI newOutputUI(const app& a) {
  return terminalUI{a.out, terminalColorEnabled(&a, false), localeSupportsUTF8(&a), a.outIsTTY && a.outIsTTY()};
}

terminalUI newErrorUI(const app& a) {
  return terminalUI{a.errOut, terminalColorEnabled(&a, true), localeSupportsUTF8(&a), a.errIsTTY && a.errIsTTY()};
}

void printWebOpen(const app& a, const std::string& url) {
  terminalUI ui = newOutputUI(a);
  if (ui.color) {
    ui.printSuccess("Opened in browser", {{"URL", ui.paint(styleCyan, url)}});
    return;
  }
  (void)a.out->write(base::format("Opened in browser: %s\n", url));
}

base::Error openWebTarget(const base::Context& ctx, const app& a, const std::string& url) {
  if (!a.openURL) return base::newError("browser opener is not configured");
  if (auto err = a.openURL(ctx, url)) return err;
  printWebOpen(a, url);
  return base::Error();
}

base::Result<std::string> readBodyFile(app& a, const std::string& path, std::size_t maxBytes) {
  // One byte past the bound tells a body that is too large from one that
  // fits exactly; an endless source (/dev/zero) is never read further.
  const bool fromStdin = path == "-";
  // /dev/stdin of a standard input that was closed reads /dev/null: an
  // empty body in place of the one meant. ("-" fails in the reader.)
  if (!fromStdin && base::namesClosedStandardInput(path)) return base::errStandardInputClosed();
  auto body = fromStdin ? base::readAtMost(*a.in, maxBytes + 1) : base::readFileAtMost(path, maxBytes);
  if (!body.ok() || body->size() <= maxBytes) return body;
  const std::string limit = maxBytes % (std::size_t{1} << 20) == 0 ? base::format("%d MiB", maxBytes >> 20)
                                                                   : base::format("%d bytes", maxBytes);
  return base::errorf("request body from %s exceeds the limit of %s", fromStdin ? "standard input" : path, limit);
}

}  // namespace corvi::core

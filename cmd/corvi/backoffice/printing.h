// The `printing` command group: readiness of the tenant's print platform,
// its lists, print-agent tokens and station assignment. Paths are fixed.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tempfiles.h"
#include "cmd/corvi/core/command.h"

namespace corvi::backoffice {

// The one-line text of a list item; members of the wrong JSON type read as
// empty text or false.
std::string summarizePrintingItem(std::string_view kind, const std::map<std::string, base::json::Value>& item);

// A UUID argument in canonical lower case; the nil UUID is refused too.
base::Result<std::string> parsePrintingUUID(std::string_view label, std::string_view value);

// A file made new (never over an existing path or link) with mode 0600 in
// 0700 parents, before the request whose secret it will hold. It is
// written only through the descriptor of that exclusive open, so whatever
// takes its name meanwhile is never written. Dropped without a successful
// commit, it is removed, and so are the parents it made; a signal that ends
// the process first removes the file as it removes every save's.
class exclusivePrivateFile {
 public:
  exclusivePrivateFile() = default;
  exclusivePrivateFile(exclusivePrivateFile&& other) noexcept;
  exclusivePrivateFile& operator=(exclusivePrivateFile&& other) noexcept;
  exclusivePrivateFile(const exclusivePrivateFile&) = delete;
  exclusivePrivateFile& operator=(const exclusivePrivateFile&) = delete;
  ~exclusivePrivateFile();

  const std::string& path() const { return path_; }
  // Writes `data` into the file, flushes it to stable storage and closes
  // it, once the path is seen to still name the file that was made. The
  // error's operation ("write", "sync", "close", ...) says which step failed.
  base::Error commit(std::string_view data);

 private:
  friend // `path` trimmed, as the kernel resolves it (".." after a link is the link
// target's parent), never cleaned as text.
base::Result<exclusivePrivateFile> createExclusivePrivateFile(std::string_view path);
  bool stillAtPath() const;
  void remove() noexcept;

  std::string path_;
  int fd_ = -1;
  struct stat opened_{};  // the file the exclusive open made
  base::pendingTempFile pending_;   // path_, until it is kept or removed
  std::vector<std::string> madeDirs_;  // parents made for it, the outermost first
  bool kept_ = false;
};

// `path` trimmed, as the kernel resolves it (".." after a link is the link
// target's parent), never cleaned as text.
base::Result<exclusivePrivateFile> createExclusivePrivateFile(std::string_view path);

std::unique_ptr<base::cli::Command> newPrintingCommand(const core::commandEnv& env);

}  // namespace corvi::backoffice

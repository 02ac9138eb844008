// The `printing` command group: readiness of the tenant's print platform,
// its lists, print-agent tokens and station assignment. Paths are fixed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/corvi/core/command.h"

namespace corvi::backoffice {

// The one-line text of a list item; members of the wrong JSON type read as
// empty text or false.
std::string summarizePrintingItem(std::string_view kind, const std::map<std::string, base::json::Value>& item);

// A UUID argument in canonical lower case; the nil UUID is refused too.
base::Result<std::string> parsePrintingUUID(std::string_view label, std::string_view value);

// A file made new (never over an existing path or link) with mode 0600 in
// 0700 parents, before the request whose secret it will hold. Dropped
// without a successful commit, it is removed.
class exclusivePrivateFile {
 public:
  exclusivePrivateFile() = default;
  explicit exclusivePrivateFile(std::string path) : path_(std::move(path)) {}
  exclusivePrivateFile(exclusivePrivateFile&& other) noexcept;
  exclusivePrivateFile& operator=(exclusivePrivateFile&& other) noexcept;
  exclusivePrivateFile(const exclusivePrivateFile&) = delete;
  exclusivePrivateFile& operator=(const exclusivePrivateFile&) = delete;
  ~exclusivePrivateFile();

  const std::string& path() const { return path_; }
  // Puts `data` in place of the empty file, flushed to stable storage
  // first; a crash leaves the empty file or the whole data, never a part.
  // The error's operation ("write", "sync", "close", ...) says which step failed.
  base::Error commit(std::string_view data);

 private:
  void remove();
  std::string path_;
  bool kept_ = false;
};

base::Result<exclusivePrivateFile> createExclusivePrivateFile(std::string_view path);

std::unique_ptr<base::cli::Command> newPrintingCommand(const core::commandEnv& env);

}  // namespace corvi::backoffice

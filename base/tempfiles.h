// Temporary files of saves in progress, removed when SIGINT or SIGTERM ends
// the process, so an interrupted save leaves nothing beside the user's file.
// The process then ends as the signal would have ended it.
//
//   base::pendingTempFile pending(tmpPath);  // after creating the file
//   ... write, rename into place ...
//   pending.release();                       // after the rename
#pragma once

#include <string>

namespace corvi::base {

class pendingTempFile {
 public:
  pendingTempFile() = default;
  // Registers `path` (best effort: a path too long or one pending file too
  // many is not registered). The first registration installs the handlers,
  // only where the disposition is still the default one.
  explicit pendingTempFile(const std::string& path);
  pendingTempFile(pendingTempFile&& other) noexcept;
  pendingTempFile& operator=(pendingTempFile&& other) noexcept;
  pendingTempFile(const pendingTempFile&) = delete;
  pendingTempFile& operator=(const pendingTempFile&) = delete;
  ~pendingTempFile() { release(); }

  // The file is no longer ours to remove (renamed into place, or removed).
  void release() noexcept;

 private:
  int slot_ = -1;
};

// Removes every registered file. Async-signal-safe: for signal handlers and
// for paths that end the process at once.
void removePendingTempFiles() noexcept;

}  // namespace corvi::base

// Terminal probes and the echo-free password read (golang.org/x/term).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace corvi::base {

// True when fd is an open terminal.
bool isTerminal(int fd);

// The end of input before any byte of a password was read ("EOF").
const Error& errEndOfInput();

// term.ReadPassword: switches echo off on the terminal fd, reads one line
// byte by byte up to '\n' (a '\r' is dropped, '\b' erases the previous
// byte), and restores the terminal's mode on every path. The end of input
// ends the line; with nothing read it gives errEndOfInput. A fd that is not
// a terminal fails with "inappropriate ioctl for device".
Result<std::string> readPasswordNoEcho(int fd);

// (columns, rows) of the terminal, or nullopt when fd is not one.
std::optional<std::pair<int, int>> terminalSize(int fd);

}  // namespace corvi::base

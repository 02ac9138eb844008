// The `discovery` command: the public discovery document of a server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/io.h"
#include "cmd/corvi/core/app.h"
#include "cmd/corvi/core/command.h"

namespace corvi::session {

struct discoveryOptions : core::commandEnv {
  bool json = false;
  bool web = false;
};

// The selected host and its public discovery URL, shared with the agent tool.
struct discoveryTarget {
  std::string baseURL;
  std::string url;
};
base::Result<discoveryTarget> selectDiscoveryTarget(const core::commandEnv& env);

std::unique_ptr<base::cli::Command> newDiscoveryCommand(const core::commandEnv& env);
base::Error runDiscovery(const discoveryOptions& o);

void printDiscovery(const core::app& a, const std::string& host, const std::string& apiMajor,
                    const std::string& serverVersion, const std::string& builtAt,
                    const std::vector<std::string>& capabilities);
void printCapabilities(base::Writer& w, bool color, bool unicode, const std::vector<std::string>& capabilities);

}  // namespace corvi::session

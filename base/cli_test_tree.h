// A command tree shaped like the program's, shared by the command-tree tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cli.h"

namespace corvi::base::cli::testtree {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the run steps saw.
struct Record {
  std::string path;  // command path that ran
  Strings args;
};

// A tree shaped like the program's: root persistent flags, a group, leaves
// with every flag type, and a leaf whose local --host shadows the global one.
struct Tree {
  // Parents own their subcommands, so destroying root tears down the whole tree.
  Command root{"corvi", "Corvane client"};
  StringWriter out;
  StringWriter err;
  // Written only by the run steps from recorder(); a command line rejected before its run step
  // leaves the previous value here.
  Record ran;

  // The constructor hands the addresses of these members to the flags, and the run steps capture
  // this, so a Tree has to stay where it was built for as long as it is used.
  std::string profile, host, configDir;
  bool wait = false, verbose = false, quiet = false, json = false;
  std::string output, localHost;
  int limit = 0;
  std::int64_t size = 0;
  double ratio = 0;
  std::chrono::nanoseconds timeout{};
  Strings labels, tags{"x"};

  // Each command is filled in before it is moved into its parent, because the move leaves the
  // local pointer null. That is why leaves are attached first and root receives finished subtrees.
  Tree() {
    root.setOut(out);
    root.setErr(err);
    root.persistentFlags().stringVar(&profile, "profile", "default", "profile name");
    root.persistentFlags().stringVar(&host, "host", "", "server URL");
    root.persistentFlags().stringVar(&configDir, "config-dir", "", "config directory");

    auto sites = std::make_unique<Command>("sites", "Work with sites");
    auto build = std::make_unique<Command>("build <site-id>", "Build a site");
    build->aliases = {"b"};
    build->args = exactArgs(1);
    build->run = recorder();
    FlagSet& f = build->flags();
    f.boolVarP(&wait, "wait", "w", false, "wait for the build");
    f.boolVarP(&verbose, "verbose", "v", false, "verbose");
    f.boolVarP(&quiet, "quiet", "q", false, "quiet");
    f.stringVarP(&output, "output", "o", "text", "output format");
    f.intVarP(&limit, "limit", "n", 0, "limit");
    f.int64Var(&size, "size", 0, "size");
    f.float64Var(&ratio, "ratio", 0, "ratio");
    // The 5min literal converts implicitly to nanoseconds, so timeout counts 300,000,000,000 by
    // default.
    f.durationVar(&timeout, "timeout", 5min, "how long to wait");
    f.stringArrayVar(&labels, "label", {}, "label (repeatable)");
    // The default repeats the member's own initializer, so tags holds {"x"} whether or not the
    // flag is given.
    f.stringSliceVar(&tags, "tag", {"x"}, "tags");
    sites->addCommand(std::move(build));

    auto route = std::make_unique<Command>("route", "Inspect one site route");
    auto inspect = std::make_unique<Command>("inspect SITE_ID PATH", "Diagnose one path");
    inspect->args = exactArgs(2);
    inspect->run = recorder();
    // Bound to localHost, not host, so a test can tell whether the local or the global flag took
    // the value.
    inspect->flags().stringVar(&localHost, "host", "", "removed route-inspection host");
    (void)inspect->flags().markHidden("host");
    route->addCommand(std::move(inspect));
    sites->addCommand(std::move(route));
    root.addCommand(std::move(sites));

    auto version = std::make_unique<Command>("version", "Show version");
    version->flags().boolVar(&json, "json", false, "print JSON");
    version->run = recorder();
    root.addCommand(std::move(version));
  }

  // The returned step copies its arguments into ran and reports success. With the site id s1, the
  // build leaf leaves args as {"s1"}.
  RunFunc recorder() {
    return [this](Command& cmd, const Strings& args) {
      ran = {cmd.commandPath(), args};
      return Error();
    };
  }

  // Does not itself clear ran, out, err or the flag variables, so a test that needs untouched
  // defaults should build a new Tree.
  Error run(const Strings& argv) { return root.execute(argv); }
};

}  // namespace corvi::base::cli::testtree

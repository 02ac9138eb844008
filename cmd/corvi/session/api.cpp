/*
 * Turns the command line of `api` into one request for the shared runner. The flags write straight
 * into the request options, the binder adds method and path from the arguments, and `runAPI` hands
 * the result over.
 */
#include "cmd/corvi/session/api.h"

#include "base/text.h"

namespace corvi::session {

std::unique_ptr<base::cli::Command> newAPICommand(const core::commandEnv& env) {
  auto [cmd, o] = core::newBoundCommand<apiOptions>(env, "api [METHOD] PATH", "Call a Corvane API endpoint");
  // Points into `o`, which is also given to `setRun`, so flag values land in the options the run
  // function receives.
  request::apiRequestOptions* options = &o->request;
  cmd->args = base::cli::rangeArgs(1, 2);
  auto& flags = cmd->flags();
  flags.stringArrayVarP(&options->headers, "header", "H", {}, "request header as 'Name: value'");
  flags.stringVarP(&options->input, "input", "i", "", "request body file path, or '-' for stdin");
  // Shares its variable with `--input`, so if both are given the one parsed last wins.
  flags.stringVar(&options->input, "body-file", "", "deprecated alias for --input");
  (void)flags.markDeprecated("body-file", "use --input");
  (void)flags.markFilename("input");
  (void)flags.markFilename("body-file");
  flags.boolVar(&options->anonymous, "anonymous", false, "send request without a session token");
  flags.boolVar(&options->web, "web", false, "open a GET endpoint in a browser instead of calling it from corvi");
  flags.stringVar(&options->save, "save", "", "write the response body to a file instead of stdout");
  (void)flags.markFilename("save");
  flags.boolVar(&options->redact, "redact", false, "mask known sensitive JSON fields before printing or saving");
  flags.boolVar(&options->summary, "summary", false, "print only API response metadata");
  flags.boolVar(&options->all, "all", false, "fetch all pages for a paginated GET list");
  flags.intVar(&options->maxPages, "max-pages", 20, "maximum pages to fetch with --all");
  core::setRun(*cmd, o, runAPI, core::argsBinder<apiOptions>([](apiOptions& run, const std::vector<std::string>& args) {
                 // With one argument it is the path and the method is GET; with two, `post /x`
                 // becomes POST on `/x`. The range of one to two arguments set above keeps both
                 // indexes valid.
                 if (args.size() == 1) {
                   run.request.method = "GET";
                   run.request.path = args[0];
                 } else {
                   run.request.method = base::toUpper(args[0]);
                   run.request.path = args[1];
                 }
                 return base::Error();
               }));
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(cmd);
}

base::Error runAPI(const apiOptions& o) { return request::runAPIRequest(o, o.request); }

}  // namespace corvi::session

// The `sites store` group: upload a Site Package release to a Sites Store
// and review releases there as a Store operator. The Store is a server of
// its own: its base URL comes only from --host and its bearer tokens only
// from standard input; no profile, token store or session cookie is used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.h"
#include "base/error.h"
#include "cmd/corvi/core/command.h"

namespace corvi::sitepackages {

std::unique_ptr<base::cli::Command> newSitesStoreCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreUploadCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreReviewCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreReviewListCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreReviewShowCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreReviewCommercialApprovalCommand(const core::commandEnv& env);
std::unique_ptr<base::cli::Command> newSitesStoreReviewCommercialBindingCommand(const core::commandEnv& env);
// publish: `publish`, else `changes-requested` (the one with --note).
std::unique_ptr<base::cli::Command> newSitesStoreReviewDecisionCommand(const core::commandEnv& env, bool publish);

// The --host value as a Store base URL without trailing "/": https, or
// plain http on exactly "localhost" or "127.0.0.1".
base::Result<std::string> normalizeStoreBaseURL(std::string_view host);

struct storeUploadOptions : core::commandEnv {
  std::string archive;  // the path as given, not trimmed
  std::string siteID;
  bool tokenStdin = false;
};
base::Error runSitesStoreUpload(const storeUploadOptions& o);

// One record for every review leaf; each run reads the fields it needs.
struct storeReviewOptions : core::commandEnv {
  bool operatorTokenStdin = false;
  std::string releaseID;             // every leaf but list
  std::string state = "in_review";   // list
  std::string offerDigest;           // bind-commercial-offer
  std::string note;                  // changes-requested
  bool publish = false;              // the decision leaf: publish, else changes-requested
};
base::Error runSitesStoreReviewList(const storeReviewOptions& o);
base::Error runSitesStoreReviewShow(const storeReviewOptions& o);
base::Error runSitesStoreReviewCommercialApproval(const storeReviewOptions& o);
base::Error runSitesStoreReviewCommercialBinding(const storeReviewOptions& o);
base::Error runSitesStoreReviewDecision(const storeReviewOptions& o);

// The one request of every review leaf: reads the operator token, sends
// `method` to the Store base URL + `path` and copies a 2xx answer to
// standard output (byte for byte into a pipe or file).
base::Error runSitesStoreOperatorRequest(const core::commandEnv& env, bool operatorTokenStdin, std::string_view method,
                                         std::string_view path, std::optional<std::string> body);

}  // namespace corvi::sitepackages

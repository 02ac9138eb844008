#include "sitecontract/contract.h"

namespace corvi::sitecontract {

// New copies on every call, so no caller can change the contract.
std::vector<std::string> SourceRootFileNames() { return {"package.json", "corvane-site-dependencies.lock.json"}; }

std::vector<std::string> SourceDirectoryNames() {
  return {"pages", "pagetypes", "public", "templates", "scripts", "styles", "images", "i18n", "config", "snippets"};
}

}  // namespace corvi::sitecontract

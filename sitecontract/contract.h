// The source layout of a site project that the server and the client agree
// on: which root files and top-level directories hold site sources.
#pragma once

#include <string>
#include <vector>

namespace corvi::sitecontract {

// Root files a package may carry besides the licence ("package.json", ...).
std::vector<std::string> SourceRootFileNames();
// Top-level directories of site sources ("pages", "public", ...).
std::vector<std::string> SourceDirectoryNames();

}  // namespace corvi::sitecontract

/*
 * Merges fragment files into the bodies that list them, editing the file set in place.
 * composeComponents validates the catalog, settles which bodies may take fragments, adds up sizes,
 * joins the text aside and then stores the bodies with a catalog whose fragment lists are empty.
 * That catalog satisfies componentsFromFiles, which refuses leftover fragments.
 */
#include <map>
#include <set>
#include <unordered_map>

#include "sitepackage/catalog.h"

namespace corvi::sitepackage {
namespace {

constexpr std::int64_t kMaxComposedBytes = 10'485'760;

// Borrows pointers into the components, which must outlive it and not be moved or resized.
struct composition {
  const std::string* destination;
  const std::vector<std::string>* fragments;
};

// Every (destination, fragments) pair in catalog order, empty lists too.
std::vector<composition> compositions(const std::vector<Component>& components) {
  std::vector<composition> out;
  for (const Component& c : components) {
    if (c.Document) out.push_back({&c.Document->HTMLFile, &c.Document->Fragments});
    if (c.Mail) {
      out.push_back({&c.Mail->HTMLFile, &c.Mail->HTMLFragments});
      out.push_back({&c.Mail->TextFile, &c.Mail->TextFragments});
    }
  }
  return out;
}

}  // namespace

base::Error composeComponents(FileSet& files) {
  const auto catalogFile = files.find(std::string(kCatalogPath));
  // Without a catalog there is nothing to compose, so this counts as success and the set stays as
  // it was.
  if (catalogFile == files.end()) return base::Error();
  auto read = ReadCatalog(catalogFile->second);
  if (!read.ok()) return read.err();
  // Copied out before read is moved from, as encodeCatalog needs it later.
  const bool v3 = read->V3;
  Catalog catalog = std::move(read).value().Catalog;
  if (auto err = validateCatalog(catalog.Components, catalog.ProfileSlots.value_or(std::vector<ProfileSlot>{}),
                                 catalog.Bindings.value_or(std::vector<ProfileBinding>{}), v3, files)) {
    return err;
  }
  const sizeFunc size = fileSizes(files);

  // A file that several bodies name cannot take fragments for one of them.
  std::unordered_map<std::string, int> references;
  for (const Component& c : catalog.Components) {
    if (c.Document) ++references[c.Document->HTMLFile];
    if (c.Mail) {
      ++references[c.Mail->HTMLFile];
      ++references[c.Mail->TextFile];
    }
  }
  const std::vector<composition> all = compositions(catalog.Components);
  std::set<std::string> destinations;
  for (const composition& c : all) {
    if (c.fragments->empty()) continue;
    // references also counts bodies without fragments. If two documents name a.html and only one
    // has fragments, the count is 2 and composition is refused.
    if (!destinations.insert(*c.destination).second || references[*c.destination] > 1) {
      return invalid("composition destinations must be unique");
    }
  }

  // Sizes first, so nothing is copied unless every limit holds.
  std::int64_t total = 0;
  for (const auto& [path, data] : files) total += static_cast<std::int64_t>(data.size());
  std::unordered_map<std::string, std::int64_t> composedSize;
  for (const composition& c : all) {
    std::int64_t composed = size(*c.destination);
    std::set<std::string_view> seen;
    for (const std::string& f : *c.fragments) {
      // A fragment may not itself be a destination, so the result does not depend on the order of
      // joining.
      if (!seen.insert(f).second || f == *c.destination || destinations.count(f) != 0) {
        return invalid("composition fragments must be unique immutable source files");
      }
      // The 1 is the newline put before each fragment. With 10'485'700 bytes composed, a fragment
      // of 59 still fits and one of 60 does not. Subtracting from the limit avoids overflow in the
      // sum.
      if (composed >= kMaxComposedBytes || size(f) > kMaxComposedBytes - 1 - composed) {
        return tooLarge("composed source exceeds limit");
      }
      composed += size(f) + 1;
    }
    // Only the growth is added, since total already includes the body. A 100-byte body with a
    // 40-byte fragment becomes 141 and adds 41; the fragment file stays in the set and keeps
    // counting.
    total += composed - size(*c.destination);
    if (composed > kMaxComposedBytes || total > kMaxUnpackedBytes) return tooLarge("composed package exceeds limit");
    composedSize[*c.destination] = composed;
  }

  // Joined aside and stored only once the catalog is encoded, so that no
  // failure leaves a half-composed set behind.
  std::map<std::string, std::string> joined;
  const auto bytesOf = [&files](const std::string& path) -> std::string_view {
    auto it = files.find(path);
    return it == files.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const composition& c : all) {
    if (c.fragments->empty()) continue;
    std::string& out = joined[*c.destination];
    out.reserve(static_cast<std::size_t>(composedSize[*c.destination]));
    out += bytesOf(*c.destination);
    for (const std::string& f : *c.fragments) {
      out += '\n';
      out += bytesOf(f);
    }
  }
  // Has to come after the join, because the entries in all point at these same lists.
  for (Component& c : catalog.Components) {
    if (c.Document) c.Document->Fragments.clear();
    if (c.Mail) {
      c.Mail->HTMLFragments.clear();
      c.Mail->TextFragments.clear();
    }
  }
  auto encoded = encodeCatalog(catalog, v3);
  if (!encoded.ok()) return encoded.err();
  for (auto& [path, data] : joined) files[path] = std::move(data);
  files[std::string(kCatalogPath)] = std::move(encoded).value();
  return base::Error();
}

}  // namespace corvi::sitepackage

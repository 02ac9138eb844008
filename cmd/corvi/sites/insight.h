// The request path of a site's privacy-safe insight (page paths and
// checkout). Kept free of command-line types: the `sites insight` command
// and the agent tool server build the same request from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvi::sites {

// "/api/v1/site/analytics/sites/<uuid>/insight" with the canonical
// lower-case UUID and, when given, the trimmed "from" and "to" as an
// encoded query. A site id that is no UUID, or the nil UUID, is refused with
// "SITE_ID must be a valid UUID"; the dates are the server's to check.
base::Result<std::string> siteInsightPath(std::string_view siteID, std::string_view from, std::string_view to);

}  // namespace corvi::sites

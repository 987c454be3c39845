// The web API client's view of the maker's site. The host setting and the address test live in
// base/vendor_site.hpp, because the downloads of other subsystems (previews, visual search,
// ComfyUI) guard their addresses with the same test; this header is the account's way in.
#pragma once

#include "base/vendor_site.hpp"

namespace vantorel::account {

using base::is_vendor_https_url;
using base::ScopedVendorWebHost;
using base::vendor_web_host;

}  // namespace vantorel::account

// The service's version, as the log window's title, the start line and /api/Version show it.
#pragma once

#include <string>

namespace qor {

inline const std::string qorVersion = "v3.2.2";

}  // namespace qor

// The JSON reply labelled as HTML, for old browsers that would otherwise offer a JSON reply as
// a download.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace qor {

// Writes the status and the bytes as "text/html; charset=utf-8".
inline void JSONBlobIE(http::Context& c, int status, std::string bytes) {
  c.blob(status, "text/html; charset=utf-8", std::move(bytes));
}

}  // namespace qor

// The JSON reply labelled as HTML, for old browsers that would otherwise offer a JSON reply as
// a download.
#pragma once

#include <string>

#include "platform/http/http.h"
#include "platform/json/json.h"

namespace qor {

// Writes the status and the bytes as "text/html; charset=utf-8".
inline void JSONBlobIE(http::Context& c, int status, std::string bytes) {
  c.blob(status, "text/html; charset=utf-8", std::move(bytes));
}

// Encodes the record as compact JSON, exactly like the plain JSON reply, and writes it through
// JSONBlobIE.
template <typename Record>
void JSONIE(http::Context& c, int status, const Record& record) {
  JSONBlobIE(c, status, json::encode(record));
}

}  // namespace qor

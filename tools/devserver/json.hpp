#pragma once
// The JSON type of the devserver and the member look-ups its readers share: the program's own.
#include <string>

#include "core/json.hpp"

namespace devserver {

using talvio::Json;
using talvio::member;
using talvio::string_member;

// Compact, with invalid UTF-8 replaced rather than thrown on.
inline std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace devserver

#pragma once
// Every document of the web service is kept as a parsed JSON value that keeps member order.
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvio {
using Json = nlohmann::ordered_json;

// Reads JSON text whole; throws Json::parse_error. The reader takes a raw NUL byte for the end
// of its input, so "{}" followed by a NUL and anything would read as {}. JSON has no raw NUL
// anywhere (inside a string it must be escaped), so one is a syntax error here.
inline Json parse_json_text(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    throw Json::parse_error::create(101, nul + 1, "syntax error: a NUL byte in JSON text",
                                    static_cast<const Json*>(nullptr));
  return Json::parse(text);
}
}  // namespace talvio

#pragma once
// Every document of the web service is kept as a parsed JSON value that keeps member order.
#include <string>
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

// The member `name` of an object; nothing when `doc` is not an object or has no such member.
inline const Json* member(const Json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

// The member `name` when it is a text; nothing otherwise.
inline const std::string* string_member(const Json& doc, const char* name) {
  const Json* value = member(doc, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}
}  // namespace talvio

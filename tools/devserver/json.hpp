#pragma once
// The JSON type of the devserver and the member look-ups its readers share.
#include <nlohmann/json.hpp>

#include <string>

namespace devserver {

using Json = nlohmann::ordered_json;

// A member of an object, or nothing when `obj` is not an object or has no such member.
inline const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A string member; a member of another type counts as missing.
inline const std::string* string_member(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Compact, with invalid UTF-8 replaced rather than thrown on.
inline std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace devserver

/*
 * Renders messages as single-line diagnostics by visiting the variant and formatting the payload
 * of whichever alternative it holds. JSON payloads pass through json_text, which redacts before it
 * serialises, and free text passes through quoted. Messages carrying a typed password print a
 * fixed marker without reading their text, so a new message with a secret needs the same
 * treatment.
 */
#include "support/message_text.hpp"

#include <sstream>
#include <type_traits>

namespace talvio {
namespace {

// Secrets that travel inside service documents; their values never reach a diagnostic.
bool is_secret_key(const std::string& key) { return key == "userToken" || key == "password"; }

// Builds a redacted copy recursively and leaves the argument unchanged. A secret key hides its
// whole value, even an object or array: {"a":[{"password":"x"}]} becomes
// {"a":[{"password":"<hidden>"}]}. Keys are compared exactly, so a new secret field must be listed
// in is_secret_key with its precise spelling.
Json redacted(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items())
      out[key] = is_secret_key(key) ? Json("<hidden>") : redacted(member);
    return out;
  }
  // Lists are walked too, because objects inside them can hold secret keys.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value) out.push_back(redacted(member));
    return out;
  }
  // A bare value has no key to mark it as secret, so it passes through as it is.
  return value;
}

// An indent of -1 keeps the output on one line. The replace handler substitutes invalid UTF-8,
// where the default handler would throw and lose the diagnostic.
std::string json_text(const Json& value) {
  return redacted(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text payloads are shown quoted, with the JSON escapes so line breaks stay on one line.
std::string quoted(const std::string& text) {
  // A line break between a and b comes out as "a\nb", with a backslash and an n.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string flag(bool b) { return b ? "true" : "false"; }

// A template because Check, Download and Clean are distinct types with the same four fields; the
// caller supplies the name to print.
template <typename Step>
std::string step_text(const char* name, const Step& s) {
  // Default stream formatting applies to the percentage: 50.0 prints as 50, and 33.333333 as
  // 33.3333.
  std::ostringstream out;
  out << name << " { percentage: " << s.percentage << ", _file: " << quoted(s._file)
      << ", current: " << s.current << ", total: " << s.total << " }";
  return out.str();
}

}  // namespace

std::string to_string(ProxyType type) {
  switch (type) {
    case ProxyType::Automatic: return "Automatic";
    case ProxyType::Manual: return "Manual";
    case ProxyType::NoProxy: return "NoProxy";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer: 7 gives
  // "ProxyType(7)".
  return "ProxyType(" + std::to_string(static_cast<int>(type)) + ")";
}

std::string to_string(const DownloadProgress& progress) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // The branches must be if constexpr: Started is then never compiled against step_text,
        // which reads fields of a step. The last branch takes whatever type remains, so a new
        // alternative needs its own branch before it.
        if constexpr (std::is_same_v<T, progress::Started>) return "Started";
        else if constexpr (std::is_same_v<T, progress::Check>) return step_text("Check", p);
        else if constexpr (std::is_same_v<T, progress::Download>) return step_text("Download", p);
        else if constexpr (std::is_same_v<T, progress::Clean>) return step_text("Clean", p);
        else return "Finish";
      },
      progress);
}

std::string to_string(const Message& message) {
  // The explicit return type matters because std::visit needs one common type, while some branches
  // return literals and others strings.
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // Each branch compiles only for its own type, so it may read members that other messages
        // lack. The final else reads m.school, so a new message type without that member fails to
        // compile until it gets a branch.
        if constexpr (std::is_same_v<T, msg::SpawnMessage>) return "SpawnMessage(" + quoted(m.text) + ")";
        else if constexpr (std::is_same_v<T, msg::SpawnLogin>) return "SpawnLogin";
        else if constexpr (std::is_same_v<T, msg::SpawnSettings>)
          return "SpawnSettings(" + (m.id ? std::to_string(*m.id) : std::string("none")) + ")";
        else if constexpr (std::is_same_v<T, msg::SpawnChooseSchool>) return "SpawnChooseSchool";
        else if constexpr (std::is_same_v<T, msg::SpawnDownload>) return "SpawnDownload(" + json_text(m.answer) + ")";
        else if constexpr (std::is_same_v<T, msg::CloseWindow>) return "CloseWindow(" + std::to_string(m.id) + ")";
        else if constexpr (std::is_same_v<T, msg::StartSoftware>) return "StartSoftware";
        else if constexpr (std::is_same_v<T, msg::Validating>) return "Validating(" + json_text(m.answer) + ")";
        else if constexpr (std::is_same_v<T, msg::UsernameChanged>) return "UsernameChanged(" + quoted(m.text) + ")";
        else if constexpr (std::is_same_v<T, msg::PasswordChanged>) return "PasswordChanged(<hidden>)";
        else if constexpr (std::is_same_v<T, msg::IncorrectInputs>) return "IncorrectInputs(" + flag(m.flag) + ")";
        else if constexpr (std::is_same_v<T, msg::OpenUrl>) return "OpenUrl(" + quoted(m.path) + ")";
        else if constexpr (std::is_same_v<T, msg::ValidateButtonPressed>) return "ValidateButtonPressed";
        else if constexpr (std::is_same_v<T, msg::SaveCredentialsToggled>) return "SaveCredentialsToggled(" + flag(m.flag) + ")";
        else if constexpr (std::is_same_v<T, msg::ProxyTypeSelected>) return "ProxyTypeSelected(" + to_string(m.type) + ")";
        else if constexpr (std::is_same_v<T, msg::ProxyHostChanged>) return "ProxyHostChanged(" + quoted(m.text) + ")";
        else if constexpr (std::is_same_v<T, msg::NeedProxyAuthenticationToggled>)
          return "NeedProxyAuthenticationToggled(" + flag(m.flag) + ")";
        else if constexpr (std::is_same_v<T, msg::ProxyUsernameChanged>) return "ProxyUsernameChanged(" + quoted(m.text) + ")";
        else if constexpr (std::is_same_v<T, msg::ProxyPasswordChanged>) return "ProxyPasswordChanged(<hidden>)";
        else if constexpr (std::is_same_v<T, msg::SaveProxyCredentialsToggled>)
          return "SaveProxyCredentialsToggled(" + flag(m.flag) + ")";
        else if constexpr (std::is_same_v<T, msg::ValidateSettings>) return "ValidateSettings";
        else if constexpr (std::is_same_v<T, msg::DownloadProgressed>) return "DownloadProgressed(" + to_string(m.progress) + ")";
        else if constexpr (std::is_same_v<T, msg::SignoutPressed>) return "SignoutPressed";
        else return "ChooseSchool(" + json_text(m.school) + ")";
      },
      message);
}

}  // namespace talvio

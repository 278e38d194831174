#pragma once
// The program's own proxy resolution: which proxy a request goes through, from the manual
// proxy text of the settings or from the environment (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY in either case). curl is always given the result and never reads the environment.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/settings.hpp"

namespace talvio {

// The proxy a request to `url` goes through: "" for a direct connection.
struct ProxyChoice {
  std::string url;  // scheme://host:port, no credentials
  std::optional<std::pair<std::string, std::string>> credentials;  // basic user, password
  // Not empty when the proxy the environment names cannot be used: why, naming the variable
  // and never its value. The request then fails rather than going direct, around a school's
  // filter or into a network where only the proxy reaches out.
  std::string unusable;
};

inline constexpr const char* PROXY_FAILED = "Failed to create proxy";

// Manual mode: the proxy of the "proxy_host" text and the settings' credentials; throws
// FatalError(PROXY_FAILED) for unusable text.
ProxyChoice manual_proxy(const Settings& settings);
// Why the "proxy_host" text cannot be used, or nothing when it can.
std::optional<std::string> manual_proxy_problem(const Settings& settings);
// Automatic mode: from the environment, for one request address.
ProxyChoice automatic_proxy(std::string_view url);

// One proxy variable that is set: its name as found (upper or lower case) and its value.
struct ProxyVariable {
  std::string name, value;
};

// The proxy variables, read once when a client is built.
struct ProxyEnv {
  std::optional<ProxyVariable> all, http, https, no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header
};
ProxyEnv read_proxy_env();
// Automatic mode for one request address, from variables read earlier.
ProxyChoice resolve_automatic(const ProxyEnv& env, std::string_view address);

}  // namespace talvio

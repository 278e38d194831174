/*
 * Turns a proxy address, typed in the settings or found in the environment, into a ProxyChoice
 * that keeps the bare address and the credentials apart. Both modes go through parse_proxy, which
 * hands back either a choice or the reason there is none; manual_proxy throws that reason, while
 * automatic mode returns it in the choice's unusable field. Automatic mode tests the host against
 * NO_PROXY, then tries the variable for the scheme, then ALL_PROXY. The environment is first
 * copied into a ProxyEnv, and resolve_automatic works from that copy alone.
 */
#include "service/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <variant>
#include <vector>

#include "core/fatal_error.hpp"
#include "service/curl.hpp"
#include "service/text.hpp"

namespace talvio {

using http::curl_global;
using http::lower;
using http::trim;
using http::Url;
using http::url_part;

namespace {

// Hands back libcurl's own code so that the caller can tell a part that is absent from one that
// cannot be decoded. On failure `out` keeps its old value.
CURLUcode decoded_part(CURLU* url, CURLUPart part, std::string& out) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &raw, CURLU_URLDECODE);
  if (rc == CURLUE_OK && raw != nullptr) out = raw;
  curl_free(raw);
  return rc;
}

// Reads a proxy address: "http://" is assumed when no scheme is written; only http and https
// proxies are usable. Credentials written into the address are percent-decoded. Returns the
// reason when the text is unusable.
std::variant<ProxyChoice, std::string> parse_proxy(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::string("the proxy address is empty");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  curl_global();
  Url url(curl_url());
  // Running out of memory is thrown, not returned as a reason, so that init_clients reports a
  // failure to create the clients and not a bad proxy address.
  if (!url) throw std::bad_alloc();
  // The flag lets schemes libcurl does not support through the parser, so that the scheme check
  // below can refuse them by name.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    // libcurl takes the first "@" for the end of the credentials and blames the host.
    const std::size_t start = text.find("://") + 3;
    // Without a slash, find gives npos and the count stays huge, so substr runs to the end of the
    // text.
    const std::string authority = text.substr(start, text.find('/', start) - start);
    if (std::count(authority.begin(), authority.end(), '@') > 1)
      return std::string("more than one \"@\" before the host (write one in a user name or "
                         "password as %40)");
    return "not a usable address: " + std::string(curl_url_strerror(rc));
  }
  std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return "unsupported proxy scheme \"" + scheme + "\"";
  }
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return std::string("the proxy address has no host");
  // With no port written, the flag yields the default of the scheme: 80 for http, 443 for https.
  std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  ProxyChoice choice;
  choice.url = scheme + "://" + host + ":" + port;
  // libcurl refuses to decode a control character (%0D, %00...): such credentials would be
  // dropped or cut, so the address is refused instead.
  std::string user, password;
  switch (rc = decoded_part(url.get(), CURLUPART_USER, user)) {
    case CURLUE_OK:
      break;
    // No user name means no credentials at all: the choice goes back with that field unset.
    case CURLUE_NO_USER:
      return choice;
    case CURLUE_URLDECODE:
      return std::string("the user name holds an encoded control character");
    case CURLUE_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      return "the user name cannot be read: " + std::string(curl_url_strerror(rc));
  }
  switch (rc = decoded_part(url.get(), CURLUPART_PASSWORD, password)) {
    case CURLUE_OK:
    // A user name without a password is accepted and paired with an empty password.
    case CURLUE_NO_PASSWORD:
      break;
    case CURLUE_URLDECODE:
      return std::string("the password holds an encoded control character");
    case CURLUE_OUT_OF_MEMORY:
      throw std::bad_alloc();
    default:
      return "the password cannot be read: " + std::string(curl_url_strerror(rc));
  }
  choice.credentials = std::make_pair(std::move(user), std::move(password));
  return choice;
}

// The upper-case name wins when both are set. An empty variable counts as unset, so an empty
// upper-case one still lets the lower-case one through.
std::optional<ProxyVariable> env_value(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return ProxyVariable{name, v};
  }
  return std::nullopt;
}

// An IP address as bytes (4 or 16), or nothing.
std::optional<std::vector<unsigned char>> ip_bytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

// Compares the leading bits of the address with those of the entry. An entry without a slash must
// match in full, and "/0" matches every address of the same family.
bool ip_in_network(const std::vector<unsigned char>& ip, const std::string& entry) {
  std::string address = entry;
  std::optional<int> prefix;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    address = entry.substr(0, slash);
    const std::string bits = entry.substr(slash + 1);
    // At most three digits are let through, so stoi sees 999 at the highest and cannot throw.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    prefix = std::stoi(bits);
  }
  auto net = ip_bytes(address);
  // The sizes differ between IPv4 (4 bytes) and IPv6 (16), so an entry of one family never matches
  // an address of the other.
  if (!net || net->size() != ip.size()) return false;
  const int total = static_cast<int>(ip.size()) * 8;
  const int keep = prefix ? *prefix : total;
  if (keep > total) return false;
  for (int bit = 0; bit < keep; ++bit) {
    // Bits count from the most significant one: bit 12 is in byte 1 (12 / 8) under mask 0x08 (0x80
    // >> 4).
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

std::string strip_brackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// NO_PROXY: comma-separated host names (matching the host and its subdomains), IP addresses,
// networks in CIDR form, or "*" for every host.
bool no_proxy_matches(const std::string& list, std::string host) {
  // libcurl gives an IPv6 host in its brackets, which inet_pton does not accept.
  host = strip_brackets(lower(host));
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto ip = ip_bytes(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(trim(std::string_view(list).substr(start, comma - start)));
    // After the last entry, comma is the list's size, so start passes it and the loop ends.
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = strip_brackets(entry);
    // An IP host is compared with addresses and networks only, never by suffix as names are. A
    // host name is not resolved to test it against a network.
    if (ip) {
      if (ip_in_network(*ip, entry)) return true;
      continue;
    }
    // "*.example.org", ".example.org" and "example.org" all end up as the same bare name, so each
    // covers the host itself and its subdomains.
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    std::string bare = entry.front() == '.' ? entry.substr(1) : entry;
    if (host == bare) return true;
    const std::string dotted = "." + bare;
    if (host.size() > dotted.size() &&
        host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv read_proxy_env() {
  ProxyEnv env;
  env.all = env_value("ALL_PROXY", "all_proxy");
  env.http = env_value("HTTP_PROXY", "http_proxy");
  env.https = env_value("HTTPS_PROXY", "https_proxy");
  env.no_proxy = env_value("NO_PROXY", "no_proxy");
  // Under CGI, HTTP_PROXY may come from a request header ("Proxy:"), so it is not trusted.
  env.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return env;
}

ProxyChoice resolve_automatic(const ProxyEnv& env, std::string_view address) {
  curl_global();
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  if (env.no_proxy && no_proxy_matches(env.no_proxy->value, host)) return {};
  std::vector<const std::optional<ProxyVariable>*> candidates;
  if (scheme == "https") candidates.push_back(&env.https);
  // Under CGI an http address skips HTTP_PROXY and goes straight on to ALL_PROXY.
  if (scheme == "http" && !env.cgi) candidates.push_back(&env.http);
  candidates.push_back(&env.all);
  // The first variable that is set decides: the loop body returns whether its value parses or not.
  for (const auto* candidate : candidates) {
    if (!*candidate) continue;
    auto parsed = parse_proxy((*candidate)->value);
    if (auto* choice = std::get_if<ProxyChoice>(&parsed)) return *choice;
    // The variable is the proxy the user meant: it is not passed over for the next one, nor
    // for a direct connection.
    ProxyChoice unusable;
    unusable.unusable = "the proxy in " + (*candidate)->name +
                        " cannot be used: " + std::get<std::string>(parsed);
    return unusable;
  }
  return {};
}

// Runs the same parser as manual_proxy, so the two agree on which texts are usable.
std::optional<std::string> manual_proxy_problem(const Settings& settings) {
  auto parsed = parse_proxy(settings.proxy_host);
  if (auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  return std::nullopt;
}

ProxyChoice manual_proxy(const Settings& settings) {
  auto parsed = parse_proxy(settings.proxy_host);
  if (auto* reason = std::get_if<std::string>(&parsed)) throw FatalError(PROXY_FAILED, *reason);
  ProxyChoice choice = std::get<ProxyChoice>(parsed);
  // With authentication switched on, the settings' user and password replace any written into the
  // address; otherwise those of the address stay.
  if (settings.need_proxy_authentication) {
    choice.credentials = std::make_pair(settings.proxy_username, settings.proxy_password);
  }
  return choice;
}

ProxyChoice automatic_proxy(std::string_view url) {
  return resolve_automatic(read_proxy_env(), url);
}

}  // namespace talvio

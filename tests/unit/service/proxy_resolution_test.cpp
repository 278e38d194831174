// Which proxy a request goes through, decided from the settings or the environment.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/fatal_error.hpp"
#include "service/http_client.hpp"
#include "service/proxy.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

using Credentials = std::optional<std::pair<std::string, std::string>>;

struct ManualCase {
  const char* name;
  std::string host;
  bool need_authentication;
  std::string username, password;
  std::string url;  // expected proxy
  Credentials credentials;
};
void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }

class ManualProxy : public testing::TestWithParam<ManualCase> {};

TEST_P(ManualProxy, ReadsTheProxyText) {
  const ManualCase& c = GetParam();
  Settings settings;
  settings.proxy = ProxyType::Manual;
  settings.proxy_host = c.host;
  settings.need_proxy_authentication = c.need_authentication;
  settings.proxy_username = c.username;
  settings.proxy_password = c.password;
  ProxyChoice choice = manual_proxy(settings);
  EXPECT_EQ(choice.url, c.url);
  EXPECT_EQ(choice.credentials, c.credentials);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManualProxy,
    testing::Values(
        ManualCase{"AddressAndPortWithoutScheme", "127.0.0.1:3128", false, "", "",
                   "http://127.0.0.1:3128", {}},
        // A host name followed by a port must not be taken for a scheme.
        ManualCase{"HostNameAndPortWithoutScheme", "proxy.example:8080", false, "", "",
                   "http://proxy.example:8080", {}},
        ManualCase{"LocalhostWithoutScheme", "localhost:3128", false, "", "",
                   "http://localhost:3128", {}},
        ManualCase{"HttpSchemeDefaultPort", "http://proxy.example", false, "", "",
                   "http://proxy.example:80", {}},
        ManualCase{"HttpsSchemeDefaultPort", "https://proxy.example", false, "", "",
                   "https://proxy.example:443", {}},
        ManualCase{"SurroundingSpaces", "  127.0.0.1:3128 ", false, "", "",
                   "http://127.0.0.1:3128", {}},
        ManualCase{"CredentialsInUrlDecoded", "http://us%40er:p%3Ass@127.0.0.1:3128", false, "", "",
                   "http://127.0.0.1:3128", std::make_pair("us@er", "p:ss")},
        ManualCase{"CredentialsInUrlWithoutScheme", "ann:pw@127.0.0.1:3128", false, "", "",
                   "http://127.0.0.1:3128", std::make_pair("ann", "pw")},
        ManualCase{"UserWithoutPassword", "http://ann@127.0.0.1:3128", false, "", "",
                   "http://127.0.0.1:3128", std::make_pair("ann", "")},
        ManualCase{"StoredCredentialsReplaceUrlOnes", "http://a:b@127.0.0.1:3128", true, "alice",
                   "s3cret", "http://127.0.0.1:3128", std::make_pair("alice", "s3cret")},
        ManualCase{"EmptyStoredCredentialsStillGiven", "127.0.0.1:3128", true, "", "",
                   "http://127.0.0.1:3128", std::make_pair("", "")},
        ManualCase{"StoredCredentialsIgnoredWithoutFlag", "127.0.0.1:3128", false, "alice",
                   "s3cret", "http://127.0.0.1:3128", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManualProxy, UnusableTextFailsToCreateTheProxy) {
  for (const char* host : {"", "   ", "socks5://127.0.0.1:1080", "ftp://proxy.example:21",
                           "http://", "proxy.example:port", "http://exa mple:3128",
                           // Credentials a control character would cut or drop.
                           "http://al%0Dice:pw@127.0.0.1:3128", "alice:p%0Dw@127.0.0.1:3128",
                           "http://alice:p%0Aw@127.0.0.1:3128"}) {
    Settings settings;
    settings.proxy = ProxyType::Manual;
    settings.proxy_host = host;
    try {
      manual_proxy(settings);
      ADD_FAILURE() << "accepted \"" << host << "\"";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "Failed to create proxy") << host;
    }
  }
}

TEST(InitClients, UnusableManualProxyKeepsThePreviousClients) {
  Settings direct;
  direct.proxy = ProxyType::NoProxy;
  init_clients(direct);
  const auto async_before = get_async_client();
  const auto blocking_before = get_blocking_client();

  Settings broken;
  broken.proxy = ProxyType::Manual;
  broken.proxy_host = "socks5://127.0.0.1:1080";
  try {
    init_clients(broken);
    FAIL() << "init_clients accepted a socks5 proxy";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "Failed to create proxy");
  }
  EXPECT_EQ(get_async_client(), async_before);
  EXPECT_EQ(get_blocking_client(), blocking_before);

  init_clients(direct);
  EXPECT_NE(get_async_client(), async_before);
  EXPECT_NE(get_blocking_client(), blocking_before);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Memory running out while the manual proxy is read (the copy of a huge host text) ends as
// "Failed to create client", never in std::terminate. Built without the sanitizers only: the
// address-space limit that makes memory run out cannot work with their reservations.
[[noreturn]] void init_clients_with_little_memory() {
  Settings settings;
  settings.proxy = ProxyType::Manual;
  settings.proxy_host = std::string(std::size_t(256) << 20, 'p');
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max =
      pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  try {
    init_clients(settings);
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s: %s\n", e.text().c_str(), e.detail().c_str());
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(InitClientsDeathTest, OutOfMemoryFailsToCreateTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(init_clients_with_little_memory(), testing::ExitedWithCode(3),
              "Failed to create client: std::bad_alloc");
}
#endif

// The slots start empty in a fresh process; the check runs in a re-executed child.
TEST(InitClientsDeathTest, EmptySlotIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto accessor : {&get_async_client, &get_blocking_client}) {
    EXPECT_EXIT(
        {
          try {
            accessor();
          } catch (const FatalError& e) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            std::_Exit(3);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(3), "The client is None");
  }
}

const char* const kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY",  "http_proxy",
                                       "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                       "REQUEST_METHOD"};

struct AutomaticCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string url;
  std::string proxy;  // "" for a direct connection
};
void PrintTo(const AutomaticCase& c, std::ostream* os) { *os << c.name; }

class AutomaticProxy : public testing::TestWithParam<AutomaticCase> {};

TEST_P(AutomaticProxy, FollowsTheEnvironment) {
  const AutomaticCase& c = GetParam();
  test::ScopedEnv env;
  for (const char* v : kProxyVariables) env.unset(v);
  for (const auto& [name, value] : c.env) env.set(name, value);
  EXPECT_EQ(automatic_proxy(c.url).url, c.proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutomaticProxy,
    testing::Values(
        AutomaticCase{"NothingSet", {}, "https://a.example/", ""},
        AutomaticCase{"HttpsProxyForHttps", {{"HTTPS_PROXY", "p1:1"}}, "https://a.example/",
                      "http://p1:1"},
        AutomaticCase{"HttpsProxyNotForHttp", {{"HTTPS_PROXY", "p1:1"}}, "http://a.example/", ""},
        AutomaticCase{"LowerCaseHttpsProxy", {{"https_proxy", "p1:1"}}, "https://a.example/",
                      "http://p1:1"},
        AutomaticCase{"UpperCaseFirst", {{"HTTPS_PROXY", "up:1"}, {"https_proxy", "low:1"}},
                      "https://a.example/", "http://up:1"},
        AutomaticCase{"SchemeSpecificOverAll", {{"HTTPS_PROXY", "p1:1"}, {"ALL_PROXY", "p2:2"}},
                      "https://a.example/", "http://p1:1"},
        AutomaticCase{"AllForTheOtherScheme", {{"HTTPS_PROXY", "p1:1"}, {"ALL_PROXY", "p2:2"}},
                      "http://a.example/", "http://p2:2"},
        AutomaticCase{"LowerCaseAll", {{"all_proxy", "p2:2"}}, "https://a.example/",
                      "http://p2:2"},
        AutomaticCase{"HttpProxyForHttp", {{"HTTP_PROXY", "p3:3"}}, "http://a.example/",
                      "http://p3:3"},
        AutomaticCase{"HttpProxyNotForHttps", {{"HTTP_PROXY", "p3:3"}}, "https://a.example/", ""},
        AutomaticCase{"HttpProxyIgnoredUnderCgi",
                      {{"HTTP_PROXY", "p3:3"}, {"REQUEST_METHOD", "GET"}}, "http://a.example/", ""},
        AutomaticCase{"LowerHttpProxyIgnoredUnderCgi",
                      {{"http_proxy", "p3:3"}, {"REQUEST_METHOD", "GET"}}, "http://a.example/", ""},
        AutomaticCase{"AllStillUsedUnderCgi",
                      {{"HTTP_PROXY", "p3:3"}, {"ALL_PROXY", "p2:2"}, {"REQUEST_METHOD", "POST"}},
                      "http://a.example/", "http://p2:2"},
        AutomaticCase{"HttpsProxyUsedUnderCgi",
                      {{"HTTPS_PROXY", "p1:1"}, {"REQUEST_METHOD", "GET"}}, "https://a.example/",
                      "http://p1:1"},
        AutomaticCase{"HttpsSchemeProxy", {{"HTTPS_PROXY", "https://p1"}}, "https://a.example/",
                      "https://p1:443"},
        AutomaticCase{"UnusableVariableOfTheOtherSchemeDoesNotMatter",
                      {{"HTTPS_PROXY", "p1:1"}, {"HTTP_PROXY", "http://a:p w@p3:3"}},
                      "https://a.example/", "http://p1:1"},
        AutomaticCase{"UnusableVariableOfAnExemptHostDoesNotMatter",
                      {{"HTTPS_PROXY", "socks5://p9:9"}, {"NO_PROXY", "a.example"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxyExactHost", {{"ALL_PROXY", "p2:2"}, {"NO_PROXY", "a.example"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxySubdomain", {{"ALL_PROXY", "p2:2"}, {"NO_PROXY", "a.example"}},
                      "https://www.a.example/", ""},
        AutomaticCase{"NoProxyNotASuffixOfAName",
                      {{"ALL_PROXY", "p2:2"}, {"NO_PROXY", "a.example"}}, "https://ba.example/",
                      "http://p2:2"},
        AutomaticCase{"NoProxyLeadingDot", {{"ALL_PROXY", "p2:2"}, {"NO_PROXY", ".a.example"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxyListWithSpacesAndCase",
                      {{"ALL_PROXY", "p2:2"}, {"NO_PROXY", "other.example, A.Example"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxyStar", {{"HTTPS_PROXY", "p1:1"}, {"NO_PROXY", "*"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxyLowerCase", {{"HTTPS_PROXY", "p1:1"}, {"no_proxy", "a.example"}},
                      "https://a.example/", ""},
        AutomaticCase{"NoProxyNetwork", {{"HTTPS_PROXY", "p1:1"}, {"NO_PROXY", "127.0.0.0/8"}},
                      "https://127.0.0.1:8443/", ""},
        AutomaticCase{"NoProxyNetworkOtherAddress",
                      {{"HTTPS_PROXY", "p1:1"}, {"NO_PROXY", "127.0.0.0/8"}},
                      "https://10.0.0.1/", "http://p1:1"},
        AutomaticCase{"NoProxyIpv6", {{"HTTPS_PROXY", "p1:1"}, {"NO_PROXY", "::1"}},
                      "https://[::1]:8443/", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A variable that names a proxy that cannot be used fails the request, with the variable's
// name and what is wrong, never its password: passing it over would send the request direct.
TEST(AutomaticProxy, UnusableVariableIsNotPassedOver) {
  struct Case {
    const char* variable;
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://alice:s3@cr3t@127.0.0.1:3128", "more than one \"@\" before the host"},
      {"https_proxy", "http://alice:s3 cr3t@127.0.0.1:3128", "not a usable address"},
      {"HTTPS_PROXY", "socks5://alice:s3cr3t@127.0.0.1:1080", "unsupported proxy scheme"},
      {"ALL_PROXY", "http://al%0Dice:s3cr3t@127.0.0.1:3128",
       "the user name holds an encoded control character"},
      {"HTTPS_PROXY", "http://alice:s3%0Dcr3t@127.0.0.1:3128",
       "the password holds an encoded control character"},
      {"all_proxy", "http://alice:s3%00cr3t@127.0.0.1:3128",
       "the password holds an encoded control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env;
    for (const char* v : kProxyVariables) env.unset(v);
    env.set(c.variable, c.value);
    // A usable proxy of lower rank is not a way round it.
    if (std::string(c.variable) != "ALL_PROXY" && std::string(c.variable) != "all_proxy")
      env.set("ALL_PROXY", "http://127.0.0.1:3129");
    const ProxyChoice choice = automatic_proxy("https://a.example/");
    EXPECT_EQ(choice.url, "");
    EXPECT_EQ(choice.unusable.rfind(std::string("the proxy in ") + c.variable + " cannot be used: ",
                                    0),
              0u)
        << choice.unusable;
    EXPECT_NE(choice.unusable.find(c.reason), std::string::npos) << choice.unusable;
    EXPECT_EQ(choice.unusable.find("cr3"), std::string::npos) << "the password shows";
  }
}

TEST(AutomaticProxy, CredentialsFromTheVariable) {
  test::ScopedEnv env;
  for (const char* v : kProxyVariables) env.unset(v);
  env.set("HTTPS_PROXY", "http://ann:p%20w@127.0.0.1:3128");
  ProxyChoice choice = automatic_proxy("https://a.example/");
  EXPECT_EQ(choice.url, "http://127.0.0.1:3128");
  EXPECT_EQ(choice.credentials, std::make_optional(std::make_pair(std::string("ann"),
                                                                  std::string("p w"))));
}

}  // namespace
}  // namespace talvio

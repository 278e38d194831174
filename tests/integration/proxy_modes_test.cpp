// The three proxy modes against a real tinyproxy (basic authentication) in front of the
// development web service.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/tinyproxy.hpp"

namespace talvio {
namespace {

using test::DevServer;
using test::TinyProxy;

// Matches may overlap, since each search resumes one character past the start of the last match:
// "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One service and one proxy serve a whole suite, while the home directory and the link to the
// service are made anew for each test. The suites derived from this fixture run the same setup and
// teardown, so each starts its own pair and fills the same two static pointers.
class ProxyModes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service has to exist first: the proxy's options take its port and the certificate files
    // in its state directory.
    server_ = std::make_unique<DevServer>();
    TinyProxy::Options options;
    options.basic_auth = std::make_pair(std::string("user"), std::string("pass"));
    options.connect_ports = {server_->port()};
    // The service's own certificate (for 127.0.0.1, from the CA the client trusts) serves
    // the proxy's TLS front too.
    options.tls_front = std::make_pair(server_->state_dir() + "/state/server.pem",
                                       server_->state_dir() + "/state/server-key.pem");
    proxy_ = std::make_unique<TinyProxy>(options);
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup, so the proxy does not outlive the service it was configured for.
    proxy_.reset();
    server_.reset();
  }
  // The arrow matters: this calls the service's own reset(), whereas server_.reset() would destroy
  // it. Tests count requests from zero after this. The proxy's log is not cleared here, which is
  // why they compare tunnels() before and after instead of expecting a fixed number.
  void SetUp() override { server_->reset(); }

 public:
  // "127.0.0.1:port" of the proxy, with an optional "user:password@" in front.
  static std::string proxy_address(const std::string& credentials = "") {
    // Credentials must bring their own "@", as in "user:pass@". The port is read from the running
    // proxy, so this can be called only between the suite's setup and teardown.
    return credentials + "127.0.0.1:" + std::to_string(proxy_->port());
  }
  // "https://127.0.0.1:port" of the proxy's TLS front.
  static std::string tls_proxy_address() { return proxy_->tls_url(); }
 protected:
  // Holds the service's port, so a request for another target, such as port 1 in
  // plain_http_request(), does not count as a tunnel.
  static std::string tunnel_line() {
    return "CONNECT 127.0.0.1:" + std::to_string(server_->port());
  }
  // Tunnels the proxy has opened to the service so far.
  static std::size_t tunnels() { return count(proxy_->log(), tunnel_line()); }

  // A plain-http address nobody listens on: through the proxy it gets the proxy's own
  // answer, directly it gets no answer at all.
  static HttpRequest plain_http_request() {
    return HttpRequest{"GET", "http://127.0.0.1:1/nothing", {{"user-agent", user_agent()}}, ""};
  }

  static std::unique_ptr<DevServer> server_;
  static std::unique_ptr<TinyProxy> proxy_;
  test::TempHome home_;
  // Dereferences server_ while the fixture object is being built, which works because googletest
  // runs SetUpTestSuite before it constructs the first test.
  test::UseDevServer use_{*server_};
};

std::unique_ptr<DevServer> ProxyModes::server_;
std::unique_ptr<TinyProxy> ProxyModes::proxy_;

// The authenticate flag is stored apart from the name and password, so a case can hold credentials
// that are not to be sent, or ask for authentication with empty ones.
Settings manual(std::string host, bool authenticate = false, std::string user = "",
                std::string password = "") {
  Settings s;
  s.proxy = ProxyType::Manual;
  s.proxy_host = std::move(host);
  s.need_proxy_authentication = authenticate;
  s.proxy_username = std::move(user);
  s.proxy_password = std::move(password);
  return s;
}

struct ManualCase {
  const char* name;
  // A function, not a value: googletest evaluates the table before any suite is set up, when
  // proxy_ is still null. The test body calls it once the proxy's port is known.
  std::function<Settings()> settings;
  // False means that the proxy turns the tunnel down; the attempt still reaches the proxy.
  bool reaches_service;
};
// Found by googletest through the argument's type; without it a failure would show the struct as
// raw bytes.
void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from ProxyModes.
class ManualProxy : public ProxyModes, public testing::WithParamInterface<ManualCase> {};

TEST_P(ManualProxy, TunnelsHttpsThroughTheProxy) {
  const ManualCase& c = GetParam();
  init_clients(c.settings());
  const std::size_t before = tunnels();
  const std::optional<std::string> result = check_updater_validity();
  // Holds for refused cases too, as the proxy logs the CONNECT line before it turns the tunnel
  // down. A request that bypassed the proxy would leave the count unchanged.
  EXPECT_EQ(tunnels(), before + 1) << "the request did not go through the proxy";
  if (c.reaches_service) {
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(server_->requests().size(), 1u);
  } else {
    // A refusal by the proxy reaches the caller as an ordinary connection error, and the service
    // must have seen nothing.
    EXPECT_EQ(result, CONNECTION_ERROR_TEXT());
    EXPECT_TRUE(server_->requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManualProxy,
    testing::Values(
        ManualCase{"NoSchemeWithStoredCredentials",
                   [] { return manual(ProxyModes::proxy_address(), true, "user", "pass"); }, true},
        ManualCase{"HttpSchemeWithStoredCredentials",
                   [] { return manual("http://" + ProxyModes::proxy_address(), true, "user", "pass"); },
                   true},
        ManualCase{"CredentialsInTheAddress",
                   [] { return manual("http://" + ProxyModes::proxy_address("user:pass@")); }, true},
        ManualCase{"StoredCredentialsReplaceThoseOfTheAddress",
                   [] {
                     return manual(ProxyModes::proxy_address("user:wrong@"), true, "user", "pass");
                   },
                   true},
        // TLS to the proxy itself, then the tunnel inside it.
        ManualCase{"HttpsSchemeWithStoredCredentials",
                   [] { return manual(ProxyModes::tls_proxy_address(), true, "user", "pass"); },
                   true},
        ManualCase{"NoCredentials", [] { return manual(ProxyModes::proxy_address()); }, false},
        ManualCase{"EmptyCredentials",
                   [] { return manual(ProxyModes::proxy_address(), true, "", ""); }, false},
        ManualCase{"WrongCredentials",
                   [] { return manual(ProxyModes::proxy_address(), true, "user", "nope"); },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyModes, ManualProxyCarriesPlainHttpAndIgnoresNoProxy) {
  test::ScopedEnv env;
  // The exemption names the very host both requests go to, in both spellings, so honouring either
  // one would send them direct: the first would get no answer and the second would add no tunnel.
  env.set("NO_PROXY", "127.0.0.1,localhost");
  env.set("no_proxy", "127.0.0.1,localhost");
  init_clients(manual(proxy_address(), true, "user", "pass"));
  // tinyproxy answers for the unreachable server: the request went through it.
  EXPECT_EQ(get_async_client()->send(plain_http_request())->status(), 500);
  const std::size_t before = tunnels();
  EXPECT_EQ(check_updater_validity(), std::nullopt);
  EXPECT_EQ(tunnels(), before + 1);
}

TEST_F(ProxyModes, BasicCredentialsSentOnlyWhenGiven) {
  struct Case {
    const char* name;
    Settings settings;
    long status;
  };
  // tinyproxy answers missing credentials with 407 and wrong ones with 401.
  const std::vector<Case> cases = {
      {"NotAsked", manual(proxy_address(), false, "user", "pass"), 407},
      {"EmptyButAsked", manual(proxy_address(), true, "", ""), 401},
      {"Asked", manual(proxy_address(), true, "user", "pass"), 500},
  };
  // A 500 is the success here: the proxy accepted the credentials and then failed to reach port 1.
  // NotAsked holds the right pair with the flag off and gets 407, so nothing was sent;
  // EmptyButAsked gets 401, so an empty pair was sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    init_clients(c.settings);
    EXPECT_EQ(get_async_client()->send(plain_http_request())->status(), c.status);
  }
}

TEST_F(ProxyModes, ConsecutiveRequestsReuseOneTunnel) {
  // Called once, outside the loop, so that all three checks share the same clients and can keep
  // the connection open.
  init_clients(manual(proxy_address(), true, "user", "pass"));
  const std::size_t before = tunnels();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check_updater_validity(), std::nullopt);
  EXPECT_EQ(tunnels(), before + 1);
}

TEST_F(ProxyModes, UnusableManualProxyIsRefused) {
  // Both elements must be std::string for the braced list to have one type, hence the explicit
  // empty string.
  for (const std::string& host : {std::string(""), "socks5://" + proxy_address()}) {
    try {
      // The refusal comes while the clients are built, before any request. Returning normally is
      // the failure.
      init_clients(manual(host));
      ADD_FAILURE() << "accepted \"" << host << "\"";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "Failed to create proxy") << host;
    }
  }
}

// ---- Automatic and NoProxy ------------------------------------------------------------------

// A proxy variable that cannot be used is not passed over: the request fails as a connection
// failure, although the service could be reached directly here, and one line on standard
// error names the variable and what is wrong with it, never the password.
TEST_F(ProxyModes, UnusableProxyVariableFailsTheRequest) {
  struct Case {
    const char* variable;
    std::string value;
    const char* reason;
  };
  const std::string proxy = proxy_address();
  // Every password here contains "cr3", the piece the last check of the loop searches for. A new
  // case needs it too, or that check would pass without proving anything.
  const Case cases[] = {
      {"HTTPS_PROXY", "http://user:s3@cr3t@" + proxy, "more than one \"@\" before the host"},
      {"https_proxy", "http://user:s3 cr3t@" + proxy, "not a usable address"},
      {"ALL_PROXY", "http://us%0Der:s3cr3t@" + proxy,
       "the user name holds an encoded control character"},
      {"HTTPS_PROXY", "http://user:s3%0Dcr3t@" + proxy,
       "the password holds an encoded control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env;
    // A variable inherited from the caller's shell could supply another proxy or exempt the host,
    // so all are cleared before the one under test is set.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                          "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      env.unset(v);
    env.set(c.variable, c.value);
    init_clients(Settings{});
    const std::size_t before = tunnels();
    // Declared outside the block because the checks below run after the capture object is gone.
    std::string err_text;
    {
      test::CaptureFd err(2);
      EXPECT_EQ(check_updater_validity(), CONNECTION_ERROR_TEXT());
      err_text = err.text();
    }
    EXPECT_TRUE(server_->requests().empty()) << "the request went direct";
    // Together with the empty request list, this closes both ways out: neither direct nor through
    // the proxy.
    EXPECT_EQ(tunnels(), before);
    const std::string start = "Failed to send a request to " + server_->base_url() +
                              "api/check: the proxy in " + c.variable + " cannot be used: ";
    // With a start position of 0, rfind can match only at the beginning, so this is a "starts
    // with" test.
    EXPECT_EQ(err_text.rfind(start, 0), 0u) << err_text;
    EXPECT_NE(err_text.find(c.reason), std::string::npos) << err_text;
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
    EXPECT_EQ(err_text.find("cr3"), std::string::npos) << "the password shows: " << err_text;
  }
}

// REQUEST_METHOD is no proxy address, but its presence changes whether HTTP_PROXY counts, so it
// must be cleared as well.
const char* const kProxyVariables[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY",  "http_proxy",
                                       "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                       "REQUEST_METHOD"};

struct EnvCase {
  const char* name;
  ProxyType mode;
  std::map<std::string, std::string> env;  // "GOOD" and "DEAD" stand for the two proxies
  bool https_through_proxy;                // the check to the service
  std::optional<long> plain_http_status;   // none: no answer (a direct connection)
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvironment : public ProxyModes, public testing::WithParamInterface<EnvCase> {};

// Each row is probed twice, once over https to the service and once over plain http to a dead
// port, because the two schemes may take different routes under the same variables.
TEST_P(ProxyEnvironment, DecidesTheRoute) {
  const EnvCase& c = GetParam();
  test::ScopedEnv env;
  // Must come before the row's own variables are set, or it would erase them.
  for (const char* v : kProxyVariables) env.unset(v);
  const std::string good = "http://user:pass@" + proxy_address();
  const std::string dead = "http://127.0.0.1:1";  // nothing listens: using it fails
  for (const auto& [name, value] : c.env) {
    env.set(name, value == "GOOD" ? good : value == "DEAD" ? dead : value);
  }
  Settings settings;
  settings.proxy = c.mode;
  init_clients(settings);

  const std::size_t before = tunnels();
  // Expected in every row, even those with a DEAD proxy: choosing that one would fail the check.
  // The tunnel count then tells the good proxy from a direct connection.
  EXPECT_EQ(check_updater_validity(), std::nullopt);
  EXPECT_EQ(tunnels(), before + (c.https_through_proxy ? 1 : 0));

  if (c.plain_http_status) {
    EXPECT_EQ(get_async_client()->send(plain_http_request())->status(), *c.plain_http_status);
  } else {
    // A direct attempt and a dead proxy both end here. In HttpsProxyOverAllProxy, for example, the
    // only proxy left for plain http is the DEAD one in ALL_PROXY.
    EXPECT_THROW(get_async_client()->send(plain_http_request()), TransportError);
  }
}

// HttpProxyForHttp and HttpProxyIgnoredUnderCgi differ only in REQUEST_METHOD, which turns the 500
// into no answer. Under CGI a client's "Proxy" header arrives as HTTP_PROXY, so that variable may
// not come from the system's setup. ALL_PROXY cannot be set that way and still applies: with
// HTTP_PROXY dead, the next row gets its 500 through it.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyEnvironment,
    testing::Values(
        EnvCase{"HttpsProxy", ProxyType::Automatic, {{"HTTPS_PROXY", "GOOD"}}, true, std::nullopt},
        EnvCase{"HttpsProxyOverAllProxy", ProxyType::Automatic,
                {{"HTTPS_PROXY", "GOOD"}, {"ALL_PROXY", "DEAD"}}, true, std::nullopt},
        EnvCase{"AllProxyForBothSchemes", ProxyType::Automatic, {{"ALL_PROXY", "GOOD"}}, true, 500},
        EnvCase{"NoProxyExemptsTheService", ProxyType::Automatic,
                {{"HTTPS_PROXY", "DEAD"}, {"NO_PROXY", "127.0.0.1"}}, false, std::nullopt},
        EnvCase{"HttpProxyForHttp", ProxyType::Automatic, {{"HTTP_PROXY", "GOOD"}}, false, 500},
        EnvCase{"HttpProxyIgnoredUnderCgi", ProxyType::Automatic,
                {{"HTTP_PROXY", "GOOD"}, {"REQUEST_METHOD", "GET"}}, false, std::nullopt},
        EnvCase{"AllProxyStillUsedUnderCgi", ProxyType::Automatic,
                {{"HTTP_PROXY", "DEAD"}, {"ALL_PROXY", "GOOD"}, {"REQUEST_METHOD", "GET"}}, true,
                500},
        EnvCase{"NoProxyModeIgnoresTheEnvironment", ProxyType::NoProxy,
                {{"HTTPS_PROXY", "DEAD"}, {"https_proxy", "DEAD"}, {"HTTP_PROXY", "DEAD"},
                 {"http_proxy", "DEAD"}, {"ALL_PROXY", "DEAD"}},
                false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvio

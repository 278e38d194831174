// Whole runs through a real squid that asks for Basic, Digest or NTLM: credentials go first as
// Basic; a proxy that does not offer Basic gets the request once more with its own scheme.
// squid's access.log shows who each tunnel was opened for, and how many handshakes there were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/fatal_error.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/message_text.hpp"
#include "support/squid.hpp"
#include "sync/file_sync.hpp"

namespace talvio {
namespace {

using test::DevServer;
using test::Squid;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr int kFiles = 20;

std::string file_content(int i) { return "file " + std::to_string(i) + "\n"; }

// How the run is given the proxy and its credentials.
enum class Given { Stored, InManualAddress, InEnvironment };

struct SchemeCase {
  const char* name;
  Squid::Scheme scheme;
  Given given;
  long refusals_per_tunnel;  // 407s in squid's log before each tunnel is opened
};
void PrintTo(const SchemeCase& c, std::ostream* os) { *os << c.name; }

class ProxySchemes : public testing::TestWithParam<SchemeCase> {
 protected:
  static void SetUpTestSuite() {
    payload_ = std::make_unique<test::TempDir>();
    for (int i = 0; i < kFiles; ++i) {
      test::write_file(payload_->path() + "/lib/part" + std::to_string(i) + ".txt",
                       file_content(i));
    }
    DevServer::Options options;
    options.payload_dir = payload_->path();
    // The tunnels are counted: a client slower than 2 s between two requests (under
    // ThreadSanitizer on a busy machine) must still find its connection open.
    options.keep_alive_seconds = 120;
    server_ = std::make_unique<DevServer>(options);
  }
  static void TearDownTestSuite() {
    server_.reset();
    payload_.reset();
  }
  void SetUp() override {
    server_->reset();
    create_directories();
  }
  void TearDown() override {
    // Release the clients and their connections: squid logs a tunnel when it closes.
    init_clients(no_proxy());
  }
  static Settings no_proxy() {
    Settings s;
    s.proxy = ProxyType::NoProxy;
    return s;
  }

  Squid start_squid(Squid::Scheme scheme, std::string user = "pupil") {
    return Squid({.scheme = scheme, .user = std::move(user), .connect_ports = {server_->port()}});
  }

  Settings settings_for(const Squid& squid, Given given, const std::string& user,
                        const std::string& password) {
    Settings s;
    switch (given) {
      case Given::Stored:
        s.proxy = ProxyType::Manual;
        s.proxy_host = squid.address();
        s.need_proxy_authentication = true;
        s.proxy_username = user;
        s.proxy_password = password;
        break;
      case Given::InManualAddress:
        s.proxy = ProxyType::Manual;
        s.proxy_host = "http://" + user + ":" + password + "@" + squid.address();
        break;
      case Given::InEnvironment:
        s.proxy = ProxyType::Automatic;
        env_.set("HTTPS_PROXY", "http://" + user + ":" + password + "@" + squid.address());
        break;
    }
    return s;
  }

  // The synchronisation on a thread of its own, as the downloading window runs it; its end
  // event, or the fatal stop's text.
  static std::string synchronise_on_worker(const Json& files) {
    std::string outcome;
    std::thread worker([&] {
      try {
        auto stream = synchronise_files(files);
        while (auto event = stream->next()) {
          if (std::holds_alternative<progress::Finish>(*event)) outcome = "Finish";
        }
      } catch (const FatalError& e) {
        outcome = e.what();
      }
    });
    worker.join();
    return outcome;
  }

  inline static std::unique_ptr<test::TempDir> payload_;
  inline static std::unique_ptr<DevServer> server_;
  test::TempHome home_;
  test::UseDevServer use_{*server_};
  test::ScopedEnv env_;
};

std::size_t count_if(const std::vector<Squid::Entry>& entries,
                     const std::function<bool(const Squid::Entry&)>& what) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), what));
}
std::string lines(const std::vector<Squid::Entry>& entries) {
  std::string out = "squid's log:\n";
  for (const auto& e : entries) {
    out += e.status + " " + e.method + " " + e.url + " " + e.user + "\n";
  }
  return out;
}
bool tunnel(const Squid::Entry& e) { return e.method == "CONNECT" && e.status.ends_with("/200"); }
bool refusal(const Squid::Entry& e) { return e.status.ends_with("/407"); }

TEST_P(ProxySchemes, WholeRunThroughTheProxy) {
  const SchemeCase& c = GetParam();
  Squid squid = start_squid(c.scheme);
  Settings settings = settings_for(squid, c.given, "pupil", "secret");
  init_clients(settings);

  ASSERT_EQ(check_updater_validity(), std::nullopt) << squid.cache_log();
  Message signed_in = login_task("ana", "talvio-ana");
  const auto* validating = std::get_if<msg::Validating>(&signed_in);
  ASSERT_NE(validating, nullptr) << to_string(signed_in);
  ASSERT_EQ(take_over_sign_in_answer(validating->answer, settings), TakeOver::TakenOver);
  ConnectOutcome connected = connect_school(settings.schools.at(0), settings);
  const Json* answer = std::get_if<Json>(&connected);
  ASSERT_NE(answer, nullptr);
  ASSERT_EQ(answer->at("files").size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(synchronise_on_worker(answer->at("files")), "Finish");
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "lib/part" + std::to_string(i) + ".txt";
    EXPECT_EQ(test::read_file(home_.software_dir() + rel), file_content(i)) << rel;
  }

  // One tunnel, so one handshake, per client and thread: the blocking client (check and
  // connect), the asynchronous client on this thread (sign-in) and on the worker (20 files).
  init_clients(no_proxy());
  const auto entries = squid.entries_when(
      [](const auto& all) { return count_if(all, tunnel) >= 3; });
  EXPECT_EQ(count_if(entries, tunnel), 3u) << lines(entries);
  EXPECT_EQ(count_if(entries, refusal), 3u * c.refusals_per_tunnel) << lines(entries);
  EXPECT_EQ(count_if(entries, tunnel) + count_if(entries, refusal), entries.size());
  for (const Squid::Entry& e : entries) {
    EXPECT_EQ(e.url, "127.0.0.1:" + std::to_string(server_->port()));
    if (refusal(e)) continue;
    if (c.scheme == Squid::Scheme::Ntlm) {
      EXPECT_THAT(e.user, StartsWith("pupil"));  // see Squid::Options
    } else {
      EXPECT_EQ(e.user, "pupil");
    }
  }
  // 3 service requests and the files, all through the tunnels.
  EXPECT_EQ(server_->requests().size(), 3u + kFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySchemes,
    testing::Values(
        // Basic goes first, as always: no 407 at all.
        SchemeCase{"Basic", Squid::Scheme::Basic, Given::Stored, 0},
        // Basic refused, with the nonce that the repeat answers at once.
        SchemeCase{"Digest", Squid::Scheme::Digest, Given::Stored, 1},
        SchemeCase{"DigestCredentialsInTheAddress", Squid::Scheme::Digest, Given::InManualAddress,
                   1},
        // Basic refused, then NTLM's challenge, then the tunnel.
        SchemeCase{"Ntlm", Squid::Scheme::Ntlm, Given::Stored, 2},
        SchemeCase{"NtlmFromTheEnvironment", Squid::Scheme::Ntlm, Given::InEnvironment, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain-http request goes to the proxy itself rather than through a tunnel: the proxy's
// refusal is a 407 answer, whose page must not be taken for the answer of the repeat.
TEST_F(ProxySchemes, PlainHttpRequestsThroughTheProxy) {
  for (Squid::Scheme scheme : {Squid::Scheme::Digest, Squid::Scheme::Ntlm}) {
    Squid squid = start_squid(scheme);
    init_clients(settings_for(squid, Given::Stored, "pupil", "secret"));
    for (int i = 0; i < 2; ++i) {
      // Nobody listens there: squid answers for it, once it knows who asks.
      HttpRequest request{"GET", "http://127.0.0.1:1/nothing", {{"user-agent", user_agent()}}, ""};
      auto response = get_async_client()->send(request);
      EXPECT_EQ(response->status(), 503);
      EXPECT_THAT(response->header("x-squid-error"), StartsWith("ERR_CONNECT_FAIL"));
      const std::string page = response->text();
      EXPECT_THAT(page, HasSubstr("The requested URL could not be retrieved"));
      EXPECT_THAT(page, Not(HasSubstr("Cache Access Denied")));
    }
    init_clients(no_proxy());
    const auto entries = squid.entries_when([](const auto& all) {
      return count_if(all, [](const auto& e) { return e.status.ends_with("/503"); }) == 2;
    });
    for (const Squid::Entry& e : entries) {
      if (refusal(e)) continue;
      // squid 6 (Debian 13) marks the failed forward _ABORTED.
      EXPECT_THAT(e.status, testing::AnyOf("TCP_MISS/503", "TCP_MISS_ABORTED/503"))
          << lines(entries);
      EXPECT_THAT(e.user, StartsWith("pupil")) << lines(entries);
    }
  }
}

// A 407 that comes through the tunnel is the answer of what is beyond the proxy (the service,
// or a box that inspects TLS), whatever its Proxy-Authenticate offers: the request's final
// answer, sent once, with no word against the proxy, and no scheme learnt from it for the
// requests that follow.
TEST_F(ProxySchemes, RefusalFromBeyondTheTunnelIsTheAnswer) {
  struct Case {
    const char* name;
    Squid::Scheme proxy;
    const char* offer;
  };
  const Case cases[] = {
      {"BasicProxyNtlmBeyond", Squid::Scheme::Basic, "NTLM"},
      {"BasicProxyDigestBeyond", Squid::Scheme::Basic, R"(Digest realm="talvio", nonce="abc")"},
      {"BasicProxyNegotiateBeyond", Squid::Scheme::Basic, "Negotiate"},
      {"NtlmProxyNtlmBeyond", Squid::Scheme::Ntlm, "NTLM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    Squid squid = start_squid(c.proxy);
    init_clients(settings_for(squid, Given::Stored, "pupil", "secret"));
    test::Rule beyond;
    beyond.status = 407;
    beyond.body = "Authentication required";
    beyond.times = 1;
    // Closed after it, so that the next request opens a tunnel of its own.
    beyond.extra_headers = {{"Proxy-Authenticate", c.offer}, {"Connection", "close"}};
    server_->set_rule("/api/check", beyond);
    {
      test::CaptureFd err(2);
      EXPECT_EQ(check_updater_validity(), CRITICAL_ERROR_TEXT());
      EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(check_updater_validity(), std::nullopt);
    EXPECT_EQ(server_->requests().size(), 2u);

    init_clients(no_proxy());
    const auto entries = squid.entries_when(
        [](const auto& all) { return count_if(all, tunnel) >= 2; });
    EXPECT_EQ(count_if(entries, tunnel), 2u) << lines(entries);
    // The Basic proxy was never asked for another scheme, so it never refused.
    if (c.proxy == Squid::Scheme::Basic) {
      EXPECT_EQ(count_if(entries, refusal), 0u) << lines(entries);
    }
  }
}

// A user the NTLM proxy does not let through: the connection error for the requests of
// the windows, the reason on standard error, and the synchronisation's fatal stop names it.
TEST_F(ProxySchemes, NtlmProxyRefusingTheUser) {
  Squid squid = start_squid(Squid::Scheme::Ntlm);
  Settings settings = settings_for(squid, Given::Stored, "intruder", "secret");
  init_clients(settings);
  const std::string reason = "proxy authentication refused (407); the proxy offers: NTLM";

  {
    test::CaptureFd err(2);
    EXPECT_EQ(check_updater_validity(), CONNECTION_ERROR_TEXT());
    EXPECT_EQ(err.text(), "Failed to send a request to " + server_->base_url() + "api/check: " +
                              reason + "\n");
  }
  // Basic refused, NTLM's negotiation, its authentication refused: the request is repeated
  // once, never more.
  const auto entries = squid.entries_when([](const auto& all) { return all.size() >= 3; });
  EXPECT_EQ(count_if(entries, refusal), 3u);
  EXPECT_EQ(entries.size(), 3u);

  const Json files =
      Json::array({{{"path", "a.txt"}, {"size", 1}, {"sha1", std::string(40, '0')}}});
  EXPECT_EQ(synchronise_on_worker(files), "Failed to send a request to " + server_->base_url() +
                                              "files/linux/a.txt: " + reason);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace talvio

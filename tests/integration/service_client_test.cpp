// The HTTP clients themselves against the development web service: redirects, time-outs,
// bodies piece by piece, cancellation, rebuilding, and the certificate variables.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include <filesystem>
#include <future>
#include <thread>

#include "core/fixed_settings.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

using test::DevServer;
using test::Rule;

// The status stays at Rule's default, so a caller that needs a particular code, such as 307,
// overwrites it afterwards.
Rule redirect(std::string to) {
  Rule r;
  r.redirect_to = std::move(to);
  return r;
}

// With the default chunk_size of 0 the text is not cut up. A size and a pause make a slow body:
// body("abc", 1, 5000) sends one character at a time, five seconds apart.
Rule body(std::string text, std::size_t chunk_size = 0, int pause_ms = 0) {
  Rule r;
  r.status = 200;
  r.body = std::move(text);
  r.chunk_size = chunk_size;
  r.pause_ms = pause_ms;
  return r;
}

// One server serves the whole suite, so SetUp clears the rules and the request log left by the
// previous test. SetUp runs after the members are constructed, so the clients are built with use_
// already in place.
class HttpClients : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<DevServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server_->reset();
    init_clients(Settings{});
  }
  // Some tests shorten this time-out to 300 ms. It is set through a free function and not held by
  // the fixture, so it is put back here for the tests that follow.
  void TearDown() override { set_blocking_timeout(std::chrono::seconds(30)); }

  // The path is appended to the base URL as it is and is given without a leading slash: "hop/1"
  // here meets the rule "/hop/1".
  static HttpRequest get_request(const std::string& path) {
    return HttpRequest{"GET", fixed_settings().service_base_url + path,
                       {{"user-agent", user_agent()}}, ""};
  }

  DevServer& server() { return *server_; }

  static std::unique_ptr<DevServer> server_;
  test::TempHome home_;
  // Dereferences server_ during construction, which works because gtest runs SetUpTestSuite before
  // it creates the first fixture object.
  test::UseDevServer use_{*server_};
};

std::unique_ptr<DevServer> HttpClients::server_;

TEST_F(HttpClients, FollowAtMostTenRedirects) {
  // Hops 0 to 10 each point to the next and only hop 11 answers. Starting at hop 1 therefore takes
  // exactly ten redirects and starting at hop 0 one more, which tests both sides of the limit.
  for (int i = 0; i < 11; ++i) {
    server().set_rule("/hop/" + std::to_string(i), redirect("/hop/" + std::to_string(i + 1)));
  }
  server().set_rule("/hop/11", body("arrived"));

  auto response = get_async_client()->send(get_request("hop/1"));  // ten redirects
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->text(), "arrived");

  EXPECT_THROW(get_async_client()->send(get_request("hop/0")), TransportError);  // eleven
}

// A plain HTTP server on loopback that answers every request: a redirect target that would
// succeed if it were followed.
class PlainServer {
 public:
  PlainServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    // Binding before the thread starts makes the port known to url() at once, and a failed bind
    // throws while there is no thread to join yet.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a plain HTTP server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to five seconds (500 times 10 ms) for the listening thread to come up.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PlainServer() {
    // Stopping makes listen_after_bind return, so the join can finish. The join must come before
    // the members are destroyed, since the thread uses server_.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }

 private:
  void answer(httplib::Response& res) {
    // Counted before the answer is filled in, so a client that has its response finds the hit
    // already in hits(). The counter is atomic because handlers run on the server's threads.
    ++hits_;
    res.set_header("Connection", "close");  // nothing left open to wait for at the end
    res.set_content("followed", "text/plain");
  }
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread thread_;
};

TEST_F(HttpClients, RedirectsNeverLeaveHttps) {
  PlainServer plain;
  // The target works when asked directly, so only the redirect rule can stop the client.
  auto direct = get_async_client()->send({"GET", plain.url("/payload"), {}, ""});
  ASSERT_EQ(direct->text(), "followed");
  // This one direct hit is the baseline: the count must still be 1 after every case below, and a
  // followed redirect to this server would make it 2.
  ASSERT_EQ(plain.hits(), 1);

  struct Case {
    const char* method;
    int status;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"GET", 302, plain.url("/payload")},
      // 307 and 308 resend the body, which holds the password.
      {"POST", 307, plain.url("/api/get_schools")},
      {"POST", 308, plain.url("/api/get_schools")},
      {"GET", 302, "ftp://127.0.0.1:21/payload"},
      {"GET", 302, "file:///etc/hostname"},
      {"GET", 302, "gopher://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    Rule r = redirect(c.target);
    r.status = c.status;
    server().set_rule("/away", r);
    HttpRequest request = get_request("away");
    request.method = c.method;
    request.body = R"({"password":"secret"})";
    EXPECT_THROW(get_async_client()->send(request), TransportError) << c.status << " " << c.target;
    // For the ftp, file and gopher targets this count cannot show anything, so there the exception
    // above is the real check.
    EXPECT_EQ(plain.hits(), 1) << c.status << " " << c.target;
  }

  // Within https the same redirect is followed, body and all.
  Rule within = redirect("/api/echo");
  // A 307 obliges the client to repeat the method and body, whereas clients commonly turn a POST
  // into a GET on a 302.
  within.status = 307;
  server().set_rule("/away", within);
  server().set_rule("/api/echo", body("arrived"));
  HttpRequest request = get_request("away");
  request.method = "POST";
  request.body = "kept";
  auto response = get_async_client()->send(request);
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->text(), "arrived");
  // The log also holds the request to /away, so the redirected one is the last entry.
  const auto requests = server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().body, "kept");
}

// Two sign-ins at once run on two worker threads; the download stream runs beside them. Every
// thread's answers must be its own and whole, with connections reused underneath.
TEST_F(HttpClients, ConcurrentRequestsFromSeveralThreads) {
  constexpr int kThreads = 6;
  constexpr int kRequests = 40;
  for (int t = 0; t < kThreads; ++t) {
    // Some answers in pieces, so transfers overlap on the wire.
    server().set_rule("/many/" + std::to_string(t),
                      body(std::string(2000 + t, static_cast<char>('a' + t)), t % 2 ? 300 : 0));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Shifts the path with each request, so threads ask for different bodies at the same time:
        // thread 2 at i = 5 asks for (2 + 5) % 6 = 1, which is 2001 times 'b'. A swapped or cut
        // answer then differs in letter or length.
        const int which = (t + i) % kThreads;
        const std::string expected(2000 + which, static_cast<char>('a' + which));
        // An exception leaving a thread's function would end the whole process, so it is counted
        // as a wrong answer instead.
        try {
          auto client = i % 3 == 0 ? get_blocking_client() : get_async_client();
          auto response = client->send(get_request("many/" + std::to_string(which)));
          if (response->status() != 200 || response->text() != expected) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Exactly 6 * 40 = 240 requests: one sent twice would show here even if every answer was right.
  EXPECT_EQ(server().requests().size(), static_cast<std::size_t>(kThreads * kRequests));
}

TEST_F(HttpClients, AnswerHeadersByAnyCase) {
  Rule r = body("{}");
  r.content_type = "application/json";
  r.extra_headers = {{"X-Service-Note", "kept"}};
  server().set_rule("/headers", r);
  auto response = get_async_client()->send(get_request("headers"));
  EXPECT_EQ(response->header("x-service-note"), "kept");
  EXPECT_EQ(response->header("Content-Type"), "application/json");
  // An absent header reads as an empty string, not as an error.
  EXPECT_EQ(response->header("x-absent"), "");
}

TEST_F(HttpClients, BlockingClientGivesUpOnAServiceThatNeverAnswers) {
  // Both calls below meet a service that hangs, and each must turn the time-out into its ordinary
  // failure result instead of letting an exception out.
  set_blocking_timeout(std::chrono::milliseconds(300));
  Rule hang;
  hang.hang = true;
  server().set_rule("/api/check", hang);
  server().set_rule("/api/get_schools", hang);
  EXPECT_EQ(check_updater_validity(), CONNECTION_ERROR_TEXT());
  Settings settings;
  settings.user_token = "t";
  EXPECT_FALSE(refresh_user_token(settings));
}

TEST_F(HttpClients, BlockingClientGivesUpOnABodyThatStalls) {
  set_blocking_timeout(std::chrono::milliseconds(300));
  // The pause of 5000 ms between characters is far longer than the 300 ms allowed. The headers
  // arrive in time, so send succeeds and the failure appears only when the body is read, as a
  // BodyError.
  server().set_rule("/stall", body("abcdef", 1, 5000));
  auto response = get_blocking_client()->send(get_request("stall"));
  EXPECT_EQ(response->status(), 200);
  EXPECT_THROW(response->text(), BodyError);
}

TEST_F(HttpClients, BodyArrivesPieceByPiece) {
  // Each piece is sent once the last was handed on, so none merge on the way however busy
  // the machine.
  Rule pieces = body("0123456789abcdef", 4);
  pieces.step = true;
  server().set_rule("/pieces", pieces);
  auto response = get_async_client()->send(get_request("pieces"));
  // A client that held the body back would wait for pieces never sent: it is cancelled after
  // a minute, so the test fails rather than times out.
  std::promise<void> read;
  // The future is moved into the thread, which sleeps on it until the reading is over or the
  // minute has passed.
  std::thread watchdog([&, done = read.get_future()] {
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) response->cancel();
  });
  std::vector<std::string> got;
  try {
    for (;;) {
      // One step is released before each read. Sixteen characters in fours take four steps, and
      // the fifth precedes the read that finds the end.
      server().step();
      auto piece = response->next_piece();
      if (!piece) break;
      got.push_back(*piece);
    }
  } catch (const BodyError& e) {
    ADD_FAILURE() << "no piece within a minute of its step: " << e.what();
  }
  // Wakes the watchdog at once; without this the join would last until its minute ran out.
  read.set_value();
  watchdog.join();
  EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89ab", "cdef"}))
      << "the body was not handed on piece by piece";
  // Reading again after the end gives the end again.
  EXPECT_EQ(response->next_piece(), std::nullopt);
}

TEST_F(HttpClients, CancelFromAnotherThreadStopsAWaitingRead) {
  server().set_rule("/slow", body("abc", 1, 5000));
  auto response = get_async_client()->send(get_request("slow"));
  // Having the first piece proves that the transfer is under way, with the next one five seconds
  // off.
  ASSERT_EQ(response->next_piece(), std::optional<std::string>("a"));
  std::thread canceller([&] { response->cancel(); });
  // If the cancel were lost, the loop would read "b" and "c" and end normally, and the missing
  // exception would fail the test.
  EXPECT_THROW(
      {
        // Either the cancel lands while the read waits, or before it starts: both must throw.
        while (response->next_piece()) {
        }
      },
      BodyError);
  canceller.join();
  // The cancellation lasts: a later read must not return nullopt, which would pass for a complete
  // body.
  EXPECT_THROW(response->next_piece(), BodyError);
}

TEST_F(HttpClients, RebuildLetsARunningTransferFinishOnTheOldClient) {
  const std::string text = "the old client carries this through";
  // Thirty-five characters in fives make seven pieces with 30 ms pauses, so the body is still
  // arriving when the clients are rebuilt after the first piece.
  server().set_rule("/long", body(text, 5, 30));
  const auto old_client = get_async_client();
  auto response = old_client->send(get_request("long"));
  std::string received = response->next_piece().value_or("");

  init_clients(Settings{});
  EXPECT_NE(get_async_client(), old_client);
  while (auto piece = response->next_piece()) received += *piece;
  EXPECT_EQ(received, text);

  server().set_rule("/after", body("new"));
  EXPECT_EQ(get_async_client()->send(get_request("after"))->text(), "new");
}

TEST_F(HttpClients, CertificateDirectoryIsHonoured) {
  struct Case {
    const char* name;
    bool with_ca;
    bool trusted;
  };
  for (const Case c : {Case{"DirectoryWithTheCa", true, true}, Case{"EmptyDirectory", false, false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.with_ca) {
      std::filesystem::copy_file(server().ca_file(), dir.path() + "/devserver-ca.pem");
      // OpenSSL finds certificates in a directory by names made from a hash of the subject, so the
      // copied file alone would not be found. The rehash command adds those names.
      const std::string rehash = "openssl rehash " + dir.path();
      ASSERT_EQ(std::system(rehash.c_str()), 0);
    }
    test::ScopedEnv env;
    // A certificate file named here could supply the CA by itself, and the directory would no
    // longer decide the result.
    env.unset("SSL_CERT_FILE");
    env.set("SSL_CERT_DIR", dir.path());
    // SetUp built the clients before these variables were changed, so they are built again under
    // the new ones.
    init_clients(Settings{});
    // No value means the check succeeded. With the empty directory the server's certificate cannot
    // be verified, and that comes back as the general connection error.
    EXPECT_EQ(check_updater_validity(),
              c.trusted ? std::nullopt : std::optional(CONNECTION_ERROR_TEXT()));
  }
}

}  // namespace
}  // namespace talvio

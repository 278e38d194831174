// The development web service and the tinyproxy fixture, checked from outside with httplib and
// the curl command-line tool (a client nobody here wrote).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/child_process.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/tinyproxy.hpp"

namespace talvio::test {
namespace {

// Starts a fresh DevServer in each test and drives it over verified HTTPS, from an httplib client
// in the first tests and from curl in the last. Sign-in yields a user token, connect trades that
// token for a file list, and the listed files are then fetched by path under /files/linux/. Rules
// set on the server replace or shape its answers, while its record of requests shows what really
// arrived. Both live in the server until reset clears them, so a test that counts requests must
// allow for its own earlier calls.
struct Client {
  explicit Client(const DevServer& server) : http("127.0.0.1", server.port()) {
    http.set_ca_cert_path(server.ca_file().c_str());
    http.enable_server_certificate_verification(true);
    http.set_connection_timeout(10);
    http.set_read_timeout(60);
    http.set_default_headers({{"User-Agent", "Talvio/2.2.0"}});
  }
  // A transport failure gives a Result without a response, so callers test it before reading the
  // status or body. Headers passed here take the place of the defaults, which is how a test poses
  // as another client version.
  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    return http.Post(path.c_str(), headers, body, "application/json");
  }
  // Failures are recorded without ending the test: no response gives a null Json, and a body that
  // is not JSON, such as a plain-text refusal, gives a discarded value instead of an exception.
  Json post_json(const std::string& path, const Json& body, int expect_status = 200) {
    auto res = post(path, body.dump());
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(res->status, expect_status) << path << " " << res->body;
    return Json::parse(res->body, nullptr, false);
  }
  httplib::SSLClient http;
};

// Goes through post_json with its default status, so a refused sign-in already counts as a failure
// here. Use post directly to test a refusal.
Json sign_in(Client& c, const std::string& user, const std::string& password) {
  return c.post_json("/api/get_schools",
                     {{"authType", "connect"}, {"username", user}, {"password", password}});
}

TEST(DevServer, CheckAnswersByClientVersionAndOs) {
  DevServer server;
  Client c(server);
  // An accepted check is a 204 with an empty body; a refusal is a 400 whose body is the reason. As
  // text "2.10.0" would sort before "2.2.0" and be refused, and 2.1.9 falls just below the
  // accepted versions. The last body is JSON cut short.
  struct Case {
    const char* agent;
    std::string body;
    int status;
    std::string reason;
  } cases[] = {
      {"Talvio/2.2.0", R"({"os":"linux"})", 204, ""},
      {"Talvio/2.10.0", R"({"os":"linux"})", 204, ""},  // numeric, not textual, comparison
      {"Talvio/2.1.9", R"({"os":"linux"})", 400, "Outdated client"},
      {"curl/7.88.1", R"({"os":"linux"})", 400, "Outdated client"},
      {"Talvio/2.2.0", R"({"os":"windows"})", 400, "Invalid os"},
      {"Talvio/2.2.0", R"({"os":)", 400, "Bad request"},
  };
  for (const auto& k : cases) {
    auto res = c.post("/api/check", k.body, {{"User-Agent", k.agent}});
    ASSERT_TRUE(res) << k.agent << " " << k.body;
    EXPECT_EQ(res->status, k.status) << k.agent << " " << k.body;
    EXPECT_EQ(res->body, k.reason) << k.agent << " " << k.body;
  }
}

TEST(DevServer, SignInRefreshAndRefusals) {
  DevServer server;
  Client c(server);
  Json a = sign_in(c, "ana", "talvio-ana");
  Json b = sign_in(c, "ana.martin@example.org", "talvio-ana");  // the e-mail works too
  EXPECT_EQ(a["userId"], 42);
  EXPECT_EQ(a["lastName"], "Martin");
  EXPECT_EQ(a["firstName"], "Ana");
  ASSERT_EQ(a["schools"].size(), 4u);
  EXPECT_EQ(a["schools"][0], Json({{"id", 7}, {"name", "Victor Hugo"}, {"type", "HIGH_SCHOOL"}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  // The order counts as well as the names: these keys are not alphabetical, so the comparison
  // holds only while Json keeps the order in which the server wrote them.
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "userToken", "schools", "lastName", "firstName"}));
  // Two sign-ins of one user must not share a token, whichever name was used.
  EXPECT_NE(a["userToken"], b["userToken"]);
  // bob is linked to no school: an empty answer; cleo's list of schools is empty.
  EXPECT_EQ(sign_in(c, "bob", "talvio-bob"), Json::object());
  // A missing key would read as null, which differs from an empty array, so this tells cleo's
  // answer from bob's.
  EXPECT_EQ(sign_in(c, "cleo", "talvio-cleo")["schools"], Json::array());

  Json r = c.post_json("/api/get_schools", {{"authType", "refresh"}, {"userToken", a["userToken"]}});
  EXPECT_EQ(r["userId"], 42);
  EXPECT_NE(r["userToken"], a["userToken"]);
  // The old token stays usable.
  c.post_json("/api/get_schools", {{"authType", "refresh"}, {"userToken", a["userToken"]}});

  // A wrong password and an unknown user get the same text, and the password differs only by its
  // capital T, so case matters. A missing field is a bad request rather than bad credentials; only
  // the unknown token gives 401.
  struct Refusal {
    std::string body;
    int status;
    std::string reason;
  } refusals[] = {
      {R"({"authType":"connect","username":"ana","password":"Talvio-ana"})", 400, "Invalid credentials"},
      {R"({"authType":"connect","username":"nobody","password":"talvio-ana"})", 400, "Invalid credentials"},
      {R"({"authType":"connect","username":"ana"})", 400, "Bad request"},
      {R"({"authType":"refresh","userToken":"not-a-token"})", 401, "Unauthorized"},
      {R"({"authType":"other"})", 400, "Bad request"},
      {R"([1,2)", 400, "Bad request"},
  };
  for (const auto& k : refusals) {
    auto res = c.post("/api/get_schools", k.body);
    ASSERT_TRUE(res) << k.body;
    EXPECT_EQ(res->status, k.status) << k.body;
    EXPECT_EQ(res->body, k.reason) << k.body;
  }
}

TEST(DevServer, ConnectAnswersTheFileListAndServesTheFiles) {
  // Declared before the server, so it is destroyed after it and the directory outlives the server
  // that reads it.
  TempDir payload;
  write_file(payload.path() + "/bin/java", "hello");
  write_file(payload.path() + "/lib/modules/empty", "");
  write_file(payload.path() + "/app.jar", std::string(300000, 'x'));
  DevServer server({.payload_dir = payload.path()});
  Client c(server);
  Json a = sign_in(c, "ana", "talvio-ana");
  Json answer = c.post_json("/api/connect", {{"userId", 42}, {"userToken", a["userToken"]},
                                             {"schoolId", 12}, {"os", "linux"}});
  EXPECT_NE(answer["userToken"], a["userToken"]);
  // Array comparison is ordered: the list comes sorted by path although app.jar was written last.
  // The empty file is listed too, with size 0 and the SHA-1 of no data.
  EXPECT_EQ(answer["files"],
            Json::parse(R"([{"path":"app.jar","size":300000,"sha1":"9fcc3bd0c4872c1739fcb8c7a47da338fa7b8109"},
                            {"path":"bin/java","size":5,"sha1":"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
                            {"path":"lib/modules/empty","size":0,"sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709"}])"));
  EXPECT_EQ(answer["firstName"], "Ana");
  EXPECT_EQ(answer["lastName"], "Martin");
  EXPECT_EQ(answer["username"], "ana");
  EXPECT_EQ(answer["email"], "ana.martin@example.org");
  EXPECT_EQ(answer["schoolName"], "Jean Moulin");
  EXPECT_EQ(answer["schoolType"], "MIDDLE_SCHOOL");
  EXPECT_TRUE(answer["address"].is_string());

  // A school of someone else, or a user id that is not the token's: refused.
  c.post_json("/api/connect", {{"userId", 42}, {"userToken", a["userToken"]}, {"schoolId", 99}, {"os", "linux"}}, 401);
  // School 7 is one of Ana's and the token is valid for user 42, so only the mismatched user id
  // can cause this 401.
  c.post_json("/api/connect", {{"userId", 43}, {"userToken", a["userToken"]}, {"schoolId", 7}, {"os", "linux"}}, 401);

  auto java = c.http.Get("/files/linux/bin/java");
  ASSERT_TRUE(java);
  EXPECT_EQ(java->status, 200);
  EXPECT_EQ(java->body, "hello");
  EXPECT_EQ(java->get_header_value("Content-Type"), "application/octet-stream");
  auto jar = c.http.Get("/files/linux/app.jar");
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->body, std::string(300000, 'x'));

  // Lands beside the payload directory, so a path that climbs out would find a real file; without
  // it the 404s below would prove nothing.
  write_file(payload.path() + "/../secret", "outside");
  // From bin, two steps up are needed to leave the payload, hence the doubled dots; %2e%2e is the
  // same climb percent-encoded. The last two ask for a directory and for a system with no payload.
  for (const char* path : {"/files/linux/missing", "/files/linux/../secret", "/files/linux/bin/../../secret",
                           "/files/linux/%2e%2e/secret", "/files/linux/bin", "/files/windows/bin/java"}) {
    auto res = c.http.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
  }
}

TEST(DevServer, RulesReplaceOrShapeAnswersAndRequestsAreRecorded) {
  TempDir payload;
  write_file(payload.path() + "/data.bin", std::string(1000, 'd'));
  DevServer server({.payload_dir = payload.path()});
  Client c(server);

  server.set_rule("/api/check", {.status = 400, .body = "Outdated client\n", .times = 1,
                                 .extra_headers = {{"X-Reason", "test"}}});
  auto first = c.post("/api/check", R"({"os":"linux"})");
  auto second = c.post("/api/check", R"({"os":"linux"})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 400);
  EXPECT_EQ(first->body, "Outdated client\n");
  EXPECT_EQ(first->get_header_value("X-Reason"), "test");
  EXPECT_EQ(second->status, 204);  // the rule was for one request only

  // The request answered by the rule is recorded like the one answered normally, hence two.
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/check");
  EXPECT_EQ(seen[0].headers["user-agent"], "Talvio/2.2.0");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"os":"linux"})");

  // A prefix rule that shapes a normal answer: the full length announced, the connection cut.
  server.set_rule("/files/linux/*", {.chunk_size = 100, .pause_ms = 10, .drop_after = 250});
  std::string got;
  // The receiver keeps what came before the cut; the Result alone would only tell that the
  // transfer failed.
  auto cut = c.http.Get("/files/linux/data.bin", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(got, std::string(250, 'd'));

  // A stepping rule sends each piece on its own once a step is given after the request: the
  // client takes every piece apart, and nothing comes before the first step.
  server.reset();
  write_file(payload.path() + "/steps.bin", std::string(300, 's'));
  server.set_rule("/files/linux/*", {.chunk_size = 100, .step = true});
  server.step();  // before the request: not counted for it
  // Guards head and pieces, which the client's thread writes and this one reads. These are
  // declared before the future, whose destructor waits for the thread, so the references it
  // captures stay valid even if an assertion leaves the test early.
  std::mutex m;
  std::condition_variable cv;
  bool head = false;
  std::vector<std::string> pieces;
  auto stepped = std::async(std::launch::async, [&] {
    Client other(server);
    return other.http.Get(
        "/files/linux/steps.bin",
        [&](const httplib::Response&) {
          // Runs once the headers are in and before any of the body; returning true lets the
          // transfer go on.
          std::lock_guard lock(m);
          head = true;
          cv.notify_all();
          return true;
        },
        [&](const char* data, size_t n) {
          std::lock_guard lock(m);
          pieces.emplace_back(data, n);
          cv.notify_all();
          return true;
        });
  });
  // Round 0 waits for the headers, rounds 1 to 3 for one more piece each. A step follows rounds 0,
  // 1 and 2, three in all for 300 bytes. Since the next step is given only after the last piece
  // was received, two pieces cannot merge into one.
  for (std::size_t k = 0; k <= 3; ++k) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return (k == 0 ? head : pieces.size() == k);
    })) << "piece " << k;
    if (k == 0) {
      // The wait gives up the lock, so the receiver could add a piece meanwhile; true means one
      // arrived without a step.
      const bool early =
          cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !pieces.empty(); });
      EXPECT_FALSE(early) << "a piece came before its step";
    }
    lock.unlock();
    if (k < 3) server.step();
  }
  // The bounded wait comes before get, which would otherwise block for as long as the request did.
  ASSERT_EQ(stepped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(stepped.get());
  EXPECT_EQ(pieces, std::vector<std::string>(3, std::string(100, 's')));

  // A file list of the test's own in the connect answer.
  Json hostile = Json::parse(R"([{"path":"../escape","size":1,"sha1":"00"}])");
  // Only the file list is replaced: sign-in and the token check still run as usual, and the server
  // passes the odd path on unchanged.
  server.set_rule("/api/connect", {.files = hostile});
  Json a = sign_in(c, "ana", "talvio-ana");
  Json answer = c.post_json("/api/connect", {{"userId", 42}, {"userToken", a["userToken"]},
                                             {"schoolId", 7}, {"os", "linux"}});
  EXPECT_EQ(answer["files"], hostile);

  // A hung request is released by reset, without an answer.
  server.set_rule("/api/get_schools", {.hang = true});
  auto pending = std::async(std::launch::async, [&] {
    Client other(server);
    return other.post("/api/get_schools", "{}");
  });
  // The body "{}" tells the hung request from the sign-in above, which went to the same path and
  // is still on record.
  auto recorded = [&] {
    for (const auto& r : server.requests())
      if (r.path == "/api/get_schools" && r.body == "{}") return true;
    return false;
  };
  for (int i = 0; i < 500 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Reset must come after the request has arrived, or there would be nothing hanging for it to
  // release. The loop above allows 500 waits of 20 ms, about ten seconds.
  ASSERT_TRUE(recorded());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server.reset();
  // Thirty seconds, even after the waits above, stays under the client's 60-second read timeout,
  // so the end must come from reset and not from the client giving up.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(c.post("/api/check", R"({"os":"linux"})")->status, 204);  // rules gone too
}

TEST(DevServer, CurlTrustsTheCaAndGoesThroughTinyproxy) {
  DevServer server;
  // libcurl verifies the certificate for both loopback names.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // The body is thrown away and -w prints the status, so the output is just the code. --noproxy
    // "*" keeps proxy settings in the environment from diverting the request, and -d makes it a
    // POST.
    auto [rc, out] = run_program({"curl", "-sS", "--noproxy", "*", "--cacert", server.ca_file(),
                                  "-o", "/dev/null", "-w", "%{http_code}", "-A", "Talvio/2.2.0",
                                  "-d", R"({"os":"linux"})",
                                  "https://" + host + ":" + std::to_string(server.port()) + "/api/check"});
    EXPECT_EQ(rc, 0) << host;
    EXPECT_EQ(out, "204") << host;
  }
  // Forgets the two direct requests, so that the counts below cover the proxied ones alone.
  server.reset();

  TinyProxy proxy({.basic_auth = std::pair<std::string, std::string>{"user", "pass"},
                   .connect_ports = {server.port()}});
  auto through = [&](const std::string& credentials) {
    std::vector<std::string> args = {"curl", "-sS", "--proxy", proxy.url(), "--cacert", server.ca_file(),
                                     "-o", "/dev/null", "-w", "%{http_code}", "-A", "Talvio/2.2.0",
                                     "-d", R"({"os":"linux"})", server.base_url() + "api/check"};
    // Inserted right after the program name, which must stay first; empty credentials leave the
    // option out entirely.
    if (!credentials.empty()) args.insert(args.begin() + 1, {"--proxy-user", credentials});
    return run_program(args);
  };
  auto [rc, out] = through("user:pass");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "204");
  // Shows that curl really tunnelled through the proxy; a direct connection would give the same
  // 204.
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << proxy.log();
  ASSERT_EQ(server.requests().size(), 1u);

  auto [refused_rc, refused_out] = through("");
  // A refused CONNECT leaves no tunnel for the HTTPS request, so curl itself fails. An error
  // status from the server would still exit with 0, as --fail is not given.
  EXPECT_NE(refused_rc, 0);
  EXPECT_EQ(server.requests().size(), 1u);  // nothing reached the server without credentials
}

}  // namespace
}  // namespace talvio::test

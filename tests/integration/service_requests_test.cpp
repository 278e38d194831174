// The service operations against the development web service over real HTTPS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <iostream>

#include "core/fixed_settings.hpp"
#include "service/service.hpp"
#include "storage/credential_store.hpp"
#include "support/commands.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/message_text.hpp"

namespace talvio {
namespace {

using test::DevServer;
using test::Rule;

// Unlike the body's default of text/plain, tests of JSON answers name application/json themselves.
// Taking the body as std::string with its own length lets the tables below put NUL bytes into it.
Rule answer(int status, std::string body, std::string content_type = "text/plain") {
  Rule r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The body is announced whole but the connection is cut after a few bytes.
Rule cut(int status, std::string body) {
  Rule r = answer(status, std::move(body));
  // Of "Outdated client" the client gets no more than "Out", although the announced length
  // promised 15 bytes. This tells a broken body apart from a request that got no answer at all.
  r.drop_after = 3;
  return r;
}

// The tables store these values, and text_of fetches the real text while a test runs. None stands
// for the absence of a text, which means success for a check and no effect for a connect.
enum class Text { None, Connection, Critical, Outdated, InvalidOs };

std::optional<std::string> text_of(Text t) {
  switch (t) {
    case Text::None: return std::nullopt;
    case Text::Connection: return CONNECTION_ERROR_TEXT();
    case Text::Critical: return CRITICAL_ERROR_TEXT();
    case Text::Outdated: return OUTDATED_CLIENT_TEXT();
    case Text::InvalidOs: return INVALID_OS_TEXT();
  }
  // The switch returns for all five enumerators. This line covers a value outside them, so the
  // function cannot run off its end without a result.
  return std::nullopt;
}

// The server is shared by the suite, while the home directory, the credential store and the
// clients are fresh for each test. A test may therefore read the token store or look for the
// settings file without finding what an earlier test left. The member use_ dereferences server_,
// so the suite set-up has to run before a fixture object is built.
class ServiceRequests : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<DevServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server_->reset();
    // Replaces the process-wide store with an empty one in memory, so an expected nullopt for
    // "user_token" really means that the tested call stored nothing.
    set_credential_store(make_memory_store());
    std::filesystem::create_directories(home_.main_dir());
    init_clients(Settings{});
  }

  DevServer& server() { return *server_; }

  // A settings record signed in as "ana" through the service.
  Settings signed_in() {
    Settings settings;
    // Signing in takes two steps, as in the application: login_task fetches the answer, and
    // take_over_sign_in_answer moves its values into the settings. Tests that need a token the
    // service knows start from here.
    Message m = login_task("ana", "talvio-ana");
    const auto* validating = test::as<msg::Validating>(m);
    // Throws where a test would use ASSERT, because gtest's fatal assertions work only in
    // functions returning void. The exception fails the calling test all the same.
    if (validating == nullptr) throw std::runtime_error("ana could not sign in");
    if (take_over_sign_in_answer(validating->answer, settings) != TakeOver::TakenOver) {
      throw std::runtime_error("ana's answer was not taken over");
    }
    return settings;
  }

  // Looks only at whether the file exists, not at what it holds. A test that signs in first has to
  // delete the file, or this could report an older save.
  bool settings_saved() const { return std::filesystem::exists(home_.settings_path()); }

  static std::unique_ptr<DevServer> server_;
  test::TempHome home_;
  test::UseDevServer use_{*server_};
};

std::unique_ptr<DevServer> ServiceRequests::server_;

// ---- check ----------------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  // Without a rule, the development service gives its own answer to the request.
  std::optional<Rule> rule;
  Text expected;
};
// gtest finds this overload through the parameter's namespace. Without it, a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckAnswers : public ServiceRequests, public testing::WithParamInterface<CheckCase> {};

TEST_P(CheckAnswers, GiveTheirText) {
  const CheckCase& c = GetParam();
  // Dereferenced only when present; an empty rule leaves the path as the server's reset put it.
  if (c.rule) server().set_rule("/api/check", *c.rule);
  EXPECT_EQ(check_updater_validity(), text_of(c.expected));
}

// A 204 means accepted, and even a 200 counts as unexpected. The two known reasons need both
// status 400 and the exact text, so a trailing line break, another case of letters or a 403 gives
// the critical text. A reason cut short is critical too, not a connection error, because the
// status did arrive. The lambda at the end uses each case's name as its test name, so names must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckAnswers,
    testing::Values(CheckCase{"ServiceAccepts", std::nullopt, Text::None},
                    CheckCase{"NoContent", answer(204, ""), Text::None},
                    CheckCase{"OkIsUnexpected", answer(200, ""), Text::Critical},
                    CheckCase{"Outdated", answer(400, "Outdated client"), Text::Outdated},
                    CheckCase{"InvalidOs", answer(400, "Invalid os"), Text::InvalidOs},
                    CheckCase{"ReasonWithLineBreak", answer(400, "Outdated client\n"),
                              Text::Critical},
                    CheckCase{"ReasonInOtherCase", answer(400, "invalid os"), Text::Critical},
                    CheckCase{"OtherReason", answer(400, "Bad request"), Text::Critical},
                    CheckCase{"ReasonWithOtherStatus", answer(403, "Outdated client"),
                              Text::Critical},
                    CheckCase{"ServerError", answer(500, ""), Text::Critical},
                    CheckCase{"ReasonCutShort", cut(400, "Outdated client"), Text::Critical}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceRequests, CheckSendsTheEnvelopeAndPrintsItsLine) {
  // Captures at descriptor 1, so the line is seen whichever way the program writes to standard
  // output.
  test::CaptureFd out(1);
  EXPECT_EQ(check_updater_validity(), std::nullopt);
  EXPECT_EQ(out.text(), "Check updater validity\n");
  const auto requests = server().requests();
  // Exactly one request also rules out a hidden retry.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/check");
  EXPECT_EQ(r.body, R"({"os":"linux"})");
  EXPECT_EQ(r.headers.at("user-agent"), "Talvio/2.2.0");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("accept"), "*/*");
  // libcurl can add "Expect: 100-continue" to a POST on its own and then wait for the server's
  // go-ahead. The header must not be there.
  EXPECT_EQ(r.headers.count("expect"), 0u);
}

TEST_F(ServiceRequests, NoAnswerGivesTheConnectionText) {
  struct Case {
    const char* name;
    std::function<void(test::ScopedEnv&)> arrange;
  };
  const std::vector<Case> cases = {
      // A certificate signed by a CA the system does not trust.
      {"UntrustedCertificate",
       [](test::ScopedEnv& env) { env.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"); }},
      {"NothingListening",
       [](test::ScopedEnv&) {
         // Changes the process-wide address to a port where nothing listens, so the connection is
         // refused at once and no time-out is needed.
         FixedSettings s = fixed_settings();
         s.service_base_url = "https://127.0.0.1:1/";
         set_fixed_settings(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved before arrange runs, because the second case overwrites the fixed settings. They are
    // put back at the end of the round, or later tests would go on calling the dead address.
    const FixedSettings saved = fixed_settings();
    test::ScopedEnv env;
    c.arrange(env);
    // Comes after arrange so that the clients are built with the changed certificate variable. The
    // three operations below then meet the same failure, and each reports it in its own form: a
    // text, false, or a message.
    init_clients(Settings{});
    EXPECT_EQ(check_updater_validity(), CONNECTION_ERROR_TEXT());
    Settings settings;
    settings.user_token = "whatever";
    EXPECT_FALSE(refresh_user_token(settings));
    EXPECT_EQ(test::as<msg::SpawnMessage>(login_task("ana", "talvio-ana"))->text,
              CONNECTION_ERROR_TEXT());
    set_fixed_settings(saved);
  }
}

// ---- refresh --------------------------------------------------------------------------------

TEST_F(ServiceRequests, RefreshWithAValidTokenTakesTheAnswerOverAndSaves) {
  Settings settings = signed_in();
  // Removes any file from the sign-in, so that settings_saved() at the end proves that the refresh
  // itself wrote one.
  std::filesystem::remove(home_.settings_path());
  const std::string old_token = settings.user_token;
  // Emptied so that a name found afterwards must have come from the refresh answer.
  settings.display_name.clear();
  // Clears the recorded sign-in, leaving the refresh as the one request to count. The token issued
  // before the reset must still be accepted after it.
  server().reset();

  test::CaptureFd out(1);
  EXPECT_TRUE(refresh_user_token(settings));
  EXPECT_EQ(out.text(), "Refresh token is valid, let's choice school\nSaving settings...\n");
  // A refresh swaps the token for a new one. The settings and the credential store must both end
  // up with it, or the next start would present the used one.
  EXPECT_NE(settings.user_token, old_token);
  EXPECT_FALSE(settings.user_token.empty());
  EXPECT_EQ(credential_store().get("user_token"), std::optional(settings.user_token));
  EXPECT_EQ(settings.user_id, 42);
  EXPECT_FALSE(settings.display_name.empty());
  EXPECT_TRUE(settings.schools.is_array() && !settings.schools.empty());
  EXPECT_TRUE(settings_saved());

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/get_schools");
  // The request has to carry the token from before the call, which is why it was copied before
  // refresh_user_token replaced it in the settings.
  EXPECT_EQ(requests[0].body, R"({"authType":"refresh","userToken":")" + old_token + R"("})");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Talvio/2.2.0");
}

struct RefreshCase {
  const char* name;
  std::optional<Rule> rule;  // none: the service's own answer to an unknown token
  const char* line;          // printed by the refresh
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshRefused : public ServiceRequests, public testing::WithParamInterface<RefreshCase> {};

// Covers refusals by status as well as 200 answers whose body cannot be used. In both, the result
// is false and neither the settings file nor the token store is touched.
TEST_P(RefreshRefused, NothingIsSaved) {
  const RefreshCase& c = GetParam();
  if (c.rule) server().set_rule("/api/get_schools", *c.rule);
  Settings settings;
  settings.user_token = "stored-token";
  test::CaptureFd out(1);
  EXPECT_FALSE(refresh_user_token(settings));
  // Compares the whole output, so a "Saving settings..." line after a refused answer would fail
  // the case too.
  EXPECT_EQ(out.text(), c.line);
  EXPECT_FALSE(settings_saved());
  EXPECT_EQ(credential_store().get("user_token"), std::nullopt);
}

// Printed once the status is 200, before the body is judged. That is why the unusable 200 answers
// in the table expect this line although the refresh returns false.
const char* const kValid = "Refresh token is valid, let's choice school\n";
const char* const kInvalid = "Refresh token is invalid or doesn't exist, opening login window\n";

// The first two cases fail by status, the others by content: valid JSON without the needed fields,
// text that is not JSON, a body cut after three bytes, bytes after a complete object, and an id
// that is too large. The explicit length 8 keeps the NUL and the seven letters after it; without a
// length, the string would end before its first character. The id 70000 lies above 65535, which
// the connect test further down sends unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshRefused,
    testing::Values(
        RefreshCase{"UnknownToken", std::nullopt, kInvalid},
        RefreshCase{"Unauthorised", answer(401, ""), kInvalid},
        RefreshCase{"EmptyObject", answer(200, "{}", "application/json"), kValid},
        RefreshCase{"EmptyArray", answer(200, "[]", "application/json"), kValid},
        RefreshCase{"NotJson", answer(200, "<html>", "text/html"), kValid},
        RefreshCase{"BodyCutShort", cut(200, R"({"userId":42,"userToken":"t"})"), kValid},
        // A complete answer, then a NUL and more: the whole text is not JSON.
        RefreshCase{"NulAfterACompleteAnswer",
                    answer(200,
                           std::string(R"({"userId":42,"userToken":"t","schools":[],)"
                                       R"("lastName":"L","firstName":"F"})") +
                               std::string("\0garbage", 8),
                           "application/json"),
                    kValid},
        RefreshCase{"UserIdOutOfRange",
                    answer(200,
                           R"({"userId":70000,"userToken":"t","schools":[],"lastName":"L",)"
                           R"("firstName":"F"})",
                           "application/json"),
                    kValid}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sign-in --------------------------------------------------------------------------------

TEST_F(ServiceRequests, SignInWithGoodCredentialsYieldsTheAnswer) {
  Message m = login_task("ana", "talvio-ana");
  const auto* validating = test::as<msg::Validating>(m);
  ASSERT_NE(validating, nullptr) << to_string(m);
  // at() throws when the key is missing, so an answer without an id fails the test instead of
  // comparing against an empty value.
  EXPECT_EQ(validating->answer.at("userId"), 42);
  EXPECT_TRUE(validating->answer.at("userToken").is_string());
  EXPECT_FALSE(settings_saved());  // the take-over happens later, in the window
}

TEST_F(ServiceRequests, SignInBodyIsSentAsTyped) {
  struct Case {
    std::string username, password, body;
  };
  // Empty fields are still sent, leaving the refusal to the service. In the second case the UTF-8
  // bytes of the name travel as they are, while the quote, the backslash, the control byte 1 and
  // the line break in the password are escaped as JSON demands.
  const std::vector<Case> cases = {
      {"", "", R"({"authType":"connect","username":"","password":""})"},
      {"\xC3\xA9l\xC3\xA8ve@school.example", "a\"b\\c\x01\n",
       "{\"authType\":\"connect\",\"username\":\"\xC3\xA9l\xC3\xA8ve@school.example\","
       "\"password\":\"a\\\"b\\\\c\\u0001\\n\"}"},
  };
  for (const Case& c : cases) {
    server().reset();
    Message m = login_task(c.username, c.password);
    // Neither pair is a valid account, so the service's own refusal is the expected outcome. The
    // point of the test is the body recorded below.
    EXPECT_NE(test::as<msg::IncorrectInputs>(m), nullptr) << to_string(m);
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Talvio/2.2.0");
    EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  }
}

// The expected message gives the alternative and, for IncorrectInputs and Validating, also the
// content to compare.
struct SignInCase {
  const char* name;
  std::optional<Rule> rule;
  std::string password;
  Message expected;  // a SpawnMessage's text is filled in by the test
};
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignInAnswers : public ServiceRequests, public testing::WithParamInterface<SignInCase> {};

TEST_P(SignInAnswers, YieldOneMessage) {
  const SignInCase& c = GetParam();
  if (c.rule) server().set_rule("/api/get_schools", *c.rule);
  Message got = login_task("ana", c.password);
  // Compares the alternative first and stops on a mismatch. The std::get calls below rely on this,
  // since they throw when expected holds another type.
  ASSERT_EQ(got.index(), c.expected.index()) << to_string(got);
  if (const auto* spawn = test::as<msg::SpawnMessage>(got)) {
    // The table leaves the text of its SpawnMessage rows empty. All of them mean the critical
    // text, which is fetched here while the test runs.
    EXPECT_EQ(spawn->text, CRITICAL_ERROR_TEXT());
  }
  if (const auto* incorrect = test::as<msg::IncorrectInputs>(got)) {
    EXPECT_EQ(incorrect->flag, std::get<msg::IncorrectInputs>(c.expected).flag);
  }
  if (const auto* validating = test::as<msg::Validating>(got)) {
    EXPECT_EQ(validating->answer, std::get<msg::Validating>(c.expected).answer);
  }
}

// Wrong inputs are reported only for the service's own refusal; the same words with a 403, in
// lower case or cut short give the critical text. An empty array passes here although the refresh
// refuses it, because login_task asks only for valid JSON. The UTF-16 row is "[1]" in six bytes,
// low byte first. Its literal is split because "\x001" would be read as a single escape, and the
// explicit lengths keep the NUL bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SignInAnswers,
    testing::Values(
        SignInCase{"WrongPassword", std::nullopt, "nope", msg::IncorrectInputs{false}},
        SignInCase{"ReasonInLowerCase", answer(400, "invalid credentials"), "x",
                   msg::SpawnMessage{}},
        SignInCase{"Unauthorised", answer(401, ""), "x", msg::SpawnMessage{}},
        SignInCase{"ReasonWithOtherStatus", answer(403, "Invalid credentials"), "x",
                   msg::SpawnMessage{}},
        SignInCase{"ReasonCutShort", cut(400, "Invalid credentials"), "x", msg::SpawnMessage{}},
        SignInCase{"NotJson", answer(200, "Welcome"), "x", msg::SpawnMessage{}},
        SignInCase{"BodyCutShort", cut(200, R"({"userId":42})"), "x", msg::SpawnMessage{}},
        SignInCase{"NulAfterTheAnswer",
                   answer(200, std::string("[1]\0x", 5), "application/json"), "x",
                   msg::SpawnMessage{}},
        // Judged by the login window, whatever the shape.
        SignInCase{"EmptyArray", answer(200, "[]", "application/json"), "x",
                   msg::Validating{Json::array()}},
        // Decoded by the charset the answer names.
        SignInCase{"Utf16Body",
                   answer(200, std::string("[\x00" "1\x00" "]\x00", 6),
                          "application/json; charset=utf-16"),
                   "x", msg::Validating{Json::array({1})}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connect --------------------------------------------------------------------------------

TEST_F(ServiceRequests, ConnectReplacesTheTokenAndSaves) {
  Settings settings = signed_in();
  const Json school = settings.schools.at(0);
  const std::string old_token = settings.user_token;
  // As in the refresh test, the older file and the recorded requests go first, so what is found
  // afterwards comes from connect_school alone.
  std::filesystem::remove(home_.settings_path());
  server().reset();

  ConnectOutcome outcome = connect_school(school, settings);
  // The outcome holds one of several types: the connection's JSON on success, a Command that
  // carries an error message, or NoEffect.
  const Json* connection = std::get_if<Json>(&outcome);
  ASSERT_NE(connection, nullptr);
  // The token in the returned JSON and the one in the settings must be the same new value, as the
  // old one has been replaced.
  EXPECT_EQ(connection->at("userToken"), settings.user_token);
  EXPECT_NE(settings.user_token, old_token);
  EXPECT_TRUE(connection->contains("files"));
  EXPECT_TRUE(settings_saved());
  EXPECT_EQ(credential_store().get("user_token"), std::optional(settings.user_token));

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/connect");
  // Built from the old token and the school's id as JSON text, so both the order of the fields and
  // the form of the id are checked.
  EXPECT_EQ(requests[0].body, R"({"userId":42,"userToken":")" + old_token +
                                  R"(","schoolId":)" + school.at("id").dump() +
                                  R"(,"os":"linux"})");
}

struct ConnectCase {
  const char* name;
  std::optional<Rule> rule;  // none: the service's own answer to an unknown token
  Text text;                 // Text::None: no effect
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectAnswers : public ServiceRequests, public testing::WithParamInterface<ConnectCase> {};

// Whatever goes wrong, the stored token must survive, because it is what the next attempt signs in
// with.
TEST_P(ConnectAnswers, ChangeNothing) {
  const ConnectCase& c = GetParam();
  if (c.rule) server().set_rule("/api/connect", *c.rule);
  Settings settings;
  settings.user_id = 42;
  settings.user_token = "stored-token";
  ConnectOutcome outcome = connect_school(Json{{"id", 1}, {"name", "X"}}, settings);
  EXPECT_EQ(settings.user_token, "stored-token");
  EXPECT_FALSE(settings_saved());
  // NoEffect shows no message to the user, so the test ends here; the other rows must yield a
  // command.
  if (c.text == Text::None) {
    EXPECT_TRUE(std::holds_alternative<NoEffect>(outcome));
    return;
  }
  const Command* command = std::get_if<Command>(&outcome);
  ASSERT_NE(command, nullptr);
  // The error text is not in the outcome itself. The command has to be run, and it must produce
  // exactly one message.
  const auto messages = test::run_tasks(*command);
  ASSERT_EQ(messages.size(), 1u);
  const auto* spawn = test::as<msg::SpawnMessage>(messages[0]);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->text, text_of(c.text));
}

// Two kinds of failure are told apart. A bad status or a body that is not valid JSON gives the
// critical text, while valid JSON without a textual userToken has no effect. The cut and the NUL
// row both contain a new token, so taking over a partly read answer would show up in the settings.
// The length 21 is 19 characters of JSON, the NUL and one more byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectAnswers,
    testing::Values(
        ConnectCase{"UnknownToken", std::nullopt, Text::Critical},
        ConnectCase{"ServerError", answer(500, "oops"), Text::Critical},
        ConnectCase{"NotJson", answer(200, "files"), Text::Critical},
        ConnectCase{"BodyCutShort", cut(200, R"({"userToken":"new"})"), Text::Critical},
        ConnectCase{"NulAfterTheAnswer",
                    answer(200, std::string("{\"userToken\":\"new\"}\0x", 21),
                           "application/json"),
                    Text::Critical},
        ConnectCase{"NoToken", answer(200, R"({"files":[]})", "application/json"), Text::None},
        ConnectCase{"TokenNotText", answer(200, R"({"userToken":7})", "application/json"),
                    Text::None}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceRequests, ConnectSendsTheSchoolIdUnchanged) {
  Settings settings;
  settings.user_id = 65535;
  settings.user_token = "t";
  // Each string serves twice, parsed into the school record and pasted into the expected body. A
  // number, a text, a fraction and null must therefore come out exactly as they went in, with no
  // conversion to an integer.
  for (const char* id : {"12", "\"12\"", "1.5", "null"}) {
    server().reset();
    // An empty object carries no token, so connect_school leaves the settings alone and "t" is
    // still the token in the next round.
    server().set_rule("/api/connect", answer(200, "{}", "application/json"));
    connect_school(Json{{"id", Json::parse(id)}}, settings);
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              std::string(R"({"userId":65535,"userToken":"t","schoolId":)") + id +
                  R"(,"os":"linux"})");
  }
}

// ---- get ------------------------------------------------------------------------------------

TEST_F(ServiceRequests, GetSendsTheUserAgentAndReturnsAnyStatus) {
  server().set_rule("/files/linux/missing", answer(404, "Not found"));
  auto response = get("files/linux/missing");
  // A 404 is an ordinary answer here, not an exception. Callers of get() have to look at the
  // status themselves before they use the body.
  EXPECT_EQ(response->status(), 404);
  EXPECT_EQ(response->text(), "Not found");
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/files/linux/missing");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Talvio/2.2.0");
  EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
  // There is no body, so no content type may be announced.
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(ServiceRequests, GetWithoutAnswerNamesTheAddress) {
  FixedSettings s = fixed_settings();
  const FixedSettings saved = s;
  s.service_base_url = "https://127.0.0.1:1/";
  // The clients are not rebuilt after this change, so the test also depends on get() reading the
  // base address at the time of the call.
  set_fixed_settings(s);
  try {
    get("files/linux/bin/java");
    // Reached when get() returns normally. It records the failure without leaving the function, so
    // the saved settings are still restored below.
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    // The address, then libcurl's reason on the same line.
    const std::string text = "Failed to send a request to https://127.0.0.1:1/files/linux/bin/java";
    const std::string what = e.what();
    // The two extra characters are the colon and the space between the address and the reason.
    EXPECT_EQ(what.substr(0, text.size() + 2), text + ": ");
    // The search starts behind the address, so the reason has to follow it and cannot be matched
    // inside it.
    EXPECT_NE(what.find(curl_easy_strerror(CURLE_COULDNT_CONNECT), text.size()), std::string::npos)
        << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
  set_fixed_settings(saved);
}

// ---- hostile answers -------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Memory is not measured, and every byte received is slow: under ThreadSanitizer the connect
// answer's 256 MiB alone took over four minutes. The limits, 64 times smaller, are passed all
// the same.
constexpr bool kMeasuresMemory = false;
constexpr std::size_t kLimitScale = 64;
#else
constexpr bool kMeasuresMemory = true;
constexpr std::size_t kLimitScale = 1;
#endif
constexpr std::size_t kFullAnswerLimit = std::size_t(4) << 20;
constexpr std::size_t kFullConnectLimit = std::size_t(256) << 20;
// The scaled limits are 4 MiB and 256 MiB in a normal build, and 64 KiB and 4 MiB under a
// sanitizer.
constexpr std::size_t kAnswerLimit = kFullAnswerLimit / kLimitScale;
constexpr std::size_t kConnectLimit = kFullConnectLimit / kLimitScale;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The lines look like "VmRSS:", blanks, a number and "kB". Searching at position 0 only tests
  // the start of the line, and the colon keeps a longer field name from matching. std::stol skips
  // the blanks and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  throw std::runtime_error("no " + field);
}

// An answer that never ends, or that inflates to a gigabyte: the request fails with its own
// text once the body passes what any real answer holds, and memory stays near that bound.
TEST_F(ServiceRequests, EndlessAndInflatingAnswersFailWithinBoundedMemory) {
  set_answer_limits(kAnswerLimit, kConnectLimit);
  // The limits belong to the whole process, and a failed ASSERT leaves the test early. The
  // destructor puts the full values back on every way out, so later tests are not held to the
  // scaled ones.
  struct Restore {
    ~Restore() { set_answer_limits(kFullAnswerLimit, kFullConnectLimit); }
  } restore;
  auto bomb = [](int status) {
    Rule r;
    r.status = status;
    r.content_type = "application/json";
    // Four times the larger limit, so both limits are passed: 1 GiB once inflated in a normal
    // build, 16 MiB under a sanitizer.
    r.gzip_bomb = std::uint64_t(4) * kConnectLimit;
    return r;
  };
  auto endless = [](int status) {
    Rule r;
    r.status = status;
    r.content_type = "application/json";
    r.endless = true;
    return r;
  };
  // What each request gives when its body cannot be had. libcurl 8 (Debian 13) refuses a
  // transfer encoding it did not ask for before it inflates a byte: a bomb's request then
  // ends as one without an answer, with the connection's text.
  auto its_text = [](const std::optional<std::string>& text, bool bomb) {
    // An endless answer must give the critical text, because its status did arrive. The
    // connection's text is accepted for a bomb alone.
    return text == CRITICAL_ERROR_TEXT() || (bomb && text == CONNECTION_ERROR_TEXT());
  };
  auto check = [&](bool bomb) { return its_text(check_updater_validity(), bomb); };
  auto sign_in = [&](bool bomb) {
    Message m = login_task("ana", "talvio-ana");
    const auto* spawn = test::as<msg::SpawnMessage>(m);
    return spawn != nullptr && its_text(spawn->text, bomb);
  };
  // A refresh returns just true or false, so there is no text to compare and the flag is not used.
  auto refresh = [](bool) {
    Settings settings;
    settings.user_token = "stored-token";
    return !refresh_user_token(settings);
  };
  auto connect = [&](bool bomb) {
    Settings settings;
    settings.user_id = 42;
    settings.user_token = "stored-token";
    ConnectOutcome outcome = connect_school(Json{{"id", 1}}, settings);
    const Command* command = std::get_if<Command>(&outcome);
    if (command == nullptr) return false;
    const auto messages = test::run_tasks(*command);
    const auto* spawn = messages.size() == 1 ? test::as<msg::SpawnMessage>(messages[0]) : nullptr;
    // Beyond the text, the token must be untouched: a body that was given up halfway may not
    // change the settings.
    return spawn != nullptr && its_text(spawn->text, bomb) &&
           settings.user_token == "stored-token";
  };
  struct Case {
    const char* name;
    const char* path;
    Rule rule;
    std::function<bool(bool bomb)> fails_with_its_text;
    long most_growth_kb;
  };
  // In kB, so 64 MiB for answers capped at 4 MiB and 640 MiB for the connect answer capped at 256
  // MiB. The room above the caps allows for buffers and copies made while the body grows.
  const long small = 64 * 1024, list = 640 * 1024;  // over the caps of 4 MiB and 256 MiB
  // The check uses status 400 because that is where its body is compared with the known reasons.
  // The others use 200, where the body is parsed as JSON.
  const Case cases[] = {
      {"check, inflating", "/api/check", bomb(400), check, small},
      {"check, endless", "/api/check", endless(400), check, small},
      {"sign-in, inflating", "/api/get_schools", bomb(200), sign_in, small},
      {"sign-in, endless", "/api/get_schools", endless(200), sign_in, small},
      {"refresh, inflating", "/api/get_schools", bomb(200), refresh, small},
      {"refresh, endless", "/api/get_schools", endless(200), refresh, small},
      {"connect, inflating", "/api/connect", bomb(200), connect, list},
      {"connect, endless", "/api/connect", endless(200), connect, list},
  };
  // Writing "5" to this file makes Linux reset the process's peak resident size, VmHWM, to its
  // present size. Without this, one large case would hide the growth of those after it.
  std::ofstream clear_refs("/proc/self/clear_refs");
  for (const auto& c : cases) {
    server().reset();
    server().set_rule(c.path, c.rule);
    // From here the high-water mark counts afresh.
    clear_refs << "5" << std::flush;
    ASSERT_TRUE(clear_refs.good()) << "cannot reset the peak memory";
    // Taken right after the reset, so that the peak minus this value is what the one request
    // added.
    const long before = status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    test::CaptureFd out(1);
    // The flag comes from the rule itself, telling the check whether the connection's text is also
    // acceptable.
    EXPECT_TRUE(c.fails_with_its_text(c.rule.gzip_bomb.has_value())) << c.name;
    const long growth = status_kb("VmHWM") - before;
    // Pushes buffered output into the capture while it still stands; otherwise it would surface
    // later among the test's own lines.
    std::cout.flush();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    if (kMeasuresMemory) {
      EXPECT_LE(growth, c.most_growth_kb) << c.name;
    }
    // Goes to standard error because standard output is still captured at this point.
    std::cerr << c.name << ": " << growth / 1024 << " MB more at the peak, " << ms << " ms\n";
  }
}

TEST_F(ServiceRequests, MessageTaskYieldsItsMessage) {
  // The flag is set to true so that a message rebuilt with a false flag on its way through the
  // task would be noticed.
  const auto messages = test::run_tasks(message_task(msg::IncorrectInputs{true}));
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_NE(test::as<msg::IncorrectInputs>(messages[0]), nullptr);
  EXPECT_TRUE(test::as<msg::IncorrectInputs>(messages[0])->flag);
}

}  // namespace
}  // namespace talvio

// The failure texts, the body encoding and the take-over of a sign-in answer, without network.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fixed_settings.hpp"
#include "service/service.hpp"
#include "storage/credential_store.hpp"
#include "support/env.hpp"

namespace talvio {
namespace {

// Swaps the process-wide fixed settings for the length of a scope and puts the earlier ones back
// at its end, also when a failed check leaves the test early.
class FixedSettingsScope {
 public:
  // saved_ is initialised before the body runs, so it already holds the old settings when they are
  // replaced.
  explicit FixedSettingsScope(FixedSettings s) : saved_(fixed_settings()) {
    set_fixed_settings(std::move(s));
  }
  ~FixedSettingsScope() { set_fixed_settings(saved_); }

 private:
  FixedSettings saved_;
};

TEST(ServiceTexts, BuiltFromTheFixedSettings) {
  FixedSettingsScope scope({"https://svc.test:8443/", "https://site.test/about", "aide@site.test"});
  EXPECT_EQ(CONNECTION_ERROR_TEXT(),
            "Une erreur est survenue lorsque nous avons essay\u00e9 de contacter le site "
            "https://svc.test:8443, l'utilisation du logiciel requiert l'acc\u00e8s \u00e0 "
            "celui-ci. Essayez de v\u00e9rifier votre connexion internet puis de relancer le "
            "logiciel. Si vous l'utilisez dans votre \u00e9tablissement scolaire, il est possible "
            "que le proxy ne soit pas configur\u00e9 sur le logiciel ou que le site soit bloqu\u00e9 "
            "par celui-ci.");
  EXPECT_EQ(CRITICAL_ERROR_TEXT(),
            "Une erreur critique est survenue, veuillez contacter le support (aide@site.test) en "
            "donnant des d\u00e9tails sur le probl\u00e8me que vous rencontrez pour recevoir une "
            "aide rapide.");
  EXPECT_EQ(OUTDATED_CLIENT_TEXT(),
            "Vous poss\u00e9dez une version trop ancienne du logiciel.\nVeuillez le "
            "ret\u00e9l\u00e9charger depuis le site web (https://site.test/about).");
  EXPECT_EQ(INVALID_OS_TEXT(),
            "Vous essayez de lancer le logiciel sur un syst\u00e8me d'exploitation non "
            "support\u00e9.\nVeuillez utiliser le logiciel sur Windows, MacOs ou Linux.\nVous "
            "pouvez demander au support technique d'ajouter la compatibilit\u00e9 sur votre "
            "syst\u00e8me d'exploitation.");
  EXPECT_EQ(user_agent(), "Talvio/2.2.0");
}

TEST(Compact, EscapesWhatJsonRequiresAndNothingElse) {
  Json body{{"username", "a\"b\\c\x01\n\t"}, {"password", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
            {"authType", "connect"}};
  EXPECT_EQ(compact(body),
            "{\"username\":\"a\\\"b\\\\c\\u0001\\n\\t\",\"password\":\"\xC3\xA9t\xC3\xA9 "
            "\xE2\x82\xAC\",\"authType\":\"connect\"}");
  EXPECT_EQ(compact(Json{{"userId", 42}, {"schoolId", 7}, {"nested", {1, 2}}}),
            "{\"userId\":42,\"schoolId\":7,\"nested\":[1,2]}");
  // A stray invalid byte does not make the request impossible to write.
  EXPECT_EQ(compact(Json{{"x", "a\xFF"}}), "{\"x\":\"a\xEF\xBF\xBD\"}");
}

// Answers the take-over refuses. Nothing is saved for any of them.
struct RefusedCase {
  // Also the suffix of the generated test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Must be valid JSON: Json::parse throws on anything else before the take-over is reached.
  const char* answer;
  TakeOver expected;
  // The type matches the accepted range, 0 to 65535. Cut to 16 bits, 70000 would show up as 4464
  // and -1 as 65535; the table expects the old 9 for both.
  std::uint16_t user_id;    // in memory afterwards
  const char* user_token;   // in memory afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TakeOverRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(TakeOverRefused, SavesNothing) {
  const RefusedCase& c = GetParam();
  test::TempHome home;
  // A fresh store for each row, so that a token saved by an earlier test cannot satisfy or spoil
  // the last check.
  set_credential_store(make_memory_store());
  Settings settings;
  // 9 and "old" occur in none of the answers, so a value that was kept can be told from one that
  // was read.
  settings.user_id = 9;
  settings.user_token = "old";
  EXPECT_EQ(take_over_sign_in_answer(Json::parse(c.answer), settings), c.expected);
  EXPECT_EQ(settings.user_id, c.user_id);
  EXPECT_EQ(settings.user_token, c.user_token);
  // A save would leave traces in two places, the settings file and the credential store, so both
  // are checked.
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
  EXPECT_EQ(credential_store().get("user_token"), std::nullopt);
}

// The end of an answer, closing brace included. It has to follow a head that opens the object and
// ends with a comma.
const char* const kTail = R"("schools":[],"lastName":"Doe","firstName":"Ann"})";

// The rows pin the reading order: userId, then userToken, then the names. UserTokenNotText ends
// with id 0 and the token still "old", while NoFirstName ends with 42 and "new".
INSTANTIATE_TEST_SUITE_P(
    Table, TakeOverRefused,
    testing::Values(
        RefusedCase{"EmptyObject", "{}", TakeOver::Empty, 9, "old"},
        RefusedCase{"EmptyArray", "[]", TakeOver::Empty, 9, "old"},
        RefusedCase{"Text", R"("hello")", TakeOver::Empty, 9, "old"},
        RefusedCase{"Number", "42", TakeOver::Empty, 9, "old"},
        RefusedCase{"Null", "null", TakeOver::Empty, 9, "old"},
        RefusedCase{"ArrayWithMembers", R"([{"userId":1}])", TakeOver::Incomplete, 9, "old"},
        RefusedCase{"NoUserId", R"({"userToken":"t"})", TakeOver::Incomplete, 9, "old"},
        RefusedCase{"UserIdAboveRange", R"({"userId":70000,"userToken":"t"})",
                    TakeOver::Incomplete, 9, "old"},
        RefusedCase{"UserIdNegative", R"({"userId":-1,"userToken":"t"})", TakeOver::Incomplete, 9,
                    "old"},
        RefusedCase{"UserIdFraction", R"({"userId":1.5,"userToken":"t"})", TakeOver::Incomplete,
                    9, "old"},
        RefusedCase{"UserIdText", R"({"userId":"42","userToken":"t"})", TakeOver::Incomplete, 9,
                    "old"},
        // What was read before the missing member stays in memory.
        RefusedCase{"NoUserToken", R"({"userId":65535,"lastName":"Doe","firstName":"Ann"})",
                    TakeOver::Incomplete, 65535, "old"},
        RefusedCase{"UserTokenNotText", R"({"userId":0,"userToken":5,"lastName":"D"})",
                    TakeOver::Incomplete, 0, "old"},
        RefusedCase{"NoFirstName", R"({"userId":42,"userToken":"new","lastName":"Doe"})",
                    TakeOver::Incomplete, 42, "new"},
        RefusedCase{"LastNameNotText",
                    R"({"userId":42,"userToken":"new","lastName":null,"firstName":"Ann"})",
                    TakeOver::Incomplete, 42, "new"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TakeOver, CompleteAnswerIsTakenOverAndSaved) {
  test::TempHome home;
  // The settings file goes into this directory, which the test makes itself because it does not
  // call create_directories().
  std::filesystem::create_directories(home.main_dir());
  set_credential_store(make_memory_store());
  Settings settings;
  // The std::string is needed because two character pointers cannot be added.
  const Json answer = Json::parse(std::string(R"({"userId":42,"userToken":"tok-1",)") + kTail);
  EXPECT_EQ(take_over_sign_in_answer(answer, settings), TakeOver::TakenOver);
  EXPECT_EQ(settings.user_id, 42);
  EXPECT_EQ(settings.user_token, "tok-1");
  EXPECT_EQ(settings.display_name, "Doe Ann");
  EXPECT_EQ(settings.schools, Json::array());
  EXPECT_TRUE(std::filesystem::exists(home.settings_path()));
  EXPECT_EQ(credential_store().get("user_token"), std::optional<std::string>("tok-1"));

  // "schools" missing becomes null, which lists no school.
  const Json without_schools =
      Json::parse(R"({"userId":7,"userToken":"tok-2","lastName":"L","firstName":"F"})");
  // The same settings object is used again: schools still holds the empty array from the first
  // answer, so null shows that it was overwritten and not just left alone.
  EXPECT_EQ(take_over_sign_in_answer(without_schools, settings), TakeOver::TakenOver);
  EXPECT_TRUE(settings.schools.is_null());
  EXPECT_EQ(settings.display_name, "L F");
}

// Blanks, "#", "?", "%" and non-ASCII bytes would otherwise change which file the service
// is asked for.
TEST(ServiceFiles, RequestPathsArePercentEncoded) {
  struct Case {
    std::string path, request;
  };
  // Slashes, letters, digits and "-._~" stay; other bytes become "%" and two upper-case hex
  // digits, one group per byte, so the two bytes of \xc3\xa9 give %C3%A9. A "%" is itself encoded,
  // as %25, so a path must not be encoded before it is passed in.
  const std::vector<Case> cases = {
      {"bin/java", "files/linux/bin/java"},
      {"lib/a-b_c.d~e", "files/linux/lib/a-b_c.d~e"},
      {"dir/a b \xc3\xa9#?.txt", "files/linux/dir/a%20b%20%C3%A9%23%3F.txt"},
      {"100%+;=&.txt", "files/linux/100%25%2B%3B%3D%26.txt"},
      {"back\\slash", "files/linux/back%5Cslash"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_request_path(c.path), c.request) << c.path;
}

}  // namespace
}  // namespace talvio

/*
 * Checks the window where a signed-in user picks a school: what it draws for a given list, which
 * messages it reacts to, and what follows a choice or a sign-out. A Chooser holds the window with
 * its settings; view() gives an element tree that the tree helpers search, and send() gives an
 * optional command whose tasks test::run_tasks turns into follow-up messages. The view cases fill
 * the settings by hand. The service cases sign in first, because they compare the token and
 * schools that an answer leaves in the settings.
 */
#include "windows/choose_school_window.hpp"

#include <gtest/gtest.h>

#include "core/fixed_settings.hpp"
#include "service/service.hpp"
#include "service_fixture.hpp"
#include "storage/dirs.hpp"
#include "support/commands.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/message_text.hpp"
#include "tree_search.hpp"

namespace talvio {
namespace {

using test::as;
namespace tree = test::tree;

constexpr WindowId kId = 3;

using Chooser = test::WindowUnderTest<ChooseSchoolWindow, kId>;

// The buttons inside the school list of a view (pointers into `v`).
std::vector<const ui::Button*> school_buttons(const ui::Element& v) {
  // A function that returns a value cannot use ASSERT_EQ, so a wrong count is only recorded here,
  // and the empty check below keeps lists[0] valid.
  auto lists = tree::all<ui::Scrollable>(v);
  EXPECT_EQ(lists.size(), 1u);
  std::vector<const ui::Button*> out;
  if (lists.empty()) return out;
  // Searching inside the list alone keeps the sign-out button out of the result.
  for (const auto* b : tree::all<ui::Button>(lists[0]->content.front())) out.push_back(b);
  return out;
}

// The button must hold at least one text; the first one found is taken as the label.
std::string label_of(const ui::Button& b) { return tree::all<ui::Text>(b.content.front())[0]->content; }

TEST(ChooseSchoolWindowView, EveryRecordIsListedWithItsKindAndName) {
  Chooser c;
  c.settings.schools = Json::parse(R"([
    {"id":1,"name":"Victor Hugo","type":"HIGH_SCHOOL"},
    {"id":2,"name":"Jean Moulin","type":"MIDDLE_SCHOOL"},
    {"id":3,"name":"Minuscules","type":"high_school"},
    {"id":4,"name":"Espace","type":"HIGH_SCHOOL "},
    {"id":5,"name":"Autre","type":"PRIMARY_SCHOOL"},
    {"id":6,"name":"Sans type"},
    {"id":7,"name":42,"type":"MIDDLE_SCHOOL"},
    {"id":8,"type":7},
    "not an object",
    null
  ])");
  // The kind must match exactly: lower case or a trailing space falls back to "Ensemble scolaire",
  // as does a missing type. A name that is absent or not a string becomes empty while the kind
  // stays, so id 7 gives "Collège" and a space. Records that are not objects still get a row,
  // which keeps buttons and records aligned by index.
  const std::vector<std::string> expected = {
      "     Lycée Victor Hugo",         "     Collège Jean Moulin",
      "     Ensemble scolaire Minuscules", "     Ensemble scolaire Espace",
      "     Ensemble scolaire Autre",    "     Ensemble scolaire Sans type",
      "     Collège ",                   "     Ensemble scolaire ",
      "     Ensemble scolaire ",         "     Ensemble scolaire ",
  };
  auto v = c.view();
  auto buttons = school_buttons(v);
  ASSERT_EQ(buttons.size(), expected.size());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(label_of(*buttons[i]), expected[i]) << i;
    ASSERT_TRUE(buttons[i]->on_press) << i;
    const auto* choose = as<msg::ChooseSchool>(*buttons[i]->on_press);
    ASSERT_NE(choose, nullptr) << i;
    // The message carries the whole record, not just its id, so even the string and the null must
    // come back unchanged.
    EXPECT_EQ(choose->school, c.settings.schools[i]) << i;
  }
}

TEST(ChooseSchoolWindowView, ThreeSchoolsFillTheListAndMoreScroll) {
  Chooser c;
  c.settings.schools = Json::parse(R"([{"id":1,"name":"a","type":"x"},{"id":2,"name":"b","type":"x"},
                                       {"id":3,"name":"c","type":"x"},{"id":4,"name":"d","type":"x"}])");
  auto v = c.view();
  auto lists = tree::all<ui::Scrollable>(v);
  ASSERT_EQ(lists.size(), 1u);
  const auto* column = std::get_if<ui::Column>(&lists[0]->content.front().node);
  ASSERT_NE(column, nullptr);
  auto buttons = school_buttons(v);
  ASSERT_EQ(buttons.size(), 4u);
  // The height sum below rests on this value: with a spacing of 10, say, the list would be 3 * 50
  // + 2 * 10 = 170 high, and the fourth button is reached by scrolling.
  for (const auto* b : buttons) EXPECT_EQ(b->height, ui::Length::fixed(50));
  // Three buttons and their two spacings are exactly the list's height.
  EXPECT_EQ(ui::Length::fixed(3 * 50 + 2 * column->spacing), lists[0]->height);
}

TEST(ChooseSchoolWindowView, ListsThatAreNotArraysShowNoSchoolButKeepTheHeader) {
  for (const char* schools : {"null", "{}", "[]", "\"text\"", "3"}) {
    SCOPED_TRACE(schools);
    Chooser c;
    c.settings.display_name = "Martin Ana";
    c.settings.schools = Json::parse(schools);
    auto v = c.view();
    EXPECT_TRUE(school_buttons(v).empty());
    const auto* name = tree::text(v, "Martin Ana");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->font, ui::Font::SansBold);
    EXPECT_NE(tree::text(v, "Connecté en tant que"), nullptr);
    const auto* signout = tree::button(v, "Ce n'est pas moi");
    ASSERT_NE(signout, nullptr);
    EXPECT_NE(as<msg::SignoutPressed>(*signout->on_press), nullptr);
  }
}

TEST(ChooseSchoolWindowUpdate, OnlySignOutAndChoiceAreMine) {
  Chooser c;
  // No command comes back, not even for a CloseWindow that carries this window's own id.
  for (const Message& m : std::vector<Message>{msg::ValidateButtonPressed{}, msg::SpawnLogin{},
                                               msg::Validating{Json::object()},
                                               msg::CloseWindow{kId}, msg::ValidateSettings{}})
    EXPECT_FALSE(c.send(m).has_value()) << to_string(m);
}

class ChooseSchoolWindowService : public test::ServiceFixture {
 protected:
  // Signs "ana" in for real, as the login window would.
  void sign_in(Chooser& c) {
    Message m = login_task("ana", "talvio-ana");
    ASSERT_NE(as<msg::Validating>(m), nullptr) << to_string(m);
    ASSERT_EQ(take_over_sign_in_answer(as<msg::Validating>(m)->answer, c.settings),
              TakeOver::TakenOver);
  }

  std::string saved_file() const { return test::read_file(settings_file()); }
};

TEST_F(ChooseSchoolWindowService, SignOutForgetsTheTokenAndOpensTheLogin) {
  Chooser c;
  // An ASSERT inside sign_in returns from that helper only; this wrapper ends the test too, before
  // it reads settings that were never filled.
  ASSERT_NO_FATAL_FAILURE(sign_in(c));
  ASSERT_TRUE(store_->get("user_token").has_value());
  test::write_file(settings_file(), "");  // so that a rewrite shows
  auto cmd = c.send(msg::SignoutPressed{});
  ASSERT_TRUE(cmd.has_value());
  auto next = test::run_tasks(*cmd);
  ASSERT_EQ(next.size(), 2u);
  ASSERT_NE(as<msg::CloseWindow>(next[0]), nullptr);
  EXPECT_EQ(as<msg::CloseWindow>(next[0])->id, kId);
  EXPECT_NE(as<msg::SpawnLogin>(next[1]), nullptr);
  EXPECT_EQ(c.settings.user_token, "");
  EXPECT_FALSE(store_->get("user_token").has_value());
  // The token is already cleared in memory, so the file must hold the signed-out settings. The
  // next check rules out a match between two empty texts, since the file was emptied above.
  EXPECT_EQ(saved_file(), settings_text(c.settings));
  EXPECT_FALSE(saved_file().empty());
  // What was shown stays in memory.
  EXPECT_EQ(c.settings.display_name, "Martin Ana");
  EXPECT_EQ(c.settings.schools.size(), 4u);
}

TEST_F(ChooseSchoolWindowService, AcceptedConnectionHandsTheAnswerToTheDownload) {
  Chooser c;
  ASSERT_NO_FATAL_FAILURE(sign_in(c));
  const std::string old_token = c.settings.user_token;
  Json school = c.settings.schools[1];
  auto cmd = c.send(msg::ChooseSchool{school});
  ASSERT_TRUE(cmd.has_value());
  auto next = test::run_tasks(*cmd);
  ASSERT_EQ(next.size(), 2u);
  ASSERT_NE(as<msg::CloseWindow>(next[0]), nullptr);
  EXPECT_EQ(as<msg::CloseWindow>(next[0])->id, kId);
  const auto* download = as<msg::SpawnDownload>(next[1]);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->answer.value("schoolName", ""), "Jean Moulin");
  EXPECT_TRUE(download->answer.contains("files"));
  EXPECT_EQ(c.settings.chosen_school, school);
  // An accepted connection replaces the token, and the new one must agree in three places:
  // settings, answer and store.
  EXPECT_NE(c.settings.user_token, old_token);
  EXPECT_EQ(download->answer.value("userToken", ""), c.settings.user_token);
  EXPECT_EQ(store_->get("user_token"), c.settings.user_token);
}

TEST_F(ChooseSchoolWindowService, FailedConnectionsKeepTheWindowOpen) {
  enum class Shown { Critical, Connection, Nothing };
  struct Case {
    const char* name;
    std::optional<test::Rule> rule;  // none: the service cannot be reached
    Shown shown;
  };
  const std::vector<Case> cases = {
      {"unexpected status", test::Rule{.status = 500, .body = "oops"}, Shown::Critical},
      {"not JSON", test::Rule{.status = 200, .body = "<html>"}, Shown::Critical},
      {"without token",
       test::Rule{.status = 200, .body = R"({"files":[]})", .content_type = "application/json"},
       Shown::Nothing},
      {"unreachable", std::nullopt, Shown::Connection},
  };
  const FixedSettings reachable = fixed_settings();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_->reset();
    Chooser c;
    // Signing in comes before the failure is set up, so that only the connection for the chosen
    // school fails.
    ASSERT_NO_FATAL_FAILURE(sign_in(c));
    const std::string token = c.settings.user_token;
    if (k.rule) {
      server_->set_rule("/api/connect", *k.rule);
    } else {
      FixedSettings gone = reachable;
      gone.service_base_url = "https://127.0.0.1:1/";  // nothing listens there
      set_fixed_settings(gone);
    }
    // The texts name the service address in use.
    const std::string expected =
        k.shown == Shown::Critical ? CRITICAL_ERROR_TEXT() : CONNECTION_ERROR_TEXT();
    Json school = c.settings.schools[0];
    auto cmd = c.send(msg::ChooseSchool{school});
    // send() has already tried the connection, so the address can be restored. This comes before
    // the assertions because an ASSERT leaves the test at once and would pass the dead address on
    // to later tests.
    set_fixed_settings(reachable);
    // The choice is recorded even when the connection fails, while the token from the sign-in
    // stays.
    EXPECT_EQ(c.settings.chosen_school, school);
    EXPECT_EQ(c.settings.user_token, token);
    // An answer that parses but has no token gives no command at all: no message and no closing.
    if (k.shown == Shown::Nothing) {
      EXPECT_FALSE(cmd.has_value());
      continue;
    }
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(test::closed(*cmd).empty());
    auto next = test::run_tasks(*cmd);
    ASSERT_EQ(next.size(), 1u);
    ASSERT_NE(as<msg::SpawnMessage>(next[0]), nullptr) << to_string(next[0]);
    EXPECT_EQ(as<msg::SpawnMessage>(next[0])->text, expected);
  }
}

}  // namespace
}  // namespace talvio

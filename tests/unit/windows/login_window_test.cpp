/*
 * Drives the login window through its public calls and checks what it shows and what it hands
 * back. A message goes in with Form::send, the returned command is inspected or its tasks are run,
 * and the tree from Form::view is searched for the result. An optional without a value means the
 * window does not handle the message, while an empty command means it was handled with nothing
 * left to run. The sign-in tests close the loop by hand: a message produced by a task changes the
 * form only once the test sends it back.
 */
#include "windows/login_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "core/fixed_settings.hpp"
#include "service/service.hpp"
#include "service_fixture.hpp"
#include "support/commands.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/message_text.hpp"
#include "tree_search.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

using test::as;
namespace tree = test::tree;

// WindowUnderTest gives this id to the window, so the settings and close messages can be checked
// for carrying the window's own id.
constexpr WindowId kId = 7;

// The address is read from fixed_settings(), so the expected text follows the configured website
// instead of repeating it.
std::string no_school_text() {
  return "Votre compte n'est lié à aucun établissements.\nVous pouvez créer ou rejoindre un "
         "établissement sur le site web (" +
         fixed_settings().website_url + ") sur votre espace client.";
}

using Form = test::WindowUnderTest<LoginWindow, kId>;

// Both inputs carry the same border look; one check reads both.
void expect_borders(const ui::Element& v, const ui::BorderColours& expected) {
  for (const char* name : {"Identifiant / Email", "Mot de passe"}) {
    const auto* in = tree::input(v, name);
    // A failed ASSERT returns from this helper only, and the calling test carries on; it compiles
    // here because the helper returns void.
    ASSERT_NE(in, nullptr) << name;
    ASSERT_TRUE(in->look.has_value()) << name;
    EXPECT_EQ(*in->look, expected) << name;
  }
}

TEST(LoginWindowView, FreshFormIsEditableMasksThePasswordAndShowsNoError) {
  Form f;
  auto v = f.view();
  const auto* identifier = tree::input(v, "Identifiant / Email");
  const auto* password = tree::input(v, "Mot de passe");
  ASSERT_NE(identifier, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_FALSE(identifier->masked);
  EXPECT_TRUE(password->masked);
  ASSERT_TRUE(identifier->on_input);
  ASSERT_TRUE(password->on_input);
  EXPECT_EQ(as<msg::UsernameChanged>(identifier->on_input("ana@x"))->text, "ana@x");
  EXPECT_EQ(as<msg::PasswordChanged>(password->on_input("s3cret"))->text, "s3cret");
  expect_borders(v, look::border_colours_initial());
  // The two red texts are in place but empty: the credentials error at the end of the
  // identifier label's row, the account error after the buttons.
  std::vector<const ui::Text*> red;
  for (const auto* t : tree::all<ui::Text>(v))
    if (t->color == look::ERROR_RED) red.push_back(t);
  ASSERT_EQ(red.size(), 2u);
  EXPECT_EQ(red[0]->content, "");
  EXPECT_EQ(red[1]->content, "");
  const ui::Row* label_row = nullptr;
  for (const auto* row : tree::all<ui::Row>(v))
    if (!row->children.empty() && tree::text(row->children.front(), "Identifiant / Email :"))
      label_row = row;
  ASSERT_NE(label_row, nullptr);
  // Both red texts are empty, so their content cannot tell them apart; comparing addresses proves
  // that the first one is the very element closing the label's row. This holds only while every
  // search runs on the same v.
  EXPECT_EQ(std::get_if<ui::Text>(&label_row->children.back().node), red[0]);
  const auto texts = tree::all<ui::Text>(v);
  // Gives a text's position in the list. A pointer that is not in the list, null included, gives
  // texts.size(), so a missing "Valider" makes the comparison below fail instead of passing by
  // accident.
  const auto at = [&](const ui::Text* t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  EXPECT_LT(at(tree::text(v, "Valider")), at(red[1]));
  EXPECT_NE(tree::text(v, "Identifiant / Email :"), nullptr);
  EXPECT_EQ(f.window.title(), "Talvio - Connectez-vous à votre compte");
  EXPECT_EQ(f.window.size(), (Size{513, 640}));
}

TEST(LoginWindowView, TypedValuesAreShownBack) {
  Form f;
  // The arrow needs a command to be present: an edit is handled by the window and starts no task.
  EXPECT_TRUE(f.send(msg::UsernameChanged{"ana"})->empty());
  EXPECT_TRUE(f.send(msg::PasswordChanged{"pa ss"})->empty());
  auto v = f.view();
  EXPECT_EQ(tree::input(v, "Identifiant / Email")->value, "ana");
  EXPECT_EQ(tree::input(v, "Mot de passe")->value, "pa ss");
}

TEST(LoginWindowView, ButtonsSendTheirMessages) {
  Form f;
  auto v = f.view();
  struct Case {
    std::string label;
    std::string path;
  };
  // The paths are relative to the website. The last button is labelled with the address itself and
  // carries an empty path, which stands for the site's root.
  for (const Case& c : std::vector<Case>{{"Cliquez ici", "forgot"},
                                         {"?", "#problem-container"},
                                         {"Créer un compte", "signup"},
                                         {fixed_settings().website_url, ""}}) {
    const auto* b = tree::button(v, c.label);
    ASSERT_NE(b, nullptr) << c.label;
    ASSERT_TRUE(b->on_press) << c.label;
    const auto* open = as<msg::OpenUrl>(*b->on_press);
    ASSERT_NE(open, nullptr) << c.label;
    EXPECT_EQ(open->path, c.path) << c.label;
  }
  const auto* validate = tree::button(v, "Valider");
  ASSERT_NE(validate, nullptr);
  EXPECT_NE(as<msg::ValidateButtonPressed>(*validate->on_press), nullptr);
  const auto* settings = tree::button(v, "Paramètres");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(as<msg::SpawnSettings>(*settings->on_press)->id, kId);
}

TEST(LoginWindowUpdate, ErrorsShowAndStayUntilTheWindowCloses) {
  struct Case {
    const char* name;
    std::vector<bool> flags;  // IncorrectInputs received, in order
    bool credentials_shown;
    bool account_shown;
  };
  // Each flag raises its own error and leaves the other alone. For {false, true} the first message
  // shows the credentials error, the second adds the account error, and both are expected at the
  // end, as in the reverse order.
  for (const Case& c : std::vector<Case>{{"wrong credentials", {false}, true, false},
                                         {"no school", {true}, false, true},
                                         {"no school, then wrong credentials", {true, false}, true, true},
                                         {"wrong credentials, then no school", {false, true}, true, true}}) {
    SCOPED_TRACE(c.name);
    Form f;
    for (bool flag : c.flags) {
      auto cmd = f.send(msg::IncorrectInputs{flag});
      ASSERT_TRUE(cmd && cmd->empty());
    }
    // Editing does not clear anything.
    f.send(msg::UsernameChanged{"someone"});
    f.send(msg::PasswordChanged{"else"});
    auto v = f.view();
    EXPECT_EQ(tree::text(v, "Identifiants incorrects") != nullptr, c.credentials_shown);
    const auto* account = tree::text(v, no_school_text());
    EXPECT_EQ(account != nullptr, c.account_shown);
    if (account) {
      EXPECT_EQ(account->color, look::ERROR_RED);
    }
    // The borders follow the credentials error alone: after {true} the account error is shown
    // while both inputs keep their initial colours.
    expect_borders(v, c.credentials_shown ? look::border_colours_error()
                                          : look::border_colours_initial());
  }
}

TEST(LoginWindowUpdate, OtherWindowsMessagesAreNotMine) {
  Form f;
  // CloseWindow is declined even though it carries this window's own id, so closing is left to
  // whoever receives the message next.
  for (const Message& m : std::vector<Message>{msg::SignoutPressed{}, msg::ValidateSettings{},
                                               msg::SpawnLogin{}, msg::CloseWindow{kId},
                                               msg::ProxyHostChanged{"x"}, msg::StartSoftware{}})
    EXPECT_FALSE(f.send(m).has_value()) << to_string(m);
}

// A fake desktop opener that records its arguments, one per line, and exits with a chosen
// status.
class FakeOpener {
 public:
  // Writes the script, makes it executable and puts its directory on the PATH, so an instance must
  // exist before the message that triggers the opener. dir_ is declared before env_ and is
  // therefore destroyed after it; it is also ready when log() is used here.
  explicit FakeOpener(int status) {
    std::string script = dir_.path() + "/xdg-open";
    // The first line logged is the argument count, then come the arguments, since printf repeats
    // its format for each one. A single argument "x" gives "1\nx\n"; an address split in two would
    // start with "2". Output is appended, so a second run would show as well.
    test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log() + "'\nexit " +
                                 std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    // The fake's directory comes first, so it is found before an xdg-open installed in the system
    // directories.
    env_.set("PATH", dir_.path() + ":/usr/bin:/bin");
  }
  std::string log() const { return dir_.path() + "/calls"; }
  // Gives an empty string until the script has run once, which lets a caller poll before the log
  // exists.
  std::string calls() const {
    return std::filesystem::exists(log()) ? test::read_file(log()) : std::string();
  }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
};

// The opener runs aside from the window: its effects are waited for, up to a generous bound.
template <class Pred>
bool eventually(Pred done) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LoginWindowOpenUrl, OpensTheWebsitePageWithTheDesktopOpener) {
  const std::string site = fixed_settings().website_url;
  for (const char* path : {"forgot", "#problem-container", "signup", ""}) {
    // A new opener for each path starts with an empty log, so calls from the previous turn cannot
    // satisfy the comparison.
    FakeOpener opener(0);
    Form f;
    auto cmd = f.send(msg::OpenUrl{path});
    ASSERT_TRUE(cmd && cmd->empty());
    // One argument: the address, even with the '#' a shell would take for a comment.
    const std::string want = "1\n" + site + "/" + path + "\n";
    // The whole log is compared, so a half-written one is simply polled again. For the empty path
    // the expected address is the site followed by a single slash.
    EXPECT_TRUE(eventually([&] { return opener.calls() == want; })) << path << ": " << opener.calls();
  }
}

TEST(LoginWindowOpenUrl, AFailingOrMissingOpenerIsReportedAndTheWindowStaysUsable) {
  struct Case {
    const char* name;
    std::optional<int> status;  // none: no opener on the PATH
  };
  // Exit status 4 and a PATH naming only an empty directory must end in the same single line on
  // the error output.
  for (const Case& c : std::vector<Case>{{"opener fails", 4}, {"no opener", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::optional<FakeOpener> opener;
    test::TempDir empty;
    test::ScopedEnv env;
    if (c.status)
      opener.emplace(*c.status);
    else
      env.set("PATH", empty.path());
    Form f;
    // The capture starts before the message is sent, because the opener runs aside and may fail at
    // any moment afterwards.
    test::CaptureFd err(2);
    auto cmd = f.send(msg::OpenUrl{"forgot"});
    ASSERT_TRUE(cmd && cmd->empty());
    // The window answers at once, whatever the opener does.
    EXPECT_TRUE(f.send(msg::UsernameChanged{"still here"}).has_value());
    EXPECT_TRUE(eventually([&] { return !err.text().empty(); }));
    EXPECT_EQ(err.text(), "Failed to open the URL.\n");
  }
}

// The sign-in against the development service, from the press of "Valider" to the window's
// answer to the task's message.
class LoginWindowSignIn : public test::ServiceFixture {
 protected:
  // Types the credentials, presses "Valider" and runs the sign-in task.
  Message sign_in(Form& f, const std::string& username, const std::string& password) {
    f.send(msg::UsernameChanged{username});
    f.send(msg::PasswordChanged{password});
    auto cmd = f.send(msg::ValidateButtonPressed{});
    EXPECT_TRUE(cmd.has_value());
    auto messages = test::run_tasks(*cmd);
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? Message{msg::StartSoftware{}} : messages.front();
  }
};

TEST_F(LoginWindowSignIn, WrongCredentialsTurnTheFormRedAndKeepTheTypedValues) {
  Form f;
  Message m = sign_in(f, "ana", "not-her-password");
  ASSERT_NE(as<msg::IncorrectInputs>(m), nullptr) << to_string(m);
  // The task only reports the refusal; the form turns red when its message is sent back to the
  // window.
  auto cmd = f.send(m);
  ASSERT_TRUE(cmd && cmd->empty());
  auto v = f.view();
  const auto* error = tree::text(v, "Identifiants incorrects");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->color, look::ERROR_RED);
  expect_borders(v, look::border_colours_error());
  EXPECT_EQ(tree::input(v, "Identifiant / Email")->value, "ana");
  EXPECT_EQ(tree::input(v, "Mot de passe")->value, "not-her-password");
  EXPECT_FALSE(settings_saved());
}

// A wrong password, then an account without a school: both reports stay, the red borders too.
TEST_F(LoginWindowSignIn, WrongPasswordThenAnAccountWithoutSchoolKeepsBothErrors) {
  Form f;
  Message wrong = sign_in(f, "ana", "not-her-password");
  ASSERT_NE(as<msg::IncorrectInputs>(wrong), nullptr) << to_string(wrong);
  f.send(wrong);
  // The service's answer for an account linked to no school.
  server_->set_rule("/api/get_schools",
                    test::Rule{.status = 200, .body = "{}", .content_type = "application/json"});
  // The same form is used again, so the first error is still set. The password is now accepted,
  // and the missing school comes to light only when the window handles Validating, whose task then
  // yields the second IncorrectInputs.
  Message accepted = sign_in(f, "ana", "talvio-ana");
  ASSERT_NE(as<msg::Validating>(accepted), nullptr) << to_string(accepted);
  test::CaptureFd out(1);
  auto cmd = f.send(accepted);
  ASSERT_TRUE(cmd.has_value());
  auto next = test::run_tasks(*cmd);
  ASSERT_EQ(next.size(), 1u);
  ASSERT_NE(as<msg::IncorrectInputs>(next[0]), nullptr) << to_string(next[0]);
  f.send(next[0]);
  auto v = f.view();
  EXPECT_NE(tree::text(v, "Identifiants incorrects"), nullptr);
  EXPECT_NE(tree::text(v, no_school_text()), nullptr);
  expect_borders(v, look::border_colours_error());
  EXPECT_FALSE(settings_saved());
}

TEST_F(LoginWindowSignIn, EmptyFieldsAreStillSent) {
  Form f;
  Message m = sign_in(f, "", "");
  EXPECT_NE(as<msg::IncorrectInputs>(m), nullptr) << to_string(m);
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // Parsed values are compared, so key order and spacing in the body do not matter.
  EXPECT_EQ(Json::parse(requests.back().body),
            Json::parse(R"({"authType":"connect","username":"","password":""})"));
}

TEST_F(LoginWindowSignIn, AcceptedSignInIsSavedAndOpensTheSchoolChoice) {
  Form f;
  f.send(msg::IncorrectInputs{false});  // a previous wrong attempt leaves no trace
  Message m = sign_in(f, "ana", "talvio-ana");
  ASSERT_NE(as<msg::Validating>(m), nullptr) << to_string(m);
  // Capturing begins after the sign-in task, so the text holds what is printed while the window
  // handles the accepted answer.
  test::CaptureFd out(1);
  auto cmd = f.send(m);
  ASSERT_TRUE(cmd.has_value());
  std::string printed = out.text();
  auto credentials = printed.find("Correct credentials\n");
  auto saving = printed.find("Saving settings...\n");
  ASSERT_NE(credentials, std::string::npos) << printed;
  ASSERT_NE(saving, std::string::npos) << printed;
  EXPECT_LT(credentials, saving);

  auto next = test::run_tasks(*cmd);
  // The order is checked too: this window's close comes first, then the opening of the school
  // choice.
  ASSERT_EQ(next.size(), 2u);
  ASSERT_NE(as<msg::CloseWindow>(next[0]), nullptr);
  EXPECT_EQ(as<msg::CloseWindow>(next[0])->id, kId);
  EXPECT_NE(as<msg::SpawnChooseSchool>(next[1]), nullptr);

  EXPECT_EQ(f.settings.user_id, 42);
  EXPECT_EQ(f.settings.display_name, "Martin Ana");
  EXPECT_EQ(f.settings.schools.size(), 4u);
  EXPECT_FALSE(f.settings.user_token.empty());
  // The token must reach both the settings in memory and the credential store.
  EXPECT_EQ(store_->get("user_token"), f.settings.user_token);
  EXPECT_TRUE(settings_saved());
}

TEST_F(LoginWindowSignIn, AnswersTheWindowDoesNotTakeOver) {
  struct Case {
    const char* name;
    std::string body;
    bool no_school_text;  // else: not mine
    std::string token_in_memory;  // what a partial take-over leaves behind
  };
  // The last two cases show how far the take-over gets. With user id 70000 it stops before the
  // token, so memory stays empty; without a last name it stops after the token, so "t2" remains in
  // memory though nothing is saved.
  for (const Case& c : std::vector<Case>{
           {"empty object", "{}", true, ""},
           {"empty array", "[]", true, ""},
           {"user id out of range", R"({"userId":70000,"userToken":"t1","schools":[]})", false, ""},
           {"no last name",
            R"({"userId":5,"userToken":"t2","schools":[],"firstName":"A"})", false, "t2"},
       }) {
    SCOPED_TRACE(c.name);
    server_->set_rule("/api/get_schools",
                      test::Rule{.status = 200, .body = c.body, .content_type = "application/json"});
    // A new form brings new settings, so a token left by one case cannot show up in the next. The
    // credential store is shared by all the cases, and none may write to it.
    Form f;
    Message m = sign_in(f, "ana", "talvio-ana");
    ASSERT_NE(as<msg::Validating>(m), nullptr) << to_string(m);
    auto cmd = f.send(m);
    if (c.no_school_text) {
      ASSERT_TRUE(cmd.has_value());
      auto next = test::run_tasks(*cmd);
      ASSERT_EQ(next.size(), 1u);
      ASSERT_NE(as<msg::IncorrectInputs>(next[0]), nullptr);
      EXPECT_TRUE(as<msg::IncorrectInputs>(next[0])->flag);
      f.send(next[0]);
      EXPECT_NE(tree::text(f.view(), no_school_text()), nullptr);
      EXPECT_EQ(tree::text(f.view(), "Identifiants incorrects"), nullptr);
    } else {
      EXPECT_FALSE(cmd.has_value());
    }
    EXPECT_EQ(f.settings.user_token, c.token_in_memory);
    EXPECT_FALSE(settings_saved());
    EXPECT_FALSE(store_->get("user_token").has_value());
  }
}

TEST_F(LoginWindowSignIn, ServiceFailuresComeBackAsAMessageWindow) {
  server_->set_rule("/api/get_schools", test::Rule{.status = 500, .body = "boom"});
  Form f;
  Message m = sign_in(f, "ana", "talvio-ana");
  ASSERT_NE(as<msg::SpawnMessage>(m), nullptr) << to_string(m);
  // The user gets the general error text, not the body sent by the service.
  EXPECT_EQ(as<msg::SpawnMessage>(m)->text, CRITICAL_ERROR_TEXT());
  // Not the login window's: the core opens the message window beside it.
  EXPECT_FALSE(f.send(m).has_value());
}

}  // namespace
}  // namespace talvio

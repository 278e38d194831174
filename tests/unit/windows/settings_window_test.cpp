/*
 * Drives the settings window through its messages and checks the element tree it draws, the
 * settings it edits and the messages it hands back after a validation. A test sends a message to
 * an Editor, then reads `e.settings` or searches a fresh `e.view()`; a returned command holds
 * tasks, and their messages appear only once run_tasks has run them. The view and update tests
 * need no server. The validation tests run on the service fixture, because validating saves the
 * settings file, rebuilds the shared HTTP clients and sends a check request. The two tests whose
 * last case leaves those clients on a proxy rebuild them from default settings at the end.
 */
#include "windows/settings_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/http_client.hpp"
#include "service/service.hpp"
#include "service_fixture.hpp"
#include "storage/dirs.hpp"
#include "support/commands.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/message_text.hpp"
#include "support/tinyproxy.hpp"
#include "tree_search.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

using test::as;
namespace tree = test::tree;

// The id the window under test is given; the CloseWindow message that follows a validation must
// carry it back.
constexpr WindowId kId = 11;

using Editor = test::WindowUnderTest<SettingsWindow, kId>;

TEST(SettingsWindowView, TheManualBlockShowsOnlyForTheManualChoiceAndKeepsItsValues) {
  struct Case {
    ProxyType type;
    const char* selected;
    bool block;
  };
  Editor e;
  e.settings.proxy_host = "proxy.lan:3128";
  // Manual comes first and last: the final round shows that the host set above is still there
  // after two choices that hid it.
  for (const Case& c : std::vector<Case>{{ProxyType::Manual, "Manuelle", true},
                                         {ProxyType::Automatic, "Automatique", false},
                                         {ProxyType::NoProxy, "Aucun", false},
                                         {ProxyType::Manual, "Manuelle", true}}) {
    SCOPED_TRACE(c.selected);
    ASSERT_TRUE(e.send(msg::ProxyTypeSelected{c.type}).has_value());
    EXPECT_EQ(e.settings.proxy, c.type);
    auto v = e.view();
    auto radios = tree::all<ui::Radio>(v);
    ASSERT_EQ(radios.size(), 3u);
    for (const auto* r : radios) {
      // Compared for each radio, so a leftover selection on another choice fails as well as a
      // missing one.
      EXPECT_EQ(r->selected, r->label == std::string(c.selected)) << r->label;
      EXPECT_TRUE(as<msg::ProxyTypeSelected>(r->on_select));
    }
    const auto* host = tree::input(v, "Nom d'hôte");
    EXPECT_EQ(host != nullptr, c.block);
    if (host) {
      EXPECT_EQ(host->value, "proxy.lan:3128");
    }
    // The account's own box is drawn for each choice; the manual block adds a second one with the
    // same label, hence 2 against 1.
    EXPECT_EQ(tree::checkboxes(v, "Enregistrer les identifiants").size(), c.block ? 2u : 1u);
    EXPECT_EQ(tree::checkboxes(v, "Nécessite une authentification").size(), c.block ? 1u : 0u);
  }
}

TEST(SettingsWindowView, ProxyCredentialsAreReadOnlyUntilAuthenticationIsNeeded) {
  Editor e;
  e.settings.proxy = ProxyType::Manual;
  e.settings.proxy_username = "jean";
  e.settings.proxy_password = "secret";
  // The second false shows that the fields lock again once authentication is switched back off,
  // not just that they start locked.
  for (bool needed : {false, true, false}) {
    SCOPED_TRACE(needed);
    e.send(msg::NeedProxyAuthenticationToggled{needed});
    auto v = e.view();
    const auto* user = tree::input(v, "Nom d'utilisateur");
    const auto* password = tree::input(v, "Mot de passe");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    // The values are shown in all three rounds: locking a field must not blank it.
    EXPECT_EQ(user->value, "jean");
    EXPECT_EQ(password->value, "secret");
    EXPECT_TRUE(password->masked);
    // Read-only is expressed by an input that has no on_input handler, so the test looks for the
    // handler itself.
    EXPECT_EQ(static_cast<bool>(user->on_input), needed);
    EXPECT_EQ(static_cast<bool>(password->on_input), needed);
    if (needed) {
      EXPECT_EQ(as<msg::ProxyUsernameChanged>(user->on_input("u"))->text, "u");
      EXPECT_EQ(as<msg::ProxyPasswordChanged>(password->on_input("p"))->text, "p");
    }
    // The proxy credentials' own "save" box stays usable either way.
    auto saves = tree::checkboxes(v, "Enregistrer les identifiants");
    // Both boxes have the same label, so only their order tells them apart: index 0 is the
    // account's, index 1 the proxy's.
    ASSERT_EQ(saves.size(), 2u);
    ASSERT_TRUE(saves[1]->on_toggle);
    EXPECT_NE(as<msg::SaveProxyCredentialsToggled>(saves[1]->on_toggle(false)), nullptr);
    EXPECT_NE(as<msg::SaveCredentialsToggled>(saves[0]->on_toggle(false)), nullptr);
  }
}

TEST(SettingsWindowUpdate, EditsGoStraightIntoTheSettings) {
  Editor e;
  struct Case {
    Message message;
    std::function<bool(const Settings&)> holds;
    const char* what;
  };
  // These run in order on one editor, so each case starts from what the earlier ones left. Only
  // the host is cleaned up: " proxy .lan: 31 28 " loses its five spaces and becomes
  // "proxy.lan:3128", but a tab stays. The user name and password keep their spaces, since those
  // may be part of the credential.
  const std::vector<Case> cases = {
      {msg::SaveCredentialsToggled{false}, [](const Settings& s) { return !s.save_credentials; },
       "save credentials"},
      {msg::ProxyHostChanged{" proxy .lan: 31 28 "},
       [](const Settings& s) { return s.proxy_host == "proxy.lan:3128"; }, "spaces removed"},
      {msg::ProxyHostChanged{"a\tb"}, [](const Settings& s) { return s.proxy_host == "a\tb"; },
       "only U+0020 removed"},
      {msg::NeedProxyAuthenticationToggled{true},
       [](const Settings& s) { return s.need_proxy_authentication; }, "authentication"},
      {msg::ProxyUsernameChanged{" jean "},
       [](const Settings& s) { return s.proxy_username == " jean "; }, "user name as typed"},
      {msg::ProxyPasswordChanged{"p w"}, [](const Settings& s) { return s.proxy_password == "p w"; },
       "password as typed"},
      {msg::SaveProxyCredentialsToggled{false},
       [](const Settings& s) { return !s.save_proxy_credentials; }, "save proxy credentials"},
  };
  for (const Case& c : cases) {
    auto cmd = e.send(c.message);
    ASSERT_TRUE(cmd.has_value()) << c.what;
    // An engaged but empty command means the message was handled and left nothing to run. That
    // differs from nullopt, which the end of this test expects for messages the window does not
    // take.
    EXPECT_TRUE(cmd->empty()) << c.what;
    EXPECT_TRUE(c.holds(e.settings)) << c.what;
  }
  // The host input is drawn only for a manual proxy. It must show the last host sent by the cases,
  // the one with the tab.
  e.settings.proxy = ProxyType::Manual;
  EXPECT_EQ(tree::input(e.view(), "Nom d'hôte")->value, "a\tb");
  // None of these belongs to the settings window. ValidateButtonPressed is easily confused with
  // ValidateSettings, which is the message that starts a validation here.
  for (const Message& m : std::vector<Message>{msg::ValidateButtonPressed{}, msg::SignoutPressed{},
                                               msg::UsernameChanged{"x"}, msg::SpawnSettings{}})
    EXPECT_FALSE(e.send(m).has_value()) << to_string(m);
}

// Gives the host input's border colours, or null when the input is absent or has no look of its
// own. The pointer leads into the tree passed in, so with a temporary such as `e.view()` it may be
// dereferenced only within the same full expression.
const ui::BorderColours* host_look(const ui::Element& v) {
  const auto* host = tree::input(v, "Nom d'hôte");
  return host && host->look ? &*host->look : nullptr;
}

class SettingsWindowValidation : public test::ServiceFixture {
 protected:
  // Counts the check requests that reached the test server since its record was last cleared; each
  // comparison adds 0 or 1. A request stopped at a proxy is not counted.
  std::size_t checks() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/api/check";
    return n;
  }
};

TEST_F(SettingsWindowValidation, AManualProxyWithoutHostIsOutlinedAndNothingHappens) {
  Editor e;
  e.send(msg::ProxyTypeSelected{ProxyType::Manual});
  auto cmd = e.send(msg::ValidateSettings{});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_TRUE(cmd->empty());
  // An empty host stops the validation before its first lasting step, so neither the file nor the
  // server sees anything.
  EXPECT_FALSE(settings_saved());
  EXPECT_EQ(checks(), 0u);
  // The red outline stays while a host is typed, until a validation gets past it.
  e.send(msg::ProxyHostChanged{"proxy.lan"});
  ASSERT_NE(host_look(e.view()), nullptr);
  EXPECT_EQ(*host_look(e.view()), look::border_colours_error());
  // With no proxy the host is not needed, so this validation gets past the point where the first
  // one stopped.
  e.send(msg::ProxyTypeSelected{ProxyType::NoProxy});
  cmd = e.send(msg::ValidateSettings{});
  ASSERT_TRUE(cmd.has_value());
  auto next = test::run_tasks(*cmd);
  // The two messages are the one that closes this window and the one that opens the next.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_NE(as<msg::SpawnLogin>(next[1]), nullptr);
  EXPECT_TRUE(settings_saved());
  // Set directly, because the host input has to be drawn for its outline to be read. No message is
  // sent in between, so it is the validation that cleared the error colours.
  e.settings.proxy = ProxyType::Manual;
  EXPECT_EQ(*host_look(e.view()), look::border_colours_initial());
}

TEST_F(SettingsWindowValidation, AnUnusableProxyAddressIsOutlinedAndReported) {
  Editor e;
  e.send(msg::ProxyTypeSelected{ProxyType::Manual});
  // The host is not empty, so it passes the first test and fails only later, when a client has to
  // be built with a proxy of this kind.
  e.send(msg::ProxyHostChanged{"socks5://127.0.0.1:1080"});
  test::CaptureFd err(2);
  auto cmd = e.send(msg::ValidateSettings{});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_TRUE(cmd->empty());
  std::string printed = err.text();
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The count below
  // then requires exactly one line of output.
  EXPECT_EQ(printed.rfind("Failed to create proxy", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(*host_look(e.view()), look::border_colours_error());
  // Saved before the clients were built; no check went out.
  EXPECT_TRUE(settings_saved());
  EXPECT_EQ(checks(), 0u);
}

TEST_F(SettingsWindowValidation, TheCheckDecidesTheNextWindow) {
  struct Case {
    const char* name;
    ProxyType proxy;
    std::string host;
    std::optional<test::Rule> check;
    // Gives the message text expected after the check, or nothing when the login window should
    // open instead.
    std::function<std::optional<std::string>()> text;  // none: the login window
  };
  const std::vector<Case> cases = {
      {"direct, accepted", ProxyType::NoProxy, "", std::nullopt, [] { return std::nullopt; }},
      {"environment, accepted", ProxyType::Automatic, "", std::nullopt,
       [] { return std::nullopt; }},
      {"outdated", ProxyType::NoProxy, "", test::Rule{.status = 400, .body = "Outdated client"},
       [] { return OUTDATED_CLIENT_TEXT(); }},
      {"invalid os", ProxyType::NoProxy, "", test::Rule{.status = 400, .body = "Invalid os"},
       [] { return INVALID_OS_TEXT(); }},
      {"200 is not 204", ProxyType::NoProxy, "", test::Rule{.status = 200, .body = ""},
       [] { return CRITICAL_ERROR_TEXT(); }},
      // The check goes through the new configuration: a proxy that nobody runs.
      {"dead proxy", ProxyType::Manual, "127.0.0.1:1", std::nullopt,
       [] { return CONNECTION_ERROR_TEXT(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    // Each case starts from default clients and an emptied settings file, so the content compared
    // below can come only from this case's validation. `resize_file` throws if the file does not
    // exist, so it must be there already.
    init_clients(Settings{});
    std::filesystem::resize_file(settings_file(), 0);
    if (c.check) server_->set_rule("/api/check", *c.check);
    Editor e;
    e.settings.user_token = "stored-token";  // a stored token does not skip the login window
    e.send(msg::ProxyTypeSelected{c.proxy});
    // The host is empty in all but the last case. That causes no outline there, because those
    // cases do not choose a manual proxy.
    e.send(msg::ProxyHostChanged{c.host});
    // The capture has to start before the send: saving, rebuilding the clients and announcing the
    // check all print during that call, before run_tasks.
    test::CaptureFd out(1);
    auto cmd = e.send(msg::ValidateSettings{});
    std::string printed = out.text();
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(settings_saved());
    EXPECT_EQ(test::read_file(settings_file()), settings_text(e.settings));
    // Saved, then the clients rebuilt, then the check through them.
    auto saving = printed.find("Saving settings...\n");
    // Each position is checked against npos before the comparison, because npos is the largest
    // value and a missing line could otherwise pass as the later one.
    auto clients = printed.find("HTTP client initialised\n");
    auto check = printed.find("Check updater validity\n");
    ASSERT_NE(saving, std::string::npos) << printed;
    ASSERT_NE(clients, std::string::npos) << printed;
    ASSERT_NE(check, std::string::npos) << printed;
    EXPECT_LT(saving, clients);
    EXPECT_LT(clients, check);

    auto next = test::run_tasks(*cmd);
    ASSERT_EQ(next.size(), 2u);
    // Whatever the check says, this window closes first; only the second message depends on the
    // result.
    ASSERT_NE(as<msg::CloseWindow>(next[0]), nullptr);
    EXPECT_EQ(as<msg::CloseWindow>(next[0])->id, kId);
    auto expected = c.text();
    if (expected) {
      ASSERT_NE(as<msg::SpawnMessage>(next[1]), nullptr) << to_string(next[1]);
      EXPECT_EQ(as<msg::SpawnMessage>(next[1])->text, *expected);
    } else {
      EXPECT_NE(as<msg::SpawnLogin>(next[1]), nullptr) << to_string(next[1]);
    }
  }
  // The last case leaves the clients on a proxy port where nothing listens, which would break
  // requests in later tests.
  init_clients(Settings{});
}

TEST_F(SettingsWindowValidation, TheCheckGoesThroughTheTypedProxyWithItsCredentials) {
  // The proxy accepts one user and password pair and is told the test server's port. Both cases
  // share it and differ only in the password typed.
  test::TinyProxy proxy({std::make_pair(std::string("user"), std::string("pass")), {server_->port()}});
  struct Case {
    const char* name;
    std::string password;
    bool login;  // else the connection error
  };
  for (const Case& c : std::vector<Case>{{"right credentials", "pass", true},
                                         {"wrong credentials", "nope", false}}) {
    SCOPED_TRACE(c.name);
    // Clears the requests recorded so far; otherwise the second case would still count the check
    // made by the first.
    server_->reset();
    Editor e;
    e.send(msg::ProxyTypeSelected{ProxyType::Manual});
    e.send(msg::ProxyHostChanged{proxy.url()});
    e.send(msg::NeedProxyAuthenticationToggled{true});
    e.send(msg::ProxyUsernameChanged{"user"});
    e.send(msg::ProxyPasswordChanged{c.password});
    auto cmd = e.send(msg::ValidateSettings{});
    ASSERT_TRUE(cmd.has_value());
    auto next = test::run_tasks(*cmd);
    ASSERT_EQ(next.size(), 2u);
    if (c.login) {
      EXPECT_NE(as<msg::SpawnLogin>(next[1]), nullptr) << to_string(next[1]);
      // One request at the server shows that the check got through the proxy; with the wrong
      // password none arrives, and the user sees the same text as for a dead connection.
      EXPECT_EQ(checks(), 1u);
    } else {
      ASSERT_NE(as<msg::SpawnMessage>(next[1]), nullptr) << to_string(next[1]);
      EXPECT_EQ(as<msg::SpawnMessage>(next[1])->text, CONNECTION_ERROR_TEXT());
      EXPECT_EQ(checks(), 0u);
    }
  }
  // The clients still hold this proxy with the wrong password, and the proxy object ends with the
  // test.
  init_clients(Settings{});
}

}  // namespace
}  // namespace talvio

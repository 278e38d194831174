#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "core/command.hpp"
#include "core/message.hpp"
#include "support/commands.hpp"
#include "support/message_text.hpp"

namespace talvio {
namespace {

template <std::size_t... I>
std::array<Message, sizeof...(I)> one_of_each(std::index_sequence<I...>) {
  return {Message{std::in_place_index<I>}...};
}

TEST(MessageText, EveryVariantIsNamedInItsDeclaredOrder) {
  const std::array<const char*, 24> names = {
      "SpawnMessage", "SpawnLogin", "SpawnSettings", "SpawnChooseSchool", "SpawnDownload",
      "CloseWindow", "StartSoftware", "Validating", "UsernameChanged", "PasswordChanged",
      "IncorrectInputs", "OpenUrl", "ValidateButtonPressed", "SaveCredentialsToggled",
      "ProxyTypeSelected", "ProxyHostChanged", "NeedProxyAuthenticationToggled",
      "ProxyUsernameChanged", "ProxyPasswordChanged", "SaveProxyCredentialsToggled",
      "ValidateSettings", "DownloadProgressed", "SignoutPressed", "ChooseSchool"};
  static_assert(std::variant_size_v<Message> == 24);
  const auto messages = one_of_each(std::make_index_sequence<24>{});
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string text = to_string(messages[i]);
    // The name, then the payload or nothing: never another variant's name as a prefix.
    EXPECT_EQ(text.substr(0, text.find('(')), names[i]) << "variant " << i;
  }
}

struct TextCase {
  const char* what;
  Message message;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

TEST(MessageText, ShowsPayloadsButNeverSecrets) {
  const Json answer = Json::parse(R"({"userId": 7, "userToken": "tok-SECRET",
      "lastName": "Martin", "schools": [{"name": "Lycee", "password": "pw-SECRET"}]})");
  const std::vector<TextCase> cases = {
      {"typed password", msg::PasswordChanged{"hunter2-SECRET"}, {"PasswordChanged"}, {"hunter2"}},
      {"proxy password", msg::ProxyPasswordChanged{"pp-SECRET"}, {"ProxyPasswordChanged"}, {"pp-"}},
      {"sign-in answer", msg::Validating{answer}, {"Validating", "Martin", "Lycee", "userToken"},
       {"tok-SECRET", "pw-SECRET"}},
      {"connection answer", msg::SpawnDownload{answer}, {"SpawnDownload", "\"userId\":7"},
       {"tok-SECRET", "pw-SECRET"}},
      {"school", msg::ChooseSchool{Json{{"id", 3}, {"password", "x-SECRET"}}}, {"ChooseSchool", "\"id\":3"},
       {"x-SECRET"}},
      {"user name", msg::UsernameChanged{"alice"}, {"UsernameChanged(\"alice\")"}, {}},
      {"text with a line break", msg::SpawnMessage{"a\nb"}, {"SpawnMessage(\"a\\nb\")"}, {}},
      {"settings from a window", msg::SpawnSettings{4}, {"SpawnSettings(4)"}, {}},
      {"settings from the core", msg::SpawnSettings{}, {"SpawnSettings(none)"}, {}},
      {"close", msg::CloseWindow{9}, {"CloseWindow(9)"}, {}},
      {"proxy type", msg::ProxyTypeSelected{ProxyType::NoProxy}, {"ProxyTypeSelected(NoProxy)"}, {}},
      {"download step",
       msg::DownloadProgressed{progress::Download{50.5f, "bin/java", 3, 10}},
       {"DownloadProgressed(Download", "50.5", "\"bin/java\"", "current: 3", "total: 10"}, {}},
      {"finish", msg::DownloadProgressed{progress::Finish{}}, {"DownloadProgressed(Finish)"}, {}},
  };
  for (const auto& c : cases) {
    const std::string text = to_string(c.message);
    for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.what << ": " << text;
    for (const auto& s : c.hidden) EXPECT_EQ(text.find(s), std::string::npos) << c.what << ": " << text;
  }
}

TEST(MessageText, CopiesOwnTheirPayload) {
  auto original = std::make_unique<Message>(msg::Validating{Json{{"firstName", "Ana"}}});
  const Message copy = *original;
  original.reset();
  EXPECT_EQ(std::get<msg::Validating>(copy).answer.at("firstName"), "Ana");
}

TEST(SendMessages, DeliversBothInOrderWithTheCloseDelayed) {
  for (const bool close_first : {true, false}) {
    const Message close = msg::CloseWindow{5};
    const Message other = msg::SpawnLogin{};
    const Command command = close_first ? send_messages(close, other) : send_messages(other, close);
    ASSERT_EQ(command.actions.size(), 2u);
    std::vector<std::pair<std::string, std::chrono::milliseconds>> results;
    for (const auto& a : command.actions) {
      const auto& task = std::get<action::RunTask>(a).task;
      const auto start = std::chrono::steady_clock::now();
      const Message m = task();
      results.emplace_back(to_string(m), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start));
    }
    const std::size_t c = close_first ? 0 : 1;
    EXPECT_EQ(results[c].first, "CloseWindow(5)");
    EXPECT_EQ(results[1 - c].first, "SpawnLogin");
    EXPECT_GE(results[c].second.count(), 100) << "the close must wait";
  }
}

}  // namespace
}  // namespace talvio

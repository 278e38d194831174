#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "app/main_application.hpp"
#include "core/fatal_error.hpp"
#include "support/commands.hpp"
#include "support/env.hpp"
#include "support/fake_runtime.hpp"
#include "support/message_text.hpp"
#include "windows/choose_school_window.hpp"
#include "windows/downloading_window.hpp"
#include "windows/login_window.hpp"
#include "windows/message_window.hpp"
#include "windows/settings_window.hpp"

namespace talvio {
namespace {

using Handler = std::function<std::optional<Command>(const Message&)>;

// A stream that yields the messages it was given, then ends.
class ListStream : public MessageStream {
 public:
  explicit ListStream(std::vector<Message> items) : items_(items.begin(), items.end()) {}
  std::optional<Message> next() override {
    if (items_.empty()) return std::nullopt;
    Message m = items_.front();
    items_.pop_front();
    return m;
  }
  void cancel() override { items_.clear(); }

 private:
  std::deque<Message> items_;
};

// A window that writes every message it is offered into a shared log and handles what its
// handler says it handles.
class ProbeWindow : public Window {
 public:
  ProbeWindow(std::string name, std::shared_ptr<std::vector<std::string>> log, Handler handler = {})
      : name_(std::move(name)), log_(std::move(log)), handler_(std::move(handler)) {}

  std::optional<Subscription> stream;

  std::string title() const override { return "Talvio - " + name_; }
  Size size() const override { return {320, 200}; }
  std::optional<Command> update(const Message& m, Settings&) override {
    log_->push_back(name_ + " " + to_string(m));
    return handler_ ? handler_(m) : std::nullopt;
  }
  ui::Element view(const ui::Theme&, const Settings&) const override {
    return ui::Text{name_ + " " + std::to_string(own_id())};
  }
  std::optional<Subscription> subscription() const override { return stream; }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  Handler handler_;
};

Handler handles(std::size_t variant_index) {
  return [variant_index](const Message& m) -> std::optional<Command> {
    if (m.index() == variant_index) return Command::none();
    return std::nullopt;
  };
}

constexpr std::size_t USERNAME_CHANGED = 8;
static_assert(std::is_same_v<std::variant_alternative_t<USERNAME_CHANGED, Message>, msg::UsernameChanged>);

auto new_log() { return std::make_shared<std::vector<std::string>>(); }

TEST(MainApplication, FirstWindowIsZeroAndLaterIdsCountUpWithoutReuse) {
  MainApplication app(Settings{}, std::make_unique<ProbeWindow>("first", new_log()));
  test::FakeRuntime runtime;
  app.run(runtime);
  EXPECT_EQ(runtime.events, std::vector<std::string>{"open 0"});
  EXPECT_EQ(runtime.opened_with.at(0).size, (Size{320, 200}));
  EXPECT_EQ(runtime.opened_with.at(0).icon, "app_icon");
  EXPECT_EQ(runtime.titles.at(0), "Talvio - first");

  std::vector<WindowId> ids;
  for (int round = 0; round < 3; ++round) {
    runtime.send(msg::SpawnMessage{"texte " + std::to_string(round)});
    const WindowId id = *std::prev(runtime.open.end());
    ASSERT_TRUE(app.windows().count(id));
    EXPECT_EQ(app.windows().at(id)->title(), "Talvio - Message");
    ids.push_back(id);
    runtime.send(msg::CloseWindow{id});
    EXPECT_FALSE(app.windows().count(id));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i], 0u);
    if (i > 0) {
      EXPECT_GT(ids[i], ids[i - 1]) << "an id came back after its window closed";
    }
  }
  EXPECT_EQ(runtime.open, std::set<WindowId>{0});
}

TEST(MainApplication, OfferStopsAtTheFirstWindowThatHandles) {
  auto log = new_log();
  MainApplication app(Settings{}, std::make_unique<ProbeWindow>("a", log, handles(USERNAME_CHANGED)));
  (void)app.open_window(std::make_unique<ProbeWindow>("b", log, handles(USERNAME_CHANGED)));

  test::CaptureFd err(2);
  const Command handled = app.update(msg::UsernameChanged{"x"});
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(log->size(), 1u) << "a handled message is offered to one window only";
  EXPECT_EQ(err.text(), "");

  log->clear();
  (void)app.update(msg::PasswordChanged{"y"});
  EXPECT_EQ(log->size(), 2u) << "a message nobody handles is offered to every window";
  EXPECT_EQ(err.text(), "Unexpected message called\n");
}

TEST(MainApplication, HandledCommandIsTheResultAndTheCoreDoesNotAct) {
  auto log = new_log();
  // A window that takes CloseWindow for itself: the core must not close anything.
  MainApplication app(Settings{}, std::make_unique<ProbeWindow>("a", log, [](const Message& m) -> std::optional<Command> {
    if (std::holds_alternative<msg::CloseWindow>(m)) return Command::task([] { return Message{msg::SpawnLogin{}}; });
    return std::nullopt;
  }));
  const Command c = app.update(msg::CloseWindow{0});
  EXPECT_TRUE(test::closed(c).empty());
  EXPECT_EQ(test::run_tasks(c).size(), 1u);
  EXPECT_TRUE(app.windows().count(0));
}

struct SpawnCase {
  const char* what;
  Message message;
  std::function<bool(Window&)> is_right_kind;
};

TEST(MainApplication, EachSpawnOpensANewWindowOfItsKind) {
  const std::vector<SpawnCase> cases = {
      {"message", msg::SpawnMessage{"Erreur"}, [](Window& w) { return dynamic_cast<MessageWindow*>(&w) != nullptr; }},
      {"login", msg::SpawnLogin{}, [](Window& w) { return dynamic_cast<LoginWindow*>(&w) != nullptr; }},
      {"settings", msg::SpawnSettings{}, [](Window& w) { return dynamic_cast<SettingsWindow*>(&w) != nullptr; }},
      {"school choice", msg::SpawnChooseSchool{}, [](Window& w) { return dynamic_cast<ChooseSchoolWindow*>(&w) != nullptr; }},
      {"download", msg::SpawnDownload{Json{{"files", Json::array()}}},
       [](Window& w) { return dynamic_cast<DownloadingWindow*>(&w) != nullptr; }},
  };
  MainApplication app(Settings{}, std::make_unique<ProbeWindow>("first", new_log()));
  for (const auto& c : cases) {
    for (int twice = 0; twice < 2; ++twice) {  // no check for a window of the same kind
      const std::size_t before = app.windows().size();
      const Command command = app.update(c.message);
      const auto opened = test::opened(command);
      ASSERT_EQ(opened.size(), 1u) << c.what;
      ASSERT_TRUE(app.windows().count(opened[0])) << c.what << ": opened before it is registered";
      Window& w = *app.windows().at(opened[0]);
      EXPECT_TRUE(c.is_right_kind(w)) << c.what;
      EXPECT_EQ(std::get<action::OpenWindow>(command.actions[0]).settings.size, w.size()) << c.what;
      EXPECT_EQ(app.windows().size(), before + 1) << c.what;
      EXPECT_EQ(app.title(opened[0]), w.title()) << c.what;
    }
  }
}

TEST(MainApplication, SettingsWithAnIdOpenThenTheAskingWindowClosesLate) {
  MainApplication app(Settings{}, std::make_unique<MessageWindow>("Erreur"));
  test::FakeRuntime runtime;
  app.run(runtime);
  runtime.send(msg::SpawnSettings{0});

  ASSERT_EQ(runtime.events.size(), 3u);
  EXPECT_EQ(runtime.events[0], "open 0");
  EXPECT_EQ(runtime.events[1].rfind("open ", 0), 0u);
  EXPECT_EQ(runtime.events[2], "close 0");
  EXPECT_GE(runtime.least_open, 1u) << "the run would have ended between the two windows";

  ASSERT_EQ(runtime.deliveries.size(), 3u);
  EXPECT_EQ(runtime.deliveries[1].message, "SpawnSettings(none)");
  EXPECT_EQ(runtime.deliveries[2].message, "CloseWindow(0)");
  EXPECT_GE(runtime.deliveries[2].task_time.count(), 100);

  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_NE(dynamic_cast<SettingsWindow*>(app.windows().begin()->second.get()), nullptr);
}

TEST(MainApplication, MessagesNobodyTakesArePrintedAndChangeNothing) {
  const std::vector<Message> strays = {
      msg::DownloadProgressed{progress::Check{10, "bin/java", 1, 10}}, msg::StartSoftware{},
      msg::ValidateButtonPressed{}, msg::Validating{Json::object()}, msg::SignoutPressed{}};
  MainApplication app(Settings{}, std::make_unique<MessageWindow>("Erreur"));
  for (const auto& m : strays) {
    test::CaptureFd err(2);
    const Command c = app.update(m);
    EXPECT_TRUE(c.empty()) << to_string(m);
    EXPECT_EQ(err.text(), "Unexpected message called\n") << to_string(m);
    EXPECT_EQ(app.windows().size(), 1u);
  }
}

TEST(MainApplication, CloseOfAnUnknownIdStillGivesTheCloseCommand) {
  MainApplication app(Settings{}, std::make_unique<MessageWindow>("Erreur"));
  const Command c = app.update(msg::CloseWindow{424242});
  EXPECT_EQ(test::closed(c), std::vector<WindowId>{424242});
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST(MainApplication, TitleOrViewOfAnUnknownIdIsAFatalStop) {
  MainApplication app(Settings{}, std::make_unique<MessageWindow>("Erreur"));
  for (const bool view : {false, true}) {
    try {
      if (view)
        (void)app.view(99999);
      else
        (void)app.title(99999);
      ADD_FAILURE() << "no fatal stop";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "No window with the id 99999 found");
    }
  }
}

TEST(MainApplication, SubscriptionComesFromAWindowAndGoesWithIt) {
  auto log = new_log();
  auto first = std::make_unique<ProbeWindow>("first", log);
  first->stream = Subscription{"numbers", [] {
                                 std::vector<Message> items;
                                 for (int i = 0; i < 3; ++i)
                                   items.push_back(msg::DownloadProgressed{progress::Check{float(i), "f", 0, 3}});
                                 return std::make_unique<ListStream>(items);
                               }};
  MainApplication app(Settings{}, std::move(first));
  (void)app.open_window(std::make_unique<ProbeWindow>("plain", log));
  test::FakeRuntime runtime;
  runtime.pull_subscriptions = true;
  test::CaptureFd err(2);  // the progress is handled by nobody here
  app.run(runtime);
  EXPECT_EQ(runtime.subscriptions, std::vector<std::string>{"numbers"});
  ASSERT_EQ(runtime.deliveries.size(), 3u);
  EXPECT_NE(runtime.deliveries[2].message.find("percentage: 2"), std::string::npos);

  runtime.send(msg::CloseWindow{0});
  EXPECT_FALSE(app.subscription().has_value());
}

TEST(WindowIds, CounterIsSharedAndIncreasing) {
  const WindowId a = next_window_id();
  const WindowId b = next_window_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace talvio

/*
 * Drives the Qt renderer and runtime with small windows made for the purpose, then checks widgets,
 * pixels and the way a run ends. For most tests a Session owns the application and the runtime;
 * input goes to real widgets, becomes messages that change the window's state, and the new view is
 * drawn after that. State and screen therefore change at different moments, and tests spin the
 * event loop until a counter, a title or a widget shows the expected result before they check
 * further. The tests of how a run ends call the application's own run instead, and the updater
 * tests start a separate program and judge it by exit status, output and files.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/embedded_images.hpp"
#include "core/fatal_error.hpp"
#include "app/main_application.hpp"
#include "support/env.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "ui/qt/widgets.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

using ui::qt::LookButton;
using ui::qt::QtRuntime;
using ui::qt::TextWidget;

// A small form whose state changes with every message, to drive the renderer.
class FormWindow : public Window {
 public:
  std::string value;
  // Counts refused input too, so a test can wait for a message that leaves the value as it was.
  int edits = 0;
  bool flag = false;
  int presses = 0;
  ProxyType choice = ProxyType::Automatic;
  int selections = 0;

  // The title shows the counters: once it is on screen, so is the view of the same state.
  std::string title() const override {
    // Edits come first, then presses, then radio selections: seven typed letters and nothing else
    // give "Talvio - 7/0/0".
    return "Talvio - " + std::to_string(edits) + "/" + std::to_string(presses) + "/" +
           std::to_string(selections);
  }
  Size size() const override { return {400, 360}; }
  std::optional<Command> update(const Message& m, Settings&) override {
    if (auto* u = std::get_if<msg::UsernameChanged>(&m)) {
      // Digits are refused: the field must show the state, not what was typed.
      value.clear();
      // The value is rebuilt from the whole text received, not from the one new character:
      // "bonX5jour" becomes "bonXjour", while the edit counter still goes up.
      for (char ch : u->text)
        if (ch < '0' || ch > '9') value += ch;
      ++edits;
      return Command::none();
    }
    if (auto* i = std::get_if<msg::IncorrectInputs>(&m)) {
      flag = i->flag;
      ++presses;
      return Command::none();
    }
    if (auto* p = std::get_if<msg::ProxyTypeSelected>(&m)) {
      choice = p->type;
      ++selections;
      return Command::none();
    }
    return std::nullopt;
  }
  ui::Element view(const ui::Theme&, const Settings&) const override {
    ui::Column c;
    c.padding = ui::Padding::all(10);
    c.spacing = 5;
    // The label must stand directly before the input: the naming test expects the input to take
    // "Nom" as its accessible name from it.
    c.children.push_back(look::text("Nom"));
    ui::TextInput input;
    input.placeholder = "Identifiant";
    input.value = value;
    input.on_input = [](std::string t) { return Message{msg::UsernameChanged{std::move(t)}}; };
    c.children.push_back(input);
    // This text changes with each edit, so typing redraws a neighbour of the field; the field
    // itself must survive that with its focus and cursor.
    c.children.push_back(look::text("modifications : " + std::to_string(edits)));
    ui::Button b;
    b.content.push_back(look::text("Basculer"));
    b.on_press = Message{msg::IncorrectInputs{!flag}};  // changes with the state
    c.children.push_back(b);
    // Both radios take their checked state from the same field, so one view cannot show two of
    // them selected.
    c.children.push_back(ui::Radio{"Automatique", choice == ProxyType::Automatic,
                                   msg::ProxyTypeSelected{ProxyType::Automatic}});
    c.children.push_back(ui::Radio{"Aucun", choice == ProxyType::NoProxy,
                                   msg::ProxyTypeSelected{ProxyType::NoProxy}});
    // Without an input action the field is disabled, which is how editable_input tells it from the
    // first one.
    ui::TextInput fixed;
    fixed.value = "lecture seule";
    c.children.push_back(fixed);
    return c;
  }
};

// Owns the application and the runtime of one test; the first window is given.
struct Session {
  // The plain pointer is taken in the initialiser list, before the body moves the window into the
  // application; after the move, first would be empty.
  template <typename W>
  explicit Session(std::unique_ptr<W> first) : window(first.get()) {
    app = std::make_unique<MainApplication>(Settings{}, std::move(first));
    runtime = std::make_unique<QtRuntime>();
  }
  // The runtime was started with a reference to the application, so it has to go first; the
  // explicit reset keeps that true even if the members are reordered.
  ~Session() { runtime.reset(); }
  // Needed before a test touches top, which is null until here. Waiting for the active window
  // matters because Qt gives keyboard focus to a widget only in an active window, and the later
  // focus checks depend on it.
  void start() {
    runtime->start(*app, 0, WindowSettings{window->size()});
    top = runtime->window(0);
    top->activateWindow();
    runtime->run_until([&] { return top->isActiveWindow(); });
  }
  bool until(const std::function<bool()>& done) { return runtime->run_until(done); }

  // Not owned: the application holds the window, and this pointer is good only as long as it does.
  Window* window;
  std::unique_ptr<MainApplication> app;
  std::unique_ptr<QtRuntime> runtime;
  QWidget* top = nullptr;
};

// Gives the first enabled input, or null if there is none. Widgets exist only once the session has
// started, so call it after start().
QLineEdit* editable_input(QWidget* top) {
  for (auto* e : top->findChildren<QLineEdit*>())
    if (e->isEnabled()) return e;
  return nullptr;
}

TEST(Renderer, TypingKeepsTheFieldItsFocusAndItsCursor) {
  auto form = std::make_unique<FormWindow>();
  // Kept before ownership moves to the session, so the test can read the counters while the
  // application runs the window.
  FormWindow* state = form.get();
  Session run(std::move(form));
  run.start();
  QLineEdit* edit = editable_input(run.top);
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  ASSERT_TRUE(run.until([&] { return edit->hasFocus(); }));

  QTest::keyClicks(edit, "bonjour");
  // The state changes before the redraw, so the title is awaited as well; with the counter alone,
  // the checks below could look at the widgets of the previous view.
  ASSERT_TRUE(run.until([&] {
    return state->edits == 7 && run.top->windowTitle() == "Talvio - 7/0/0";
  }));
  // The same pointer means the redraw updated the existing widget; a new one would lose focus,
  // cursor and selection.
  EXPECT_EQ(editable_input(run.top), edit) << "the field was rebuilt";
  EXPECT_TRUE(edit->hasFocus());
  EXPECT_EQ(edit->text(), "bonjour");
  EXPECT_EQ(edit->cursorPosition(), 7);

  // Typing in the middle keeps the cursor where the user put it.
  edit->setCursorPosition(3);
  // The letter goes in at position 3 of "bonjour", giving "bonXjour" with the cursor after it, at
  // 4. A redraw that set the text again without care would move the cursor to the end.
  QTest::keyClicks(edit, "X");
  ASSERT_TRUE(run.until([&] { return state->edits == 8; }));
  // The result is not asserted here, because the comparison on the next line reports the actual
  // text if the wait runs out.
  run.until([&] { return edit->text() == "bonXjour"; });
  EXPECT_EQ(edit->text(), "bonXjour");
  EXPECT_EQ(edit->cursorPosition(), 4);
  EXPECT_TRUE(edit->hasFocus());

  // A refused character: the field shows the window's value again.
  QTest::keyClicks(edit, "5");
  // The field first holds "bonX5jour" and the window reduces it to the value it had before. The
  // state is then equal to the old one, yet the field must still be corrected, so a renderer that
  // compares only old and new views would fail here.
  ASSERT_TRUE(run.until([&] { return state->edits == 9; }));
  EXPECT_TRUE(run.until([&] { return edit->text() == "bonXjour"; })) << edit->text().toStdString();
  EXPECT_TRUE(edit->hasFocus());
}

TEST(Renderer, ControlsSendTheMessageOfTheCurrentView) {
  auto form = std::make_unique<FormWindow>();
  FormWindow* state = form.get();
  Session run(std::move(form));
  run.start();
  auto* button = run.top->findChild<LookButton*>();
  ASSERT_NE(button, nullptr);
  // The flag starts false, so the presses send true, false, true. A button that kept the message
  // of its first view would send true again on the second press and fail the check.
  for (int press = 1; press <= 3; ++press) {
    QTest::mouseClick(button, Qt::LeftButton);
    const QString shown = QString("Talvio - 0/%1/0").arg(press);
    // The title shows that the view carrying the next message is on screen; clicking earlier could
    // send the old one again.
    ASSERT_TRUE(run.until([&] { return run.top->windowTitle() == shown; }));
    // Each press sends the flag of the view it was made on: it alternates.
    EXPECT_EQ(state->flag, press % 2 == 1) << "press " << press;
  }
  EXPECT_EQ(run.top->findChild<LookButton*>(), button);

  // Radios are exclusive by the window's state, not by Qt's grouping.
  auto radios = run.top->findChildren<QRadioButton*>();
  // Index 0 is "Automatique" and index 1 is "Aucun", in the order the view lists them; the checks
  // that follow rely on it.
  ASSERT_EQ(radios.size(), 2);
  EXPECT_TRUE(radios[0]->isChecked());
  EXPECT_FALSE(radios[1]->isChecked());
  QTest::mouseClick(radios[1], Qt::LeftButton);
  // Three presses from the loop above and one selection give "0/3/1".
  ASSERT_TRUE(run.until([&] { return run.top->windowTitle() == "Talvio - 0/3/1"; }));
  EXPECT_EQ(state->choice, ProxyType::NoProxy);
  EXPECT_FALSE(radios[0]->isChecked());
  EXPECT_TRUE(radios[1]->isChecked());
  // Pressing the selected one again leaves it selected.
  QTest::mouseClick(radios[1], Qt::LeftButton);
  // Selecting the chosen radio again still sends a message, so the last counter becomes 2 although
  // the choice stays the same.
  ASSERT_TRUE(run.until([&] { return run.top->windowTitle() == "Talvio - 0/3/2"; }));
  // Waited for, since the click may alter the widget before the redraw brings it back to the
  // window's state.
  EXPECT_TRUE(run.until([&] { return radios[1]->isChecked(); }));
  EXPECT_FALSE(radios[0]->isChecked());
}

TEST(Renderer, NamesControlsAndTabsInReadingOrder) {
  Session run(std::make_unique<FormWindow>());
  run.start();
  QLineEdit* edit = editable_input(run.top);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->accessibleName(), "Nom") << "named after the label before it";
  auto* button = run.top->findChild<LookButton*>();
  EXPECT_EQ(button->accessibleName(), "Basculer");
  QLineEdit* fixed = nullptr;
  // The form has two inputs, so the one that is not the editable input is the read-only one.
  for (auto* e : run.top->findChildren<QLineEdit*>())
    if (e != edit) fixed = e;
  ASSERT_NE(fixed, nullptr);
  EXPECT_FALSE(fixed->isEnabled()) << "an input without an edit action is read-only";
  EXPECT_EQ(fixed->text(), "lecture seule");

  // The radio buttons are one stop, the selected one; then round to the first control.
  auto radios = run.top->findChildren<QRadioButton*>();
  ASSERT_TRUE(radios[0]->isChecked());
  // The expected stops after each Tab, with the starting point at index 0 and again at the end for
  // the wrap. The unselected radio and the disabled input are left out because Tab must skip them.
  const std::vector<QWidget*> order = {edit, button, radios[0], edit};
  edit->setFocus();
  ASSERT_TRUE(run.until([&] { return edit->hasFocus(); }));
  for (std::size_t i = 1; i < order.size(); ++i) {
    // The key goes to whatever has the focus now, so each step starts where the previous one
    // ended. QTest delivers it directly, and no wait is needed before the check.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), order[i]) << "tab " << i;
  }
}

// A window whose subscription sends a burst of messages as fast as it can.
class BurstWindow : public Window {
 public:
  static constexpr int COUNT = 5000;
  int received = 0;
  bool in_order = true;
  // Mutable because view() is const, yet has to count how often it is called.
  mutable int views = 0;

  std::string title() const override { return "Talvio - " + std::to_string(received); }
  Size size() const override { return {300, 100}; }
  std::optional<Command> update(const Message& m, Settings&) override {
    auto* p = std::get_if<msg::DownloadProgressed>(&m);
    if (!p) return std::nullopt;
    const auto& step = std::get<progress::Download>(p->progress);
    // Each message carries its index, which must equal the number received so far: the first
    // carries 0 while received is 0. One mismatch leaves the flag false for good, so a lost,
    // repeated or swapped message is noticed even if later ones line up.
    in_order = in_order && step.current == static_cast<std::uint64_t>(received);
    ++received;
    return Command::none();
  }
  ui::Element view(const ui::Theme&, const Settings&) const override {
    ++views;
    ui::ProgressBar bar;
    // With 2500 of the 5000 messages received the bar stands at 50.
    bar.value = 100.0f * static_cast<float>(received) / COUNT;
    return ui::Column{{look::text(std::to_string(received)), bar}};
  }
  std::optional<Subscription> subscription() const override {
    // The identity is the same on each call although the window's state changes. A stream started
    // anew would count from 0 again and break the order check.
    return Subscription{"burst", [] {
      struct Burst : MessageStream {
        // Atomic so that next() and cancel() may be called from different threads.
        std::atomic<int> next_index{0};
        std::atomic<bool> cancelled{false};
        std::optional<Message> next() override {
          const int i = next_index++;
          // An empty result ends the stream, either after indices 0 to 4999 have been sent or as
          // soon as it is cancelled.
          if (cancelled || i >= COUNT) return std::nullopt;
          return Message{msg::DownloadProgressed{progress::Download{0, "f", std::uint64_t(i), COUNT}}};
        }
        void cancel() override { cancelled = true; }
      };
      return std::make_unique<Burst>();
    }};
  }
};

TEST(Runtime, ABurstOfMessagesGivesFewRedraws) {
  auto burst = std::make_unique<BurstWindow>();
  BurstWindow* state = burst.get();
  Session run(std::move(burst));
  run.start();
  EXPECT_EQ(run.runtime->subscription_identity(), "burst");
  // Given a longer limit than the other waits, since 5000 messages have to pass through the window
  // first.
  ASSERT_TRUE(run.runtime->run_until([&] { return state->received == BurstWindow::COUNT; },
                                     std::chrono::seconds(60)));
  EXPECT_TRUE(state->in_order) << "messages must be handled in order of arrival";
  EXPECT_TRUE(run.until([&] { return run.top->windowTitle() == "Talvio - 5000"; }));
  // The limit is 500 views for 5000 messages; one redraw per message would need about ten times
  // that.
  EXPECT_LT(state->views, BurstWindow::COUNT / 10) << "one redraw per batch, not per message";
}

// A window with one button whose press message is chosen by the test.
class ButtonWindow : public Window {
 public:
  // Without a handler the window takes no message itself, and the press is left to the
  // application.
  explicit ButtonWindow(Message press, std::function<std::optional<Command>(const Message&)> handler = {})
      : press_(std::move(press)), handler_(std::move(handler)) {}
  std::string title() const override { return "Talvio - Bouton"; }
  Size size() const override { return {200, 100}; }
  std::optional<Command> update(const Message& m, Settings&) override {
    // An empty result means "not handled here". The close test depends on it: CloseWindow passes
    // through to the application, which then closes the window.
    return handler_ ? handler_(m) : std::nullopt;
  }
  ui::Element view(const ui::Theme&, const Settings&) const override {
    ui::Button b;
    b.content.push_back(look::text("OK"));
    b.on_press = press_;
    return b;
  }

 private:
  Message press_;
  std::function<std::optional<Command>(const Message&)> handler_;
};

// Called before the run starts, because the run blocks the test. The timer fires once the event
// loop turns, and the runtime is captured by reference, so it must still exist then. With no
// window 0 at that moment, no click is made.
void click_later(QtRuntime& runtime) {
  QTimer::singleShot(0, [&runtime] {
    if (QWidget* w = runtime.window(0)) QTest::mouseClick(w->findChild<LookButton*>(), Qt::LeftButton);
  });
}

struct EndCase {
  const char* what;
  // Only schedules the ending; it is called before the run, when there may be no window yet.
  std::function<void(QtRuntime&)> act;
};

TEST(Runtime, RunEndsWhenTheLastWindowCloses) {
  const std::vector<EndCase> cases = {
      {"window manager", [](QtRuntime& r) {
         QTimer::singleShot(0, [&r] { r.window(0)->close(); });
       }},
      {"close message", click_later},
  };
  for (const auto& c : cases) {
    // The button's message names window 0, the first one. In the window manager case the button is
    // never pressed and the close comes from Qt.
    MainApplication app(Settings{}, std::make_unique<ButtonWindow>(msg::CloseWindow{0}));
    QtRuntime runtime;
    c.act(runtime);
    EXPECT_NO_THROW(app.run(runtime)) << c.what;
    EXPECT_EQ(runtime.open_windows(), 0u) << c.what;
  }
}

// Whatever a task or an update throws ends the run as a fatal stop with a text; nothing
// reaches std::terminate.
TEST(Runtime, FatalStopInATaskEndsTheRunWithIt) {
  struct Case {
    const char* name;
    bool in_task;  // else in the window's update, on the UI thread
    std::function<void()> fail;
    std::string text, detail;
  };
  // A FatalError keeps its own text and detail. Anything else gets a text that depends on where it
  // was thrown, task or update, with what() as the detail for a standard exception and a fixed
  // phrase for other types. So runtime_error("boom") in a task gives "A background task failed"
  // and "boom".
  const std::vector<Case> cases = {
      {"fatal stop in a task", true, [] { throw FatalError("Failed to create client", "boom"); },
       "Failed to create client", "boom"},
      {"standard exception in a task", true, [] { throw std::runtime_error("boom"); },
       "A background task failed", "boom"},
      {"anything else in a task", true, [] { throw 42; }, "A background task failed",
       "an error of unknown kind"},
      {"standard exception in an update", false, [] { throw std::length_error("too long"); },
       "Failed to run application", "too long"},
      {"anything else in an update", false, [] { throw "a bare text"; },
       "Failed to run application", "an error of unknown kind"},
  };
  for (const auto& c : cases) {
    MainApplication app(Settings{}, std::make_unique<ButtonWindow>(
        msg::ValidateButtonPressed{}, [&c](const Message& m) -> std::optional<Command> {
          if (!std::holds_alternative<msg::ValidateButtonPressed>(m)) return std::nullopt;
          // Thrown on the UI thread, out of update() itself, before a task exists.
          if (!c.in_task) c.fail();
          // The case is captured by reference, which holds because the list of cases outlives the
          // application and the runtime of each turn.
          return Command::task([&c]() -> Message {
            c.fail();
            // Not reached, as each case's fail throws; it only gives the task its result type.
            return msg::SignoutPressed{};
          });
        }));
    QtRuntime runtime;
    click_later(runtime);
    try {
      app.run(runtime);
      // Reached only when the run returns normally, which would mean that the error was swallowed.
      ADD_FAILURE() << c.name << ": the run went on after a fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), c.text) << c.name;
      EXPECT_EQ(e.detail(), c.detail) << c.name;
    }
  }
}

TEST(Looks, FlatButtonAndInputBordersDrawTheirColours) {
  class LookWindow : public Window {
   public:
    std::string title() const override { return "Talvio - Looks"; }
    Size size() const override { return {400, 200}; }
    std::optional<Command> update(const Message&, Settings&) override { return std::nullopt; }
    ui::Element view(const ui::Theme&, const Settings&) const override {
      // An empty look asks for the default border, so one helper makes both inputs compared below.
      auto input = [](std::optional<ui::BorderColours> look) {
        ui::TextInput t;
        t.look = look;
        t.on_input = [](std::string s) { return Message{msg::UsernameChanged{std::move(s)}}; };
        return t;
      };
      ui::Column c;
      c.padding = ui::Padding::all(20);
      c.spacing = 10;
      c.children.push_back(look::settings_button(own_id()));
      c.children.push_back(input(look::border_colours_error()));
      c.children.push_back(input(std::nullopt));
      return c;
    }
  };
  Session run(std::make_unique<LookWindow>());
  run.start();

  auto* button = run.top->findChild<LookButton*>();
  ASSERT_NE(button, nullptr);
  // Taken before the enter event, as the reference for the hovered picture.
  const QImage plain = button->grab().toImage();
  // A made-up enter event puts the button in its hovered state without depending on where the real
  // pointer is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(button, &enter);
  ASSERT_TRUE(button->hovered());
  EXPECT_EQ(button->grab().toImage(), plain) << "the flat look does not change on hover";
  EXPECT_EQ(plain.pixelColor(1, 1), run.top->palette().color(QPalette::Window)) << "no background";

  auto inputs = run.top->findChildren<QLineEdit*>();
  ASSERT_EQ(inputs.size(), 2);
  struct BorderCase {
    QLineEdit* input;
    bool focused;
    QColor border;
  };
  // The error look stays red with or without focus; the default look goes from grey to blue when
  // focused.
  const std::vector<BorderCase> cases = {
      {inputs[0], false, QColor(255, 0, 0)}, {inputs[0], true, QColor(255, 0, 0)},
      {inputs[1], false, QColor(160, 160, 160)}, {inputs[1], true, QColor(48, 140, 198)},
  };
  for (const auto& c : cases) {
    if (c.focused) {
      c.input->setFocus();
      ASSERT_TRUE(run.until([&] { return c.input->hasFocus(); }));
    } else {
      // Giving the focus to the window itself takes it from the inputs, whichever of them had it.
      run.top->setFocus();
      ASSERT_TRUE(run.until([&] { return !c.input->hasFocus(); }));
    }
    const QImage image = c.input->grab().toImage();
    // The left edge at half height lies on the straight part of the border, clear of the rounded
    // corners.
    EXPECT_EQ(image.pixelColor(0, image.height() / 2), c.border)
        << (c.input == inputs[0] ? "error look" : "default look") << (c.focused ? ", focused" : "");
    // Shapes are drawn without antialiasing: the rounded corner holds the border's colour, the
    // field's and nothing (the window's ground, outside the widget's own drawing), and no blend.
    const QSet<QRgb> allowed = {c.border.rgb(), QApplication::palette().color(QPalette::Base).rgb(),
                                qRgba(0, 0, 0, 0)};
    // Sixteen pixels cover the top left corner; a single blended shade there would show that
    // antialiasing was on.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_TRUE(allowed.contains(image.pixel(x, y)))
            << "corner pixel " << x << "," << y << ": " << QColor::fromRgba(image.pixel(x, y)).name(QColor::HexArgb).toStdString();
  }
}

// Every custom look as stated, in each state: the normal look, the hovered look under the
// pointer, and the normal look again, all of it, while held down.
TEST(Looks, HoverAndPressDrawTheStatedLooks) {
  struct Named {
    const char* name;
    ui::ButtonLook look;
  };
  // Static because the local window class below reads it, and a local class cannot use the
  // automatic variables of the function around it.
  static const std::vector<Named> looks = {
      {"link", look::link()},       {"pill outline", look::pill_outline()},
      {"outline", look::outline()}, {"filled", look::filled()},
      {"sign-out", look::signout()}, {"school", look::school()},
  };
  class LookWindow : public Window {
   public:
    std::string title() const override { return "Talvio - Looks"; }
    Size size() const override { return {300, 560}; }
    std::optional<Command> update(const Message&, Settings&) override { return std::nullopt; }
    ui::Element view(const ui::Theme&, const Settings&) const override {
      ui::Column c;
      c.padding = ui::Padding::all(20);
      c.spacing = 20;
      for (const auto& l : looks) {
        ui::Button b;
        // Letters made of straight strokes leave pixels in the pure text colour, which the exact
        // colour count below needs.
        b.content.push_back(look::text("IIII HHHH"));
        b.look = l.look;
        b.on_press = Message{msg::IncorrectInputs{false}};
        // The fixed 200 by 50 size keeps the sampled points and the press position inside each
        // button, whatever the label's width.
        b.width = ui::Length::fixed(200);
        b.height = ui::Length::fixed(50);
        c.children.push_back(b);
      }
      ui::TextInput input;
      input.look = look::border_colours_initial();
      input.on_input = [](std::string s) { return Message{msg::UsernameChanged{std::move(s)}}; };
      c.children.push_back(input);
      return c;
    }
  };
  Session run(std::make_unique<LookWindow>());
  run.start();
  auto buttons = run.top->findChildren<LookButton*>();
  ASSERT_EQ(buttons.size(), looks.size());
  // Matches the buttons to the looks by their place on screen, top to bottom, so the pairing does
  // not rest on the order in which Qt lists children.
  std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  const QColor ground = run.top->palette().color(QPalette::Window);

  // The states are run in this order on one button and build on each other: the pointer enters
  // once, stays during the press, and is still there at the release.
  enum State { Normal, Hovered, Pressed, Released };
  const std::vector<std::pair<State, const char*>> states = {
      {Normal, "normal"}, {Hovered, "hovered"}, {Pressed, "pressed"}, {Released, "released"}};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    LookButton* button = buttons[i];
    auto* label = button->findChild<TextWidget*>();
    ASSERT_NE(label, nullptr);
    for (const auto& [state, state_name] : states) {
      SCOPED_TRACE(std::string(looks[i].name) + ", " + state_name);
      if (state == Hovered) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(button, &enter);
      } else if (state == Pressed) {
        QTest::mousePress(button, Qt::LeftButton, {}, QPoint(100, 40));
      } else if (state == Released) {
        // Released inside the button, so this is a full click; its message is ignored by the
        // window, and the hovered look must come back.
        QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(100, 40));
      }
      // A held button is expected in its normal look although the pointer is still over it; after
      // the release it is hovered again.
      const ui::ButtonStyle& want =
          state == Hovered || state == Released ? looks[i].look.hovered : looks[i].look.normal;
      const ui::ButtonStyle& other =
          state == Hovered || state == Released ? looks[i].look.normal : looks[i].look.hovered;
      const QImage image = button->grab().toImage();
      const int h = image.height();
      // For a 200 pixel wide button this samples x = 190 at half height, near the right end and
      // away from the border. A style without a background must let the window's ground show
      // there.
      EXPECT_EQ(image.pixelColor(image.width() - 10, h / 2),
                want.background ? ui::qt::to_qcolor(*want.background) : ground)
          << "background";
      // A style with no border has nothing to sample, so its edge is not checked.
      if (want.border_width > 0) {
        EXPECT_EQ(image.pixelColor(1, h / 2), ui::qt::to_qcolor(want.border_color)) << "border";
      }
      EXPECT_EQ(label->palette().color(QPalette::WindowText), ui::qt::to_qcolor(want.text_color))
          << "text colour";
      // The label as drawn: strokes of the stated colour, none of the other state's.
      const QImage text = label->grab().toImage();
      int wanted = 0, unwanted = 0;
      for (int y = 0; y < text.height(); ++y)
        for (int x = 0; x < text.width(); ++x) {
          wanted += text.pixelColor(x, y) == ui::qt::to_qcolor(want.text_color);
          // When both states share one text colour nothing is counted as unwanted, otherwise
          // correct strokes would fail the test.
          unwanted += other.text_color != want.text_color &&
                      text.pixelColor(x, y) == ui::qt::to_qcolor(other.text_color);
        }
      EXPECT_GT(wanted, 0) << "no stroke of the text colour";
      EXPECT_EQ(unwanted, 0) << "strokes of the other state's text colour";
    }
    QEvent leave(QEvent::Leave);
    // Ends the hover begun by the made-up enter event, so this button does not stay hovered while
    // the next ones are checked.
    QApplication::sendEvent(button, &leave);
  }

  // An input under the pointer shows its focused border while it has no focus.
  auto* input = run.top->findChild<QLineEdit*>();
  ASSERT_NE(input, nullptr);
  // The focus is moved away first, so that the focused border seen later can come only from the
  // pointer.
  run.top->setFocus();
  ASSERT_TRUE(run.until([&] { return !input->hasFocus(); }));
  const auto colours = look::border_colours_initial();
  EXPECT_EQ(input->grab().toImage().pixelColor(0, input->height() / 2),
            ui::qt::to_qcolor(colours.normal));
  QTest::mouseMove(input, QPoint(20, input->height() / 2));
  ASSERT_TRUE(run.until([&] { return input->underMouse(); }));
  EXPECT_FALSE(input->hasFocus());
  EXPECT_EQ(input->grab().toImage().pixelColor(0, input->height() / 2),
            ui::qt::to_qcolor(colours.focused));
}

// The four images compiled into the program decode, with their alpha channel, at the sizes
// they were drawn at; an unknown name has none.
TEST(EmbeddedImages, DecodeAtTheirStoredSizes) {
  const std::vector<std::pair<const char*, QSize>> images = {
      {"app_icon", {256, 256}}, {"settings", {163, 163}}, {"logo", {555, 193}}, {"signout", {512, 512}}};
  for (const auto& [name, size] : images) {
    const auto bytes = embedded_image(name);
    QImage image;
    ASSERT_TRUE(image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG")) << name;
    EXPECT_EQ(image.size(), size) << name;
    EXPECT_TRUE(image.hasAlphaChannel()) << name;
  }
  EXPECT_TRUE(embedded_image("missing").empty());
}

// Runs the real updater with only HOME, PATH and `vars` set, and no display.
struct UpdaterRun {
  int status;
  QString out, err;
};

// Uses EXPECT throughout, since gtest's ASSERT macros cannot be used in a function that returns a
// value; a missing binary is reported and the run still goes on to its end.
UpdaterRun run_updater(const std::string& home, const std::vector<std::pair<QString, QString>>& vars) {
  const QString binary = QStringLiteral(TALVIO_BINARY_DIR "/src/talvio-updater-dev");
  EXPECT_TRUE(QFileInfo::exists(binary)) << "build the talvio-updater-dev target first";
  QProcess process;
  QProcessEnvironment env;  // empty: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM
  env.insert("HOME", QString::fromStdString(home));
  env.insert("PATH", "/usr/bin:/bin");
  // Added last, so a case could also replace HOME or PATH.
  for (const auto& [name, value] : vars) env.insert(name, value);
  // Replaces the inherited environment completely, so the display of the desktop running the tests
  // cannot leak in.
  process.setProcessEnvironment(env);
  process.start(binary, {});
  EXPECT_TRUE(process.waitForFinished(120000));
  // A process ended by a signal, as after an abort, counts as a crash exit and fails here, even
  // though its exit code might look like an ordinary failure.
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
          QString::fromUtf8(process.readAllStandardError())};
}

// The real updater with no display server: a clear fatal stop, not Qt's abort.
TEST(Updater, WithoutADisplayStopsWithTheToolkitFailure) {
  struct DisplayCase {
    const char* what;
    std::vector<std::pair<QString, QString>> vars;
  };
  const std::vector<DisplayCase> cases = {
      {"nothing set", {}},
      {"an X display nobody serves", {{"DISPLAY", ":4791"}}},
      {"Wayland asked without a compositor", {{"QT_QPA_PLATFORM", "wayland"}}},
  };
  for (const auto& c : cases) {
    // A new empty home for each case, so the files found below were made by this run.
    test::TempDir home;
    const UpdaterRun run = run_updater(home.path(), c.vars);
    EXPECT_NE(run.status, 0) << c.what;
    EXPECT_TRUE(run.err.contains("Failed to run application: ")) << c.what << ": " << run.err.toStdString();
    // Start-up reached the toolkit: the storage steps ran first, from an empty HOME.
    const QString h = QString::fromStdString(home.path());
    EXPECT_TRUE(QFileInfo(h + "/.local/share/Talvio").isDir()) << c.what;
    const QFileInfo settings(h + "/.config/Talvio/updater_settings.json");
    EXPECT_TRUE(settings.isFile()) << c.what;
    // The file is created but still empty: a start that stops at the toolkit has saved no
    // settings.
    EXPECT_EQ(settings.size(), 0) << c.what;
  }
}

// Storage and client failures stop the real updater before any request or window, with their
// text on standard error, and leave the settings file as it was.
TEST(Updater, StartUpFailuresStopBeforeAnyRequest) {
  struct StopCase {
    const char* what;
    std::function<void(const QString& home)> prepare;
    const char* text;
  };
  // An ASSERT that fails here leaves only this lambda, not the test, but the failure is still
  // recorded.
  const auto write = [](const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  const QString settings = "/.config/Talvio/updater_settings.json";
  // A regular file in place of a parent directory makes creating anything below it impossible, and
  // a directory in place of the settings file cannot be read as one. Each case blocks a different
  // start-up step and expects that step's own text.
  const std::vector<StopCase> cases = {
      {"a file where the data directory goes",
       [&](const QString& h) { write(h + "/.local/share", "x"); },
       "Failed to create the software directory"},
      {"a file where the configuration directory goes",
       [&](const QString& h) { write(h + "/.config", "x"); }, "Failed to create the main directory"},
      {"a directory where the settings file goes",
       [&](const QString& h) { QDir().mkpath(h + settings); }, "Failed to read the settings file."},
      {"a settings file that is not JSON",
       [&](const QString& h) { write(h + settings, "\n"); }, "Failed to parse settings to json"},
      {"a manual proxy without host",
       [&](const QString& h) { write(h + settings, R"({"proxy":1,"proxy_host":""})"); },
       "Failed to create proxy"},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    const QString h = QString::fromStdString(home.path());
    c.prepare(h);
    // Read after the case is prepared, so the final comparison covers exactly what the updater
    // found.
    const std::string before = test::read_file(home.path() + settings.toStdString());

    const UpdaterRun run = run_updater(home.path(), {});
    EXPECT_NE(run.status, 0) << c.what;
    // The fatal text ends the output (a diagnostic line about the credential store may come first).
    const QStringList lines = run.err.split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(!lines.isEmpty() && lines.last().startsWith(QString::fromUtf8(c.text)))
        << c.what << ": " << run.err.toStdString();
    // No display is set here either, so an updater that got as far as the toolkit would print this
    // text; its absence shows that the stop came earlier.
    EXPECT_FALSE(run.err.contains("Failed to run application")) << c.what;
    EXPECT_FALSE(run.out.contains("Check updater validity")) << c.what << ": " << run.out.toStdString();
    EXPECT_EQ(test::read_file(home.path() + settings.toStdString()), before) << c.what;
  }
}

}  // namespace
}  // namespace talvio

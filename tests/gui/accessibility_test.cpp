// What assistive technology is given, asked as it asks Qt (accessible interfaces, their
// actions, the events sent), on the real runtime (offscreen). The whole run over the desktop's
// accessibility bus is tests/e2e/test_screen_reader_run.sh.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/main_application.hpp"
#include "support/env.hpp"
#include "ui/qt/accessible.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "ui/qt/widgets.hpp"
#include "windows/login_window.hpp"
#include "windows/look.hpp"
#include "windows/settings_window.hpp"

namespace talvio {
namespace {

using ui::qt::QtRuntime;

// One of every kind of element, and state that messages change.
class ProbeWindow : public Window {
 public:
  bool error = false;
  bool checked = false;
  ProxyType choice = ProxyType::Automatic;
  std::string value;
  int messages = 0;

  std::string title() const override { return "Talvio - Essai " + std::to_string(messages); }
  Size size() const override { return {500, 600}; }
  std::optional<Command> update(const Message& m, Settings&) override {
    ++messages;
    if (auto* i = std::get_if<msg::IncorrectInputs>(&m)) {
      error = i->flag;
    } else if (auto* p = std::get_if<msg::ProxyTypeSelected>(&m)) {
      choice = p->type;
    } else if (auto* t = std::get_if<msg::SaveCredentialsToggled>(&m)) {
      checked = t->flag;
    } else if (auto* u = std::get_if<msg::UsernameChanged>(&m)) {
      value = u->text;
    } else {
      --messages;
      return std::nullopt;
    }
    return Command::none();
  }
  ui::Element view(const ui::Theme&, const Settings&) const override {
    ui::Column c;
    c.padding = ui::Padding::all(10);
    c.children.push_back(ui::Image{"logo", 100, 40, "Talvio"});
    c.children.push_back(ui::Space{ui::Length::shrink(), ui::Length::fixed(10)});
    c.children.push_back(look::text("Bienvenue"));
    ui::Text alert = look::text(error ? "Identifiants incorrects" : "");
    alert.role = ui::TextRole::Alert;
    c.children.push_back(alert);

    ui::Row content;
    content.children.push_back(look::text("Ce n'est pas moi"));
    content.children.push_back(ui::Image{"signout", 16, 16, {}});
    ui::Button labelled;
    labelled.content.push_back(content);
    labelled.accessible_description = "Se déconnecter";
    labelled.on_press = Message{msg::IncorrectInputs{!error}};
    c.children.push_back(labelled);

    ui::Button icon;
    icon.content.push_back(ui::Image{"settings", 20, 20, "Paramètres"});
    icon.on_press = Message{msg::IncorrectInputs{false}};
    c.children.push_back(icon);

    c.children.push_back(ui::Checkbox{"Enregistrer", checked, [](bool f) {
                                        return Message{msg::SaveCredentialsToggled{f}};
                                      }});
    ui::Row radios;
    radios.children.push_back(ui::Radio{"Automatique", choice == ProxyType::Automatic,
                                        msg::ProxyTypeSelected{ProxyType::Automatic}});
    radios.children.push_back(ui::Space{ui::Length::fixed(20), ui::Length::shrink()});
    radios.children.push_back(ui::Radio{"Manuelle", choice == ProxyType::Manual,
                                        msg::ProxyTypeSelected{ProxyType::Manual}});
    c.children.push_back(radios);
    if (choice == ProxyType::Manual) {
      ui::Row manual;
      manual.children.push_back(look::text("Hôte :"));
      ui::TextInput host;
      host.value = value;
      host.accessible_name = "Hôte";
      host.on_input = [](std::string t) { return Message{msg::UsernameChanged{std::move(t)}}; };
      if (value.empty()) host.error = "Hôte manquant";
      manual.children.push_back(host);
      c.children.push_back(manual);
    } else {
      // Only this place changes kind: the elements after it keep their widgets.
      c.children.push_back(look::text("Sans hôte"));
    }
    ui::ProgressBar bar;
    bar.value = std::min(100.0f, 10.0f * static_cast<float>(value.size()));
    bar.accessible_name = "Progression";
    c.children.push_back(bar);
    ui::TextInput fixed;
    fixed.value = "lecture seule";
    fixed.accessible_name = "Figé";
    c.children.push_back(fixed);
    return c;
  }
};

// Every event on its way to assistive technology while it lives, the renderer's and Qt's own,
// with the name of its object then and the text it carries.
class EventLog {
 public:
  struct Entry {
    QAccessible::Event type;
    QObject* object;
    QString name;
    QString carried;  // the text inserted, removed or set
  };
  EventLog() {
    entries().clear();
    ui::qt::observe_events(&EventLog::record);
  }
  ~EventLog() { ui::qt::observe_events(nullptr); }
  static std::vector<Entry>& entries() {
    static std::vector<Entry> log;
    return log;
  }
  void clear() { entries().clear(); }
  // Events of this type about an object with this name.
  int count(QAccessible::Event type, const QString& name) const {
    int n = 0;
    for (const auto& e : entries()) n += e.type == type && e.name == name;
    return n;
  }

 private:
  static void record(QAccessibleEvent* event) {
    QAccessibleInterface* iface = event->accessibleInterface();
    QString carried;
    switch (event->type()) {
      case QAccessible::TextInserted:
        carried = static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
        break;
      case QAccessible::TextRemoved:
        carried = static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved();
        break;
      case QAccessible::TextUpdated: {
        auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
        carried = e->textRemoved() + e->textInserted();
        break;
      }
      case QAccessible::ValueChanged:
        carried = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
        break;
      default:
        break;
    }
    entries().push_back({event->type(), event->object(),
                         iface ? iface->text(QAccessible::Name) : QString(), carried});
  }
};

struct Session {
  explicit Session(std::unique_ptr<Window> first, Settings settings = {}) {
    const Size size = first->size();
    app = std::make_unique<MainApplication>(std::move(settings), std::move(first));
    runtime = std::make_unique<QtRuntime>();
    runtime->start(*app, 0, WindowSettings{size});
    top = runtime->window(0);
    runtime->run_until([&] { return top && top->isVisible(); });
    settle();
  }
  ~Session() { runtime.reset(); }
  bool until(const std::function<bool()>& done) { return runtime->run_until(done); }
  void settle() { runtime->run_until([] { return false; }, std::chrono::milliseconds(50)); }

  test::TempHome home;
  std::unique_ptr<MainApplication> app;
  std::unique_ptr<QtRuntime> runtime;
  QWidget* top = nullptr;
};

QAccessibleInterface* of(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

// The tree under `root` in reading order, depth first.
void walk(QAccessibleInterface* node, const std::function<void(QAccessibleInterface*)>& visit) {
  visit(node);
  for (int i = 0; i < node->childCount(); ++i)
    if (QAccessibleInterface* c = node->child(i)) walk(c, visit);
}

QAccessibleInterface* find(QWidget* top, QAccessible::Role role, const QString& name) {
  QAccessibleInterface* found = nullptr;
  walk(of(top), [&](QAccessibleInterface* n) {
    if (!found && n->role() == role && n->text(QAccessible::Name) == name) found = n;
  });
  return found;
}

// Roles and names in reading order, as a screen reader walks the window.
std::vector<std::pair<QAccessible::Role, QString>> outline(QWidget* top) {
  std::vector<std::pair<QAccessible::Role, QString>> out;
  walk(of(top), [&](QAccessibleInterface* n) {
    if (n->role() != QAccessible::Client) out.emplace_back(n->role(), n->text(QAccessible::Name));
  });
  return out;
}

TEST(Accessibility, EveryElementHasItsRoleNameAndState) {
  Session run(std::make_unique<ProbeWindow>());
  using R = QAccessible;
  // Spaces are not there; the icon and the text in a button are its name; an empty alert
  // is there but not shown.
  const std::vector<std::pair<QAccessible::Role, QString>> want = {
      {R::Window, "Talvio - Essai 0"}, {R::Graphic, "Talvio"},
      {R::StaticText, "Bienvenue"},    {R::Notification, ""},
      {R::PushButton, "Ce n'est pas moi"}, {R::PushButton, "Paramètres"},
      {R::CheckBox, "Enregistrer"},    {R::RadioButton, "Automatique"},
      {R::RadioButton, "Manuelle"},    {R::StaticText, "Sans hôte"},
      {R::ProgressBar, "Progression"}, {R::EditableText, "Figé"},
  };
  EXPECT_EQ(outline(run.top), want);

  QAccessibleInterface* alert = find(run.top, R::Notification, "");
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->state().invisible);
  QAccessibleInterface* signout = find(run.top, R::PushButton, "Ce n'est pas moi");
  ASSERT_NE(signout, nullptr);
  EXPECT_EQ(signout->text(QAccessible::Description), "Se déconnecter");
  EXPECT_EQ(signout->childCount(), 0);
  QAccessibleInterface* automatic = find(run.top, R::RadioButton, "Automatique");
  EXPECT_TRUE(automatic->state().checked);
  EXPECT_TRUE(automatic->state().checkable);
  EXPECT_FALSE(find(run.top, R::RadioButton, "Manuelle")->state().checked);
  EXPECT_TRUE(find(run.top, R::EditableText, "Figé")->state().disabled);
  QAccessibleValueInterface* value = find(run.top, R::ProgressBar, "Progression")->valueInterface();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
  EXPECT_EQ(value->maximumValue().toDouble(), 100.0);
  EXPECT_EQ(value->currentValue().toDouble(), 0.0);
}

// Each accessible action sends the message the mouse or the keyboard would, once; the bus
// then shows the window's state. The settings window is the real one.
TEST(Accessibility, AccessibleActionsAreTheUsersActions) {
  using R = QAccessible;
  Session run(std::make_unique<SettingsWindow>());
  const Settings& s = run.app->settings();
  auto act = [&](QAccessibleInterface* node, const QString& action) {
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->actionInterface()->actionNames().contains(action));
    node->actionInterface()->doAction(action);
    run.settle();
  };

  act(find(run.top, R::RadioButton, "Manuelle"), QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(s.proxy, ProxyType::Manual);
  EXPECT_TRUE(find(run.top, R::RadioButton, "Manuelle")->state().checked);
  EXPECT_FALSE(find(run.top, R::RadioButton, "Automatique")->state().checked);
  QAccessibleInterface* host = find(run.top, R::EditableText, "Nom d'hôte");
  ASSERT_NE(host, nullptr) << "the manual block appears";
  // Announced as it appears (a screen reader says nothing of new controls by itself).
  EXPECT_NE(find(run.top, R::Notification, "Réglages du proxy manuel"), nullptr);
  // The text before the input labels it; a screen reader's "where am I" asks this way.
  const auto labels = host->relations(R::Label);
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels.front().first->text(R::Name), "Nom d'hôte :");

  // Text set from outside, as assistive technology fills an input: the window takes it
  // (and drops the spaces, as when typing).
  ASSERT_NE(host->editableTextInterface(), nullptr);
  host->editableTextInterface()->replaceText(0, 0, "proxy .lan:3128");
  run.settle();
  EXPECT_EQ(s.proxy_host, "proxy.lan:3128");
  EXPECT_EQ(host->text(QAccessible::Value), "proxy.lan:3128");
  // One run of attributes, the whole text: a screen reader that reads run by run says it all.
  int start = -2, end = -2;
  host->textInterface()->attributes(3, &start, &end);
  EXPECT_EQ(std::make_pair(start, end), std::make_pair(0, 14));

  // A read-only input refuses it and shows the window's value again.
  QAccessibleInterface* user = find(run.top, R::EditableText, "Nom d'utilisateur");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->state().disabled);
  user->editableTextInterface()->replaceText(0, 0, "intrus");
  run.settle();
  EXPECT_EQ(s.proxy_username, "");
  EXPECT_EQ(user->text(QAccessible::Value), "");

  act(find(run.top, R::CheckBox, "Nécessite une authentification"),
      QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(s.need_proxy_authentication);
  user = find(run.top, R::EditableText, "Nom d'utilisateur");
  EXPECT_FALSE(user->state().disabled);
  user->editableTextInterface()->replaceText(0, 0, "jean");
  run.settle();
  EXPECT_EQ(s.proxy_username, "jean");

  // Toggling the selected radio leaves it selected.
  act(find(run.top, R::RadioButton, "Manuelle"), QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(s.proxy, ProxyType::Manual);
  EXPECT_TRUE(find(run.top, R::RadioButton, "Manuelle")->state().checked);

  act(find(run.top, R::RadioButton, "Aucun"), QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(s.proxy, ProxyType::NoProxy);
  EXPECT_EQ(find(run.top, R::EditableText, "Nom d'hôte"), nullptr) << "the manual block goes";
}

TEST(Accessibility, PressAndToggleSendOneMessageEach) {
  using R = QAccessible;
  auto probe = std::make_unique<ProbeWindow>();
  ProbeWindow* state = probe.get();
  Session run(std::move(probe));
  find(run.top, R::PushButton, "Ce n'est pas moi")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  run.settle();
  EXPECT_TRUE(state->error);
  find(run.top, R::CheckBox, "Enregistrer")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());
  run.settle();
  EXPECT_TRUE(state->checked);
  EXPECT_TRUE(find(run.top, R::CheckBox, "Enregistrer")->state().checked);
  EXPECT_EQ(state->messages, 2);
}

// A client that keeps a copy of the tree is told of every change: controls that appear or
// go, texts that change, errors (announced without the focus moving) and the bar's value.
TEST(Accessibility, ChangesAreAnnounced) {
  using R = QAccessible;
  auto probe = std::make_unique<ProbeWindow>();
  ProbeWindow* state = probe.get();
  Session run(std::move(probe));
  EventLog log;
  auto* focused = static_cast<QWidget*>(find(run.top, R::CheckBox, "Enregistrer")->object());
  focused->setFocus();
  ASSERT_TRUE(run.until([&] { return focused->hasFocus(); }));

  // An error appears: its text is named and shown, the focus stays.
  log.clear();
  find(run.top, R::PushButton, "Ce n'est pas moi")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(run.until([&] { return find(run.top, R::Notification, "Identifiants incorrects"); }));
  run.settle();
  EXPECT_GE(log.count(R::NameChanged, "Identifiants incorrects"), 1);
  EXPECT_EQ(log.count(R::ObjectShow, "Identifiants incorrects"), 1);
  EXPECT_FALSE(find(run.top, R::Notification, "Identifiants incorrects")->state().invisible);
  EXPECT_EQ(QApplication::focusWidget(), focused);

  // The manual row appears: one "created" for it, whose accessible parent lists it.
  log.clear();
  find(run.top, R::RadioButton, "Manuelle")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(run.until([&] { return state->choice == ProxyType::Manual; }));
  run.settle();
  QAccessibleInterface* host = find(run.top, R::EditableText, "Hôte");
  ASSERT_NE(host, nullptr);
  QAccessibleInterface* row = host->parent();
  int created = 0;
  for (const auto& e : EventLog::entries())
    created += e.type == R::ObjectCreated && e.object == row->object();
  EXPECT_EQ(created, 1);
  EXPECT_GE(row->parent()->indexOfChild(row), 0);
  // Its input is refused while empty: said in its description and announced by the window.
  EXPECT_EQ(host->text(QAccessible::Description), "Hôte manquant");
  EXPECT_EQ(log.count(R::ObjectShow, "Hôte manquant"), 1);
  QAccessibleInterface* announcer = find(run.top, R::Notification, "Hôte manquant");
  ASSERT_NE(announcer, nullptr);
  QObject* announcer_object = announcer->object();
  EXPECT_EQ(QApplication::focusWidget(), focused);

  // Typing moves the bar; the value is sent.
  log.clear();
  host->editableTextInterface()->replaceText(0, 0, "abc");
  ASSERT_TRUE(run.until([&] { return state->value == "abc"; }));
  run.settle();
  int values = 0;
  for (const auto& e : EventLog::entries()) values += e.type == R::ValueChanged;
  EXPECT_GE(values, 1);
  EXPECT_EQ(find(run.top, R::ProgressBar, "Progression")->valueInterface()->currentValue().toDouble(),
            30.0);
  int gone = 0;
  for (const auto& e : EventLog::entries())
    gone += e.type == R::ObjectDestroyed && e.object == announcer_object;
  EXPECT_EQ(gone, 1) << "the refusal is over";
  EXPECT_EQ(find(run.top, R::Notification, "Hôte manquant"), nullptr);

  // The row goes: "removed" is sent while it is still in place.
  log.clear();
  QObject* row_object = row->object();
  find(run.top, R::RadioButton, "Automatique")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(run.until([&] { return state->choice == ProxyType::Automatic; }));
  bool removed = false;
  for (const auto& e : EventLog::entries())
    removed |= e.type == R::ObjectDestroyed && e.object == row_object;
  EXPECT_TRUE(removed);
  EXPECT_EQ(find(run.top, R::EditableText, "Hôte"), nullptr);
}

// Children are listed in reading order, also after part of the view was rebuilt (Qt's own
// list would put the new ones last).
TEST(Accessibility, ChildrenKeepReadingOrderAfterARebuild) {
  using R = QAccessible;
  Session run(std::make_unique<ProbeWindow>());
  find(run.top, R::RadioButton, "Manuelle")
      ->actionInterface()
      ->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(run.until([&] { return find(run.top, R::EditableText, "Hôte") != nullptr; }));
  std::vector<std::string> names;
  for (const auto& [role, name] : outline(run.top)) names.push_back(name.toStdString());
  const std::vector<std::string> want = {"Automatique", "Manuelle", "Hôte :", "Hôte", "Progression",
                                         "Figé"};
  auto from = std::find(names.begin(), names.end(), want.front());
  ASSERT_NE(from, names.end());
  EXPECT_EQ(std::vector<std::string>(from, from + std::min<std::ptrdiff_t>(names.end() - from, 6)),
            want);
}

// What a screen reader is told while a password is typed: mask characters, never the typed
// ones (it speaks what the events carry); and the first Tab into an empty input, where Qt
// moves the caret before it tells of the focus, tells of the focus first, once, or the
// screen reader says nothing. Qt's own events are put through the filter here as Qt puts
// them on their way to the bus (with no screen reader, Qt drops them); test_orca_speech.sh
// listens to the real thing.
// A window with a lead is a dialog, without a description: a screen reader reads its texts
// as it opens, and a description would be read a second time.
TEST(Accessibility, ALoginIsADialogWhoseTextIsReadOnce) {
  Session run(std::make_unique<LoginWindow>());
  QAccessibleInterface* window = of(run.top);
  EXPECT_EQ(window->role(), QAccessible::Dialog);
  EXPECT_EQ(window->text(QAccessible::Description), "");
}

TEST(Accessibility, APasswordReachesTheBusAsMasksAndItsFocusComesFirst) {
  using R = QAccessible;
  EventLog log;
  Session run(std::make_unique<LoginWindow>());
  QLineEdit* identifier = nullptr;
  QLineEdit* password = nullptr;
  for (auto* e : run.top->findChildren<QLineEdit*>())
    (e->echoMode() == QLineEdit::Normal ? identifier : password) = e;
  ASSERT_NE(identifier, nullptr);
  ASSERT_NE(password, nullptr);
  password->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(run.until([&] { return password->hasFocus(); }));
  // The bus last heard of the identifier's focus, whatever Qt itself told on the way here
  // (Qt 6.8 tells of the password's focus at once, which would leave nothing to put first).
  QAccessibleEvent before(identifier, R::Focus);
  ui::qt::filter_event(&before);
  log.clear();

  QAccessibleTextCursorEvent caret(password, 0);
  QAccessibleEvent focus(password, R::Focus);
  QAccessibleTextInsertEvent typed_t(password, 0, "t");
  QAccessibleTextInsertEvent typed_a(password, 1, "a");
  QAccessibleTextRemoveEvent erased(password, 1, "a");
  QAccessibleTextUpdateEvent replaced(password, 0, "t", "ta");
  QAccessibleValueChangeEvent value(password, QString("ta"));
  QAccessibleTextInsertEvent identifier_typed(identifier, 0, "bob");
  for (QAccessibleEvent* e : std::initializer_list<QAccessibleEvent*>{
           &caret, &focus, &typed_t, &typed_a, &erased, &replaced, &value, &identifier_typed})
    ui::qt::filter_event(e);

  struct Want {
    QObject* object;
    R::Event type;
    int masks;  // the length of what it carries, all mask characters
  };
  const std::vector<Want> want = {
      {password, R::Focus, 0},         {password, R::TextCaretMoved, 0},
      {password, R::TextInserted, 1},  {password, R::TextInserted, 1},
      {password, R::TextRemoved, 1},   {password, R::TextUpdated, 3},
      {password, R::ValueChanged, 2},  {identifier, R::TextInserted, -1},
  };
  const auto& got = EventLog::entries();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].object, want[i].object);
    EXPECT_EQ(got[i].type, want[i].type);
    if (want[i].masks < 0) {
      EXPECT_EQ(got[i].carried, "bob") << "an identifier is told as typed";
      continue;
    }
    EXPECT_EQ(got[i].carried.size(), want[i].masks) << got[i].carried.toStdString();
    for (QChar c : got[i].carried)
      EXPECT_FALSE(c == 't' || c == 'a') << "carries '" << got[i].carried.toStdString() << "'";
  }
}

}  // namespace
}  // namespace talvio

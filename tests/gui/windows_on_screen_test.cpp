// The login, school choice and settings windows on the real Qt runtime (offscreen), driven by
// clicks and key presses against the development service.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTextBoundaryFinder>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/main_application.hpp"
#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "ui/qt/widgets.hpp"
#include "windows/choose_school_window.hpp"
#include "windows/downloading_window.hpp"
#include "windows/login_window.hpp"
#include "windows/settings_window.hpp"

namespace talvio {
namespace {

using ui::qt::LookButton;
using ui::qt::QtRuntime;
using ui::qt::TextWidget;

// A failed save is a fatal assertion, but it only ends this helper: the calling test carries on.
// Saving under a name already used replaces the earlier picture.
void save_screenshot(QWidget* window, const std::string& name) {
  const QString dir = QStringLiteral(TALVIO_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  ASSERT_TRUE(window->grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
}

// A button's label is held by a TextWidget below it, so the match is made on those. The comparison
// is exact, leading spaces included, and the result is null when nothing matches, which `click`
// turns into a test failure.
LookButton* button_showing(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<LookButton*>())
    for (auto* t : b->findChildren<TextWidget*>())
      if (t->text() == text) return b;
  return nullptr;
}

TextWidget* text_showing(QWidget* w, const QString& text) {
  for (auto* t : w->findChildren<TextWidget*>())
    if (t->text() == text) return t;
  return nullptr;
}

// Finds an input by its accessible name, so the lookup also fails when an input loses the name
// that assistive tools read. The match is exact, and null means not found.
QLineEdit* input_named(QWidget* w, const QString& name) {
  for (auto* e : w->findChildren<QLineEdit*>())
    if (e->accessibleName() == name) return e;
  return nullptr;
}

// Looks up a window by its C++ type, since the ids of windows opened later are not known to the
// tests. The empty optional converts to false, so the call can serve directly as a condition in
// `run_until`.
template <typename W>
std::optional<WindowId> id_of(const MainApplication& app) {
  for (const auto& [id, window] : app.windows())
    if (dynamic_cast<W*>(window.get())) return id;
  return std::nullopt;
}

// One development server and its payload serve the whole suite, while the home, the credential
// store, the application and the runtime are made anew for each test. A test calls `open` to start
// a window, drives the widgets, and lets `run_until` or `settle` process events before it checks
// the application, the widgets or the server's requests.
class WindowsOnScreen : public testing::Test {
 protected:
  // Runs once, before any fixture object exists. The payload directory must come first because the
  // server is given its path; the teardown goes the other way round for the same reason.
  static void SetUpTestSuite() {
    payload_ = new test::TempDir();
    test::write_file(payload_->path() + "/lib/app.jar", "not really a jar");
    server_ = new test::DevServer(test::DevServer::Options{std::nullopt, payload_->path(), 0});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete payload_;
    server_ = nullptr;
    payload_ = nullptr;
  }
  // The members `home_` and `use_` are already built when this runs, so the directories and the
  // clients are set up with both in place. The server is shared by the suite, and its reset keeps
  // one test's requests out of the next one's `requests()` checks.
  void SetUp() override {
    server_->reset();
    set_credential_store(store_);
    create_directories();
    init_clients(Settings{});
  }
  void TearDown() override {
    // A download left hanging is released first, so that the runtime's worker can end.
    server_->reset();
    // The runtime was started on `*app`, so it goes while the application is still there.
    runtime.reset();
  }

  // A fresh run whose first window is `first`.
  QWidget* open(std::unique_ptr<Window> first, Settings settings = {}) {
    // Tests that call `open` in a loop still have the previous runtime here. It must end before
    // the assignment to `app` below destroys the application it runs on.
    runtime.reset();
    // Read before `first` is moved into the application; afterwards the pointer is null.
    Size size = first->size();
    app = std::make_unique<MainApplication>(std::move(settings), std::move(first));
    runtime = std::make_unique<QtRuntime>();
    runtime->start(*app, 0, WindowSettings{size});
    // The first window has id 0. The expectation below is not fatal, so a null window still
    // reaches the caller, and each test asserts on the returned pointer before using it.
    QWidget* w = runtime->window(0);
    EXPECT_TRUE(runtime->run_until([&] { return w && w->isVisible(); }));
    settle();
    return w;
  }
  // Lets the nested layouts take their geometry.
  void settle() {
    // The condition is never true, so events are processed for the full 50 ms, and the false
    // result is expected and ignored.
    runtime->run_until([] { return false; }, std::chrono::milliseconds(50));
  }
  void click(QWidget* button) {
    // The assertion leaves only this function, which is enough to keep a null widget from reaching
    // QTest. Without a position given, the click lands in the middle of the widget.
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
  }

  static test::TempDir* payload_;
  static test::DevServer* server_;
  test::TempHome home_;
  // Dereferences the static server pointer while the fixture is being constructed, which works
  // because the suite's setup has run by then.
  test::UseDevServer use_{*server_};
  std::shared_ptr<CredentialStore> store_ = make_memory_store();
  // Declared before `runtime` on purpose: members are destroyed in reverse order, so the runtime
  // goes before the application it refers to.
  std::unique_ptr<MainApplication> app;
  std::unique_ptr<QtRuntime> runtime;
};
test::TempDir* WindowsOnScreen::payload_ = nullptr;
test::DevServer* WindowsOnScreen::server_ = nullptr;

// The order and number of the schools matter to the tests. Four is the count at which the list
// scrolls, and the long-name test renames entries 0 and 2, relying on their types for the words
// put before the name.
Settings signed_in_as_ana() {
  Settings s;
  s.display_name = "Martin Ana";
  s.user_id = 42;
  s.schools = Json::parse(R"([
    {"id":7,"name":"Victor Hugo","type":"HIGH_SCHOOL"},
    {"id":12,"name":"Jean Moulin","type":"MIDDLE_SCHOOL"},
    {"id":31,"name":"Lycée professionnel Marie Curie","type":"VOCATIONAL_SCHOOL"},
    {"id":58,"name":"École élémentaire Les Tilleuls","type":"PRIMARY_SCHOOL"}
  ])");
  return s;
}

// Each step waits for two things: the next window is known to the application, and the previous
// one is gone from the runtime. Widget pointers of a closed window are not used after that wait.
TEST_F(WindowsOnScreen, FullSignInFromTheFormToTheDownload) {
  // The file downloads wait, so that the downloading window stays on screen.
  server_->set_rule("/files/*", test::Rule{.hang = true});
  QWidget* login = open(std::make_unique<LoginWindow>());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->windowTitle(), "Talvio - Connectez-vous à votre compte");
  QLineEdit* identifier = input_named(login, "Identifiant / Email");
  QLineEdit* password = input_named(login, "Mot de passe");
  ASSERT_NE(identifier, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(identifier->echoMode(), QLineEdit::Normal);
  QTest::keyClicks(identifier, "ana");
  QTest::keyClicks(password, "talvio-ana");
  // Enter does nothing in either input: no request goes out.
  for (QLineEdit* input : {identifier, password}) {
    // Qt has two distinct codes here, Return for the main key and Enter for the keypad, so both
    // are tried.
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClick(input, Qt::Key_Enter);
  }
  // Gives a request sent by mistake the time to reach the server; without the pause the check for
  // no requests could pass too early.
  settle();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(identifier->text(), "ana");

  click(button_showing(login, "Valider"));
  ASSERT_TRUE(runtime->run_until([&] {
    return id_of<ChooseSchoolWindow>(*app) && runtime->window(0) == nullptr;
  }));
  // Dereferencing the optional is sound because the wait above has just seen this window.
  const WindowId school_id = *id_of<ChooseSchoolWindow>(*app);
  QWidget* schools = runtime->window(school_id);
  ASSERT_NE(schools, nullptr);
  settle();
  EXPECT_EQ(schools->windowTitle(), "Talvio - Choix de l'établissement");
  EXPECT_NE(text_showing(schools, "Martin Ana"), nullptr);
  EXPECT_EQ(app->settings().user_id, 42);

  // The five leading spaces belong to the label and are needed for the exact match.
  click(button_showing(schools, "     Collège Jean Moulin"));
  ASSERT_TRUE(runtime->run_until([&] {
    return id_of<DownloadingWindow>(*app) && runtime->window(school_id) == nullptr;
  }));
  // The default of 0 stands for a missing id, so 12 can only come from the school that was
  // clicked.
  EXPECT_EQ(app->settings().chosen_school.value("id", 0), 12);
  EXPECT_FALSE(runtime->finished());
  bool connected = false;
  // One matching request is enough; neither its position nor the number of such requests is
  // checked.
  for (const auto& r : server_->requests()) connected |= r.path == "/api/connect";
  EXPECT_TRUE(connected);
}

TEST_F(WindowsOnScreen, LoginWithBothErrors) {
  // First an account without school, then wrong credentials.
  server_->set_rule("/api/get_schools", test::Rule{.status = 200, .body = "{}",
                                                   .content_type = "application/json", .times = 1});
  // The rule above answers a single request with an object that names no school. The first click
  // therefore meets the account error, and the second, with the rule used up, gets the server's
  // own answer to the wrong password.
  QWidget* login = open(std::make_unique<LoginWindow>());
  ASSERT_NE(login, nullptr);
  QTest::keyClicks(input_named(login, "Identifiant / Email"), "ana@example.org");
  QTest::keyClicks(input_named(login, "Mot de passe"), "mauvais");
  LookButton* validate = button_showing(login, "Valider");
  click(validate);
  // Holds only when the account message is shown and the credentials message is not, so the two
  // errors are told apart. The first is matched by its beginning, the second by its whole text.
  ASSERT_TRUE(runtime->run_until([&] {
    auto* t = text_showing(login, "Identifiants incorrects");
    for (auto* w : login->findChildren<TextWidget*>())
      if (w->text().startsWith("Votre compte n'est lié")) return t == nullptr;
    return false;
  }));
  // The same button pointer is clicked again, so this also relies on the form's button surviving
  // the first error.
  click(validate);
  ASSERT_TRUE(runtime->run_until([&] { return text_showing(login, "Identifiants incorrects"); }));
  settle();
  // The form keeps what was typed and stays the only window.
  EXPECT_EQ(input_named(login, "Identifiant / Email")->text(), "ana@example.org");
  EXPECT_EQ(runtime->open_windows(), 1u);
  save_screenshot(login, "login_window_both_errors");
}

// The numbers checked here explain the limit: buttons 50 high make 150 for three schools, which
// fits in the area's 160, while four need at least 200 and must scroll.
TEST_F(WindowsOnScreen, SchoolListScrollsFromTheFourthSchool) {
  struct Case {
    const char* name;
    std::size_t schools;
    bool scrolls;
  };
  for (const Case& c : std::vector<Case>{{"three", 3, false}, {"four", 4, true}}) {
    SCOPED_TRACE(c.name);
    Settings s = signed_in_as_ana();
    // Keeps the first `c.schools` entries. For four, the range starts at the end and nothing is
    // erased.
    s.schools.erase(s.schools.begin() + static_cast<std::ptrdiff_t>(c.schools), s.schools.end());
    QWidget* w = open(std::make_unique<ChooseSchoolWindow>(), s);
    ASSERT_NE(w, nullptr);
    auto* area = w->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->height(), 160);
    // A scroll bar whose maximum is 0 has nowhere to go, which is how Qt reports content that
    // fits.
    EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, c.scrolls);
    if (c.scrolls) {
      EXPECT_EQ(area->verticalScrollBar()->width(), 10);
      EXPECT_EQ(area->verticalScrollBar()->height(), 160);  // no margin, no arrows
    }
    auto* first = button_showing(w, "     Lycée Victor Hugo");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->height(), 50);
    if (c.scrolls) save_screenshot(w, "choose_school_window_four_schools");
  }
}

// Starts with authentication already required, so the user name and password inputs are enabled
// from the beginning. The window is then taken through typing, Enter keys and a refused
// validation, and must remain the same widget throughout.
TEST_F(WindowsOnScreen, SettingsWithTheManualBlock) {
  Settings s;
  s.proxy = ProxyType::Manual;
  s.need_proxy_authentication = true;
  s.proxy_host = "proxy.lan:3128";
  s.proxy_username = "jean";
  s.proxy_password = "secret";
  QWidget* w = open(std::make_unique<SettingsWindow>(), s);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Talvio - Paramètres");
  QLineEdit* host = input_named(w, "Nom d'hôte");
  QLineEdit* user = input_named(w, "Nom d'utilisateur");
  QLineEdit* password = input_named(w, "Mot de passe");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(user->isEnabled());
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  save_screenshot(w, "settings_window_manual_authentication");

  // A typed space never shows in the host.
  host->selectAll();
  QTest::keyClicks(host, "my proxy:8080");
  settle();
  EXPECT_EQ(host->text(), "myproxy:8080");
  // The edit reaches the settings in memory at once, without "Valider"; the file size check
  // further down shows that it has not been written to disk.
  EXPECT_EQ(app->settings().proxy_host, "myproxy:8080");

  // Enter in any input neither validates nor closes the window.
  for (QLineEdit* input : {host, user, password}) {
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClick(input, Qt::Key_Enter);
  }
  settle();
  EXPECT_EQ(runtime->window(0), w);
  EXPECT_TRUE(server_->requests().empty());
  // This overload of `file_size` throws when the file is missing, so the check needs an existing,
  // empty file.
  EXPECT_EQ(std::filesystem::file_size(settings_file()), 0u);  // nothing saved

  // Empty host, "Valider": the window stays with its host input outlined.
  host->selectAll();
  // The whole text is selected, so one Backspace empties the input.
  QTest::keyClick(host, Qt::Key_Backspace);
  click(button_showing(w, "Valider"));
  settle();
  EXPECT_EQ(runtime->window(0), w);
  EXPECT_TRUE(server_->requests().empty());
  save_screenshot(w, "settings_window_missing_host");
}


// The host drops the spaces typed or pasted into it; the cursor stays where the typed or
// pasted text ended.
TEST_F(WindowsOnScreen, HostCursorStaysAfterTheTypedTextWhenSpacesAreDropped) {
  // In each row `cursor_after` is `cursor` plus the number of characters in `typed` that are not
  // spaces.
  struct Case {
    const char* name;
    QString start;
    int cursor;
    int selected;  // characters selected from the cursor on
    QString typed;
    bool paste;
    QString text;
    int cursor_after;
  };
  // In the last row the cursor is at 10, just after the colon, with "80" selected. The paste
  // replaces "80" with "3128", the spaces being dropped, and the cursor ends at 10 + 4 = 14.
  const std::vector<Case> cases = {
      {"space then letter", "proxy.lan", 5, 0, " x", false, "proxyx.lan", 6},
      {"space alone", "proxy.lan", 5, 0, " ", false, "proxy.lan", 5},
      {"spaces at the start", "proxy.lan", 0, 0, "  a", false, "aproxy.lan", 1},
      {"at the end", "proxy.lan", 9, 0, " :3128", false, "proxy.lan:3128", 14},
      {"pasted with blanks", "proxy.lan", 5, 0, " a b ", true, "proxyab.lan", 7},
      {"pasted into a selection", "proxy.lan:80", 10, 2, "3 1 2 8", true, "proxy.lan:3128", 14},
  };
  Settings s;
  s.proxy = ProxyType::Manual;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.proxy_host = c.start.toStdString();
    QWidget* w = open(std::make_unique<SettingsWindow>(), s);
    ASSERT_NE(w, nullptr);
    QLineEdit* host = input_named(w, "Nom d'hôte");
    ASSERT_NE(host, nullptr);
    host->setFocus();
    host->setCursorPosition(c.cursor);
    // The selection leaves the cursor at its end, 12 in the last row, not at `c.cursor`; the
    // inserted text then replaces the selected characters.
    if (c.selected > 0) host->setSelection(c.cursor, c.selected);
    if (c.paste) {
      QApplication::clipboard()->setText(c.typed);
      // Checked first, so that a platform whose clipboard does not hold the text fails here and
      // not as a wrong host.
      ASSERT_EQ(QApplication::clipboard()->text(), c.typed);
      host->paste();
    } else {
      // Sends one key event per character, so each space is dropped in an edit of its own, whereas
      // a paste delivers letters and spaces in a single edit.
      QTest::keyClicks(host, c.typed);
    }
    settle();
    EXPECT_EQ(host->text(), c.text);
    EXPECT_EQ(host->cursorPosition(), c.cursor_after);
    EXPECT_EQ(app->settings().proxy_host, c.text.toStdString());
  }
}

// Where a text's lines break, as offsets into its text.
std::vector<qsizetype> breaks_of(const TextWidget* t) {
  std::vector<qsizetype> out;
  qsizetype at = 0;
  const QStringList lines = t->lines();
  // The last line is left out because its end is the end of the text, not a break. Lines of 10, 8
  // and 5 characters give 10 and 18. The offsets are right only if the lines joined together equal
  // the text, which the caller checks first.
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    at += lines[i].size();
    out.push_back(at);
  }
  return out;
}

// Long names wrap between their words, or are elided with their whole text at hand; the
// controls keep their one-line labels. Run once as is and once more, in a child process, at
// twice the scale.
TEST_F(WindowsOnScreen, LongNamesNeverCutAWord) {
  // Qt reads the scale factor when the application starts, hence a new process. The child finds
  // the variable set and skips this block, so it does not start a child of its own.
  if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "2");
    child.setProcessEnvironment(env);
    // Merges standard error into standard output, so that the message below carries everything the
    // child printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=WindowsOnScreen.LongNamesNeverCutAWord"});
    // Also false when the child could not be started, not just after the two minutes.
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitCode(), 0) << "at scale 2:\n" << child.readAll().toStdString();
  }
  const std::string long_name = "de La Tour d'Auvergne-Lauraguais Marie-Françoise";
  // 120 characters.
  const std::string long_school =
      "Lycée polyvalent régional et professionnel des métiers de l'hôtellerie, de la "
      "restauration et du tourisme Saint-Exupéry.";
  // Guards the test data. The size is counted in UTF-16 units, so an accented letter counts once,
  // whereas the UTF-8 string has more bytes.
  ASSERT_EQ(QString::fromStdString(long_school).size(), 120);
  // Too long for one line of the button, short enough for two.
  const std::string two_line_school =
      "Lycée polyvalent régional Jean-Baptiste de La Salle et Sainte-Marie";
  Settings s = signed_in_as_ana();
  s.display_name = long_name;
  // Entry 0 is a high school and entry 2 a vocational one, which is why the labels expected below
  // begin with "Lycée" and "Ensemble scolaire". Entry 1 keeps its short name as the plain case.
  s.schools[0]["name"] = long_school;
  s.schools[2]["name"] = two_line_school;
  QWidget* w = open(std::make_unique<ChooseSchoolWindow>(), s);
  ASSERT_NE(w, nullptr);
  const QRect window_box = w->rect();

  // Wrapped texts break only where a line may break.
  for (const QString& shown : {QString("Connecté en tant que"), QString::fromStdString(long_name)}) {
    SCOPED_TRACE(shown.toStdString());
    TextWidget* t = text_showing(w, shown);
    ASSERT_NE(t, nullptr);
    // Joined without a separator, so the spaces at the line ends must still be in the lines. This
    // equality is also what makes the offsets from `breaks_of` valid positions in `shown`.
    EXPECT_EQ(t->lines().join(""), shown) << "the text shows whole";
    // Applies the Unicode line-breaking rules to the text, independently of how the widget
    // computed its lines.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, shown);
    for (qsizetype at : breaks_of(t)) {
      finder.setPosition(at);
      EXPECT_TRUE(finder.isAtBoundary())
          << "cut inside a word: '" << t->lines().join(" | ").toStdString() << "'";
    }
    EXPECT_TRUE(window_box.contains(QRect(t->mapTo(w, QPoint(0, 0)), t->size())));
  }

  // Control labels: whole on one line when there is room, on two when a school's name
  // needs them (they fit its button), else elided at the end of the second line with the
  // whole text as tooltip and in the button's name.
  struct Label {
    const char* name;
    QString text;
    int lines;
    bool elided;
  };
  const std::vector<Label> labels = {
      {"sign-out", "Ce n'est pas moi", 1, false},
      {"short school", "     Collège Jean Moulin", 1, false},
      {"two-line school", "     Ensemble scolaire " + QString::fromStdString(two_line_school), 2,
       false},
      {"long school", "     Lycée " + QString::fromStdString(long_school), 2, true},
  };
  for (const auto& l : labels) {
    SCOPED_TRACE(l.name);
    LookButton* b = button_showing(w, l.text);
    ASSERT_NE(b, nullptr);
    // `button_showing` returns the button only, so its label is looked up again to examine the
    // lines.
    TextWidget* t = nullptr;
    for (auto* x : b->findChildren<TextWidget*>())
      if (x->text() == l.text) t = x;
    ASSERT_NE(t, nullptr);
    const QStringList lines = t->lines();
    ASSERT_EQ(lines.size(), l.lines) << lines.join(" | ").toStdString();
    // The leading spaces are only for display, so the accessible name is compared without them.
    EXPECT_TRUE(b->accessibleName().contains(l.text.trimmed())) << b->accessibleName().toStdString();
    if (!l.elided) {
      EXPECT_EQ(lines.join(""), l.text) << "the text shows whole";
      EXPECT_TRUE(t->toolTip().isEmpty());
    } else {
      // U+2026 is the single-character ellipsis. It must end the last line, while the first line
      // is still an unaltered beginning of the label.
      EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.join(" | ").toStdString();
      EXPECT_TRUE(l.text.startsWith(lines.front())) << "the first line is the text's own";
      EXPECT_EQ(t->toolTip(), l.text);
    }
    EXPECT_LE(t->mapTo(b, QPoint(t->width(), 0)).x(), b->width());
    // The lines stay inside the button.
    EXPECT_LE(t->mapTo(b, QPoint(0, t->heightForWidth(t->width()))).y(), b->height());
    // A school button may lie outside the window's rectangle when it is scrolled out of sight, so
    // being inside the scroll area is accepted instead.
    EXPECT_TRUE(window_box.contains(QRect(b->mapTo(w, QPoint(0, 0)), b->size())) ||
                w->findChild<QScrollArea*>()->isAncestorOf(b));
  }
  // The child process runs this line too; a name of its own keeps its picture from replacing the
  // parent's.
  save_screenshot(w, qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                         ? "choose_school_window_long_names_scale_2"
                         : "choose_school_window_long_names");
}

// Tab visits the window's controls, and only them, in reading order (top to bottom, then left
// to right), and comes back round to the first. A group of radio buttons is one stop: its
// selected one.
TEST_F(WindowsOnScreen, TabGoesThroughTheControlsInReadingOrder) {
  Settings manual;
  manual.proxy = ProxyType::Manual;
  manual.need_proxy_authentication = true;
  struct Case {
    const char* name;
    // A factory rather than a window, because `open` takes ownership and the rows of an
    // initialiser list are copied into the vector, which a `unique_ptr` does not allow.
    std::function<std::unique_ptr<Window>()> window;
    Settings settings;
  };
  const std::vector<Case> cases = {
      {"login", [] { return std::make_unique<LoginWindow>(); }, Settings{}},
      {"school choice", [] { return std::make_unique<ChooseSchoolWindow>(); }, signed_in_as_ana()},
      {"settings", [] { return std::make_unique<SettingsWindow>(); }, manual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = open(c.window(), c.settings);
    ASSERT_NE(w, nullptr);
    std::vector<QWidget*> controls;
    for (auto* b : w->findChildren<QAbstractButton*>()) controls.push_back(b);
    for (auto* e : w->findChildren<QLineEdit*>()) controls.push_back(e);
    // Leaves what Tab should stop at. `isVisibleTo` ignores scrolling, so a school below the
    // visible part of the list still counts, and an unchecked radio button is dropped because its
    // group is represented by the checked one.
    std::erase_if(controls, [&](QWidget* x) {
      auto* radio = qobject_cast<QRadioButton*>(x);
      return !x->isEnabled() || !x->isVisibleTo(w) || (radio && !radio->isChecked());
    });
    // Compares vertical middles rather than tops, so controls of different heights centred on one
    // row are ordered by their left edge.
    auto at = [&](QWidget* x) { return x->mapTo(w, QPoint(0, x->height() / 2)); };
    std::sort(controls.begin(), controls.end(), [&](QWidget* a, QWidget* b) {
      QPoint pa = at(a), pb = at(b);
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    ASSERT_GE(controls.size(), 2u);
    controls.front()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runtime->run_until([&] { return controls.front()->hasFocus(); }));
    // Goes one step past the last control: with four controls, step 4 expects `controls[4 % 4]`,
    // the first one again.
    for (std::size_t i = 1; i <= controls.size(); ++i) {
      // The key goes to whatever has the focus now, so a wrong stop carries over into the
      // following steps.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* expected = controls[i % controls.size()];
      QWidget* got = QApplication::focusWidget();
      EXPECT_EQ(got, expected)
          << "tab " << i << ": expected '" << expected->accessibleName().toStdString()
          << "', got "
          << (got ? got->metaObject()->className() + std::string(" '") +
                        got->accessibleName().toStdString() + "'"
                  : std::string("nothing"));
      // A control reached inside the school list is scrolled into view.
      if (auto* area = w->findChild<QScrollArea*>(); got && area && area->widget() &&
                                                     area->widget()->isAncestorOf(got)) {
        settle();
        // Mapped to the viewport's coordinates, since the position inside the scrolled content
        // would not tell whether the control can be seen.
        const QRect shown(got->mapTo(area->viewport(), QPoint(0, 0)), got->size());
        EXPECT_TRUE(area->viewport()->rect().contains(shown)) << "tab " << i << " out of view";
      }
    }
  }
}

// The arrow keys choose within the radio group, round from one end to the other, and the
// focus follows the choice.
TEST_F(WindowsOnScreen, ArrowsChooseWithinTheRadioGroup) {
  Settings s;
  s.proxy = ProxyType::Automatic;
  QWidget* w = open(std::make_unique<SettingsWindow>(), s);
  ASSERT_NE(w, nullptr);
  // Searches again at each call and returns null for an unknown label, so each label is asserted
  // once before its button is used.
  auto radio = [&](const QString& text) -> QRadioButton* {
    for (auto* r : w->findChildren<QRadioButton*>())
      if (r->text() == text) return r;
    return nullptr;
  };
  ASSERT_NE(radio("Automatique"), nullptr);
  radio("Automatique")->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(runtime->run_until([&] { return radio("Automatique")->hasFocus(); }));
  struct Step {
    Qt::Key key;
    ProxyType chosen;
    const char* label;
  };
  // Each step starts from the choice the previous one left. Right and Down move forward through
  // Automatique, Manuelle and Aucun, Left and Up move back; the third step wraps from the last to
  // the first, and the fourth wraps the other way.
  const Step steps[] = {
      {Qt::Key_Right, ProxyType::Manual, "Manuelle"},
      {Qt::Key_Down, ProxyType::NoProxy, "Aucun"},
      {Qt::Key_Right, ProxyType::Automatic, "Automatique"},
      {Qt::Key_Left, ProxyType::NoProxy, "Aucun"},
      {Qt::Key_Up, ProxyType::Manual, "Manuelle"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // Sent to the focused widget rather than to a given button, so the sequence works only if the
    // focus has followed the previous choice.
    QTest::keyClick(QApplication::focusWidget(), step.key);
    settle();
    EXPECT_EQ(app->settings().proxy, step.chosen);
    ASSERT_NE(radio(step.label), nullptr);
    EXPECT_TRUE(radio(step.label)->isChecked());
    EXPECT_TRUE(radio(step.label)->hasFocus());
  }
}

}  // namespace
}  // namespace talvio

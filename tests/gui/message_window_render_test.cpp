/*
 * Runs message windows through a real Qt runtime and measures the resulting widgets in window
 * pixels. The fixture builds an application and its runtime anew for each text, then pumps events
 * until the window is visible and its layouts have settled; measuring earlier could read
 * unfinished geometry. The first two tests loop over texts from empty to overlong and check where
 * text and button land, and the last clicks the button and follows the switch to another window.
 * Screenshots are saved for viewing and are not compared with anything.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <memory>

#include "app/main_application.hpp"
#include "core/fixed_settings.hpp"
#include "service/service.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "ui/qt/widgets.hpp"
#include "windows/message_window.hpp"
#include "windows/settings_window.hpp"

namespace talvio {
namespace {

using ui::qt::LookButton;
using ui::qt::QtRuntime;
using ui::qt::TextWidget;

// Positions are mapped to the top-level window, since pos() is relative to the direct parent and
// would change with the nesting of layouts.
QPoint in_window(const QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)); }

// A failed ASSERT returns from this helper only: the test is marked as failed but its caller
// carries on.
void save_screenshot(QWidget* window, const std::string& name) {
  const QString dir = QStringLiteral(TALVIO_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  ASSERT_TRUE(window->grab().save(dir + "/" + QString::fromStdString(name) + ".png"));
}

class MessageWindowOnScreen : public testing::Test {
 protected:
  // A fresh run with a message window showing `text` as its first window.
  QWidget* open(const std::string& text) {
    runtime.reset();  // before the application it points to
    app = std::make_unique<MainApplication>(Settings{}, std::make_unique<MessageWindow>(text));
    runtime = std::make_unique<QtRuntime>();
    runtime->start(*app, 0, WindowSettings{app->windows().at(0)->size()});
    QWidget* w = runtime->window(0);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(runtime->run_until([&] { return w->isVisible(); }));
    // Let the nested layouts take their geometry.
    runtime->run_until([] { return false; }, std::chrono::milliseconds(50));
    return w;
  }
  void TearDown() override { runtime.reset(); }

  // Declared before the runtime, so that default destruction, which goes in reverse order, also
  // drops the runtime first.
  std::unique_ptr<MainApplication> app;
  std::unique_ptr<QtRuntime> runtime;
};

// Height is bounded in lines rather than pixels because the number of wrapped lines depends on the
// font; texts with fixed breaks use equal bounds.
struct LayoutCase {
  const char* name;
  std::string text;
  int lines_at_least;
  int lines_at_most;
};

TEST_F(MessageWindowOnScreen, TextSitsMidwayAndTheSettingsButtonBottomLeft) {
  const std::vector<LayoutCase> cases = {
      {"long", "La connexion au service Talvio a échoué. Vérifiez votre connexion à Internet "
               "ou les paramètres du proxy, puis réessayez. Si le problème persiste, contactez "
               "le support.", 3, 8},
      {"three_lines", "Première ligne\nDeuxième ligne\nTroisième ligne", 3, 3},
      {"empty", "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = open(c.text);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), QSize(500, 300));
    EXPECT_EQ(w->windowTitle(), "Talvio - Message");
    EXPECT_FALSE(w->windowIcon().isNull());

    auto* button = w->findChild<LookButton*>();
    auto* text = w->findChild<TextWidget*>();
    ASSERT_NE(button, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(), c.text);

    EXPECT_EQ(button->size(), QSize(30, 30));
    // 300 high less the 30 pixel button and a 20 pixel margin gives 250.
    EXPECT_EQ(in_window(button), QPoint(20, 250));
    EXPECT_EQ(button->accessibleName(), "Paramètres");

    const QRect box(in_window(text), text->size());
    EXPECT_EQ(box.left(), 50);
    EXPECT_LE(box.right() + 1, 450) << "the text must wrap within the window less 100 pixels";
    const int line = 21;  // 1.3 x 16 px, rounded
    // One pixel of slack absorbs rounding: three lines may measure 62 to 64 pixels, and an empty
    // text still takes one line, 20 to 22.
    EXPECT_GE(box.height(), c.lines_at_least * line - 1);
    EXPECT_LE(box.height(), c.lines_at_most * line + 1);
    // The text is centred between y = 50 and the button's top at 250. QRect::bottom() is top +
    // height - 1, hence the + 1 below. A 63 pixel box at y = 118 leaves 68 above and 69 below; an
    // odd remainder cannot be split evenly, so a difference of 1 passes.
    const int above = box.top() - 50;
    const int below = 250 - (box.bottom() + 1);
    EXPECT_LE(std::abs(above - below), 1) << "above " << above << ", below " << below;

    save_screenshot(w, std::string("message_window_") + c.name);
  }
}

// The service's own texts, at their real length: a long one must not move the settings button
// nor reach under it, and all of it stays readable (scrolled into view).
TEST_F(MessageWindowOnScreen, LongTextsLeaveTheSettingsButtonInPlace) {
  // The long values are in force only while the cases are built. Each case keeps its own
  // std::string, so restoring before the loop leaves the texts alone, and a fatal assertion inside
  // the loop cannot leak these settings into other tests.
  const FixedSettings saved = fixed_settings();
  set_fixed_settings({"https://mise-a-jour.services-numeriques.academie-de-clermont-ferrand.example/"
                      "talvio/",
                      "https://www.talvio-education-nationale.example/telechargements/updater",
                      "assistance-technique-talvio@academie-de-clermont-ferrand.example"});
  struct Case {
    const char* name;
    std::string text;
  };
  std::string paragraphs;
  // Twelve lines of about 21 pixels need some 252, more than the 200 between y = 50 and the
  // button, so this case has to scroll.
  for (int i = 1; i <= 12; ++i) paragraphs += "Ligne " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"connection_error", CONNECTION_ERROR_TEXT()},
      {"critical_error", CRITICAL_ERROR_TEXT()},
      {"outdated_client", OUTDATED_CLIENT_TEXT()},
      {"invalid_os", INVALID_OS_TEXT()},
      {"twelve_lines", paragraphs},
      {"connection_error_twice", CONNECTION_ERROR_TEXT() + "\n" + CONNECTION_ERROR_TEXT()},
  };
  set_fixed_settings(saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = open(c.text);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), QSize(500, 300));
    auto* button = w->findChild<LookButton*>();
    auto* text = w->findChild<TextWidget*>();
    ASSERT_NE(button, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(), c.text);
    EXPECT_EQ(button->size(), QSize(30, 30));
    EXPECT_EQ(in_window(button), QPoint(20, 250));
    EXPECT_TRUE(button->isVisible());

    // What shows of the text stays above the button and inside the window.
    const QRect shown = text->visibleRegion().boundingRect().translated(in_window(text));
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_LE(shown.bottom() + 1, 250) << "the text reaches under the settings button";
    EXPECT_GE(shown.top(), 50);
    EXPECT_EQ(in_window(text).x(), 50);
    EXPECT_LE(in_window(text).x() + text->width(), 450);

    // The part that does not show can be scrolled to.
    const int hidden = text->height() - shown.height();
    // With 252 pixels of text and 200 showing, 52 are hidden, and the scroll bar's range must
    // cover at least that many.
    if (hidden > 0) {
      auto* area = w->findChild<QScrollArea*>();
      ASSERT_NE(area, nullptr) << hidden << " pixels of text can never be seen";
      ASSERT_TRUE(area->isAncestorOf(text));
      EXPECT_GE(area->verticalScrollBar()->maximum(), hidden);
      area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
      // The condition is never true, so this simply processes events for 20 ms to let the scroll
      // take effect.
      runtime->run_until([] { return false; }, std::chrono::milliseconds(20));
      // Left in the text's own coordinates, unlike the rectangle above, so the last row to reach
      // is height - 1.
      const QRect end = text->visibleRegion().boundingRect();
      EXPECT_EQ(end.bottom(), text->height() - 1) << "the end of the text cannot be reached";
      EXPECT_EQ(in_window(button), QPoint(20, 250));
    }
    save_screenshot(w, std::string("message_window_") + c.name);
  }
}

TEST_F(MessageWindowOnScreen, SettingsButtonReplacesTheWindowWithoutEndingTheRun) {
  QWidget* w = open("Le service est indisponible.");
  auto* button = w->findChild<LookButton*>();
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  // The click is handled through the event loop, so wait until id 0 no longer has a window before
  // looking at what replaced it.
  ASSERT_TRUE(runtime->run_until([&] { return runtime->window(0) == nullptr; }));
  EXPECT_FALSE(runtime->finished());
  ASSERT_EQ(runtime->open_windows(), 1u);
  ASSERT_EQ(app->windows().size(), 1u);
  // The new id is read from the application instead of being assumed; the size check above
  // guarantees that begin() can be dereferenced.
  const auto& [id, window] = *app->windows().begin();
  EXPECT_NE(dynamic_cast<SettingsWindow*>(window.get()), nullptr);
  // The same id must also be known to the runtime, which shows that the new window exists on
  // screen and not just in the application's map.
  EXPECT_NE(runtime->window(id), nullptr);
  save_screenshot(runtime->window(id), "settings_window_after_message");
}

}  // namespace
}  // namespace talvio

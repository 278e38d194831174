// The downloading window: texts per event, two-decimal rounding, the view's look, the
// Finish hand-over and the subscription.
#include <gtest/gtest.h>

// GCC 12 reports a progress event moved into a message as maybe-uninitialized (a false
// positive of nested variants at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <clocale>
#include <cmath>
#include <limits>

#include "core/fatal_error.hpp"
#include "support/commands.hpp"
#include "support/env.hpp"
#include "windows/downloading_window.hpp"
#include "windows/look.hpp"

namespace talvio {
namespace {

using test::as;

Message progressed(DownloadProgress p) { return msg::DownloadProgressed{std::move(p)}; }

const ui::Column& column_of(const ui::Element& e) {
  const auto* c = std::get_if<ui::Column>(&e.node);
  EXPECT_NE(c, nullptr);
  return *c;
}

template <typename T>
const T& child(const ui::Column& c, std::size_t i) {
  EXPECT_LT(i, c.children.size());
  const auto* t = std::get_if<T>(&c.children.at(i).node);
  EXPECT_NE(t, nullptr) << "child " << i;
  return *t;
}

struct Shown {
  std::string heading, step, title;
  float bar;
};

Shown shown(const DownloadingWindow& w) {
  Settings s;
  const auto root = w.view(ui::Theme{}, s);
  const auto& c = column_of(root);
  return {child<ui::Text>(c, 0).content, child<ui::Text>(c, 4).content, w.title(),
          child<ui::ProgressBar>(c, 3).value};
}

TEST(DownloadingWindow, BeforeTheFirstEvent) {
  DownloadingWindow w(Json::object());
  auto s = shown(w);
  EXPECT_EQ(s.heading, "Mise à jour · 0.00%");
  EXPECT_EQ(s.title, "Talvio - Mise à jour 0.00%");
  EXPECT_EQ(s.step, "");
  EXPECT_EQ(s.bar, 0.0f);
  EXPECT_EQ(w.size(), (Size{700, 308}));
}

TEST(DownloadingWindow, EachEventKindSetsStepAndProgress) {
  struct Case {
    DownloadProgress event;
    std::string step;
    std::string number;
    float bar;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {progress::Started{}, "Etape 0/3 - Lancement...", "0.00", 0},
      {progress::Check{2.5f, "bin/java", 3, 120}, "Etape 1/3 - Vérification 3/120", "2.50", 2.5f},
      {progress::Download{45.666f, "lib/modules", 2, 7}, "Etape 2/3 - Téléchargement 2/7",
       "45.67", 45.666f},
      // More bytes than listed: the number unchanged, the bar full.
      {progress::Download{150.0f, "x", 1, 1}, "Etape 2/3 - Téléchargement 1/1", "150.00", 100},
      // Every stale file empty: 0/0 is not a number; shown as nothing done.
      {progress::Download{nan, "x", 1, 1}, "Etape 2/3 - Téléchargement 1/1", "0.00", 0},
      {progress::Clean{0.0f, "", 0, 57}, "Etape 3/3 - Optimisation 0/57", "0.00", 0},
      {progress::Clean{-3.0f, "", 2, 57}, "Etape 3/3 - Optimisation 2/57", "-3.00", 0},
      {progress::Finish{}, "Etape 4/3 - Finalisation", "100.00", 100},
  };
  for (const auto& c : cases) {
    DownloadingWindow w(Json::object());
    w.set_id(4);
    Settings settings;
    ASSERT_TRUE(w.update(progressed(c.event), settings).has_value()) << c.step;
    auto s = shown(w);
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.heading, "Mise à jour · " + c.number + "%") << c.step;
    EXPECT_EQ(s.title, "Talvio - Mise à jour " + c.number + "%") << c.step;
    EXPECT_EQ(s.bar, c.bar) << c.step;
  }
}

TEST(DownloadingWindow, TwoDecimalsRoundHalfToEven) {
  struct Case {
    float value;
    const char* text;
  };
  // 0.125f, 0.375f and 0.625f are exact ties and go to the even digit; 2.675f is stored
  // just below 2.675, so it is no tie and reads 2.67.
  const std::vector<Case> cases = {
      {45.666f, "45.67"}, {0.125f, "0.12"}, {0.375f, "0.38"},     {0.625f, "0.62"},
      {2.675f, "2.67"},   {33.3333359f, "33.33"}, {100.0f, "100.00"}, {0.0f, "0.00"},
  };
  // The same under a French desktop's locale, which the toolkit applies at start-up: the
  // number keeps its point.
  for (const char* locale : {"C", "fr_FR.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr)
        << locale << " is not available: generate it (locale-gen)";
    for (const auto& c : cases) {
      DownloadingWindow w(Json::object());
      Settings settings;
      w.update(progressed(progress::Check{c.value, "f", 1, 2}), settings);
      EXPECT_EQ(w.title(), std::string("Talvio - Mise à jour ") + c.text + "%") << c.value;
      EXPECT_EQ(shown(w).heading, std::string("Mise à jour · ") + c.text + "%") << c.value;
    }
  }
  std::setlocale(LC_ALL, "C");
}

TEST(DownloadingWindow, ViewLayoutAndLook) {
  DownloadingWindow w(Json::object());
  Settings settings;
  w.update(progressed(progress::Check{12.0f, "f", 1, 2}), settings);
  const auto root = w.view(ui::Theme{}, settings);
  const auto& c = column_of(root);
  ASSERT_EQ(c.children.size(), 7u);
  EXPECT_EQ(c.padding, ui::Padding::all(50));
  EXPECT_EQ(c.spacing, 0);
  EXPECT_EQ(c.align, ui::Align::Start);
  EXPECT_EQ(c.width, ui::Length::fill());

  EXPECT_EQ(child<ui::Text>(c, 0).size, 40);
  const auto& notice = child<ui::Text>(c, 1);
  EXPECT_EQ(notice.content, "Veuillez patienter pendant que nous mettons à jour Talvio.");
  EXPECT_EQ(notice.size, 16);
  EXPECT_EQ(child<ui::Space>(c, 2).height, ui::Length::fixed(50));

  const auto& bar = child<ui::ProgressBar>(c, 3);
  EXPECT_EQ(bar.min, 0);
  EXPECT_EQ(bar.max, 100);
  EXPECT_EQ(bar.value, 12.0f);
  EXPECT_EQ(bar.width, ui::Length::fill());
  EXPECT_EQ(bar.height, 30);
  EXPECT_EQ(bar.track, (ui::Color{200, 200, 200}));
  EXPECT_EQ(bar.fill, look::GREEN);
  EXPECT_EQ(bar.radius, 3);

  const auto& step = child<ui::Text>(c, 4);
  EXPECT_EQ(step.size, 16);
  EXPECT_EQ(step.color, look::MUTED_GREY);
  EXPECT_EQ(step.width, ui::Length::fill());
  EXPECT_EQ(step.align_x, ui::Align::Center);
  EXPECT_EQ(child<ui::Space>(c, 5).height, ui::Length::fixed(30));

  const auto& footer = child<ui::Text>(c, 6);
  EXPECT_FALSE(footer.content.empty());
  EXPECT_EQ(footer.content.find('\n'), std::string::npos);
  EXPECT_EQ(footer.size, 18);
  EXPECT_FALSE(footer.color.has_value());
  EXPECT_EQ(footer.width, ui::Length::fill());
  EXPECT_EQ(footer.align_x, ui::Align::End);
}

TEST(DownloadingWindow, FinishAsksToStartThenCloses) {
  DownloadingWindow w(Json::object());
  w.set_id(9);
  Settings settings;
  auto command = w.update(progressed(progress::Finish{}), settings);
  ASSERT_TRUE(command.has_value());
  auto messages = test::run_tasks(*command);
  ASSERT_EQ(messages.size(), 2u);
  // The start request arrives at once, the close 100 ms later (send_messages' rule).
  std::size_t starts = 0, closes = 0;
  for (const auto& m : messages) {
    if (as<msg::StartSoftware>(m)) ++starts;
    if (const auto* c = as<msg::CloseWindow>(m)) {
      ++closes;
      EXPECT_EQ(c->id, 9u);
    }
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(closes, 1u);
}

TEST(DownloadingWindow, FinishWithoutIdAndOtherMessagesAreNotMine) {
  DownloadingWindow w(Json::object());
  Settings settings;
  EXPECT_FALSE(w.update(progressed(progress::Finish{}), settings).has_value());
  EXPECT_EQ(w.title(), "Talvio - Mise à jour 100.00%");
  EXPECT_FALSE(w.update(msg::SpawnLogin{}, settings).has_value());
  EXPECT_FALSE(w.update(msg::CloseWindow{0}, settings).has_value());
}

TEST(DownloadingWindow, SubscriptionHasOneIdentityAndRunsTheFileList) {
  DownloadingWindow a(Json{{"files", Json::array()}});
  DownloadingWindow b(Json::object());
  auto sa = a.subscription();
  auto sb = b.subscription();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->identity, sb->identity);
  EXPECT_FALSE(sa->identity.empty());

  // Without "files" the stream is given a null list: Started, then a fatal stop.
  test::TempHome home;
  auto stream = sb->make();
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  const auto* p = as<msg::DownloadProgressed>(*first);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::holds_alternative<progress::Started>(p->progress));
  try {
    stream->next();
    FAIL() << "expected a fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "Invalid file list");
  }

  auto cancelled = sa->make();
  cancelled->cancel();
  EXPECT_FALSE(cancelled->next().has_value());
}

// The runtime may make the subscription again with the same identity: the list is shared with
// each stream, not handed to the first. Files absent: each stream checks every entry, up to
// the request of the first file (no service here).
TEST(DownloadingWindow, SubscriptionMadeAgainReadsTheWholeList) {
  test::TempHome home;
  Json files = Json::array();
  for (const char* path : {"a.bin", "b.bin", "c.bin"})
    files.push_back(Json{{"path", path}, {"size", 1}, {"sha1", std::string(40, '0')}});
  DownloadingWindow window(Json{{"firstName", "Ana"}, {"files", files}});
  auto subscription = window.subscription();
  ASSERT_TRUE(subscription);
  for (int made = 0; made < 2; ++made) {
    auto stream = subscription->make();
    std::vector<std::string> checked;
    while (auto m = stream->next()) {
      const auto* p = as<msg::DownloadProgressed>(*m);
      ASSERT_NE(p, nullptr);
      if (const auto* c = std::get_if<progress::Check>(&p->progress)) checked.push_back(c->_file);
      if (checked.size() == 2) break;
    }
    EXPECT_EQ(checked, (std::vector<std::string>{"a.bin", "b.bin"})) << "made " << made + 1;
    stream->cancel();
  }
}

}  // namespace
}  // namespace talvio

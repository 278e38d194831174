// The stream as a whole: the order of its phases and events, and its end. Every list here is
// up to date on disk, so no request is ever sent (no client is even built).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/env.hpp"
#include "sync_support.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::CaptureFd;
using test::sync::entry;
using test::sync::Ev;
using test::sync::snapshot;
using test::sync::synchronise;

class SyncStateMachine : public test::sync::SoftwareDirTest {};

TEST_F(SyncStateMachine, EverythingUpToDateChecksInOrderThenCleans) {
  put("a.txt", "alpha");
  put("sub/b.txt", "beta");
  put("c.txt", "");
  Json files = {entry("a.txt", "alpha"), entry("sub/b.txt", "beta"), entry("c.txt", "")};
  const auto before = snapshot(sw());

  CaptureFd out(1);
  auto events = synchronise(files);
  const std::string text = out.text();

  // No Check event for the last entry; the percentages are 32-bit: 1/3 then x100.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], Ev{"Started"});
  EXPECT_EQ(events[1], (Ev{"Check", 33.3333359f, "a.txt", 1, 3}));
  EXPECT_EQ(events[2], (Ev{"Check", 66.6666718f, "sub/b.txt", 2, 3}));
  // Walk: the directory, a.txt, sub, sub/b.txt, c.txt.
  EXPECT_EQ(events[3], (Ev{"Clean", 0.0f, "", 0, 5}));
  ASSERT_EQ(events.size(), 3u + 5u + 1u);
  EXPECT_EQ(events.back(), Ev{"Finish"});

  EXPECT_NE(text.find("[  1/3] Checking " + sw("a.txt") + "...\n"), std::string::npos);
  EXPECT_NE(text.find("[  2/3] Checking " + sw("sub/b.txt") + "...\n"), std::string::npos);
  EXPECT_NE(text.find("[  3/3] Checking " + sw("c.txt") + "...\n"), std::string::npos);
  EXPECT_NE(text.find("[  1/5] Cleaning " + sw() + "...\n"), std::string::npos);
  EXPECT_EQ(text.find("Downloading"), std::string::npos);
  EXPECT_EQ(text.find("Deleted"), std::string::npos);
  EXPECT_EQ(snapshot(sw()), before);
}

TEST_F(SyncStateMachine, SingleUpToDateEntryGoesStraightToCleaning) {
  put("a.txt", "alpha");
  const auto before = snapshot(sw());
  auto events = synchronise(Json{entry("a.txt", "alpha")});
  EXPECT_EQ(snapshot(sw()), before);
  std::vector<Ev> want{{"Started"},
                       {"Clean", 0.0f, "", 0, 2},
                       {"Clean", 0.0f, "a.txt", 2, 2},
                       {"Finish"}};
  EXPECT_EQ(events, want);
}

TEST_F(SyncStateMachine, CancelEndsTheStream) {
  put("a.txt", "alpha");
  auto stream = synchronise_files(Json{entry("a.txt", "alpha"), entry("a.txt", "alpha")});
  ASSERT_TRUE(stream->next().has_value());
  stream->cancel();
  EXPECT_FALSE(stream->next().has_value());
}

// Once cancel() has returned (the window closed), no further line is written, even when the
// cancel lands in the middle of a step: here mostly between a deletion and its "Deleted" line.
TEST_F(SyncStateMachine, NoLineAfterCancelReturns) {
  constexpr int kFiles = 1000;
  int landed = 0;  // attempts whose cancel came before the end of the stream
  for (int attempt = 0; attempt < 200 && landed < 20; ++attempt) {
    fs::remove_all(sw());
    fs::create_directories(sw());
    put("kept.txt", "kept");
    for (int i = 0; i < kFiles; ++i) put("junk" + std::to_string(i), "x");
    auto stream = synchronise_files(Json{entry("kept.txt", "kept")});

    std::string before, after;
    std::atomic<int> events{0};
    {
      CaptureFd out(1);
      std::thread runner([&] {
        while (auto e = stream->next()) {
          events.fetch_add(1);
          if (std::holds_alternative<progress::Finish>(*e)) break;
        }
      });
      // Somewhere in the clean phase, a little further on each attempt.
      const int at = 3 + (attempt * 37) % (kFiles * 4 / 5);
      while (events.load() < at) std::this_thread::yield();
      stream->cancel();
      before = out.text();
      runner.join();
      after = out.text();
    }
    ASSERT_EQ(after, before) << "attempt " << attempt << ": a line after the cancel";
    if (events.load() < kFiles + 3) ++landed;
  }
  EXPECT_EQ(landed, 20) << "the cancels kept coming after the end: nothing was tested";
}

}  // namespace
}  // namespace talvio

// The stream as a whole: the order of its phases and events, and its end. Every list here is
// up to date on disk, so no request is ever sent (no client is even built).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <iostream>
#include <thread>

#include "core/fatal_error.hpp"
#include "support/env.hpp"
#include "support/refuse_calls.hpp"
#include "support/sync_support.hpp"
#include "support/without_dac_override.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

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

// A window closed while the output is a pipe nobody reads: the step writing a line is stuck
// in it, and cancel() returns all the same.
TEST_F(SyncStateMachine, CancelNeverWaitsOnTheOutput) {
  put("a.txt", "alpha");
  put("b.txt", "beta");
  const Json files = {entry("a.txt", "alpha"), entry("b.txt", "beta")};
  EXPECT_EXIT(
      {
        ::alarm(10);  // a cancel stuck behind the writer ends the child by SIGALRM
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], 1) < 0) std::_Exit(3);
        // Fill the pipe: the next write blocks.
        ::fcntl(1, F_SETFL, O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(1, block.data(), block.size()) > 0) {
        }
        ::fcntl(1, F_SETFL, 0);
        auto stream = synchronise_files(files);
        std::atomic<bool> writing{false};
        std::thread runner([&] {
          writing = true;
          while (stream->next()) {
          }
        });
        while (!writing) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stuck in its line
        stream->cancel();
        std::_Exit(0);  // the runner stays stuck in its write
      },
      testing::ExitedWithCode(0), "");
}

// The lock of the run never stops it: whatever the main directory holds, and where no lock
// can be had at all. Each case runs in a child process, as a user root's privileges do not
// cover; a fatal stop or a wrong outcome is reported on its standard error.
TEST_F(SyncStateMachine, TheRunLockNeverStopsARun) {
  struct Case {
    const char* name;
    std::function<void(const test::TempHome&)> arrange;
    int flock_error;     // what every flock gives, 0 for the real call
    const char* line;    // what the run says about its lock, if anything
  };
  const Case cases[] = {
      {"read-only main directory with a writable settings file",
       [](const test::TempHome& h) { fs::permissions(h.main_dir(), fs::perms(0555)); }, 0,
       nullptr},
      {"sync.lock that cannot be written (left by a run under sudo)",
       [](const test::TempHome& h) {
         write_file(h.main_dir() + "sync.lock", "");
         fs::permissions(h.main_dir() + "sync.lock", fs::perms(0444));
       },
       0, nullptr},
      {"sync.lock that is a link",
       [](const test::TempHome& h) {
         fs::create_symlink(h.path() + "/elsewhere", h.main_dir() + "sync.lock");
       },
       0, nullptr},
      {"file system without locks", [](const test::TempHome&) {}, ENOLCK,
       "Cannot lock the software directory (No locks available): synchronising without the "
       "lock\n"},
      {"flock not supported", [](const test::TempHome&) {}, EOPNOTSUPP,
       "Cannot lock the software directory (Operation not supported): synchronising without "
       "the lock\n"},
  };
  const Json files = {entry("a.txt", "alpha"), entry("b.txt", "beta")};
  for (const auto& c : cases) {
    test::TempHome home;  // each case its own
    talvio::create_directories();
    write_file(home.software_dir() + "a.txt", "alpha");
    write_file(home.software_dir() + "b.txt", "beta");
    write_file(home.software_dir() + "junk", "x");
    c.arrange(home);
    const auto main_before = snapshot(home.main_dir());
    EXPECT_EXIT(
        {
          if (c.flock_error) test::refuse_flock(c.flock_error);
          std::string text;
          std::vector<Ev> events;
          try {
            test::WithoutDacOverride as_a_user;
            CaptureFd out(1);
            events = synchronise(files);
            text = out.text();
          } catch (const FatalError& e) {
            std::cerr << "stopped: " << e.what() << std::endl;
            std::_Exit(1);
          }
          const bool finished = !events.empty() && events.back() == Ev{"Finish"};
          const bool cleaned = !fs::exists(home.software_dir() + "junk");
          const bool main_kept = snapshot(home.main_dir()) == main_before;
          const bool said = c.line ? text.find(c.line) != std::string::npos
                                   : text.find("Cannot lock") == std::string::npos;
          if (!finished || !cleaned || !main_kept || !said) {
            std::cerr << "finished " << finished << ", cleaned " << cleaned
                      << ", main directory kept " << main_kept << ", lock line right " << said
                      << "\n" << text << std::endl;
            std::_Exit(2);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
    fs::permissions(home.main_dir(), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace talvio

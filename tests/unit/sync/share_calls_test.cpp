// The shared cache's calls on a network share whose server may stop answering: what a dead
// share's calls held is let go on the share's own thread (a close there may wait for the
// server for good, and the caller would never end); and the opens of a fill's name that
// another computer has just made, whose mode is not yet set.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "core/fd.hpp"
#include "support/env.hpp"
#include "support/without_dac_override.hpp"
#include "sync/cache_entries.hpp"
#include "sync/share_calls.hpp"

namespace talvio {
namespace {

using namespace std::chrono_literals;

// A body of the share's whose end says on which thread it came.
class RecordedBody : public HttpResponse {
 public:
  explicit RecordedBody(std::promise<std::thread::id> ended) : ended_(std::move(ended)) {}
  ~RecordedBody() override { ended_.set_value(std::this_thread::get_id()); }
  long status() const override { return 200; }
  std::string header(std::string_view) const override { return {}; }
  std::optional<std::string> next_piece() override { return std::string("bytes"); }
  void cancel() override {}

 private:
  std::promise<std::thread::id> ended_;
};

TEST(ShareCalls, WhatADeadSharesBodiesHoldGoesOnTheSharesThread) {
  // Each test's share is its own: a share found dead stays dead in the process.
  const std::string dir = "/nonexistent/share-" + std::to_string(::getpid()) + "-bodies";
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "its thread stuck in a call" : "its thread free again");
    auto share = std::make_shared<sync::ShareCalls>(dir + (stuck ? "-stuck" : "-free"));
    std::promise<std::thread::id> ended;
    auto end = ended.get_future();
    auto body = sync::bounded_body(share, std::make_shared<RecordedBody>(std::move(ended)), 5s);
    ASSERT_EQ(body->next_piece(), "bytes");

    // A call that does not end in time: the server has gone.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    EXPECT_FALSE(share->call([opened] { opened.wait(); return 0; }, 50ms));
    EXPECT_TRUE(share->dead());
    EXPECT_THROW(body->next_piece(), BodyError);
    if (!stuck) gate.set_value();

    body.reset();
    if (stuck) {
      // Queued behind the stuck call, still open: nothing waits on the caller's thread.
      EXPECT_EQ(end.wait_for(200ms), std::future_status::timeout);
      gate.set_value();
    }
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    EXPECT_NE(end.get(), std::this_thread::get_id());
  }
}

TEST(ShareCalls, AFillNameRefusedIsLookedAtAgainWhileItsModeIsSet) {
  test::TempDir dir;
  Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  struct Case {
    const char* what;
    bool refused_too;
    bool made_readable;  // the filler's second call comes
    std::chrono::milliseconds budget;
    bool opens;
  };
  const Case cases[] = {
      {"refused, then readable", true, true, 60s, true},
      {"refused, never readable: within the budget", true, false, 300ms, false},
      {"refused, where a refusal is final", false, true, 60s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(".fill-") + (c.refused_too ? "a" : "b") +
                             (c.made_readable ? "1" : "0");
    {
      Fd made(::openat(root.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0));
      ASSERT_TRUE(made.valid());
      ASSERT_EQ(::fchmod(made.get(), 0), 0);
    }
    std::thread filler;
    if (c.made_readable)
      filler = std::thread([&root, name] {
        std::this_thread::sleep_for(100ms);
        ::fchmodat(root.get(), name.c_str(), 0644, 0);
      });
    std::chrono::milliseconds budget = c.budget;
    int err = 0;
    bool valid = false;
    {
      // Refused as another user is (this thread only).
      test::WithoutDacOverride as_a_user(true);
      Fd file = sync::open_to_read(root.get(), name, &budget, c.refused_too);
      err = errno;
      valid = file.valid();
    }
    if (filler.joinable()) filler.join();
    EXPECT_EQ(valid, c.opens);
    if (!c.opens) {
      EXPECT_EQ(err, EACCES);
    }
    if (!c.refused_too) {
      EXPECT_EQ(budget, c.budget);
    }
    if (!c.made_readable) {
      EXPECT_LT(budget, 50ms);
    }
  }
}

}  // namespace
}  // namespace talvio

// The check: each entry's verdict, worked out ahead on a second thread as well, and a cancel
// that reaches a file being read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/fatal_error.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncCheck : public test::sync::SoftwareDirTest {};

// Entries are checked ahead on a second thread; what each step reports must not change.
TEST_F(SyncCheck, ManyEntriesKeepTheirOwnVerdictsAndErrors) {
  Json files = Json::array();
  std::vector<std::string> stale;
  for (int k = 0; k < 300; ++k) {
    const std::string path = "d" + std::to_string(k % 7) + "/f" + std::to_string(k);
    const std::string content = "content " + std::to_string(k);
    files.push_back(entry(path, content));
    if (k % 11 == 5) {
      stale.push_back(path);  // missing
    } else if (k % 7 == 3) {
      put(path, "CONTENT " + std::to_string(k));  // same length, other bytes
      stale.push_back(path);
    } else {
      put(path, content);
    }
  }
  {
    // With nothing to download the stream would finish; here the first download needs a
    // client, which this test has none of: the line before it tells what was found stale.
    CaptureFd out(1);
    EXPECT_THROW(synchronise(files), FatalError);
    const std::string text = out.text();
    EXPECT_NE(text.find("[  1/" + std::to_string(stale.size()) + "] Downloading " + stale[0] +
                        "..."),
              std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_NE(text.find("[300/300] Checking "), std::string::npos);
  }

  // A file that cannot be read stops at its own entry, after the lines of those before it.
  for (int k = 0; k < 300; ++k) put(files[k]["path"], "content " + std::to_string(k));
  const std::string blocked = files[150]["path"];
  fs::remove(sw(blocked));
  fs::create_directories(sw(blocked));
  struct stat st {};
  ASSERT_EQ(::stat(sw(blocked).c_str(), &st), 0);
  files[150]["size"] = st.st_size;
  CaptureFd out(1);
  std::vector<Ev> events;
  auto stream = synchronise_files(files);
  try {
    while (auto e = stream->next()) events.push_back(test::sync::flatten(*e));
    ADD_FAILURE() << "expected a fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "Failed to read the file " + sw(blocked));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Ev{"Check", 50.0f, files[149]["path"], 150, 300}));
  const std::string text = out.text();
  EXPECT_NE(text.find("[151/300] Checking " + sw(blocked) + "..."), std::string::npos);
  EXPECT_EQ(text.find("[152/300]"), std::string::npos);
}

// A cancel reaches a file being read for its digest: the reading stops at its next piece
// rather than going through the whole file. The file is a FIFO fed by the test, so how much was
// read after the cancel is counted, not timed.
TEST_F(SyncCheck, CancelStopsTheReadingOfAFileUnderCheck) {
  struct Case {
    const char* what;
    bool second_entry;  // two entries: the reading may be on the check's helper thread
  };
  for (const Case c : {Case{"one entry", false}, Case{"with a second entry", true}}) {
    const std::string fifo = sw("pipe");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Opened for reading and writing, so the pipe has a writer before the check opens it.
    const int wfd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wfd, 0);
    put("small.txt", "small");
    Json files = Json::array({entry("pipe", "")});
    if (c.second_entry) files.push_back(entry("small.txt", "small"));

    auto stream = synchronise_files(files);
    std::atomic<bool> ended{false};
    std::thread runner([&] {
      while (stream->next()) {
      }
      ended = true;
    });
    const std::string chunk(1 << 16, 'x');
    auto pending = [&] {
      int n = 0;
      ::ioctl(wfd, FIONREAD, &n);
      return n;
    };
    // One piece written and taken: the reading is under way.
    ASSERT_EQ(::write(wfd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    while (pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stream->cancel();

    // Without the cancel reaching the reading, every piece would be taken.
    constexpr int kPieces = 100;
    int written = 0;
    while (written < kPieces && !ended) {
      if (::write(wfd, chunk.data(), chunk.size()) > 0)
        ++written;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(wfd);  // the last writer: a reading still going on ends here
    runner.join();
    EXPECT_LT(written, kPieces) << c.what;
    stream.reset();
    fs::remove(fifo);
  }
}

}  // namespace
}  // namespace talvio

// The check and clean phases on a temporary software directory. Every list here is up to
// date on disk, so no request is ever sent (no client is even built).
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
#include "storage/dirs.hpp"
#include "support/env.hpp"
#include "sync_support.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::CaptureFd;
using test::read_file;
using test::write_file;
using test::sync::entry;
using test::sync::Ev;
using test::sync::snapshot;
using test::sync::synchronise;

class SyncCheckClean : public ::testing::Test {
 protected:
  void SetUp() override { create_directories(); }
  std::string sw(const std::string& rel = "") const { return home.software_dir() + rel; }
  void put(const std::string& rel, const std::string& content) { write_file(sw(rel), content); }

  test::TempHome home;
};

TEST_F(SyncCheckClean, EverythingUpToDateChecksInOrderThenCleans) {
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

// Entries are checked ahead on a second thread; what each step reports must not change.
TEST_F(SyncCheckClean, ManyEntriesKeepTheirOwnVerdictsAndErrors) {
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

TEST_F(SyncCheckClean, SingleUpToDateEntryGoesStraightToCleaning) {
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

TEST_F(SyncCheckClean, ThreeItemWalkAnnouncesTheNextItem) {
  put("d/f", "x");
  const auto before = snapshot(sw());
  auto events = synchronise(Json{entry("d/f", "x")});
  EXPECT_EQ(snapshot(sw()), before);
  // Parents before contents; each event names the next item, the percentage counts the
  // items treated before the current one.
  std::vector<Ev> want{{"Started"},
                       {"Clean", 0.0f, "", 0, 3},
                       {"Clean", 0.0f, "d", 2, 3},
                       {"Clean", 33.3333359f, "d/f", 3, 3},
                       {"Finish"}};
  EXPECT_EQ(events, want);
}

TEST_F(SyncCheckClean, CleanDeletesUnlistedFilesAndEmptyDirectoriesOnly) {
  test::TempDir outside;
  write_file(outside.path() + "/outside.txt", "not ours");
  put("keep/a.txt", "alpha");
  put("keep\\a.txt", "same file in keep form");
  put("junk.txt", "unlisted");
  put("old/x.txt", "unlisted, alone in its directory");
  fs::create_directories(sw("empty"));
  fs::create_directory_symlink(outside.path(), sw("link"));
  const Json files = {entry("keep/a.txt", "alpha")};

  std::string text;
  {
    CaptureFd out(1);
    auto events = synchronise(files);
    ASSERT_EQ(events.back(), Ev{"Finish"});
    text = out.text();
  }
  EXPECT_EQ(read_file(sw("keep/a.txt")), "alpha");
  EXPECT_TRUE(fs::exists(sw("keep\\a.txt"))) << "a backslash name in keep form is kept";
  EXPECT_FALSE(fs::exists(sw("junk.txt")));
  EXPECT_FALSE(fs::exists(sw("old/x.txt")));
  EXPECT_FALSE(fs::exists(sw("empty")));
  // Examined before its file was deleted: removed by the next pass, not this one.
  EXPECT_TRUE(fs::is_directory(sw("old")));
  // The link is an item of its own; nothing behind it is touched.
  EXPECT_TRUE(fs::is_symlink(sw("link")));
  EXPECT_EQ(read_file(outside.path() + "/outside.txt"), "not ours");
  EXPECT_EQ(test::sync::count(text, "          Deleted\n"), 3u);
  EXPECT_NE(text.find("] Cleaning " + sw("junk.txt") + "...\n          Deleted\n"),
            std::string::npos);

  auto again = synchronise(files);
  EXPECT_FALSE(fs::exists(sw("old")));
  EXPECT_TRUE(fs::exists(sw("keep/a.txt")));
}

TEST_F(SyncCheckClean, LinkToAFileCannotBeListed) {
  test::TempDir outside;
  write_file(outside.path() + "/target.txt", "not ours");
  put("a.txt", "alpha");
  fs::create_symlink(outside.path() + "/target.txt", sw("link"));
  try {
    synchronise(Json{entry("a.txt", "alpha")});
    FAIL() << "expected a fatal stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.text(), "Failed to list the directory " + sw("link"));
    EXPECT_EQ(e.detail(), errno_text(ENOTDIR));
  }
  EXPECT_EQ(read_file(outside.path() + "/target.txt"), "not ours");
}

TEST_F(SyncCheckClean, NumberColumnIsAtLeastThreeWide) {
  struct Case {
    std::size_t entries;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {120, {"[  7/120] Checking ", "[ 42/120] Checking ", "[120/120] Checking "}},
      {2000, {"[  1/2000] Checking ", "[1234/2000] Checking ", "[  1/2001] Cleaning "}},
  };
  for (const auto& c : cases) {
    fs::remove_all(sw());
    fs::create_directories(sw());
    Json files = Json::array();
    for (std::size_t i = 0; i < c.entries; ++i) {
      put("f" + std::to_string(i), "");
      files.push_back(entry("f" + std::to_string(i), ""));
    }
    CaptureFd out(1);
    auto events = synchronise(files);
    const std::string text = out.text();
    EXPECT_EQ(events.back(), Ev{"Finish"});
    for (const auto& line : c.lines)
      EXPECT_NE(text.find(line), std::string::npos) << c.entries << " entries: " << line;
  }
}

TEST_F(SyncCheckClean, MalformedListsStopBeforeAnythingChanges) {
  struct Case {
    const char* name;
    Json files;
  };
  const Json good = entry("a.txt", "alpha");
  const std::vector<Case> cases = {
      {"missing", Json()},
      {"not an array", Json{{"path", "a.txt"}}},
      {"empty", Json::array()},
      {"entry not an object", Json{good, "a.txt"}},
      {"no path", Json{good, {{"size", 1}, {"sha1", "00"}}}},
      {"path not a string", Json{good, {{"path", 5}, {"size", 1}, {"sha1", "00"}}}},
      {"absolute", Json{good, {{"path", "/etc/passwd"}, {"size", 1}, {"sha1", "00"}}}},
      {"leading dot-dot", Json{good, {{"path", "../x"}, {"size", 1}, {"sha1", "00"}}}},
      {"inner dot-dot", Json{good, {{"path", "a/../../x"}, {"size", 1}, {"sha1", "00"}}}},
      {"embedded NUL", Json{good, {{"path", std::string("a\0b", 3)}, {"size", 1}, {"sha1", "00"}}}},
      {"empty path", Json{good, {{"path", ""}, {"size", 0}, {"sha1", "00"}}}},
      {"the directory itself", Json{good, {{"path", "."}, {"size", 0}, {"sha1", "00"}}}},
      {"empty component", Json{good, {{"path", "a//b"}, {"size", 0}, {"sha1", "00"}}}},
      {"negative size", Json{good, {{"path", "b"}, {"size", -1}, {"sha1", "00"}}}},
      {"fractional size", Json{good, {{"path", "b"}, {"size", 1.5}, {"sha1", "00"}}}},
      {"size as text", Json{good, {{"path", "b"}, {"size", "1"}, {"sha1", "00"}}}},
      {"no sha1", Json{good, {{"path", "b"}, {"size", 1}}}},
      {"ten thousand stale entries, the last one hostile", [] {
         Json list = Json::array();
         for (int i = 0; i < 9999; ++i) list.push_back(entry("d/f" + std::to_string(i), "x"));
         list.push_back({{"path", "../escape"}, {"size", 1}, {"sha1", "00"}});
         return list;
       }()},
      {"ten thousand hostile entries", [] {
         const std::vector<std::string> forms = {"/tmp/x", "../x", "a/../../x", ".", "a//b",
                                                 std::string("a\0b", 3), ""};
         Json list = Json::array();
         for (std::size_t i = 0; i < 10000; ++i)
           list.push_back({{"path", forms[i % forms.size()]}, {"size", 1}, {"sha1", "00"}});
         return list;
       }()},
  };
  put("a.txt", "alpha");
  put("junk.txt", "unlisted: the clean phase must not be reached");
  const auto before = snapshot(home.path());
  for (const auto& c : cases) {
    try {
      synchronise(c.files);
      ADD_FAILURE() << c.name << ": expected a fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.text(), "Invalid file list") << c.name;
      EXPECT_FALSE(e.detail().empty()) << c.name;
    }
    EXPECT_EQ(snapshot(home.path()), before) << c.name;
  }
}

TEST_F(SyncCheckClean, CancelEndsTheStream) {
  put("a.txt", "alpha");
  auto stream = synchronise_files(Json{entry("a.txt", "alpha"), entry("a.txt", "alpha")});
  ASSERT_TRUE(stream->next().has_value());
  stream->cancel();
  EXPECT_FALSE(stream->next().has_value());
}

// A cancel reaches a file being read for its digest: the reading stops at its next piece
// rather than going through the whole file. The file is a FIFO fed by the test, so how much was
// read after the cancel is counted, not timed.
TEST_F(SyncCheckClean, CancelStopsTheReadingOfAFileUnderCheck) {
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

// The clean phase: the walk of the software directory, its events, and what it deletes.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/fatal_error.hpp"
#include "storage/dirs.hpp"
#include "support/env.hpp"
#include "support/refuse_calls.hpp"
#include "support/sync_support.hpp"
#include "support/without_dac_override.hpp"
#include "sync/clean.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncClean : public test::sync::SoftwareDirTest {};

// The updater's own files left in the software directory: when the configuration and data
// bases are the same directory (however spelt), the settings file, its temporary files and an
// old lock file stay; elsewhere they are strangers. A store's temporary file stays while its
// process runs, and is a leftover once it has ended.
TEST_F(SyncClean, TheUpdatersOwnFilesStay) {
  pid_t ended = ::fork();
  if (ended == 0) std::_Exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string live_temp = ".talvio-partial-" + std::to_string(::getpid()) + "-0";
  const std::string dead_temp = ".talvio-partial-" + std::to_string(ended) + "-3";
  const std::string settings_temp = ".updater_settings.json.0123456789abcdef";

  struct Case {
    const char* name;
    const char* config;  // XDG_CONFIG_HOME under the home, or null for the default
    const char* data;
    bool own;            // the software directory is the main directory
  };
  const Case cases[] = {
      {"same bases", "shared", "shared", true},
      {"same bases, spelt differently", "shared/", "./shared", true},
      {"different bases", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    test::TempHome h;
    test::ScopedEnv env;
    if (c.config) env.set("XDG_CONFIG_HOME", h.path() + "/" + c.config);
    if (c.data) env.set("XDG_DATA_HOME", h.path() + "/" + c.data);
    talvio::create_directories();
    const std::string dir = software_directory();
    write_file(settings_file(), "{\"proxy\":2}");
    const std::map<std::string, bool> items = {  // name, whether it stays
        {"updater_settings.json", c.own}, {settings_temp, c.own}, {"sync.lock", c.own},
        {live_temp, true}, {"sub/" + live_temp, true}, {dead_temp, false},
        {"sub/" + dead_temp, false}, {".talvio-partial-x-1", false},
        {".updater_settings.json.0123", false}, {"junk", false}};
    for (const auto& [name, stays] : items)
      if (name != "updater_settings.json" || !c.own) write_file(dir + name, "x");
    write_file(dir + "a.txt", "alpha");
    auto events = synchronise(Json{entry("a.txt", "alpha")});
    ASSERT_EQ(events.back(), Ev{"Finish"}) << c.name;
    for (const auto& [name, stays] : items)
      EXPECT_EQ(fs::exists(dir + name), stays) << c.name << ": " << name;
    EXPECT_TRUE(fs::exists(settings_file())) << c.name;
  }
}

TEST_F(SyncClean, ThreeItemWalkAnnouncesTheNextItem) {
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

TEST_F(SyncClean, CleanDeletesUnlistedFilesAndEmptyDirectoriesOnly) {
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

TEST_F(SyncClean, LinkToAFileCannotBeListed) {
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

// A software directory that cannot be looked at gives an empty walk and the real reason,
// which the clean start reports after "Failed to read the software directory".
TEST_F(SyncClean, UnreadableRootGivesItsOwnReason) {
  test::TempDir base;
  const std::string shut = base.path() + "/shut";
  fs::create_directories(shut + "/Talvio");
  write_file(base.path() + "/file", "a file");
  struct Case {
    std::string root;
    int error;
  };
  const std::vector<Case> cases = {
      {base.path() + "/missing/Talvio/", ENOENT},
      {base.path() + "/file/Talvio/", ENOTDIR},
      {shut + "/Talvio/", EACCES},
  };
  fs::permissions(shut, fs::perms::none);
  for (const auto& c : cases) {
    sync::Walk w;
    {
      test::WithoutDacOverride as_a_user(true);
      w = sync::walk(c.root);
    }
    EXPECT_TRUE(w.paths.empty()) << c.root;
    EXPECT_EQ(w.error, c.error) << c.root << ": " << std::strerror(w.error);
  }
  fs::permissions(shut, fs::perms::owner_all);
}

// A listing that fails is told apart from one that ends: an I/O error or a lack of memory
// while opening or reading a directory stops the run with its cause, where taking it for the
// end would leave unlisted files in place and report success. A directory that cannot be
// read for lack of permission, or that has vanished, is passed over. The failure is made
// real in a child process, for every call of its kind there.
TEST_F(SyncClean, ListingFailuresStopAndUnreadableDirectoriesAreSkipped) {
  put("a.txt", "alpha");
  put("old/obsolete.txt", "unlisted");
  const std::string root = sw();
  struct Case {
    const char* name;
    void (*refuse)(int err);
    int err;
    int status;          // 0: the walk ends with the software directory alone
    std::string report;  // a regular expression
  };
  auto dir_opens = [](int err) { test::refuse_directory_opens(err); };
  auto reads = [](int err) { test::refuse_call(SYS_getdents64, err); };
  // A threadsafe death test runs the test again in a new process, under another home.
  const std::string stop = "Failed to list the directory [^ ]*/Talvio/: ";
  const Case cases[] = {
      {"reading fails", reads, EIO, 1, stop + errno_text(EIO)},
      {"opening fails", dir_opens, ENOMEM, 1, stop + errno_text(ENOMEM)},
      {"opening is refused", dir_opens, EACCES, 0, ""},
      {"the directory vanished", dir_opens, ENOENT, 0, ""},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          try {
            c.refuse(c.err);
            const sync::Walk w = sync::walk(root);
            std::_Exit(w.paths.size() == 1 && w.error == 0 ? 0 : 2);
          } catch (const FatalError& e) {
            std::cerr << e.what() << std::endl;
            std::_Exit(1);
          }
        },
        testing::ExitedWithCode(c.status), c.report);
  }
  // The clean step's own listing of a directory: a read that fails is no empty directory.
  EXPECT_EXIT(
      {
        try {
          test::refuse_call(SYS_getdents64, EIO);
          sync::clean_item(sw("old"), DT_DIR, sync::Keep{});
          std::_Exit(0);
        } catch (const FatalError& e) {
          std::cerr << e.what() << std::endl;
          std::_Exit(1);
        }
      },
      testing::ExitedWithCode(1),
      "Failed to list the directory [^ ]*/Talvio/old: " + errno_text(EIO));
  EXPECT_TRUE(fs::exists(sw("old/obsolete.txt")));
}

}  // namespace
}  // namespace talvio

// The clean phase: the walk of the software directory, its events, and what it deletes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/fatal_error.hpp"
#include "storage/dirs.hpp"
#include "support/env.hpp"
#include "support/without_dac_override.hpp"
#include "sync/clean.hpp"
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

class SyncClean : public test::sync::SoftwareDirTest {};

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

}  // namespace
}  // namespace talvio

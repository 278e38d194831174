// Storing files from the development web service: the directories made for them, targets
// that cannot be replaced, and links that are never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/without_dac_override.hpp"
#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;
using test::WithoutDacOverride;

class SyncStoreFromService : public test::sync::SyncWithService {};

TEST_F(SyncStoreFromService, NestedDirectoriesAreCreated) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto events = synchronise(Json{publish("one/two/three.txt", "deep")});
  EXPECT_EQ(events.back(), Ev{"Finish"});
  EXPECT_EQ(read_file(sw("one/two/three.txt")), "deep");
  EXPECT_EQ(mode_of(sw("one/two/three.txt")), 0755u);
  EXPECT_EQ(mode_of(sw("one")), 0777u & ~mask);
  EXPECT_EQ(mode_of(sw("one/two")), 0777u & ~mask);
}

TEST_F(SyncStoreFromService, FileThatCannotBeReplacedStops) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"read-only stale file",
       [](const std::string& p) {
         write_file(p, "stale");
         fs::permissions(p, fs::perms(0444));
       },
       "Failed to create file: " + errno_text(EACCES)},
      {"a directory in the way",
       [](const std::string& p) { fs::create_directories(p + "/inner"); },
       "Failed to create file: " + errno_text(EISDIR)},
      {"a file where a parent directory goes",
       [](const std::string& p) { write_file(fs::path(p).parent_path().string(), "file"); },
       "Failed to create parent directories: " + errno_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SetUp();
    Json e = publish("sub/target.txt", "fresh content");
    c.prepare(sw("sub/target.txt"));
    const auto before = snapshot(home.path());
    std::string fatal;
    {
      WithoutDacOverride as_a_user;
      fatal = fatal_of(Json{e});
    }
    EXPECT_EQ(fatal, c.fatal) << c.name;
    EXPECT_EQ(snapshot(home.path()), before) << c.name << ": something was written";
  }
}

TEST_F(SyncStoreFromService, LinksToDirectoriesAreFollowedAndLinksToFilesReplaced) {
  test::TempDir outside;
  write_file(outside.path() + "/sentinel.txt", "keep me");
  write_file(outside.path() + "/moved/bin/java", "old");
  fs::create_directory_symlink(outside.path() + "/moved", sw("jre"));
  fs::create_symlink(outside.path() + "/sentinel.txt", sw("linkfile"));

  // A directory moved to another disk and linked back: its files are updated where it is now.
  // The file itself a link: the link is replaced by the file, its target left alone.
  auto events = synchronise(Json{publish("jre/bin/java", "fresh java"), publish("linkfile", "fresh")});
  EXPECT_EQ(events.back(), Ev{"Finish"});
  EXPECT_TRUE(fs::is_symlink(sw("jre")));
  EXPECT_EQ(read_file(outside.path() + "/moved/bin/java"), "fresh java");
  EXPECT_FALSE(fs::is_symlink(sw("linkfile")));
  EXPECT_EQ(read_file(sw("linkfile")), "fresh");
  EXPECT_EQ(read_file(outside.path() + "/sentinel.txt"), "keep me");
}

}  // namespace
}  // namespace talvio

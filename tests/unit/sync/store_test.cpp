// Storing a verified file: through a temporary file renamed over the old one, in batches made
// durable before and after the renames, where the directory takes a new file; truncated in
// place where it does not; never half-written under its own name, and never at the cost of
// the previous copy when the disk is full. The cases through the service are in
// tests/integration/sync_store_test.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fatal_error.hpp"
#include "storage/dirs.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"
#include "support/without_dac_override.hpp"
#include "sync/store.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncStore : public test::sync::SoftwareDirTest {
 protected:
  ino_t inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(sw(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
};

TEST_F(SyncStore, NewContentIsRenamedIntoPlaceWhenTheBatchIsCommitted) {
  put("d/a.txt", "old content, longer than the new");
  fs::permissions(sw("d/a.txt"), fs::perms(0644));
  const ino_t before = inode("d/a.txt");
  sync::FileStore store(sw());
  store.store("d/a.txt", "new");
  EXPECT_EQ(read_file(sw("d/a.txt")), "old content, longer than the new")
      << "renamed before the data was made durable";
  store.commit();
  EXPECT_EQ(read_file(sw("d/a.txt")), "new");
  EXPECT_EQ(mode_of(sw("d/a.txt")), 0755u);
  EXPECT_NE(inode("d/a.txt"), before) << "written in place, not through a temporary file";
  EXPECT_EQ(snapshot(sw()), (std::map<std::string, std::string>{{"d", "<dir>"},
                                                                {"d/a.txt", "new"}}));
}

// A store dropped before its commit (the run ends on a fatal stop, the window is closed)
// still puts the verified files under their names, and leaves no temporary file.
TEST_F(SyncStore, VerifiedFilesStayWhenTheRunEndsEarly) {
  {
    sync::FileStore store(sw());
    store.store("a.txt", "a");
    Fd abandoned = store.create_temporary("b.txt");
    ASSERT_TRUE(abandoned.valid());
  }
  EXPECT_EQ(snapshot(sw()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// A directory that takes no new file (read-only): the temporary file cannot be made, so a
// writable file is truncated and written in place; a missing one cannot be created.
TEST_F(SyncStore, ReadOnlyDirectoryIsWrittenInPlaceOrRefused) {
  put("ro/a.txt", "old content, longer than the new");
  const ino_t before = inode("ro/a.txt");
  fs::permissions(sw("ro"), fs::perms(0555));
  {
    test::WithoutDacOverride as_a_user;
    sync::FileStore store(sw());
    store.store("ro/a.txt", "new");
    try {
      store.store("ro/b.txt", "new");
      ADD_FAILURE() << "expected a fatal stop";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to create file: " + errno_text(EACCES));
    }
  }
  fs::permissions(sw("ro"), fs::perms(0755));
  EXPECT_EQ(read_file(sw("ro/a.txt")), "new");
  EXPECT_EQ(mode_of(sw("ro/a.txt")), 0755u);
  EXPECT_EQ(inode("ro/a.txt"), before);
  EXPECT_EQ(snapshot(sw("ro")), (std::map<std::string, std::string>{{"a.txt", "new"}}));
}

// A technician who moved a directory to another disk and left a link: the link is followed
// in a parent place. A link at the file's own place is replaced, not written through.
TEST_F(SyncStore, LinksToDirectoriesAreFollowedInParentPlacesOnly) {
  test::TempDir other_disk;
  test::write_file(other_disk.path() + "/bin/java", "old");
  test::write_file(other_disk.path() + "/target.txt", "keep me");
  fs::create_directory_symlink(other_disk.path(), sw("jre"));
  fs::create_symlink(other_disk.path() + "/target.txt", sw("linkfile"));
  sync::FileStore store(sw());
  store.store("jre/bin/java", "new");
  store.store("jre/lib/new.so", "lib");
  store.store("linkfile", "fresh");
  store.commit();
  EXPECT_EQ(read_file(other_disk.path() + "/bin/java"), "new");
  EXPECT_EQ(read_file(other_disk.path() + "/lib/new.so"), "lib");
  EXPECT_TRUE(fs::is_symlink(sw("jre")));
  EXPECT_FALSE(fs::is_symlink(sw("linkfile")));
  EXPECT_EQ(read_file(sw("linkfile")), "fresh");
  EXPECT_EQ(read_file(other_disk.path() + "/target.txt"), "keep me");
}

// A small file system, mounted for the test (root only, as in CI).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// No room for the temporary file: no inode left, or a read-only file system. The old copy
// stays exactly as it was; truncating it in place would lose it when the write fails too.
TEST_F(SyncStore, NoRoomForATemporaryFileLeavesTheOldCopyWhole) {
  struct Case {
    const char* name;
    std::string options;
    std::function<void(const std::string& dir)> fill;
    int error;
  };
  const std::vector<Case> cases = {
      {"no inode left and little space", "size=64k,nr_inodes=4",
       [](const std::string& dir) {
         // The root, lib/, lib/mid and the filler use every inode; the filler most pages.
         test::write_file(dir + "/filler", std::string(48 * 1024, 'f'));
       },
       ENOSPC},
      {"read-only file system", "size=64k", [](const std::string&) {}, EROFS},
  };
  for (const auto& c : cases) {
    const std::string root = home.path() + "/small";
    SmallFileSystem small(root, c.options);
    if (!small.mounted()) {
      if (std::getenv("CI")) FAIL() << "cannot mount a tmpfs: " << errno_text(errno);
      GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    test::write_file(root + "/lib/mid", "previous good copy");
    c.fill(root);
    if (c.error == EROFS) {
      ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    std::string fatal;
    try {
      sync::FileStore store(root + "/");
      store.store("lib/mid", std::string(40 * 1024, 'n'));
      store.commit();
    } catch (const FatalError& e) {
      fatal = e.what();
    }
    EXPECT_EQ(fatal, "Failed to create file: " + errno_text(c.error)) << c.name;
    EXPECT_EQ(read_file(root + "/lib/mid"), "previous good copy") << c.name;
  }
}

}  // namespace
}  // namespace talvio

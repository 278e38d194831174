// Storing a verified file: through a temporary file renamed over the old one where the
// directory takes a new file, truncated in place where it does not, and never half-written
// under its own name. The cases through the service are in tests/integration/sync_store_test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/fatal_error.hpp"
#include "storage/dirs.hpp"
#include "support/env.hpp"
#include "support/without_dac_override.hpp"
#include "sync/store.hpp"
#include "sync_support.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::sync::mode_of;
using test::sync::snapshot;

class SyncStore : public test::sync::SoftwareDirTest {
 protected:
  ino_t inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(sw(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
};

TEST_F(SyncStore, NewContentIsRenamedIntoPlace) {
  put("d/a.txt", "old content, longer than the new");
  fs::permissions(sw("d/a.txt"), fs::perms(0644));
  const ino_t before = inode("d/a.txt");
  sync::store_file(sw(), "d/a.txt", "new");
  EXPECT_EQ(read_file(sw("d/a.txt")), "new");
  EXPECT_EQ(mode_of(sw("d/a.txt")), 0755u);
  EXPECT_NE(inode("d/a.txt"), before) << "written in place, not through a temporary file";
  EXPECT_EQ(snapshot(sw()), (std::map<std::string, std::string>{{"d", "<dir>"},
                                                                {"d/a.txt", "new"}}));
}

// A directory that takes no new file (read-only): the temporary file cannot be made, so a
// writable file is truncated and written in place; a missing one cannot be created.
TEST_F(SyncStore, ReadOnlyDirectoryIsWrittenInPlaceOrRefused) {
  put("ro/a.txt", "old content, longer than the new");
  const ino_t before = inode("ro/a.txt");
  fs::permissions(sw("ro"), fs::perms(0555));
  {
    test::WithoutDacOverride as_a_user;
    sync::store_file(sw(), "ro/a.txt", "new");
    try {
      sync::store_file(sw(), "ro/b.txt", "new");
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

}  // namespace
}  // namespace talvio

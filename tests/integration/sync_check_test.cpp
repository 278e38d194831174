// The check of files on disk, seen through a download: the length decides before the digest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "sync_fixture.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

class SyncCheckFromService : public test::sync::SyncWithService {};

TEST_F(SyncCheckFromService, LengthIsComparedBeforeTheDigest) {
  // A directory at the listed path: reading it for a digest fails, so which error comes
  // shows whether the digest was attempted.
  fs::create_directories(sw("thing"));
  struct stat st {};
  ASSERT_EQ(::stat(sw("thing").c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  publish("thing", std::string(static_cast<std::size_t>(size + 1), 't'));
  Json other_length = entry("thing", std::string(static_cast<std::size_t>(size + 1), 't'));
  EXPECT_EQ(fatal_of(Json{other_length}), "Failed to create file: " + errno_text(EISDIR));

  Json same_length = Json{{"path", "thing"}, {"size", size}, {"sha1", std::string(40, '0')}};
  EXPECT_EQ(fatal_of(Json{same_length}),
            "Failed to read the file " + sw("thing") + ": " + errno_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(sw("thing")));
  EXPECT_TRUE(fs::is_empty(sw("thing")));
}

}  // namespace
}  // namespace talvio

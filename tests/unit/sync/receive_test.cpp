// The file being received: its bytes and their digest, taken piece by piece, large files on
// a thread of their own, in memory that grows and is reused from file to file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "sync/receive.hpp"
#include "sync_support.hpp"

namespace talvio {
namespace {

using test::sync::sha1_hex;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919 + seed) & 0xff);
  return s;
}

sync::FileEntry listed(const std::string& content) {
  return {"f", content.size(), sha1_hex(content)};
}

// Hands `content` over in pieces of the given sizes, in turn, to the end.
void feed(sync::ReceivedFile& file, const std::string& content, const sync::FileEntry& entry,
          const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < content.size(); ++k) {
    const std::size_t n = pieces[k % pieces.size()];
    file.add(std::string_view(content).substr(at, n), entry);
    at += n;
  }
}

// The digest thread reads the memory the pieces are copied into; a growth of that memory
// must wait for it. A reservation too small forces the growth while a large file arrives.
TEST(SyncReceive, PiecesGiveTheDigestOfTheWholeFile) {
  struct Case {
    const char* name;
    std::uint64_t reserved;           // the largest file announced for the phase
    std::vector<std::string> files;   // received one after the other in the same memory
    std::vector<std::size_t> pieces;  // piece sizes, in turn
  };
  const std::size_t large = (3 << 20) + 17;
  const std::vector<Case> cases = {
      {"small files, reserved", 1000, {bytes_of(1000, 1), bytes_of(10, 2), ""}, {1, 100, 7}},
      {"large file, reserved", large, {bytes_of(large, 3)}, {65536, 1000, 300000}},
      {"large file, growing", 0, {bytes_of(large, 4)}, {4096, 65537, 1 << 20}},
      {"large then small then large, growing",
       10,
       {bytes_of(large, 5), bytes_of(5000, 6), bytes_of(large + 1000, 7)},
       {65536, 333}},
  };
  for (const auto& c : cases) {
    sync::ReceivedFile file(c.reserved);
    for (std::size_t f = 0; f < c.files.size(); ++f) {
      const std::string& content = c.files[f];
      const sync::FileEntry entry = listed(content);
      feed(file, content, entry, c.pieces);
      EXPECT_EQ(file.bytes(), content) << c.name << ", file " << f;
      EXPECT_TRUE(file.matches(entry)) << c.name << ", file " << f;
      file.clear();
    }
  }
}

TEST(SyncReceive, OnlyTheListedLengthAndDigestMatch) {
  const std::string content = bytes_of((1 << 20) + 5, 8);  // hashed on the digest thread
  struct Case {
    const char* name;
    std::string received;
    std::uint64_t kept;  // bytes held
  };
  const std::vector<Case> cases = {
      {"one byte short", content.substr(0, content.size() - 1), content.size() - 1},
      // One byte more than listed already fails; the rest is not held.
      {"a megabyte too much", content + bytes_of(1 << 20, 9), content.size() + 1},
      {"one byte changed", [&] {
         std::string s = content;
         s[s.size() / 2] ^= 1;
         return s;
       }(), content.size()},
  };
  for (const auto& c : cases) {
    sync::ReceivedFile file(content.size());
    feed(file, c.received, listed(content), {65536});
    EXPECT_EQ(file.bytes().size(), c.kept) << c.name;
    EXPECT_FALSE(file.matches(listed(content))) << c.name;
  }

  // The listed digest may be written in capitals.
  sync::ReceivedFile file(content.size());
  sync::FileEntry upper = listed(content);
  for (char& ch : upper.sha1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  feed(file, content, upper, {65536});
  EXPECT_TRUE(file.matches(upper));
}

}  // namespace
}  // namespace talvio

// The file being received: hashed as it comes, held while it is small, written to its
// temporary file a block at a time once it is not, and put under its name only once its
// length and digest are right. A failed file leaves nothing behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fatal_error.hpp"
#include "support/sync_support.hpp"
#include "sync/receive.hpp"
#include "sync/store.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace test::sync;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919 + seed) & 0xff);
  return s;
}

sync::FileEntry listed(const std::string& path, const std::string& content) {
  return {path, content.size(), sha1_hex(content)};
}

// Hands `content` over in pieces of the given sizes, in turn, to the end.
void feed(sync::Receiver& r, const std::string& content, const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < content.size(); ++k) {
    const std::size_t n = pieces[k % pieces.size()];
    r.add(std::string_view(content).substr(at, n));
    at += n;
  }
}

class SyncReceive : public test::sync::SoftwareDirTest {};

TEST_F(SyncReceive, PiecesAreStoredWholeUnderTheirName) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // received one after the other
    std::vector<std::size_t> pieces;  // piece sizes, in turn
  };
  const std::size_t block = sync::kBlockSize;
  const std::vector<Case> cases = {
      {"small files", {bytes_of(1000, 1), bytes_of(10, 2), ""}, {1, 100, 7}},
      {"exactly one block", {bytes_of(block, 3)}, {65536}},
      {"one byte more than a block", {bytes_of(block + 1, 4)}, {65536, 1}},
      {"several blocks, odd pieces", {bytes_of(2 * block + 4321, 5)}, {16384, 1000, 300000}},
      {"large then small then large",
       {bytes_of(3 * block + 17, 6), bytes_of(5000, 7), bytes_of(block + 1000, 8)},
       {65536, 333}},
  };
  for (const auto& c : cases) {
    fs::remove_all(sw());
    fs::create_directories(sw());
    std::map<std::string, std::string> want;
    {
      sync::FileStore store(sw());
      sync::Receiver r(store);
      for (std::size_t f = 0; f < c.files.size(); ++f) {
        const std::string path = "d/f" + std::to_string(f);
        r.begin(listed(path, c.files[f]));
        feed(r, c.files[f], c.pieces);
        r.finish();
        want[path] = c.files[f];
      }
      store.commit();
    }
    want["d"] = "<dir>";
    const auto got = snapshot(sw());
    EXPECT_EQ(got.size(), want.size()) << c.name;
    for (const auto& [path, content] : want) {
      ASSERT_TRUE(got.count(path)) << c.name << ": " << path;
      EXPECT_TRUE(got.at(path) == content) << c.name << ": " << path << " differs";
      if (content != "<dir>") {
        EXPECT_EQ(test::sync::mode_of(sw(path)), 0755u) << c.name;
      }
    }
  }

  // The listed digest may be written in capitals.
  const std::string content = bytes_of(block + 5, 9);
  sync::FileStore store(sw());
  sync::Receiver r(store);
  sync::FileEntry upper = listed("upper", content);
  for (char& ch : upper.sha1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r.begin(upper);
  feed(r, content, {65536});
  r.finish();
  store.commit();
  EXPECT_TRUE(test::read_file(sw("upper")) == content);
}

// Whatever was received, a file that fails leaves its previous copy and no temporary file,
// but for a large file cut short, whose bytes are kept under its digest for a later run; a
// body longer than listed stops at the first byte too many.
TEST_F(SyncReceive, OnlyTheListedLengthAndDigestAreStored) {
  const std::size_t block = sync::kBlockSize;
  struct Case {
    const char* name;
    std::string listed;
    std::string received;
    bool stops_while_receiving;
    bool kept = false;  // the bytes received stay under the digest
  };
  auto changed = [](std::string s) {
    s[s.size() / 2] ^= 1;
    return s;
  };
  const std::string small = bytes_of(5000, 10), large = bytes_of(2 * block + 5, 11);
  const std::vector<Case> cases = {
      {"small, one byte short", small, small.substr(0, small.size() - 1), false},
      {"small, one byte too many", small, small + "x", true},
      {"small, one byte changed", small, changed(small), false},
      {"large, one byte short", large, large.substr(0, large.size() - 1), false, true},
      {"large, a block too many", large, large + bytes_of(block, 12), true},
      {"large, one byte changed", large, changed(large), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(sw());
    put("lib/f", "previous copy");
    auto before = snapshot(sw());
    if (c.kept) before["lib/.talvio-resume-" + sha1_hex(c.listed)] = c.received;
    {
      sync::FileStore store(sw());
      sync::Receiver r(store);
      r.begin(listed("lib/f", c.listed));
      std::string fatal;
      std::size_t fed = 0;
      try {
        for (; fed < c.received.size(); fed += 65536)
          r.add(std::string_view(c.received).substr(fed, 65536));
        r.finish();
      } catch (const FatalError& e) {
        fatal = e.what();
      }
      EXPECT_EQ(fatal, "Failed when downloading the file") << c.name;
      if (c.stops_while_receiving) {
        EXPECT_LE(fed, c.listed.size()) << c.name << ": it went on past the listed size";
      }
    }
    EXPECT_TRUE(snapshot(sw()) == before) << c.name;  // large contents: no listing
  }
}

// The answer to a request for the rest of a file from byte 100: only a 206 that starts there
// is appended to what was kept.
TEST(RangeAnswer, OnlyARangeFromTheKeptLengthGoesOn) {
  using sync::RangeAnswer;
  struct Case {
    long status;
    const char* content_range;
    RangeAnswer want;
  };
  const std::vector<Case> cases = {
      {206, "bytes 100-199/200", RangeAnswer::Rest},
      {206, "Bytes  100-199/*", RangeAnswer::Rest},
      {206, "bytes 0-199/200", RangeAnswer::Refetch},
      {206, "bytes 1000-1099/2000", RangeAnswer::Refetch},
      {206, "", RangeAnswer::Refetch},
      {206, "items 100-199/200", RangeAnswer::Refetch},
      {206, "bytes 100", RangeAnswer::Refetch},
      {416, "bytes */100", RangeAnswer::Refetch},
      {200, "", RangeAnswer::Whole},
      {200, "bytes 100-199/200", RangeAnswer::Whole},
      {404, "", RangeAnswer::Failed},
      {503, "", RangeAnswer::Failed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync::answer_to_range(100, c.status, c.content_range), c.want)
        << c.status << " " << c.content_range;
}

}  // namespace
}  // namespace talvio

#pragma once
// Running the synchronisation stream in tests and describing what it yields.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/message.hpp"
#include "storage/dirs.hpp"
#include "sync/file_sync.hpp"
#include "support/env.hpp"

namespace talvio::test::sync {

// The general support these tests use, reachable with the rest through
// `using namespace test::sync`.
using test::CaptureFd;
using test::read_file;
using test::write_file;

// One event, flattened for comparison: kind is the variant's name.
struct Ev {
  std::string kind;
  float percentage = 0;
  std::string file;
  std::uint64_t current = 0, total = 0;
  friend bool operator==(const Ev&, const Ev&) = default;
  friend void PrintTo(const Ev& e, std::ostream* os) {
    *os << e.kind << "(" << e.percentage << ", \"" << e.file << "\", " << e.current << "/"
        << e.total << ")";
  }
};

inline Ev flatten(const DownloadProgress& p) {
  auto four = [](const char* kind, const auto& e) {
    return Ev{kind, e.percentage, e._file, e.current, e.total};
  };
  if (std::holds_alternative<progress::Started>(p)) return {"Started"};
  if (auto* c = std::get_if<progress::Check>(&p)) return four("Check", *c);
  if (auto* d = std::get_if<progress::Download>(&p)) return four("Download", *d);
  if (auto* k = std::get_if<progress::Clean>(&p)) return four("Clean", *k);
  return {"Finish"};
}

// Runs the stream to its end (Finish, or nullopt), at most `limit` events; `each` sees every
// event as it comes.
inline std::vector<Ev> run_stream(SyncStream& stream, std::size_t limit = 100000,
                                  const std::function<void(const Ev&)>& each = {}) {
  std::vector<Ev> out;
  while (out.size() < limit) {
    auto e = stream.next();
    if (!e) break;
    out.push_back(flatten(*e));
    if (each) each(out.back());
    if (out.back().kind == "Finish") {
      EXPECT_FALSE(stream.next().has_value()) << "the stream yielded after Finish";
      break;
    }
  }
  return out;
}

inline std::vector<Ev> synchronise(const Json& files,
                                   const std::function<void(const Ev&)>& each = {}) {
  auto stream = synchronise_files(files);
  return run_stream(*stream, 100000, each);
}

inline std::string sha1_hex(const std::string& bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// Bytes that do not compress and do not repeat, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t w = rng();
    std::memcpy(&s[i], &w, 8);
  }
  return s;
}

inline Json entry(const std::string& path, const std::string& content) {
  return Json{{"path", path}, {"size", content.size()}, {"sha1", sha1_hex(content)}};
}

// Every item below `root` with its content ("<dir>" for directories, "-> target" for links).
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // The synchronisation's empty lock file stays between runs; it holds no data.
    if (it->path().filename() == "sync.lock" && it->is_regular_file() &&
        fs::file_size(it->path()) == 0)
      continue;
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = read_file(it->path().string());
  }
  return out;
}

inline unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

// A temporary home with its software directory, for the tests of one phase.
class SoftwareDirTest : public ::testing::Test {
 protected:
  void SetUp() override { talvio::create_directories(); }
  std::string sw(const std::string& rel = "") const { return home.software_dir() + rel; }
  void put(const std::string& rel, const std::string& content) { write_file(sw(rel), content); }

  TempHome home;
};

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace talvio::test::sync

/*
 * Lists the files below a payload directory with their size and SHA-1, and turns a relative path
 * from outside into a real file in that directory. scan_payload throws when something cannot be
 * read, whereas resolve_payload_path answers nullopt for a path it will not serve. Both treat an
 * empty directory name as having no payload.
 */
#include "payload.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace devserver {
namespace {

// Feeds data in pieces to one digest. hex() finishes the digest, so it may be called once, after
// the last update.
struct Sha1 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha1() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
      throw std::runtime_error("SHA-1 unavailable");
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0x2f gives '2' and then 'f', so the 20 bytes of a SHA-1 become
      // 40 characters.
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
};

}  // namespace

std::vector<PayloadFile> scan_payload(const std::string& dir) {
  std::vector<PayloadFile> files;
  if (dir.empty()) return files;
  const fs::path root(dir);
  if (!fs::is_directory(root)) throw std::runtime_error("payload directory not found: " + dir);
  std::vector<char> buf(1 << 20);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // `is_regular_file` follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    PayloadFile f;
    f.path = fs::relative(it->path(), root).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + it->path().string());
    Sha1 sha;
    // The last read comes up short and ends the loop, but its bytes still count: a file of 1.5 MiB
    // gives 1048576 bytes, then 524288.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<std::size_t>(in.gcount());
      sha.update(buf.data(), n);
      f.size += n;
    }
    // Reaching the end also sets the fail bit, so only `bad()` points to a real read error.
    if (in.bad()) throw std::runtime_error("cannot read " + it->path().string());
    f.sha1 = sha.hex();
    files.push_back(std::move(f));
  }
  // Directory iteration has no defined order; sorting makes the list the same from run to run.
  std::sort(files.begin(), files.end(),
            [](const PayloadFile& a, const PayloadFile& b) { return a.path < b.path; });
  return files;
}

std::optional<std::string> resolve_payload_path(const std::string& dir, const std::string& rel) {
  if (dir.empty() || rel.empty() || rel.front() == '/') return std::nullopt;
  std::size_t start = 0;
  // The `<=` lets a trailing slash be seen: for "a/", `start` reaches 2, the length, and the empty
  // part is refused.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos)
      return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  // Both paths are resolved through their links before they are compared; a file that does not
  // exist fails here too.
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // A link inside the payload may still point outside it.
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  // The comparison goes by whole components, so /srv/payload is not taken to be inside /srv/pay.
  // The second test refuses a target that is the root itself.
  if (r != root.end() || t == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target.string();
}

}  // namespace devserver

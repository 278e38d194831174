#pragma once
// The entries of the shared cache: a file's bytes under a name made of its SHA-1, read as a
// body would be. Nothing in the cache is trusted: an entry is used only through what is read
// from it, hashed as it is read by the receiver.
//
// A digest's entry may be under any of kEntryNames names, DIGEST, DIGEST.1, ... DIGEST.3,
// looked up in that order. A verified fill takes the first free one, never replacing a name:
// in the sticky directory a user cannot remove another's entry, so the right bytes go beside
// a bad one, and a lookup passes over the names of owners it no longer trusts by their owner
// alone, without reading them.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "service/http_client.hpp"

namespace talvio::sync {

inline constexpr int kEntryNames = 4;

// The name of a listed digest in the cache: 40 lower-case hexadecimal digits, or empty when
// the listed text is not a digest.
std::string cache_name(const std::string& sha1);

// The `index`th name of `digest`'s entry (0: the digest alone).
std::string entry_name(const std::string& digest, int index);

// Who made a name's file, and which file it is: what a run passes over once it has lied.
struct Origin {
  uid_t owner = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};
Origin origin_of(const struct stat& st);

// Whether a name's file is still looked at in this run: by its owner where the share keeps
// owners, by the file itself where it does not.
using Trusted = std::function<bool(const Origin&)>;

// Bytes of a file in the cache, handed over as a body would be: no head, and each piece a
// view of the body's own buffer.
class CacheBody : public HttpResponse {
 public:
  long status() const override { return 200; }
  std::string header(std::string_view) const override { return {}; }
  std::optional<std::string> next_piece() override;

 protected:
  static constexpr std::size_t kPiece = std::size_t(1) << 20;
};

struct FoundEntry {
  std::shared_ptr<HttpResponse> body;  // null: no entry to read
  Origin origin;
};

// Opens a name of the cache to read, never through a link and never waiting on a FIFO. On
// NFSv4 such an open answers "busy" (EAGAIN) while the server recalls another computer's
// delegation of the file: with `busy`, it is tried again every 50 ms while that budget,
// shared by the caller's opens, lasts. With `refused_too`, so is an open refused (EACCES):
// a fill's file that another computer has just made, whose mode is not yet set (NFSv3 makes
// an exclusive file with none and sets it in a second call; the filler's mask may take some
// away until its fchmod).
Fd open_to_read(int dir, const std::string& name, std::chrono::milliseconds* busy,
                bool refused_too = false);

// The first of `digest`'s names that is a regular file (not a link, not a FIFO) of exactly
// `size` bytes, still trusted.
FoundEntry open_entry(int dir, const std::string& digest, std::uint64_t size,
                      const Trusted& trusted, std::chrono::milliseconds* busy = nullptr);

// Reads at `offset`, repeating interrupted calls: the count, or -1 (errno set).
int read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

}  // namespace talvio::sync

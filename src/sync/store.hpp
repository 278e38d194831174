#pragma once
// Storing verified files in the software directory, durably.
//
// A file is written to a temporary name beside its target. A file that replaces a previous
// copy is renamed into place with its batch: the batch's data is made durable first (syncfs
// of every file system the batch is on), then every file of it is renamed, then the renames
// are made durable. A power loss therefore
// never costs a previous copy: each such name holds either its previous content or its new,
// complete content. A file with no previous copy is renamed at once, with no sync of its
// own: a power loss may leave it short, which costs nothing but its download on the next
// run. A temporary file left behind is not listed, and the next clean phase removes it.
// A large file's temporary file is named by its digest (".talvio-resume-<sha1>"), so that a
// run cut short keeps what arrived and the next one goes on from there; a run whose clean
// phase is reached no longer needs any, and removes them with the other unlisted files.
// One sync per batch rather than one fsync per file: on a disk whose flush takes milliseconds,
// a per-file fsync would make thousands of small files many times slower than the transfer.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace talvio::sync {

class FileStore {
 public:
  explicit FileStore(std::string software_dir);
  // Renames what is staged, best effort: files already verified stay.
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // A temporary file beside the listed `path`, open for writing, once the parent directories
  // exist (0777 before the mask; links to directories are followed, the directory is the
  // user's own). An existing target must be writable, as it would be if it were truncated; a
  // link at the target is replaced, never written through. Stops with "Failed to create
  // parent directories" or "Failed to create file". Returns an invalid Fd when the directory
  // takes no new file (EACCES, EPERM) but holds a writable target: the caller then keeps the
  // bytes and writes them in place once verified (write_in_place).
  // With `digest` (the listed SHA-1), the file is the one kept under that digest, made empty
  // (`keep` false) or kept as it is, open at its end; at most one process writes it (a lock:
  // another one's file gets a name of its own instead). `*kept` is then its length.
  Fd create_temporary(const std::string& path, const std::string& digest = {}, bool keep = false,
                      std::uint64_t* kept = nullptr);

  // The length of what a run cut short kept of `path` under `digest`; 0 when nothing is kept.
  // Looks only: creates nothing.
  std::uint64_t kept_length(const std::string& path, const std::string& digest) const;

  // The temporary file of `path`, complete and verified, mode 755: renamed into place at once
  // where nothing has the name yet, else with the next batch. Takes `file` and closes it.
  void stage(const std::string& path, Fd file, std::uint64_t size);

  // Writes a whole verified file: through a temporary file staged for renaming where the
  // directory takes one, else in place, at once and durably.
  void store(const std::string& path, std::string_view bytes);

  // Truncates the target of `path` and writes `bytes` into it, durably (no temporary file).
  void write_in_place(const std::string& path, std::string_view bytes);

  // Whether the temporary file of `path` replaces something that was under its name when the
  // file was made: that replacement will be synced.
  bool replaces(const std::string& path) const;

  // Renames the batch when it is big or old enough; at the end of the phase, commit().
  void commit_if_due();
  // Makes the staged files durable and renames them into place. Stops with "Failed to write
  // the buffer" when the data cannot be made durable, "Failed to create file" when a rename
  // fails.
  void commit();

  // The temporary file of `path` is abandoned (a failed file): removed.
  void discard(std::string path);  // a copy: the key it may be given goes
  // The temporary file of `path` is left off (a file cut short): one named by its digest
  // stays for the next run, any other is removed.
  void leave(std::string path);

 private:
  struct Staged {
    std::shared_ptr<Fd> dir;
    std::string temp, name;
  };
  struct Parent {
    std::shared_ptr<Fd> dir;
    std::string name;
  };
  Parent parent_of(const std::string& path);
  std::vector<std::shared_ptr<Fd>> file_systems_of_batch() const;
  void rename_staged();
  void drop_staged();

  std::string software_dir_;
  std::shared_ptr<Fd> root_;
  std::map<std::string, std::shared_ptr<Fd>, std::less<>> dirs_;  // by relative path
  std::set<std::string> created_;             // directories this store made, relative
  struct Temp {
    std::string name;
    bool replaces = false;  // something was under the target's name when it was made
    bool kept = false;      // named by its digest: stays when the file is cut short
  };
  std::map<std::string, Temp> temps_;  // by listed path, not yet staged
  std::vector<Staged> staged_;
  std::uint64_t staged_bytes_ = 0;
  std::chrono::steady_clock::time_point first_staged_{};
};

// Sets the permission bits to exactly 0755, repeating an interrupted call. Stops with "Failed
// to set the permission 755 to the file".
void set_mode_755(int fd);

}  // namespace talvio::sync

#include "sync/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "sync/failures.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

namespace {

// A batch is renamed into place once it holds this much, or is this old: a run cut short
// then loses at most that much of its work, and each batch costs two syncs.
constexpr std::size_t kMostStagedFiles = 256;
constexpr std::uint64_t kMostStagedBytes = std::uint64_t(64) << 20;
constexpr auto kMostStagedAge = std::chrono::seconds(2);

std::atomic<unsigned> serial{0};

std::string temporary_name() {
  return ".talvio-partial-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

// The name a file's bytes are kept under until it is whole: one per digest and directory.
// Empty for a digest that is not 40 hexadecimal digits (it never matches anyway).
std::string kept_name(const std::string& digest) {
  if (digest.size() != 40) return {};
  std::string name = ".talvio-resume-";
  for (char c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    name += c;
  }
  return name;
}

// Opens (or makes) the kept file `name` in `dir`, locked against another process writing it
// too. Invalid when the name holds something else (a link, a directory, a FIFO) or is locked;
// errno says why.
Fd open_kept(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 0666));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return Fd();
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // A file system without such locks has only the run lock to keep two runs apart.
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0 && errno != ENOLCK && errno != EINVAL &&
      errno != EOPNOTSUPP) {
    errno = EEXIST;
    return Fd();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Only a directory that refuses new files to this user makes an in-place write the way out.
// Any other failure (a full disk, a quota, no descriptor left, a read-only file system) is
// no reason to put the previous copy at risk.
bool refuses_new_files(int err) { return err == EACCES || err == EPERM; }

// Syncs each file system; the first failure's errno, or 0.
int sync_each(const std::vector<std::shared_ptr<Fd>>& file_systems) {
  int first_error = 0;
  for (const auto& dir : file_systems)
    if (::syncfs(dir->get()) != 0 && first_error == 0) first_error = errno;
  return first_error;
}

}  // namespace

void set_mode_755(int fd) {
  while (::fchmod(fd, 0755) != 0) {
    if (errno != EINTR) fail(CHMOD_FAILED, errno);
  }
}

FileStore::FileStore(std::string software_dir) : software_dir_(std::move(software_dir)) {}

FileStore::~FileStore() {
  while (!temps_.empty()) leave(temps_.begin()->first);
  if (staged_.empty()) return;
  const auto file_systems = file_systems_of_batch();
  if (sync_each(file_systems) != 0) {
    drop_staged();
    return;
  }
  try {
    rename_staged();
  } catch (...) {
  }
  sync_each(file_systems);
}

// One directory on each file system that the batch's files are on: a parent directory may be
// a link to another disk (a jre/ moved there), whose renames the software directory's sync
// would not make durable. A directory that cannot be examined is synced on its own.
std::vector<std::shared_ptr<Fd>> FileStore::file_systems_of_batch() const {
  std::vector<std::shared_ptr<Fd>> dirs;
  std::vector<dev_t> devices;
  for (const Staged& s : staged_) {
    struct stat st {};
    if (::fstat(s.dir->get(), &st) == 0) {
      if (std::find(devices.begin(), devices.end(), st.st_dev) != devices.end()) continue;
      devices.push_back(st.st_dev);
    }
    dirs.push_back(s.dir);
  }
  return dirs;
}

// Opens the directory that will hold `path`, creating what is missing (0777 before the mask).
// Directories already opened in this phase are reused.
FileStore::Parent FileStore::parent_of(const std::string& path) {
  auto comps = components(path);
  Parent p;
  p.name = comps.back();
  comps.pop_back();
  if (!root_) {
    std::error_code ec;
    std::filesystem::create_directories(software_dir_, ec);
    if (ec) fail(PARENTS_FAILED, ec.value());
    Fd root(::open(software_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) fail(PARENTS_FAILED, errno);
    root_ = std::make_shared<Fd>(std::move(root));
  }
  std::shared_ptr<Fd> dir = root_;
  std::string rel;
  for (const std::string& name : comps) {
    rel += name;
    rel += '/';
    if (auto it = dirs_.find(rel); it != dirs_.end()) {
      dir = it->second;
      continue;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    int fd = ::openat(dir->get(), name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir->get(), name.c_str(), 0777) == 0)
        created_.insert(rel);
      else if (errno != EEXIST)
        fail(PARENTS_FAILED, errno);
      fd = ::openat(dir->get(), name.c_str(), flags);
    }
    if (fd < 0) fail(PARENTS_FAILED, errno);
    dir = std::make_shared<Fd>(fd);
    dirs_.emplace(rel, dir);
  }
  p.dir = std::move(dir);
  return p;
}

Fd FileStore::create_temporary(const std::string& path, const std::string& digest, bool keep,
                              std::uint64_t* kept) {
  if (kept) *kept = 0;
  Parent p = parent_of(path);
  const int dir = p.dir->get();
  // An existing target must be writable, as it would be if it were truncated in place (a
  // read-only file or a directory in the way is refused). A link is replaced, not followed.
  struct stat st {};
  const bool exists = ::fstatat(dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool is_link = exists && S_ISLNK(st.st_mode);
  if (exists && !is_link) {
    Fd probe(::openat(dir, p.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!probe.valid()) fail(CREATE_FAILED, errno);
  }
  if (const std::string name = kept_name(digest); !name.empty()) {
    Fd out = open_kept(dir, name);
    if (out.valid()) {
      struct stat st {};
      const bool keeps = keep && ::fstat(out.get(), &st) == 0;
      const off_t length = keeps ? st.st_size : 0;
      if ((!keeps && ::ftruncate(out.get(), 0) != 0) ||
          ::lseek(out.get(), length, SEEK_SET) != length)
        fail(CREATE_FAILED, errno);
      if (kept) *kept = static_cast<std::uint64_t>(length);
      temps_[path] = {name, exists, true};
      return out;
    }
    if (refuses_new_files(errno) && exists && !is_link) return Fd();
    if (errno == ENOSPC || errno == EDQUOT || errno == EROFS) fail(CREATE_FAILED, errno);
    // Something else has the name: the file goes under a name of its own, as if nothing
    // were kept.
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporary_name();
    Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (out.valid()) {
      temps_[path] = {std::move(temp), exists};
      return out;
    }
    const int err = errno;
    if (err == EEXIST) continue;
    if (refuses_new_files(err) && exists && !is_link) return Fd();
    fail(CREATE_FAILED, err);
  }
  fail(CREATE_FAILED, EEXIST);
}

void FileStore::stage(const std::string& path, Fd file, std::uint64_t size) {
  auto it = temps_.find(path);
  Parent p = parent_of(path);
  const std::string temp = std::move(it->second.name);
  temps_.erase(it);
  struct stat st {};
  const bool is_new =
      ::fstatat(p.dir->get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  // A replacement's writeback starts now, so that the batch's sync has little left to wait for.
  if (!is_new) ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlinkat(p.dir->get(), temp.c_str(), 0);
    fail(WRITE_FAILED, err);
  }
  // Nothing under the name yet: there is no previous copy to lose, and the file goes there at
  // once, without a sync of its own. Until the kernel writes it back, a power loss may leave
  // it short or empty, which the next run's check sees and repairs.
  if (is_new) {
    if (::renameat(p.dir->get(), temp.c_str(), p.dir->get(), p.name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(p.dir->get(), temp.c_str(), 0);
      fail(CREATE_FAILED, err);
    }
    return;
  }
  // A previous copy is replaced only once the new content is durable: staged for the batch.
  if (staged_.empty()) first_staged_ = std::chrono::steady_clock::now();
  staged_.push_back({p.dir, temp, p.name});
  staged_bytes_ += size;
}

void FileStore::store(const std::string& path, std::string_view bytes) {
  Fd out = create_temporary(path);
  if (!out.valid()) {
    write_in_place(path, bytes);
    return;
  }
  try {
    if (int err = write_all(out.get(), bytes)) fail(WRITE_FAILED, err);
    set_mode_755(out.get());
    stage(path, std::move(out), bytes.size());
  } catch (...) {
    discard(path);
    throw;
  }
}

void FileStore::write_in_place(const std::string& path, std::string_view bytes) {
  Parent p = parent_of(path);
  Fd out(::openat(p.dir->get(), p.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) fail(CREATE_FAILED, errno);
  if (int err = write_all(out.get(), bytes)) fail(WRITE_FAILED, err);
  set_mode_755(out.get());
  if (::fdatasync(out.get()) != 0) fail(WRITE_FAILED, errno);
  if (::close(out.release()) != 0) fail(WRITE_FAILED, errno);
}

std::uint64_t FileStore::kept_length(const std::string& path, const std::string& digest) const {
  const std::string name = kept_name(digest);
  if (name.empty()) return 0;
  const auto slash = path.rfind('/');
  const std::string at =
      software_dir_ + (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + name;
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void FileStore::leave(std::string path) {
  auto it = temps_.find(path);
  if (it == temps_.end()) return;
  if (it->second.kept)
    temps_.erase(it);
  else
    discard(std::move(path));
}

void FileStore::discard(std::string path) {
  auto it = temps_.find(path);
  if (it == temps_.end()) return;
  try {
    Parent p = parent_of(path);
    ::unlinkat(p.dir->get(), it->second.name.c_str(), 0);
  } catch (...) {
  }
  temps_.erase(it);
  // The directories made for this file alone go with it: a failed file leaves nothing.
  auto comps = components(path);
  comps.pop_back();
  while (!comps.empty()) {
    std::string rel;
    for (const auto& c : comps) rel += c + "/";
    if (!created_.count(rel)) break;
    const std::string name = comps.back();
    comps.pop_back();
    std::string parent_rel;
    for (const auto& c : comps) parent_rel += c + "/";
    auto parent = parent_rel.empty() ? root_ : dirs_.at(parent_rel);
    if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) break;
    created_.erase(rel);
    dirs_.erase(rel);
  }
}

bool FileStore::replaces(const std::string& path) const {
  auto it = temps_.find(path);
  return it != temps_.end() && it->second.replaces;
}

void FileStore::commit_if_due() {
  if (staged_.empty()) return;
  if (staged_.size() >= kMostStagedFiles || staged_bytes_ >= kMostStagedBytes ||
      std::chrono::steady_clock::now() - first_staged_ >= kMostStagedAge)
    commit();
}

void FileStore::commit() {
  if (staged_.empty()) return;
  // The data first, then the names, then the names made durable in turn, on every file
  // system of the batch.
  const auto file_systems = file_systems_of_batch();
  if (int err = sync_each(file_systems)) {
    drop_staged();
    fail(WRITE_FAILED, err);
  }
  rename_staged();
  if (int err = sync_each(file_systems)) fail(WRITE_FAILED, err);
}

// Every staged file is renamed, even after one fails: each is verified and complete. The
// first failure is then reported.
void FileStore::rename_staged() {
  std::vector<Staged> batch;
  batch.swap(staged_);
  staged_bytes_ = 0;
  int first_error = 0;
  for (const Staged& s : batch) {
    if (::renameat(s.dir->get(), s.temp.c_str(), s.dir->get(), s.name.c_str()) == 0) continue;
    if (first_error == 0) first_error = errno;
    ::unlinkat(s.dir->get(), s.temp.c_str(), 0);
  }
  if (first_error != 0) fail(CREATE_FAILED, first_error);
}

// Data that could not be made durable is not put under its name.
void FileStore::drop_staged() {
  for (const Staged& s : staged_) ::unlinkat(s.dir->get(), s.temp.c_str(), 0);
  staged_.clear();
  staged_bytes_ = 0;
}

}  // namespace talvio::sync

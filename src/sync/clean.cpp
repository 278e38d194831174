#include "sync/clean.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <string_view>

#include "storage/dirs.hpp"
#include "sync/diagnostics.hpp"
#include "sync/failures.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

namespace {

// An item the walk may pass over: it cannot be read for lack of permission, or it vanished
// (or was replaced by a file) since its directory was listed. Any other failure (an I/O error,
// no memory, no descriptor left) would leave items unseen: it stops the run.
bool cannot_be_read(int err) {
  return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR;
}

bool is_directory_no_follow(int parent, const dirent* d, const std::string& path) {
  if (d->d_type == DT_DIR) return true;
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::fstatat(parent, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(st.st_mode);
  if (cannot_be_read(errno)) return false;
  throw FatalError("Failed to read the metadata of " + path, errno_text(errno));
}

struct Dir {
  DIR* d;
  ~Dir() { ::closedir(d); }
};

// The next item of the listing, or null at its end; a failure to read it stops the run.
dirent* next_item(DIR* d, const std::string& path) {
  errno = 0;
  dirent* e = ::readdir(d);
  if (!e && errno != 0) throw FatalError("Failed to list the directory " + path, errno_text(errno));
  return e;
}

void walk_into(const std::string& dir_path, Walk& out) {
  DIR* opened = ::opendir(dir_path.c_str());
  if (!opened) {
    if (cannot_be_read(errno)) return;
    throw FatalError("Failed to list the directory " + dir_path, errno_text(errno));
  }
  Dir d{opened};
  const std::string prefix = dir_path.back() == '/' ? dir_path : dir_path + "/";
  while (dirent* e = next_item(d.d, dir_path)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = prefix + e->d_name;
    bool dir = is_directory_no_follow(::dirfd(d.d), e, child);
    out.paths.push_back(child);
    out.kinds.push_back(dir ? static_cast<unsigned char>(DT_DIR) : e->d_type);
    if (dir) walk_into(child, out);
  }
}

// Lists the item (following a link, as listing does); a listing failure is fatal.
bool is_empty_listing(const std::string& path) {
  DIR* opened = ::opendir(path.c_str());
  if (!opened) throw FatalError("Failed to list the directory " + path, errno_text(errno));
  Dir d{opened};
  while (dirent* e = next_item(d.d, path)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

// A temporary file of the settings (".updater_settings.json." and 16 hex digits) in the main
// directory, or a store's (".talvio-partial-<pid>-<n>") whose process still runs: without a
// lock on the file system, another updater may be storing it now.
bool own_temporary(std::string_view path, const std::string& main_dir) {
  const auto slash = path.rfind('/');
  const std::string_view dir = path.substr(0, slash + 1);
  const std::string_view name = path.substr(slash + 1);
  constexpr std::string_view settings_temp = ".updater_settings.json.";
  if (dir == main_dir && name.size() == settings_temp.size() + 16 &&
      name.substr(0, settings_temp.size()) == settings_temp &&
      all_of(name.substr(settings_temp.size()), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return true;
  constexpr std::string_view store_temp = ".talvio-partial-";
  if (name.substr(0, store_temp.size()) != store_temp) return false;
  const std::string_view rest = name.substr(store_temp.size());
  const auto dash = rest.find('-');
  const std::string_view pid = rest.substr(0, dash);
  if (dash == std::string_view::npos || pid.size() > 9 ||
      !all_of(pid, [](char c) { return c >= '0' && c <= '9'; }) ||
      !all_of(rest.substr(dash + 1), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const pid_t owner = static_cast<pid_t>(std::stol(std::string(pid)));
  return owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM);
}

}  // namespace

Walk walk(const std::string& root) {
  Walk out;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  out.paths.push_back(root);
  out.kinds.push_back(DT_UNKNOWN);  // looked at without following, as the step does
  if (S_ISDIR(st.st_mode)) walk_into(root, out);
  return out;
}

void keep_own_files(Keep& keep, const std::string& software_dir) {
  // The same directory under another spelling ("/x" and "/x/") is named as the walk names it.
  keep.main_dir = main_directory();
  struct stat m {}, s {};
  if (::stat(keep.main_dir.c_str(), &m) == 0 && ::stat(software_dir.c_str(), &s) == 0 &&
      m.st_dev == s.st_dev && m.st_ino == s.st_ino)
    keep.main_dir = software_dir;
  keep.paths.insert(keep_form(keep.main_dir + "updater_settings.json"));
  keep.paths.insert(keep_form(keep.main_dir + "sync.lock"));  // an older version may hold it
}

bool clean_item(const std::string& path, unsigned char kind, const Keep& keep) {
  bool regular = kind == DT_REG;
  if (kind == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      throw FatalError("Failed to read the metadata of " + path, errno_text(errno));
    regular = S_ISREG(st.st_mode);
  }
  if (regular) {
    const bool kept = path.find('\\') == std::string::npos
                          ? keep.paths.count(path) != 0
                          : keep.paths.count(keep_form(path)) != 0;
    if (!kept && !own_temporary(path, keep.main_dir)) {
      if (::unlink(path.c_str()) != 0) fail(REMOVE_FILE_FAILED, errno);
      return true;
    }
  } else if (is_empty_listing(path)) {
    if (::rmdir(path.c_str()) != 0) fail(REMOVE_DIR_FAILED, errno);
    return true;
  }
  return false;
}

}  // namespace talvio::sync

#include "sync/clean.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "sync/diagnostics.hpp"
#include "sync/failures.hpp"
#include "sync/file_list.hpp"

namespace talvio::sync {

namespace {

bool is_directory_no_follow(int parent, const dirent* d) {
  if (d->d_type == DT_DIR) return true;
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(parent, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void walk_into(const std::string& dir_path, Walk& out) {
  DIR* d = ::opendir(dir_path.c_str());
  if (!d) return;
  const std::string prefix = dir_path.back() == '/' ? dir_path : dir_path + "/";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = prefix + e->d_name;
    bool dir = is_directory_no_follow(::dirfd(d), e);
    out.paths.push_back(child);
    out.kinds.push_back(dir ? static_cast<unsigned char>(DT_DIR) : e->d_type);
    if (dir) walk_into(child, out);
  }
  ::closedir(d);
}

// Lists the item (following a link, as listing does); a listing failure is fatal.
bool is_empty_listing(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) throw FatalError("Failed to list the directory " + path, errno_text(errno));
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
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

std::unordered_set<std::string> kept_paths(const Json& files, const std::string& software_dir) {
  std::unordered_set<std::string> keep;
  keep.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    keep.insert(keep_form(software_dir + read_entry(files, i).path));
  return keep;
}

bool clean_item(const std::string& path, unsigned char kind,
                const std::unordered_set<std::string>& keep) {
  bool regular = kind == DT_REG;
  if (kind == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      throw FatalError("Failed to read the metadata of " + path, errno_text(errno));
    regular = S_ISREG(st.st_mode);
  }
  if (regular) {
    const bool kept = path.find('\\') == std::string::npos ? keep.count(path) != 0
                                                           : keep.count(keep_form(path)) != 0;
    if (!kept) {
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

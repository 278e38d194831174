#include "storage/dirs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/fatal_error.hpp"
#include "core/utf8.hpp"

namespace talvio {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> user_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::string home_directory() {
  if (const char* home = env("HOME"); home[0] != '\0') return home;
  if (auto home = user_database_home()) return *home;
  throw FatalError("Failed to find the home directory",
                   "HOME is not set and the user database has no entry for this user");
}

std::string join_home(const std::string& name) {
  std::string home = home_directory();
  if (home.back() != '/') home += '/';
  return home + name;
}

// Invalid bytes shown as \xNN, so the report itself stays readable.
std::string printable(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      out += hex;
      ++i;
    }
  }
  return out;
}

std::string checked(std::string base, const char* what) {
  if (!is_valid_utf8(base))
    throw FatalError(std::string("The ") + what + " directory path is not valid UTF-8",
                     printable(base));
  return base;
}

// An absolute XDG value is taken as it is; anything else falls back to the home directory.
std::string base_directory(const char* variable, const char* under_home, const char* what) {
  const char* value = env(variable);
  if (value[0] == '/') return checked(value, what);
  return checked(join_home(under_home), what);
}

// Following links; the kind of file does not matter. Trailing slashes are left out so that
// a file standing where a directory is expected still counts as existing.
bool exists(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void create_directory_tree(const std::string& path, const char* failure) {
  if (exists(path)) return;
  // One level at a time so that a directory made meanwhile by someone else is no failure
  // and the error names the real cause.
  std::string prefix;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      // A file standing where a directory is needed: the real cause is "Not a directory".
      err = ENOTDIR;
    }
    throw FatalError(failure, errno_text(err));
  }
}

}  // namespace

std::string main_directory() {
  return base_directory("XDG_CONFIG_HOME", ".config", "configuration") + "/Talvio/";
}

std::string software_directory() {
  return base_directory("XDG_DATA_HOME", ".local/share", "data") + "/Talvio/";
}

std::string settings_file() { return main_directory() + "updater_settings.json"; }

void create_directories() {
  create_directory_tree(software_directory(), "Failed to create the software directory");
  create_directory_tree(main_directory(), "Failed to create the main directory");
  const std::string file = settings_file();
  if (exists(file)) return;
  // The user's alone: the file may come to hold a proxy password (see save_settings).
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw FatalError("Failed to create the updater settings file", errno_text(errno));
  ::close(fd);
}

}  // namespace talvio

#include "storage/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "core/fatal_error.hpp"
#include "core/fd.hpp"
#include "core/lines.hpp"
#include "core/utf8.hpp"
#include "storage/dirs.hpp"

namespace talvio {
namespace {

constexpr const char* kReadFailed = "Failed to read the settings file.";
constexpr const char* kParseFailed = "Failed to parse settings to json";
constexpr const char* kWriteFailed = "Failed to writing settings to the file";

std::string text_member(const Json& doc, const char* name) {
  const std::string* text = string_member(doc, name);
  return text ? *text : std::string();
}

bool flag_member(const Json& doc, const char* name, bool missing) {
  const Json* m = member(doc, name);
  return m && m->is_boolean() ? m->get<bool>() : missing;
}

// Only plain digits below 256 count; a sign, a fraction or an exponent makes the number a
// different JSON kind and so does not match.
ProxyType proxy_member(const Json& doc) {
  const Json* m = member(doc, "proxy");
  if (!m || !m->is_number_unsigned()) return ProxyType::Automatic;
  switch (m->get<std::uint64_t>()) {
    case 1: return ProxyType::Manual;
    case 2: return ProxyType::NoProxy;
    default: return ProxyType::Automatic;
  }
}

// The parser's message without the "last read" excerpt, which could quote a secret.
std::string parse_detail(const Json::parse_error& e) {
  std::string text = e.what();
  if (auto pos = text.find("] "); text.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
    text.erase(0, pos + 2);
  if (auto pos = text.find("; last read"); pos != std::string::npos) text.erase(pos);
  return text;
}

void store_unavailable(const std::string& what, const std::string& reason) {
  say_error({"Credential store unavailable: ", what, " (", reason, ")"});
}

[[noreturn]] void write_failed(int err) { throw FatalError(kWriteFailed, errno_text(err)); }

// The file may hold a proxy address with its password and the proxy user name: it is the
// user's alone, whatever the umask. A file of someone else's (a technician's) keeps its mode.
constexpr mode_t kPrivateMode = 0600;

bool owned_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void write_in_place(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateMode);
  if (fd < 0) write_failed(errno);
  struct stat st {};
  // A file system that takes no modes (a refusal here) is no reason to lose the save.
  if (::fstat(fd, &st) == 0 && owned_regular_file(st)) (void)::fchmod(fd, kPrivateMode);
  int err = write_all(fd, text);
  // A device or a pipe in the file's place cannot be synced, and needs not be.
  if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) write_failed(err);
}

std::string random_suffix() {
  static std::mt19937_64 generator{std::random_device{}()};
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx",
                static_cast<unsigned long long>(generator()));
  return buffer;
}

// Writes a temporary file beside the settings file and renames it over, so that a failed
// save leaves the previous file whole instead of truncated.
void write_settings_file(const std::string& path, std::string_view text) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points to, not the link.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return write_in_place(path, text);
    target = real;
    std::free(real);
  }
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return write_in_place(target, text);
    exists = true;
    // A file that may not be written to stays as it is, as with a write in place.
    int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) write_failed(errno);
    ::close(fd);
  }

  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + ".updater_settings.json." + random_suffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // Only a directory that refuses new files (a read-only main directory holding a writable
    // settings file) is a reason to write in place. A full disk, a read-only file system or
    // no descriptor left would make the in-place write fail after the truncation, and lose
    // the file: stop with the file as it was.
    if (errno == EACCES || errno == EPERM) return write_in_place(target, text);
    write_failed(errno);
  }

  int err = 0;
  const mode_t mode = exists && !owned_regular_file(st) ? st.st_mode & 07777 : kPrivateMode;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (exists) {
    if (err == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only a privileged process can hand the file back to its owner; keep ours.
    }
  }
  if (err == 0) err = write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    write_failed(err);
  }
  // Make the rename itself durable; nothing to do if the directory cannot be synced.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FatalError(kReadFailed, errno_text(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FatalError(kReadFailed, errno_text(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Store failures leave the secret unkept but never stop the save; one line says what was
// missed. After the first failure the store is not asked again, so that a hung service
// costs one wait, not two.
void keep_secrets(Settings& s, CredentialStore& store) {
  struct Item {
    const char* field;
    const char* name;
    bool wanted;  // the user keeps secrets of this kind
    const std::string& value;
    std::optional<std::string>& unread;
  };
  Item items[] = {
      {"user_token", "user token", s.save_credentials, s.user_token, s.unread_user_token},
      {"proxy_password", "proxy password", s.save_proxy_credentials, s.proxy_password,
       s.unread_proxy_password},
  };
  std::string missed;
  std::string reason;
  for (Item& item : items) {
    const bool keep = item.wanted && !item.value.empty();
    // An empty field over an item that could not be read says nothing about the item: it is
    // removed only once the user has changed the field or stopped keeping such secrets.
    if (!keep && item.wanted && item.unread == item.value) continue;
    if (reason.empty()) {
      try {
        if (keep)
          store.set(item.field, item.value);
        else
          store.remove(item.field);
        item.unread.reset();
        continue;
      } catch (const CredentialStoreError& e) {
        reason = e.what();
      }
    }
    // The item is still unknown; the next save compares with what the field holds now.
    if (item.unread) item.unread = item.value;
    if (!missed.empty()) missed += " and ";
    missed += keep ? std::string("the ") + item.name + " was not stored"
                   : std::string("the stored ") + item.name + " was not removed";
  }
  if (!missed.empty()) store_unavailable(missed, reason);
}

}  // namespace

Settings parse_settings(std::string_view text, CredentialStore* store) {
  if (!is_valid_utf8(text)) throw FatalError(kReadFailed, "the file is not valid UTF-8");
  Json doc = Json::object();
  if (!text.empty()) {
    try {
      doc = parse_json_text(text);
    } catch (const Json::parse_error& e) {
      throw FatalError(kParseFailed, parse_detail(e));
    } catch (const Json::exception&) {
      // Valid syntax the parser cannot hold, such as a number beyond the double range.
      throw FatalError(kParseFailed, "a number is out of range");
    }
  }

  Settings s;
  s.proxy_host = text_member(doc, "proxy_host");
  s.proxy_username = text_member(doc, "proxy_username");
  s.save_credentials = flag_member(doc, "save_credentials", true);
  s.save_proxy_credentials = flag_member(doc, "save_proxy_credentials", true);
  s.need_proxy_authentication =
      flag_member(doc, "need_proxy_authentication", member(doc, "proxy_username") != nullptr);
  s.proxy = proxy_member(doc);

  // A file written before the store was used may still hold the secrets.
  std::optional<std::string> token, password;
  bool token_read = false, password_read = false;
  if (store) {
    try {
      token = store->get("user_token");
      token_read = true;
      password = store->get("proxy_password");
      password_read = true;
    } catch (const CredentialStoreError& e) {
      store_unavailable("the stored secrets could not be read", e.what());
    }
  }
  s.user_token = token ? *token : text_member(doc, "user_token");
  s.proxy_password = password ? *password : text_member(doc, "proxy_password");
  if (store && !token_read) s.unread_user_token = s.user_token;
  if (store && !password_read) s.unread_proxy_password = s.proxy_password;
  return s;
}

std::string settings_text(const Settings& s) {
  Json doc = Json::object();
  doc["save_credentials"] = s.save_credentials;
  doc["proxy"] = static_cast<unsigned>(s.proxy);
  doc["proxy_host"] = s.proxy_host;
  doc["need_proxy_authentication"] = s.need_proxy_authentication;
  doc["save_proxy_credentials"] = s.save_proxy_credentials;
  if (s.save_proxy_credentials) doc["proxy_username"] = s.proxy_username;
  // Texts typed in the windows are UTF-8 already; a stray invalid byte must not abort a save.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Settings load_settings() { return parse_settings(read_whole(settings_file()), &credential_store()); }

void save_settings(Settings& settings) {
  say("Saving settings...");
  const std::string path = settings_file();
  keep_secrets(settings, credential_store());
  write_settings_file(path, settings_text(settings));
}

}  // namespace talvio

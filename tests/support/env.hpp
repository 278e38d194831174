#pragma once
// Environment and output helpers for tests.
#include <map>
#include <optional>
#include <string>

namespace talvio::test {

// Sets or unsets environment variables for a scope; restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary directory, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // no trailing slash

 private:
  std::string path_;
};

// A temporary HOME with no XDG variables and no proxy variables.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string main_dir() const { return path() + "/.config/Talvio/"; }
  std::string software_dir() const { return path() + "/.local/share/Talvio/"; }
  std::string settings_path() const { return main_dir() + "updater_settings.json"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Writes what the file at `path` holds to standard output when the current test has failed:
// GoogleTest writes its failures there, and a capture of standard output must not hide them.
void show_if_failed(const std::string& path, const std::string& what);

// Captures what the process writes on standard output (fd 1) or error (fd 2) in a scope. When
// the test has failed by the end of the scope, what was captured is written out after it.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  // Everything written so far.
  std::string text();

 private:
  int fd_;
  int saved_;
  std::string file_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace talvio::test

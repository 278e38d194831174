/*
 * Guards that borrow process-wide state for a test and hand it back in their destructors:
 * environment variables, a temporary directory, a redirected descriptor. TempHome joins the first
 * two into an isolated home, while CaptureFd sends a descriptor to a temporary file that read_file
 * loads back. What they change is shared by the whole process, so guards over the same variable or
 * descriptor must be nested.
 */
#include "support/env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace talvio::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept: if HOME is /root and is set to /a, then /b, the destructor
  // restores /root.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // An absent variable is stored as nullopt, not as an empty string, so that it is unset again
  // rather than left defined but empty.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvio-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files and directories behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Access is added before the iterator's next increment tries to enter the directory. Links are
    // skipped because permissions follows them and would alter a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  env_.set("HOME", dir_.path());
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "http_proxy", "https_proxy",
                        "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY",
                        "no_proxy", "REQUEST_METHOD"})
    env_.unset(v);
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvio-capture-XXXXXX").string();
  int f = ::mkstemp(tmpl.data());
  if (f < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  // The duplicate keeps the original destination open while fd_ points at the file.
  saved_ = ::dup(fd_);
  ::dup2(f, fd_);
  ::close(f);
}

CaptureFd::~CaptureFd() {
  // Buffered text must be flushed before fd_ is switched back, or it would miss the capture.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::dup2(saved_, fd_);
  ::close(saved_);
  // Needs fd_ restored, since it prints through std::cout, and the file not yet unlinked, since it
  // reads it by path.
  show_if_failed(file_, "captured from fd " + std::to_string(fd_));
  ::unlink(file_.c_str());
}

void show_if_failed(const std::string& path, const std::string& what) {
  if (!::testing::Test::HasFailure()) return;
  std::cout << "----- " << what << " (GoogleTest's failures among it) -----\n"
            << read_file(path) << "----- end of " << what << " -----" << std::endl;
}

std::string CaptureFd::text() {
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  return read_file(file_);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace talvio::test

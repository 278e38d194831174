/*
 * Sets up a directory with the runner, the CA file and the file list, then runs the runner under
 * other uids and gathers what it printed. set_service and set_files come before start, which hands
 * their results to the child. start notes each pid with its output file, and wait uses that note
 * to return the text. run_lines then makes the output of runs in different homes comparable.
 */
#include "support/classroom.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.hpp"

namespace talvio::test {

namespace fs = std::filesystem;

Classroom::Classroom(const std::string& base) : base_(base) {
  fs::permissions(base_, fs::perms(0755));
  runner_ = base_ + "/talvio-sync-runner";
  // The pupils run a copy under the base, so their uids need no access to the build tree.
  fs::copy_file(TALVIO_SYNC_RUNNER_PATH, runner_, fs::copy_options::overwrite_existing);
  fs::permissions(runner_, fs::perms(0755));
  answer_ = base_ + "/answer.json";
}

void Classroom::set_service(const std::string& base_url, const std::string& ca_file) {
  url_ = base_url;
  ca_ = base_ + "/ca.pem";
  fs::copy_file(ca_file, ca_, fs::copy_options::overwrite_existing);
  fs::permissions(ca_, fs::perms(0644));
}

void Classroom::set_files(const Json& files) {
  std::ofstream(answer_) << Json{{"files", files}}.dump();
  fs::permissions(answer_, fs::perms(0644));
}

std::string Classroom::home_of(uid_t uid, const std::string& where) {
  // With no `where`, uid 2001 gets base/home-2001. A home left from an earlier call is removed
  // first, so the chown of the one new, empty directory is enough.
  const std::string home = (where.empty() ? base_ : where) + "/home-" + std::to_string(uid);
  fs::remove_all(home);
  fs::create_directories(home);
  if (::chown(home.c_str(), uid, uid) != 0) throw std::runtime_error("chown " + home);
  return home;
}

pid_t Classroom::start(uid_t uid, const std::string& home, const std::string& cache,
                       const std::vector<std::string>& around,
                       const std::vector<std::string>& env) {
  // One file per uid, truncated at each start: wait for a pupil before starting another with the
  // same uid, or the first one's text is lost.
  const std::string out = base_ + "/out-" + std::to_string(uid);
  // A chain of programs, each replaced by the next, so the pid stays the same: setpriv changes the
  // ids, env -i drops the inherited variables and sets those listed, sh sets the mask. More
  // variables must come before /bin/sh, as env takes the first word without "=" as the program.
  std::vector<std::string> words = {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
      "--clear-groups", "--", "/usr/bin/env", "-i", "HOME=" + home, "SSL_CERT_FILE=" + ca_,
      "PATH=/usr/bin:/bin"};
  const auto sanitizers = sanitizer_options();
  words.insert(words.end(), sanitizers.begin(), sanitizers.end());
  words.insert(words.end(), env.begin(), env.end());
  // The last "sh" becomes $0, so "$@" starts with `around`, or with the runner when that is empty.
  // The quotes keep an empty `cache` as an argument of its own.
  for (std::string w : {"/bin/sh", "-c", "umask 077; exec \"$@\"", "sh"}) words.push_back(w);
  words.insert(words.end(), around.begin(), around.end());
  for (std::string w : {runner_, answer_, url_, cache}) words.push_back(w);
  const pid_t pid = spawn_child(std::move(words), [&](posix_spawn_file_actions_t* fa) {
    // Opened while the child still has the test's uid, before setpriv runs, so the pupil needs no
    // right to write in the base.
    posix_spawn_file_actions_addopen(fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(fa, 1, 2);
  });
  outputs_.emplace_back(pid, out);
  return pid;
}

PupilRun Classroom::wait(pid_t pid) {
  PupilRun r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Entries are not removed, so if the kernel hands out a pid again, the latest entry wins.
  for (const auto& [p, out] : outputs_)
    if (p == pid) r.output = read_file(out);
  return r;
}

// A sanitizer build's options go to the pupils' runs too, with their suppression files
// copied where those users can read them.
std::vector<std::string> Classroom::sanitizer_options() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string v = value;
    const std::string key = "suppressions=";
    if (auto at = v.find(key); at != std::string::npos) {
      const auto from = at + key.size();
      const auto end = v.find(':', from);
      // In "suppressions=/x/a.supp:verbosity=1", `from` is 13 and `end` 22, giving "/x/a.supp".
      // Without a colon the path runs to the end of the value.
      const std::string path = v.substr(from, end == std::string::npos ? end : end - from);
      const std::string copy = base_ + "/" + std::string(name) + ".supp";
      fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms(0644));
      v.replace(from, path.size(), copy);
    }
    out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> run_lines(
    const std::string& output, const std::string& home) {
  std::string text = output;
  const std::string to = "HOME";
  for (auto at = text.find(home); at != std::string::npos; at = text.find(home, at + to.size()))
    text.replace(at, home.size(), to);
  std::vector<std::string> before_clean, clean;
  std::istringstream in(text);
  bool cleaning = false;
  for (std::string line; std::getline(in, line);) {
    // Once set, this stays set: later lines go to the clean list even when they lack the marker.
    cleaning = cleaning || line.find("] Cleaning ") != std::string::npos;
    if (!cleaning) {
      before_clean.push_back(line);
      continue;
    }
    // Numbered in the listing's order, which differs from one file system to another.
    if (const auto at = line.find("] Cleaning "); at != std::string::npos && line[0] == '[')
      line = "[n/" + line.substr(line.find('/') + 1);
    // "[3/12] Cleaning x" arrives here as "[n/12] Cleaning x"; the total is kept, so runs that
    // clean a different number of files still differ.
    clean.push_back(line);
  }
  std::sort(clean.begin(), clean.end());
  return {before_clean, clean};
}

}  // namespace talvio::test

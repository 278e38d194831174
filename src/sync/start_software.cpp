#include "sync/start_software.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fatal_error.hpp"
#include "core/fd.hpp"
#include "core/lines.hpp"
#include "core/utf8.hpp"
#include "storage/dirs.hpp"

extern char** environ;

namespace talvio {

namespace {

constexpr const char* EXECUTE_FAILED = "Failed to execute process";

std::vector<std::string>& stored_command_line() {
  static std::vector<std::string> line;
  return line;
}

// The first "--debug" of the updater's own command line, program name included.
bool debug_mode() {
  for (const auto& arg : command_line()) {
    if (!is_valid_utf8(arg))
      throw FatalError("Invalid command-line argument", "it is not valid UTF-8 text");
    if (arg == "--debug") return true;
  }
  return false;
}

std::uint16_t school_id(const Settings& settings) {
  const Json* id = member(settings.chosen_school, "id");
  if (id == nullptr || !id->is_number_integer() ||
      (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) ||
      id->get<std::uint64_t>() > 65535)
    throw FatalError("Invalid chosen school",
                     "its \"id\" is not an integer from 0 to 65535");
  return static_cast<std::uint16_t>(id->get<std::uint64_t>());
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The application starts with default signal handling, whatever the updater changed.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// An argument is handed over as a C string, which would end at a NUL byte: such a text
// cannot be passed whole, and a cut one is not what the service sent.
void check_passable(const std::vector<std::string>& args) {
  for (std::size_t k = 0; k < args.size(); ++k)
    if (args[k].find('\0') != std::string::npos)
      throw FatalError(EXECUTE_FAILED,
                       "argument " + std::to_string(k + 1) + " holds a NUL byte");
}

// Runs the program by its path (no search), in `cwd`, with the updater's environment.
// posix_spawn reports a failed chdir or exec as its own result. The application gets
// standard input, output and error and no other descriptor of the updater: not the
// connections to the service, nor the toolkit's or the keyring's.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& cwd, SpawnSetup& setup) {
  check_passable(args);
  posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                         environ);
  if (rc != 0) throw FatalError(EXECUTE_FAILED, errno_text(rc));
  return pid;
}

void wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void write_out(int fd, const std::string& bytes) {
  if (int err = write_all(fd, bytes))
    throw FatalError("Failed to relay the application's output", errno_text(err));
}

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw FatalError(EXECUTE_FAILED, errno_text(errno));
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// Normal mode: the application runs on its own. A detached thread reaps it when it ends,
// so it never lingers as a zombie while the updater still runs; once the updater has
// exited, the system adopts it.
void start_detached(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd) {
  SpawnSetup setup;
  pid_t pid = spawn(program, args, cwd, setup);
  std::thread([pid] { wait_for(pid); }).detach();
}

// What the application has written, read from its two pipes and held until it ends. An
// ending signal to the updater while it waits writes out what is held, after the updater's
// own lines, within their deadline, instead of losing it.
class Relay {
 public:
  Relay(int out_fd, int err_fd) : fds_{out_fd, err_fd} {}

  // Reads one ready pipe once; false at its end (or on a failure to read it).
  bool read_from(std::size_t k) {
    std::lock_guard lock(mutex_);
    return read_locked(k);
  }

  // After the application's end, by the waiting thread; at most once in all.
  void write_after_end() {
    std::lock_guard lock(mutex_);
    if (std::exchange(written_, true)) return;
    flush_lines();
    write_out(1, held_[0]);
    write_out(2, held_[1]);
  }

  // From the termination's flusher: what the pipes hold right now too. Failures cannot be
  // reported any more.
  void write_out_at_termination() {
    std::lock_guard lock(mutex_);
    if (std::exchange(written_, true)) return;
    for (std::size_t k = 0; k < fds_.size(); ++k) {
      // Bounded: an application that writes without pause must not hold the end up.
      for (int reads = 0; reads < 64 && fds_[k] >= 0; ++reads) {
        pollfd p{fds_[k], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if (!read_locked(k)) break;
      }
    }
    (void)write_all(1, held_[0]);
    (void)write_all(2, held_[1]);
  }

 private:
  bool read_locked(std::size_t k) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[k], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds_[k] = -1;
        return false;
      }
      held_[k].append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  std::mutex mutex_;
  std::array<int, 2> fds_;  // read ends; -1 once ended
  std::array<std::string, 2> held_;  // standard output, standard error
  bool written_ = false;
};

// Diagnostic mode: stdin at its end, both outputs drained together (a full pipe on either
// side would otherwise stall the application), then relayed in order once it has ended.
void start_and_relay(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd) {
  Pipe out, err;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  pid_t pid = spawn(program, args, cwd, setup);
  out.write.reset();
  err.write.reset();

  Relay relay(out.read.get(), err.read.get());
  also_at_termination([&relay] { relay.write_out_at_termination(); });
  struct Forget {
    ~Forget() { also_at_termination({}); }
  } forget;

  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      if (!relay.read_from(k)) {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  wait_for(pid);
  relay.write_after_end();
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  stored_command_line().assign(argv, argv + argc);
}

const std::vector<std::string>& command_line() { return stored_command_line(); }

std::vector<std::string> software_arguments(const Settings& settings, const Json& answer) {
  std::vector<std::string> args{"--add-exports", "javafx.graphics/com.sun.glass.ui=fr.talvio",
                                "-Djavafx.preloader=fr.talvio.graphic.AppPreloader", "-m",
                                "fr.talvio/fr.talvio.Main"};
  args.push_back("--user-id");
  args.push_back(std::to_string(settings.user_id));
  args.push_back("--school-id");
  args.push_back(std::to_string(school_id(settings)));

  if (answer.is_object() && answer.contains("firstName")) {
    static constexpr std::array<std::pair<const char*, const char*>, 7> details{{
        {"firstName", "--first-name"},
        {"lastName", "--last-name"},
        {"username", "--username"},
        {"email", "--email"},
        {"schoolName", "--school-name"},
        {"schoolType", "--school-type"},
        {"address", "--address"},
    }};
    std::vector<std::string> values;
    for (const auto& [member, option] : details) {
      auto it = answer.find(member);
      if (it == answer.end() || !it->is_string())
        throw FatalError("Invalid connection answer",
                         std::string("\"") + member + "\" is missing or not a string");
      values.push_back(it->get<std::string>());
    }
    for (std::size_t k = 0; k < details.size(); ++k) {
      args.push_back(details[k].second);
      args.push_back(values[k]);
    }
  }

  if (settings.proxy == ProxyType::Manual) {
    args.push_back("--proxy-host");
    args.push_back(settings.proxy_host);
    if (settings.need_proxy_authentication) {
      // The application reads its proxy password from its command line.
      args.push_back("--proxy-username");
      args.push_back(settings.proxy_username);
      args.push_back("--proxy-password");
      args.push_back(settings.proxy_password);
    }
  }
  return args;
}

void start_software(const Settings& settings, const Json& answer) {
  const std::string banner(25, '*');
  say(banner);
  say("*** Starting software ***");
  say(banner);
  flush_lines();

  const std::vector<std::string> args = software_arguments(settings, answer);
  const std::string program = software_directory() + "bin/java";
  const std::string cwd = main_directory();
  if (debug_mode())
    start_and_relay(program, args, cwd);
  else
    start_detached(program, args, cwd);
}

}  // namespace talvio

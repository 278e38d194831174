// Runs a program under ptrace and counts its system calls across all its threads, or makes one
// of them fail: the Nth call of a kind fails with an errno, or the process is killed at it, or
// once it has read N bytes from its sockets. The torture's driver (torture.py) runs one point
// per process this way.
//
// usage: talvio-inject [--from-open PATH] [--path PATH] [--report FILE] ACTION -- PROGRAM [ARG...]
//   ACTION: --count                 prints "NAME COUNT" per call kind, and "socket-bytes N"
//           --fail NAME:N:ERRNO     the Nth call NAME fails with ERRNO (a name: EIO, ENOSPC…)
//           --kill NAME:N           SIGKILL at the entry of the Nth call NAME
//           --kill-after-bytes N    SIGKILL once N bytes came from the process's sockets
//           --stall NAME:N          the Nth call NAME never returns: its thread is left at the
//                                   call's entry until the process ends (a network share whose
//                                   server has gone); NAME "any" counts every kind
//   --from-open PATH: calls count from the first open of PATH on (that open included), so
//   that the dynamic loader's and the sanitizer's start-up are left alone.
//   --path PATH: only the calls on PATH (the path they name, or their descriptor's) count.
//   --report FILE: what was done ("failed openat #3 EIO /path", "killed …"), and the status.
// Exits with the program's status, or 128 + the signal that ended it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Kind {
  const char* name;
  long nr;
  int path_arg;  // the argument that names a path, or -1
  int fd_arg;    // the argument that is a descriptor, or -1
};

// The calls the synchronisation's file and network work goes through.
const Kind kKinds[] = {
    {"open", SYS_open, 0, -1},           {"openat", SYS_openat, 1, 0},
    {"read", SYS_read, -1, 0},           {"pread64", SYS_pread64, -1, 0},
    {"readv", SYS_readv, -1, 0},         {"write", SYS_write, -1, 0},
    {"pwrite64", SYS_pwrite64, -1, 0},   {"writev", SYS_writev, -1, 0},
    {"fsync", SYS_fsync, -1, 0},         {"fdatasync", SYS_fdatasync, -1, 0},
    {"syncfs", SYS_syncfs, -1, 0},       {"sync_file_range", SYS_sync_file_range, -1, 0},
    {"rename", SYS_rename, 0, -1},       {"renameat", SYS_renameat, 1, 0},
    {"renameat2", SYS_renameat2, 1, 0},  {"unlink", SYS_unlink, 0, -1},
    {"unlinkat", SYS_unlinkat, 1, 0},    {"rmdir", SYS_rmdir, 0, -1},
    {"mkdir", SYS_mkdir, 0, -1},         {"mkdirat", SYS_mkdirat, 1, 0},
    {"chmod", SYS_chmod, 0, -1},         {"fchmod", SYS_fchmod, -1, 0},
    {"fchmodat", SYS_fchmodat, 1, 0},    {"getdents64", SYS_getdents64, -1, 0},
    {"fstat", SYS_fstat, -1, 0},         {"newfstatat", SYS_newfstatat, 1, 0},
    {"statx", SYS_statx, 1, 0},          {"lstat", SYS_lstat, 0, -1},
    {"stat", SYS_stat, 0, -1},           {"link", SYS_link, 0, -1},
    {"linkat", SYS_linkat, 1, 0},        {"fcntl", SYS_fcntl, -1, 0},
    {"flock", SYS_flock, -1, 0},         {"ftruncate", SYS_ftruncate, -1, 0},
    {"fallocate", SYS_fallocate, -1, 0}, {"statfs", SYS_statfs, 0, -1},
    {"fstatfs", SYS_fstatfs, -1, 0},     {"poll", SYS_poll, -1, -1},
    {"ppoll", SYS_ppoll, -1, -1},        {"connect", SYS_connect, -1, 0},
    {"recvfrom", SYS_recvfrom, -1, 0},   {"recvmsg", SYS_recvmsg, -1, 0},
    {"sendto", SYS_sendto, -1, 0},       {"sendmsg", SYS_sendmsg, -1, 0},
};

const std::map<std::string, int> kErrnos = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EINTR", EINTR},   {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"EDQUOT", EDQUOT},
    {"EROFS", EROFS},   {"ENOENT", ENOENT}, {"ECONNRESET", ECONNRESET},
};

const Kind* kind_of(long nr) {
  for (const Kind& k : kKinds)
    if (k.nr == nr) return &k;
  return nullptr;
}

const Kind* kind_named(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "talvio-inject: %s\n", why);
  std::exit(2);
}

std::string read_string(pid_t tid, unsigned long address) {
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    iovec local{buf, sizeof buf}, remote{reinterpret_cast<void*>(address + out.size()), sizeof buf};
    const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, 0, static_cast<std::size_t>(n)));
    if (end) return out + std::string(static_cast<const char*>(buf), end);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string fd_path(pid_t tid, long fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%ld", tid, fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

unsigned long long arg(const user_regs_struct& r, int i) {
  switch (i) {
    case 0: return r.rdi;
    case 1: return r.rsi;
    case 2: return r.rdx;
    case 3: return r.r10;
    case 4: return r.r8;
    default: return r.r9;
  }
}

// What the call works on, for the report: the path it names, or its descriptor's.
std::string target_of(pid_t tid, const Kind& k, const user_regs_struct& r) {
  std::string out;
  if (k.fd_arg >= 0) {
    const long fd = static_cast<long>(static_cast<int>(arg(r, k.fd_arg)));
    if (fd >= 0) out = fd_path(tid, fd);
  }
  if (k.path_arg >= 0) {
    const std::string path = read_string(tid, arg(r, k.path_arg));
    if (path.empty()) return out;  // AT_EMPTY_PATH: the descriptor itself
    if (path[0] != '/' && !out.empty()) return out + "/" + path;
    return path;
  }
  return out;
}

// Paths the same but for trailing slashes ("/cache/" and the descriptor's "/cache").
bool same_path(std::string a, std::string b) {
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return a == b;
}

struct Options {
  std::string from_open, report, path;
  bool count = false;
  std::string name;  // the call kind failed, killed or stalled at ("any": every kind)
  long nth = 0;
  int err = 0;       // 0: kill
  bool stall = false;
  long long kill_after_bytes = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--from-open") {
      o.from_open = value();
    } else if (a == "--path") {
      o.path = value();
    } else if (a == "--report") {
      o.report = value();
    } else if (a == "--count") {
      o.count = true;
    } else if (a == "--fail" || a == "--kill" || a == "--stall") {
      const std::string spec = value();
      const auto c1 = spec.find(':');
      const auto c2 = spec.find(':', c1 == std::string::npos ? c1 : c1 + 1);
      o.name = spec.substr(0, c1);
      o.stall = a == "--stall";
      if (!(kind_named(o.name) || (o.stall && o.name == "any")) || c1 == std::string::npos)
        usage(("bad call: " + spec).c_str());
      o.nth = std::atol(spec.substr(c1 + 1, c2 - c1 - 1).c_str());
      if (a == "--fail") {
        if (c2 == std::string::npos || !kErrnos.count(spec.substr(c2 + 1)))
          usage(("bad errno: " + spec).c_str());
        o.err = kErrnos.at(spec.substr(c2 + 1));
      }
      if (o.nth < 1) usage("N counts from 1");
    } else if (a == "--kill-after-bytes") {
      o.kill_after_bytes = std::atoll(value().c_str());
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (i >= argc) usage("no program");

  const pid_t child = ::fork();
  if (child < 0) usage("fork failed");
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "talvio-inject: cannot run %s: %s\n", argv[i], std::strerror(errno));
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) usage("the child did not stop");
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

  std::map<long, long> counts;  // by call number, across all threads
  std::set<pid_t> known = {child};
  std::map<pid_t, bool> failing;  // a thread whose current call is made to fail
  bool counting = o.from_open.empty();
  bool done = false;  // the point was reached
  long long socket_bytes = 0;
  std::string what;
  int exit_code = 0;
  bool child_ended = false;

  auto kill_now = [&](const std::string& why) {
    what = why;
    done = true;
    ::kill(child, SIGKILL);
  };

  for (;;) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) break;  // no traced thread left
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      known.erase(tid);
      if (tid == child) {
        child_ended = true;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const long nr = static_cast<long>(info.entry.nr);
        const Kind* k = kind_of(nr);
        if (!counting && k && (nr == SYS_open || nr == SYS_openat) &&
            read_string(tid, arg(regs, k->path_arg)) == o.from_open)
          counting = true;
        // The sanitizers probe memory through a pipe of their own; the synchronisation has
        // none, so calls on a pipe are theirs and are left alone.
        const bool on_pipe = (nr == SYS_read || nr == SYS_write) &&
                             fd_path(tid, static_cast<int>(regs.rdi)).rfind("pipe:", 0) == 0;
        if (counting && k && !done && !on_pipe &&
            (o.path.empty() || same_path(target_of(tid, *k, regs), o.path))) {
          const long n = ++counts[nr];
          const long any = o.name == "any" ? ++counts[-1] : 0;
          if (!o.name.empty() && (o.name == k->name ? n : any) == o.nth) {
            const std::string at = std::string(k->name) + " #" + std::to_string(n) + " " +
                                   target_of(tid, *k, regs);
            if (o.stall) {
              what = "stalled " + at;
              done = true;
              continue;  // never resumed: the process's end kills the thread where it is
            } else if (o.err == 0) {
              kill_now("killed at " + at);
            } else {
              what = "failed " + std::string(k->name) + " #" + std::to_string(n) + " " +
                     strerrorname_np(o.err) + " " + target_of(tid, *k, regs);
              done = true;
              regs.orig_rax = static_cast<unsigned long long>(-1);  // the call is not made
              ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
              failing[tid] = true;
            }
          }
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (failing[tid]) {
          failing[tid] = false;
          regs.rax = static_cast<unsigned long long>(-static_cast<long long>(o.err));
          ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
        } else if (counting && !done && info.exit.rval > 0) {
          const long nr = static_cast<long>(regs.orig_rax);
          if (nr == SYS_read || nr == SYS_readv || nr == SYS_recvfrom || nr == SYS_recvmsg) {
            if (fd_path(tid, static_cast<long>(static_cast<int>(regs.rdi))).rfind("socket:", 0) ==
                0) {
              socket_bytes += info.exit.rval;
              if (o.kill_after_bytes >= 0 && socket_bytes >= o.kill_after_bytes)
                kill_now("killed after " + std::to_string(socket_bytes) + " bytes from sockets");
            }
          }
        }
      }
    } else if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_EXEC) {
      if (event == PTRACE_EVENT_CLONE) {
        unsigned long new_tid = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_tid);
        known.insert(static_cast<pid_t>(new_tid));
      }
    } else if (sig == SIGSTOP && !known.count(tid)) {
      known.insert(tid);  // a new thread's first stop, before its clone event was seen
    } else if (sig == SIGSTOP && event == 0 && tid != child) {
      // The first stop of a thread announced by its clone event: not a signal to pass on.
    } else {
      deliver = sig;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }

  if (o.count) {
    for (const Kind& k : kKinds)
      if (counts.count(k.nr)) std::printf("%s %ld\n", k.name, counts[k.nr]);
    std::printf("socket-bytes %lld\n", socket_bytes);
  }
  if (!o.report.empty()) {
    std::ofstream r(o.report);
    r << (what.empty() ? std::string("nothing injected") : what) << "\n";
    r << "status " << exit_code << "\n";
  }
  if (!child_ended) return 125;
  return exit_code;
}

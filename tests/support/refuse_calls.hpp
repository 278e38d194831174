#pragma once
// Faults the kernel gives on some systems and not on the test machine (a file system without
// locks, a full disk), made real for the rest of a child process: a seccomp filter makes the
// call fail with the chosen errno. Call it in a child only; it cannot be undone.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <iterator>

namespace talvio::test {

inline void install_filter(sock_filter* filter, unsigned short length) {
  sock_fprog program{length, filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::cerr << "cannot install the seccomp filter" << std::endl;
    std::_Exit(3);
  }
}

// Every flock fails with `err`, as on a file system without locks.
inline void refuse_flock(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter, static_cast<unsigned short>(std::size(filter)));
}

// Every open file description lock (fcntl F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK) fails
// with `err`, as on a file system that refuses such locks; other fcntl calls go through.
inline void refuse_ofd_locks(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),  // the command
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_GETLK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter, static_cast<unsigned short>(std::size(filter)));
}

// Every openat whose flags hold `flag` fails with `err`; other opens go through.
inline void refuse_opens_with(unsigned flag, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // flags, low word
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter, static_cast<unsigned short>(std::size(filter)));
}

// Every openat with O_EXCL (the creation of a new file) fails with `err`, as on a full disk
// (ENOSPC), out of inodes or descriptors, or a read-only file system; other opens go through.
inline void refuse_new_files(int err) { refuse_opens_with(O_EXCL, err); }

// Every call `nr` fails with `err`.
inline void refuse_call(unsigned nr, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_filter(filter, static_cast<unsigned short>(std::size(filter)));
}

// Every openat of a directory (O_DIRECTORY, as opendir opens) fails with `err`.
inline void refuse_directory_opens(int err) { refuse_opens_with(O_DIRECTORY, err); }

}  // namespace talvio::test

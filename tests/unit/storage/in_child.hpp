#pragma once
// Running part of a storage test in a child process: fatal stops end the process, and
// permission checks need a user that root's privileges do not cover.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "core/fatal_error.hpp"

namespace talvio::test {

// Root ignores permission bits; the child of a death test gives them up so that read-only
// files and directories mean what they say.
inline void become_unprivileged() {
  if (::geteuid() != 0) return;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
    std::cerr << "cannot drop privileges" << std::endl;
    std::_Exit(3);
  }
}

// Runs `body` in a child process; a fatal stop is reported as "text: detail" and exit 1.
inline void expect_in_child(const std::function<void()>& body, int status,
                            const std::string& report) {
  EXPECT_EXIT(
      {
        try {
          body();
        } catch (const FatalError& e) {
          std::cerr << e.what() << std::endl;
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(status), report);
}

}  // namespace talvio::test

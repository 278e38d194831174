#pragma once
// Shared set-up of the harnesses: a private HOME, an in-memory credential store, quiet output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/credential_store.hpp"
#include "storage/dirs.hpp"

namespace talvio::fuzz {

inline std::string private_home() {
  static std::string home = [] {
    char tmpl[] = "/tmp/talvio-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ::setenv("HOME", tmpl, 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ALL_PROXY", "all_proxy",
                          "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                          "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      ::unsetenv(v);
    set_credential_store(make_memory_store());
    create_directories();
    // The code under test prints diagnostics on standard output; keep the fuzzer's own
    // report on standard error readable.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    return std::string(tmpl);
  }();
  return home;
}

// True when `s` is well-formed UTF-8.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace talvio::fuzz

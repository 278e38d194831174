#pragma once
// SHA-1 through OpenSSL, the digest every file of the list is compared by.
#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace talvio::sync {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Starts a new digest, dropping what was added.
  void restart();
  void add(const char* data, std::size_t size);
  // Lower-case hexadecimal; restart() before adding again.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Listed digests may come in either case.
bool same_hex_ignoring_case(std::string_view a, std::string_view b);

}  // namespace talvio::sync

#pragma once
#include <string>

namespace devserver {

struct CertFiles {
  std::string ca;    // the throwaway CA clients trust
  std::string cert;  // the server certificate
  std::string key;   // its private key
};

// Makes a throwaway CA and a server certificate for localhost and 127.0.0.1 in `dir`, or reuses
// the three files when they are all there already (so a demo can trust one CA across restarts).
// With `name`, the certificate is for that DNS name only (a trusted certificate for the wrong
// host, for tests). Throws std::runtime_error on failure.
CertFiles ensure_certificates(const std::string& dir, const std::string& name = "");

}  // namespace devserver

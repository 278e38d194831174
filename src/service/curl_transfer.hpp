#pragma once
// The transfers of the two clients on libcurl.
//
// A request runs on a multi handle of its own, driven by the thread that reads the answer:
// send() drives it until the head has arrived, next_piece() until the next piece of the body.
// Requests of one client on one thread share a connection cache, DNS cache and TLS sessions,
// so idle connections are reused; threads never share connections. The proxy is always given to curl explicitly, so curl never reads
// the proxy environment on its own.
#include <memory>
#include <string>

#include "service/http_client.hpp"
#include "service/proxy.hpp"
#include "storage/settings.hpp"

namespace talvio::http {

// What a client is built from.
struct ClientConfig {
  ProxyType mode = ProxyType::Automatic;
  ProxyChoice manual;
  ProxyEnv env;
  std::string ca_file;
  std::string ca_path;
  bool blocking = false;
};

// A client whose requests on one thread share one connection cache. Throws when libcurl cannot set it up.
std::shared_ptr<HttpClient> make_curl_client(ClientConfig config);

}  // namespace talvio::http

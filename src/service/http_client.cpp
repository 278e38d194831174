// The two process-wide clients: built from the settings, installed in their slots, taken by
// every request. The transfers themselves are in curl_transfer, the proxy choice in proxy.
#include "service/http_client.hpp"

#include <cstdlib>
#include <mutex>

#include "core/fatal_error.hpp"
#include "core/lines.hpp"
#include "service/curl_transfer.hpp"
#include "service/proxy.hpp"

namespace talvio {

void CancelSignal::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (watched_) watched_->cancel();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CancelSignal::watch(HttpResponse* response) {
  std::lock_guard lock(mutex_);
  watched_ = response;
  if (cancelled_ && watched_) watched_->cancel();
}

namespace {

std::mutex g_slots_mutex;
std::shared_ptr<HttpClient> g_async_client;
std::shared_ptr<HttpClient> g_blocking_client;

std::shared_ptr<HttpClient> take(const std::shared_ptr<HttpClient>& slot) {
  std::shared_ptr<HttpClient> client;
  {
    std::lock_guard lock(g_slots_mutex);
    client = slot;
  }
  if (!client) throw FatalError("The client is None");
  return client;
}

void install(std::shared_ptr<HttpClient>& slot, std::shared_ptr<HttpClient> client) {
  std::shared_ptr<HttpClient> previous;
  {
    std::lock_guard lock(g_slots_mutex);
    previous = std::exchange(slot, std::move(client));
  }
  // The previous client is released outside the lock.
}

}  // namespace

std::optional<std::string_view> HttpResponse::next_piece_view() {
  auto piece = next_piece();
  if (!piece) return std::nullopt;
  last_piece_ = std::move(*piece);
  return std::string_view(last_piece_);
}

std::string HttpResponse::text(std::size_t limit) {
  const auto too_long = [limit] {
    return BodyError("the answer is longer than " + std::to_string(limit) + " bytes");
  };
  std::string all;
  while (auto piece = next_piece_view()) {
    if (piece->size() > limit - all.size()) throw too_long();
    all += *piece;
  }
  std::string text = decode_body(all, header("content-type"));
  if (text.size() > limit) throw too_long();
  return text;
}

std::shared_ptr<HttpClient> get_async_client() { return take(g_async_client); }
std::shared_ptr<HttpClient> get_blocking_client() { return take(g_blocking_client); }

void init_clients(const Settings& settings) {
  std::shared_ptr<HttpClient> async_client, blocking_client;
  // Reading the proxy uses libcurl too: its initialisation failing there, or memory running
  // out, is as much a failure to create the clients as in the clients themselves.
  try {
    http::ClientConfig config;
    config.mode = settings.proxy;
    if (settings.proxy == ProxyType::Manual) config.manual = manual_proxy(settings);
    if (settings.proxy == ProxyType::Automatic) config.env = read_proxy_env();
    if (const char* file = std::getenv("SSL_CERT_FILE")) config.ca_file = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR")) config.ca_path = dir;
    async_client = http::make_curl_client(config);
    config.blocking = true;
    blocking_client = http::make_curl_client(config);
  } catch (const FatalError&) {
    throw;  // an unusable manual proxy: "Failed to create proxy"
  } catch (const std::exception& e) {
    throw FatalError("Failed to create client", e.what());
  } catch (...) {
    throw FatalError("Failed to create client", "an error of unknown kind");
  }
  install(g_async_client, std::move(async_client));
  install(g_blocking_client, std::move(blocking_client));
  say("HTTP client initialised");
}

}  // namespace talvio

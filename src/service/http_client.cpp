// The two HTTP clients on libcurl, and the program's own proxy resolution.
//
// A request runs on a multi handle of its own, driven by the thread that reads the answer:
// send() drives it until the head has arrived, next_piece() until the next piece of the body.
// Requests of one client share a connection cache, DNS cache and TLS sessions, so idle
// connections are reused. The proxy is always given to curl explicitly, so curl never reads
// the proxy environment on its own.
#include "service/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "core/fatal_error.hpp"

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

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// libcurl handles

void curl_global() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) throw std::runtime_error("curl_global_init failed");
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

class Slist {
 public:
  void append(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) throw std::bad_alloc();
    if (!list_) list_.reset(head);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// Connection cache, DNS cache and TLS sessions of one client. Its transfers run on several
// threads at once, so each kind of shared data has its own lock.
class Share {
 public:
  Share() {
    curl_global();
    handle_ = curl_share_init();
    if (handle_ == nullptr) throw std::runtime_error("curl_share_init failed");
    bool ok = curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      curl_share_cleanup(handle_);
      throw std::runtime_error("curl_share_setopt failed");
    }
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_.at(data).unlock();
  }
  CURLSH* handle_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Proxy resolution

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads a proxy address: "http://" is assumed when no scheme is written; only http and https
// proxies are usable. Credentials written into the address are percent-decoded. Returns the
// reason when the text is unusable.
std::variant<ProxyChoice, std::string> parse_proxy(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::string("the proxy address is empty");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  curl_global();
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return "not a usable address: " + std::string(curl_url_strerror(rc));
  std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return "unsupported proxy scheme \"" + scheme + "\"";
  }
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return std::string("the proxy address has no host");
  std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  ProxyChoice choice;
  choice.url = scheme + "://" + host + ":" + port;
  char* user = nullptr;
  if (curl_url_get(url.get(), CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user) {
    std::string name(user);
    curl_free(user);
    choice.credentials = std::make_pair(name, url_part(url.get(), CURLUPART_PASSWORD,
                                                       CURLU_URLDECODE));
  }
  return choice;
}

// The proxy variables, read once when a client is built.
struct ProxyEnv {
  std::optional<std::string> all, http, https, no_proxy;
  bool cgi = false;
};

std::optional<std::string> env_value(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

ProxyEnv read_proxy_env() {
  ProxyEnv env;
  env.all = env_value("ALL_PROXY", "all_proxy");
  env.http = env_value("HTTP_PROXY", "http_proxy");
  env.https = env_value("HTTPS_PROXY", "https_proxy");
  env.no_proxy = env_value("NO_PROXY", "no_proxy");
  // Under CGI, HTTP_PROXY may come from a request header ("Proxy:"), so it is not trusted.
  env.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return env;
}

// An IP address as bytes (4 or 16), or nothing.
std::optional<std::vector<unsigned char>> ip_bytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

bool ip_in_network(const std::vector<unsigned char>& ip, const std::string& entry) {
  std::string address = entry;
  std::optional<int> prefix;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    address = entry.substr(0, slash);
    const std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    prefix = std::stoi(bits);
  }
  auto net = ip_bytes(address);
  if (!net || net->size() != ip.size()) return false;
  const int total = static_cast<int>(ip.size()) * 8;
  const int keep = prefix ? *prefix : total;
  if (keep > total) return false;
  for (int bit = 0; bit < keep; ++bit) {
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

std::string strip_brackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// NO_PROXY: comma-separated host names (matching the host and its subdomains), IP addresses,
// networks in CIDR form, or "*" for every host.
bool no_proxy_matches(const std::string& list, std::string host) {
  host = strip_brackets(lower(host));
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto ip = ip_bytes(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = lower(trim(std::string_view(list).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = strip_brackets(entry);
    if (ip) {
      if (ip_in_network(*ip, entry)) return true;
      continue;
    }
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    std::string bare = entry.front() == '.' ? entry.substr(1) : entry;
    if (host == bare) return true;
    const std::string dotted = "." + bare;
    if (host.size() > dotted.size() &&
        host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

ProxyChoice resolve_automatic(const ProxyEnv& env, std::string_view address) {
  curl_global();
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  if (env.no_proxy && no_proxy_matches(*env.no_proxy, host)) return {};
  std::vector<const std::optional<std::string>*> candidates;
  if (scheme == "https") candidates.push_back(&env.https);
  if (scheme == "http" && !env.cgi) candidates.push_back(&env.http);
  candidates.push_back(&env.all);
  for (const auto* candidate : candidates) {
    if (!*candidate) continue;
    auto parsed = parse_proxy(**candidate);
    // An unusable variable is passed over, as if it were not set.
    if (auto* choice = std::get_if<ProxyChoice>(&parsed)) return *choice;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The clients

std::atomic<long long> g_blocking_timeout_ms{30000};

struct ClientConfig {
  ProxyType mode = ProxyType::Automatic;
  ProxyChoice manual;
  ProxyEnv env;
  std::string ca_file;
  std::string ca_path;
  bool blocking = false;
};

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<Share> share, const ClientConfig& config,
               const HttpRequest& request)
      : share_(std::move(share)), blocking_(config.blocking), url_(request.url),
        body_(request.body) {
    if (blocking_) timeout_ = std::chrono::milliseconds(g_blocking_timeout_ms.load());
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw TransportError("cannot create a transfer for " + url_);
    configure(config, request);
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
      throw TransportError("cannot start a transfer for " + url_);
    }
    attached_ = true;
  }

  ~CurlResponse() override {
    detach();
    multi_.reset();
    easy_.reset();
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Drives the transfer until the head of the final answer has arrived.
  void wait_for_head() {
    std::optional<Clock::time_point> deadline;
    if (blocking_) deadline = Clock::now() + timeout_;
    const bool in_time = run_until([this] { return head_done_; }, deadline);
    if (cancelled_) {
      abandon(CURLE_ABORTED_BY_CALLBACK);
      throw TransportError("the request to " + url_ + " was cancelled");
    }
    if (!in_time) {
      abandon(CURLE_OPERATION_TIMEDOUT);
      throw TransportError("no answer from " + url_ + " within " +
                           std::to_string(timeout_.count()) + " ms");
    }
    if (!head_done_) {
      if (result_ != CURLE_OK) throw TransportError(describe_failure());
      // Finished without a head we recognised as final (a redirect that was not followed).
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
      head_done_ = true;
    }
  }

  long status() const override { return status_; }

  std::string header(std::string_view name) const override {
    auto it = headers_.find(lower(name));
    return it == headers_.end() ? std::string() : it->second;
  }

  std::optional<std::string> next_piece() override {
    if (!wait_for_piece()) return std::nullopt;
    return std::exchange(pending_, {});
  }

  std::optional<std::string_view> next_piece_view() override {
    if (!wait_for_piece()) return std::nullopt;
    // Both strings keep their memory from piece to piece.
    delivered_.swap(pending_);
    pending_.clear();
    return std::string_view(delivered_);
  }

  void cancel() override {
    cancelled_ = true;
    curl_multi_wakeup(multi_.get());
  }

 private:
  // True when a piece is waiting in pending_, false at the end of the body.
  bool wait_for_piece() {
    if (cancelled_) throw BodyError("the transfer was cancelled");
    if (!pending_.empty()) return true;
    if (!done_) {
      if (blocking_ && !body_deadline_) body_deadline_ = Clock::now() + timeout_;
      const bool in_time = run_until([this] { return !pending_.empty(); }, body_deadline_);
      if (cancelled_) {
        abandon(CURLE_ABORTED_BY_CALLBACK);
        throw BodyError("the transfer was cancelled");
      }
      if (!in_time) {
        abandon(CURLE_OPERATION_TIMEDOUT);
        throw BodyError("the body of the answer from " + url_ + " did not arrive within " +
                        std::to_string(timeout_.count()) + " ms");
      }
      if (!pending_.empty()) return true;
    }
    if (result_ != CURLE_OK) throw BodyError(describe_failure());
    return false;
  }

  void configure(const ClientConfig& config, const HttpRequest& request) {
    CURL* h = easy_.get();
    auto set = [&](CURLoption option, auto value) {
      if (curl_easy_setopt(h, option, value) != CURLE_OK) {
        throw TransportError("cannot configure the transfer for " + url_);
      }
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_SHARE, share_->get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    // Transfers of one client share connections across threads; HTTP/1.1 keeps every
    // connection to one transfer at a time.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.empty()) {
      set(CURLOPT_CAINFO, config.ca_file.c_str());
      set(CURLOPT_PROXY_CAINFO, config.ca_file.c_str());
    }
    if (!config.ca_path.empty()) {
      set(CURLOPT_CAPATH, config.ca_path.c_str());
      set(CURLOPT_PROXY_CAPATH, config.ca_path.c_str());
    }

    ProxyChoice proxy;
    if (config.mode == ProxyType::Manual) proxy = config.manual;
    if (config.mode == ProxyType::Automatic) proxy = resolve_automatic(config.env, url_);
    proxy_url_ = proxy.url;
    set(CURLOPT_PROXY, proxy_url_.c_str());
    // Without an explicit list curl would read NO_PROXY from the environment itself.
    set(CURLOPT_NOPROXY, "");
    if (proxy.credentials) {
      proxy_user_ = proxy.credentials->first;
      proxy_password_ = proxy.credentials->second;
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
      set(CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
    }
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
      if (lower(name) == "accept") has_accept = true;
      headers_out_.append(name + ": " + value);
    }
    if (!has_accept) headers_out_.append("accept: */*");
    headers_out_.append("Expect:");
    set(CURLOPT_HTTPHEADER, headers_out_.get());

    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      set(CURLOPT_POSTFIELDS, body_.data());
    }

    set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    set(CURLOPT_WRITEDATA, this);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      return length;
    }
    if (!line.empty()) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        auto [it, fresh] = self->headers_.emplace(name, value);
        if (!fresh) it->second += ", " + value;
      }
      return length;
    }
    // End of one head: informational heads and redirects that curl follows are passed over.
    long code = 0;
    curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool informational = code >= 100 && code < 200;
    const bool followed =
        code >= 300 && code < 400 && code != 304 && self->headers_.count("location") != 0;
    if (!informational && !followed) {
      self->status_ = code;
      self->head_done_ = true;
    }
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    if (self->cancelled_) return 0;
    // Hand the body over in pieces of bounded size: on a fast link one perform call could
    // otherwise gather megabytes, each gathered afresh in new memory.
    if (self->pending_.size() >= kMostPending) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending_.append(data, size * count);
    return size * count;
  }

  // Drives the transfer until `ready()` holds, it ends, or it is cancelled. False when the
  // deadline passed first.
  template <typename Ready>
  bool run_until(Ready ready, std::optional<Clock::time_point> deadline) {
    while (!cancelled_) {
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver at once
        collect();
        if (ready() || done_) return true;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_.get(), &running);
      if (mc != CURLM_OK) {
        abandon(CURLE_RECV_ERROR);
        multi_error_ = curl_multi_strerror(mc);
        return true;
      }
      collect();
      if (ready() || done_) return true;
      long long wait_ms = 1000;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return false;
        wait_ms = std::min(wait_ms, static_cast<long long>(left.count()));
      }
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    return true;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // A finished transfer leaves the multi handle at once, so its connection returns to the
    // shared cache for the next request.
    if (done_) detach();
  }

  void abandon(CURLcode why) {
    done_ = true;
    if (result_ == CURLE_OK) result_ = why;
    detach();
  }

  void detach() {
    if (attached_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      attached_ = false;
    }
  }

  std::string describe_failure() const {
    if (!multi_error_.empty()) return url_ + ": " + multi_error_;
    std::string text = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(result_);
    long connect_code = 0;
    if (!proxy_url_.empty() &&
        curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
        connect_code != 0 && connect_code != 200) {
      text += " (the proxy answered " + std::to_string(connect_code) + ")";
    }
    return url_ + ": " + text;
  }

  std::shared_ptr<Share> share_;  // outlives the handles below
  const bool blocking_;
  std::chrono::milliseconds timeout_{0};
  std::string url_;
  std::string body_;
  std::string proxy_url_, proxy_user_, proxy_password_;
  Slist headers_out_;
  char error_[CURL_ERROR_SIZE] = {};
  Easy easy_;
  Multi multi_;
  bool attached_ = false;

  std::map<std::string, std::string> headers_;
  long status_ = 0;
  bool head_done_ = false;
  std::string pending_;
  std::string delivered_;  // the piece last handed out as a view
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  std::atomic<bool> cancelled_{false};
  bool paused_ = false;
  static constexpr std::size_t kMostPending = 64 * 1024;
  std::optional<Clock::time_point> body_deadline_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(ClientConfig config)
      : config_(std::move(config)), share_(std::make_shared<Share>()) {}

  std::unique_ptr<HttpResponse> send(const HttpRequest& request) override {
    auto response = std::make_unique<CurlResponse>(share_, config_, request);
    if (!request.cancel) {
      response->wait_for_head();
      return response;
    }
    // Whoever holds the signal may abort the wait for the head from another thread.
    request.cancel->watch(response.get());
    try {
      response->wait_for_head();
    } catch (...) {
      request.cancel->watch(nullptr);
      throw;
    }
    request.cancel->watch(nullptr);
    return response;
  }

 private:
  const ClientConfig config_;
  std::shared_ptr<Share> share_;
};

// ---------------------------------------------------------------------------------------------
// The slots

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

std::shared_ptr<HttpClient> build_client(const ClientConfig& config) {
  try {
    return std::make_shared<CurlClient>(config);
  } catch (const std::exception& e) {
    throw FatalError("Failed to create client", e.what());
  }
}

}  // namespace

std::optional<std::string_view> HttpResponse::next_piece_view() {
  auto piece = next_piece();
  if (!piece) return std::nullopt;
  last_piece_ = std::move(*piece);
  return std::string_view(last_piece_);
}

std::string HttpResponse::text() {
  std::string all;
  while (auto piece = next_piece()) all += *piece;
  return decode_body(all, header("content-type"));
}

std::shared_ptr<HttpClient> get_async_client() { return take(g_async_client); }
std::shared_ptr<HttpClient> get_blocking_client() { return take(g_blocking_client); }

void set_blocking_timeout(std::chrono::milliseconds timeout) {
  g_blocking_timeout_ms = timeout.count();
}

ProxyChoice manual_proxy(const Settings& settings) {
  auto parsed = parse_proxy(settings.proxy_host);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    throw FatalError("Failed to create proxy", *reason);
  }
  ProxyChoice choice = std::get<ProxyChoice>(parsed);
  if (settings.need_proxy_authentication) {
    choice.credentials = std::make_pair(settings.proxy_username, settings.proxy_password);
  }
  return choice;
}

ProxyChoice automatic_proxy(std::string_view url) {
  return resolve_automatic(read_proxy_env(), url);
}

void init_clients(const Settings& settings) {
  ClientConfig config;
  config.mode = settings.proxy;
  if (settings.proxy == ProxyType::Manual) config.manual = manual_proxy(settings);
  if (settings.proxy == ProxyType::Automatic) config.env = read_proxy_env();
  if (const char* file = std::getenv("SSL_CERT_FILE")) config.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) config.ca_path = dir;

  install(g_async_client, build_client(config));
  config.blocking = true;
  install(g_blocking_client, build_client(config));
  std::cout << "HTTP client initialised" << std::endl;
}

}  // namespace talvio

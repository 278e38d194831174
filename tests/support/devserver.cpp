/*
 * Runs the development server as a child process and steers it over HTTPS. The constructor turns
 * the options into arguments and learns the port from the child's first line of output; base_url
 * and control depend on that port. Rules, resets, steps and the request record go through control,
 * while accounts reads a file in the state directory. UseDevServer points this process's settings
 * at a running server for one scope.
 */
#include "support/devserver.hpp"
#include "support/child_process.hpp"

#include <httplib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace talvio::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) : state_(std::make_unique<TempDir>()) {
  std::vector<std::string> args = {TALVIO_DEVSERVER_PATH, "--state-dir", state_->path() + "/state",
                                   "--port", std::to_string(options.port)};
  // The accounts are handed over as a file beside the server's "state" directory, not inside it.
  // Without them the argument is left out and the server uses its own.
  if (options.accounts_json) {
    std::string path = state_->path() + "/accounts-in.json";
    write_file(path, *options.accounts_json);
    args.insert(args.end(), {"--accounts", path});
  }
  if (!options.payload_dir.empty()) args.insert(args.end(), {"--payload", options.payload_dir});
  if (!options.certificate_name.empty())
    args.insert(args.end(), {"--cert-name", options.certificate_name});
  if (options.keep_alive_seconds > 0)
    args.insert(args.end(), {"--keep-alive", std::to_string(options.keep_alive_seconds)});

  Spawned child = spawn_with_output(std::move(args));
  pid_ = child.pid;

  // The first line tells the port; everything else about the start goes to our stderr.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Each poll gets only the time left, so a line arriving in pieces cannot stretch the 30 seconds.
  // A timeout, an error or the end of the output leaves the loop, and the port check below decides
  // whether the start failed.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{child.out, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  const std::string prefix = "talvio-devserver listening on https://127.0.0.1:";
  // atoi stops at the first character that is not a digit, so the line break does no harm. Without
  // the prefix port_ stays 0, which counts as a failed start.
  if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
  if (port_ <= 0) {
    // The destructor does not run for a constructor that throws, so the child has to be stopped
    // here.
    stop();
    throw std::runtime_error("talvio-devserver did not start (it said: \"" + line + "\")");
  }
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
  terminate_child(pid_);
  // terminate_child ignores -1, so a repeated stop() cannot signal a process that has since been
  // given the old number.
  pid_ = -1;
}

std::string DevServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string DevServer::ca_file() const { return state_->path() + "/state/ca.pem"; }

std::string DevServer::control(const std::string& method, const std::string& path,
                               const std::string& body) const {
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(ca_file().c_str());
  // The certificate is checked against the CA in this server's own state directory, so another
  // server that has taken the port is refused.
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  auto res = method == "GET" ? client.Get(path.c_str())
                             : client.Post(path.c_str(), body, "application/json");
  if (!res) throw std::runtime_error("devserver control " + path + ": " + httplib::to_string(res.error()));
  // Integer division: 200 to 299 give 2, while a 302 gives 3 and throws like any other refusal.
  if (res->status / 100 != 2)
    throw std::runtime_error("devserver control " + path + ": " + std::to_string(res->status) +
                             " " + res->body);
  return res->body;
}

void DevServer::set_rule(const std::string& path, const Rule& rule) {
  Json j = {{"path", path}};
  // Settings that are off are left out of the JSON. An optional is tested for presence, so a
  // `drop_after` of 0 is still sent, whereas a `chunk_size` of 0 is not.
  if (rule.status) j["status"] = *rule.status;
  if (rule.body) j["body"] = *rule.body;
  j["content_type"] = rule.content_type;
  if (rule.chunk_size) j["chunk_size"] = rule.chunk_size;
  if (rule.pause_ms) j["pause_ms"] = rule.pause_ms;
  if (rule.drop_after) j["drop_after"] = *rule.drop_after;
  if (rule.hang) j["hang"] = true;
  if (rule.redirect_to) j["redirect_to"] = *rule.redirect_to;
  if (rule.endless) j["endless"] = true;
  if (rule.gzip_bomb) j["gzip_bomb"] = *rule.gzip_bomb;
  if (rule.rate) j["rate"] = rule.rate;
  if (rule.ignore_range) j["ignore_range"] = true;
  if (rule.range_from) j["range_from"] = *rule.range_from;
  if (rule.step) j["step"] = true;
  j["times"] = rule.times;
  if (rule.files) j["files"] = *rule.files;
  if (!rule.extra_headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : rule.extra_headers) h[k] = v;
    j["extra_headers"] = h;
  }
  control("POST", "/_control/rules", j.dump());
}

void DevServer::reset() { control("POST", "/_control/reset", "{}"); }
void DevServer::step() { control("POST", "/_control/step", "{}"); }

std::vector<RecordedRequest> DevServer::requests() const {
  Json list = Json::parse(control("GET", "/_control/requests", ""));
  std::vector<RecordedRequest> out;
  for (const Json& r : list) {
    RecordedRequest rec{r.at("method").get<std::string>(), r.at("path").get<std::string>(), {},
                        r.at("body").get<std::string>()};
    for (const auto& [k, v] : r.at("headers").items()) rec.headers[k] = v.get<std::string>();
    // A record without "sent" counts as 0, while at() throws when one of the fields above is
    // absent.
    rec.sent = r.value("sent", std::uint64_t(0));
    out.push_back(std::move(rec));
  }
  return out;
}

Json DevServer::accounts() const {
  return Json::parse(read_file(state_->path() + "/state/accounts.json"));
}

// The settings in force are copied before they are replaced. The server must already be listening,
// since its port goes into the base URL, and must outlive this scope for requests to be answered.
UseDevServer::UseDevServer(const DevServer& server) : saved_(fixed_settings()) {
  set_fixed_settings({server.base_url(), "https://www.talvio.example", "support@talvio.example"});
  env_.set("SSL_CERT_FILE", server.ca_file());
}

// Puts back what the constructor found, so nested scopes must end in reverse order, as local
// variables do.
UseDevServer::~UseDevServer() { set_fixed_settings(saved_); }

}  // namespace talvio::test

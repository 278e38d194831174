#include "service.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace devserver {
namespace {

const char* const kBadRequest = "Bad request";

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "2.10.0" -> {2, 10, 0}; nothing when a component is not a plain number.
std::optional<std::vector<unsigned long>> parse_version(const std::string& v) {
  std::vector<unsigned long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find('.', start);
    std::string part = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    parts.push_back(std::stoul(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

bool version_at_least(const std::string& have, const std::string& min) {
  auto h = parse_version(have);
  auto m = parse_version(min);
  if (!h || !m) return false;
  std::size_t n = std::max(h->size(), m->size());
  h->resize(n, 0);
  m->resize(n, 0);
  return *h >= *m;
}

bool is_loopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// The peer closed its end (or the connection broke).
bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested file does not exist.</p></body></html>\n";

}  // namespace

Rule Rule::from_json(const Json& j) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("rule: " + what); };
  if (!j.is_object()) bad("not an object");
  Rule r;
  const std::string* path = string_member(j, "path");
  if (!path || path->empty() || path->front() != '/') bad("\"path\" must be a path");
  r.path = *path;
  auto uint_of = [&](const char* name) -> std::optional<std::uint64_t> {
    const Json* m = member(j, name);
    if (!m || m->is_null()) return std::nullopt;
    if (!m->is_number_integer() || m->get<std::int64_t>() < 0) bad(std::string(name));
    return m->get<std::uint64_t>();
  };
  if (auto s = uint_of("status")) {
    if (*s < 100 || *s > 599) bad("status");
    r.status = static_cast<int>(*s);
  }
  if (const Json* m = member(j, "body"); m && !m->is_null()) {
    if (!m->is_string()) bad("body");
    r.body = m->get<std::string>();
  }
  if (const Json* m = member(j, "content_type"); m && !m->is_null()) {
    if (!m->is_string()) bad("content_type");
    r.content_type = m->get<std::string>();
  }
  if (auto v = uint_of("chunk_size")) r.chunk_size = static_cast<std::size_t>(*v);
  if (auto v = uint_of("pause_ms")) r.pause_ms = static_cast<int>(std::min<std::uint64_t>(*v, 600000));
  if (auto v = uint_of("drop_after")) r.drop_after = static_cast<std::size_t>(*v);
  if (const Json* m = member(j, "hang"); m && !m->is_null()) {
    if (!m->is_boolean()) bad("hang");
    r.hang = m->get<bool>();
  }
  if (const Json* m = member(j, "redirect_to"); m && !m->is_null()) {
    if (!m->is_string()) bad("redirect_to");
    r.redirect_to = m->get<std::string>();
  }
  if (const Json* m = member(j, "times"); m && !m->is_null()) {
    if (!m->is_number_integer()) bad("times");
    r.times = m->get<int>();
    if (r.times == 0 || r.times < -1) bad("times");
  }
  if (const Json* m = member(j, "files"); m && !m->is_null()) r.files = *m;
  if (const Json* m = member(j, "endless"); m && !m->is_null()) {
    if (!m->is_boolean()) bad("endless");
    r.endless = m->get<bool>();
  }
  if (auto v = uint_of("gzip_bomb")) r.gzip_bomb = *v;
  if (const Json* m = member(j, "extra_headers"); m && !m->is_null()) {
    if (!m->is_object()) bad("extra_headers");
    for (auto& [k, v] : m->items()) {
      if (!v.is_string()) bad("extra_headers");
      r.extra_headers.emplace_back(k, v.get<std::string>());
    }
  }
  return r;
}

Json default_accounts() {
  return Json::parse(R"({
  "min_version": "2.2.0",
  "users": [
    {"username": "ana", "email": "ana.martin@example.org", "password": "talvio-ana", "userId": 42,
     "firstName": "Ana", "lastName": "Martin",
     "schools": [
       {"id": 7, "name": "Victor Hugo", "type": "HIGH_SCHOOL", "address": "12 rue des Écoles, Lyon"},
       {"id": 12, "name": "Jean Moulin", "type": "MIDDLE_SCHOOL", "address": "3 avenue de la Libération, Grenoble"},
       {"id": 31, "name": "Lycée professionnel Marie Curie", "type": "VOCATIONAL_SCHOOL", "address": "45 boulevard Pasteur, Villeurbanne"},
       {"id": 58, "name": "École élémentaire Les Tilleuls", "type": "PRIMARY_SCHOOL", "address": "8 place du Marché, Annecy"}
     ]},
    {"username": "bob", "email": "bob@example.org", "password": "talvio-bob", "userId": 43,
     "firstName": "Bob", "lastName": "Durand"},
    {"username": "cleo", "email": "cleo.petit@example.org", "password": "talvio-cleo", "userId": 44,
     "firstName": "Cléo", "lastName": "Petit", "schools": []}
  ]
})");
}

Json validate_accounts(Json accounts) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("accounts: " + what); };
  if (!accounts.is_object()) bad("not a JSON object");
  if (!member(accounts, "min_version")) accounts["min_version"] = "2.2.0";
  if (!string_member(accounts, "min_version") ||
      !parse_version(*string_member(accounts, "min_version")))
    bad("\"min_version\" must be a dotted version");
  const Json* users = member(accounts, "users");
  if (!users || !users->is_array()) bad("\"users\" must be an array");
  for (const Json& u : *users) {
    for (const char* name : {"username", "email", "password", "firstName", "lastName"})
      if (!string_member(u, name)) bad(std::string("every user needs a string \"") + name + "\"");
    const Json* id = member(u, "userId");
    if (!id || !id->is_number()) bad("every user needs a number \"userId\"");
    // Without "schools", the account is linked to no school at all.
    const Json* schools = member(u, "schools");
    if (!schools) continue;
    if (!schools->is_array()) bad("\"schools\" must be an array");
    for (const Json& s : *schools) {
      if (!member(s, "id")) bad("every school needs an \"id\"");
      for (const char* name : {"name", "type", "address"})
        if (!string_member(s, name)) bad(std::string("every school needs a string \"") + name + "\"");
    }
  }
  return accounts;
}

Service::Service(Json accounts, std::string payload_dir, std::vector<PayloadFile> files,
                 bool verbose)
    : accounts_(std::move(accounts)),
      payload_dir_(std::move(payload_dir)),
      file_list_([&] {
        Json list = Json::array();
        for (const auto& f : files) list.push_back({{"path", f.path}, {"size", f.size}, {"sha1", f.sha1}});
        return list;
      }()),
      verbose_(verbose) {}

void Service::install(httplib::Server& server) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.path.rfind("/_control/", 0) == 0)
        handle_control(req, res);
      else
        handle(req, res);
    } catch (const std::exception& e) {
      std::cerr << "talvio-devserver: " << req.method << " " << req.path << ": " << e.what() << "\n";
      res = httplib::Response();
      res.status = 500;
      res.set_content("Internal error", "text/plain");
    }
    if (verbose_)
      std::cerr << "talvio-devserver: " << req.method << " " << req.path << " -> " << res.status << "\n";
  };
  const std::string any = "/.*";
  server.Get(any, handler);
  server.Post(any, handler);
  server.Put(any, handler);
  server.Patch(any, handler);
  server.Delete(any, handler);
  server.Options(any, handler);
}

void Service::shut_down() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
}

bool Service::wait_ms(int ms, int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    if (client_gone(fd)) return false;  // frees the thread at once
  }
  return !stopping_;
}

void Service::handle_control(const httplib::Request& req, httplib::Response& res) {
  if (!is_loopback(req.remote_addr)) {
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
    return;
  }
  if (req.method == "POST" && req.path == "/_control/rules") {
    Json j = Json::parse(req.body, nullptr, false);
    Rule rule;
    try {
      rule = Rule::from_json(j);
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      res.set_content(std::string(kBadRequest) + ": " + e.what(), "text/plain");
      return;
    }
    std::lock_guard lock(mutex_);
    rules_[rule.path] = rule;
    res.status = 204;
    return;
  }
  if (req.method == "POST" && req.path == "/_control/reset") {
    std::lock_guard lock(mutex_);
    rules_.clear();
    requests_ = Json::array();
    ++generation_;
    cv_.notify_all();
    res.status = 204;
    return;
  }
  if (req.method == "GET" && req.path == "/_control/requests") {
    std::lock_guard lock(mutex_);
    res.set_content(dump(requests_), "application/json");
    return;
  }
  res.status = 404;
  res.set_content("Not found", "text/plain");
}

void Service::record(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = lower(name);
    // httplib adds these itself; they were not sent by the client.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
      continue;
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + value;
    else
      headers[key] = value;
  }
  Json entry = {{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}};
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

std::optional<Rule> Service::take_rule(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto best = rules_.end();
  std::size_t best_len = 0;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const std::string& p = it->first;
    if (p == path) {
      best = it;
      break;  // an exact rule beats every prefix
    }
    if (!p.empty() && p.back() == '*' && path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 &&
        p.size() > best_len) {
      best = it;
      best_len = p.size();
    }
  }
  if (best == rules_.end()) return std::nullopt;
  Rule rule = best->second;
  if (best->second.times > 0 && --best->second.times == 0) rules_.erase(best);
  return rule;
}

void Service::hang(const httplib::Request& req) {
  int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  while (!stopping_ && generation_ == generation) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (client_gone(fd)) break;  // a client that gave up frees its thread
  }
  lock.unlock();
  // Never answer: cut the connection.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  record(req);
  std::optional<Rule> rule = take_rule(req.path);
  if (rule && rule->hang) {
    hang(req);
    res.status = 500;
    return;
  }
  if (rule && rule->redirect_to) {
    Answer a;
    a.status = rule->status.value_or(302);
    a.headers.emplace_back("Location", *rule->redirect_to);
    send(req, res, std::move(a), rule);
    return;
  }
  Answer answer;
  if (rule && (rule->status || rule->body)) {
    answer.status = rule->status.value_or(200);
    answer.body = rule->body.value_or("");
    answer.content_type = rule->content_type;
  } else {
    answer = route(req, rule ? rule->files : std::nullopt);
  }
  send(req, res, std::move(answer), rule);
}

Service::Answer Service::route(const httplib::Request& req,
                               const std::optional<Json>& files_override) {
  const std::string files_prefix = "/files/linux/";
  if (req.method == "GET" && req.path.rfind(files_prefix, 0) == 0)
    return download(req.path.substr(files_prefix.size()));
  if (req.method == "POST" && req.path.rfind("/api/", 0) == 0) {
    if (req.path == "/api/check") return check(req);
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return {400, "text/plain", kBadRequest};
    if (req.path == "/api/get_schools") return get_schools(body);
    if (req.path == "/api/connect") return connect(body, files_override);
  }
  return {404, "text/plain", "Not found"};
}

Service::Answer Service::check(const httplib::Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  const std::string* os = string_member(body, "os");
  if (!os) return {400, "text/plain", kBadRequest};
  if (*os != "linux") return {400, "text/plain", "Invalid os"};
  const std::string agent = req.get_header_value("User-Agent");
  const std::string prefix = "Talvio/";
  if (agent.rfind(prefix, 0) != 0 ||
      !version_at_least(agent.substr(prefix.size()), accounts_["min_version"].get<std::string>()))
    return {400, "text/plain", "Outdated client"};
  return {204, "text/plain", ""};
}

std::string Service::new_token(const std::string& username) {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  std::lock_guard lock(mutex_);
  tokens_[token] = username;
  return token;
}

const Json* Service::user_by_token(const std::string& token) {
  std::string username;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return nullptr;
    username = it->second;
  }
  for (const Json& u : accounts_["users"])
    if (u["username"] == username) return &u;
  return nullptr;
}

Json Service::sign_in_answer(const Json& user, const std::string& token) const {
  // An account linked to no school: the service answers with nothing in it.
  if (!member(user, "schools")) return Json::object();
  Json schools = Json::array();
  for (const Json& s : user["schools"])
    schools.push_back({{"id", s["id"]}, {"name", s["name"]}, {"type", s["type"]}});
  return {{"userId", user["userId"]},
          {"userToken", token},
          {"schools", schools},
          {"lastName", user["lastName"]},
          {"firstName", user["firstName"]}};
}

Service::Answer Service::get_schools(const Json& body) {
  const std::string* auth = string_member(body, "authType");
  if (auth && *auth == "connect") {
    const std::string* name = string_member(body, "username");
    const std::string* password = string_member(body, "password");
    if (!name || !password) return {400, "text/plain", kBadRequest};
    for (const Json& u : accounts_["users"]) {
      if ((u["username"] == *name || u["email"] == *name) && u["password"] == *password) {
        std::string token = new_token(u["username"].get<std::string>());
        return {200, "application/json", dump(sign_in_answer(u, token))};
      }
    }
    return {400, "text/plain", "Invalid credentials"};
  }
  if (auth && *auth == "refresh") {
    const std::string* token = string_member(body, "userToken");
    if (!token) return {400, "text/plain", kBadRequest};
    // The old token stays valid: tests may reuse it.
    const Json* user = user_by_token(*token);
    if (!user) return {401, "text/plain", "Unauthorized"};
    std::string fresh = new_token((*user)["username"].get<std::string>());
    return {200, "application/json", dump(sign_in_answer(*user, fresh))};
  }
  return {400, "text/plain", kBadRequest};
}

Service::Answer Service::connect(const Json& body, const std::optional<Json>& files_override) {
  const Json* user_id = member(body, "userId");
  const std::string* token = string_member(body, "userToken");
  const Json* school_id = member(body, "schoolId");
  const std::string* os = string_member(body, "os");
  if (!user_id || !token || !school_id || !os) return {400, "text/plain", kBadRequest};
  if (*os != "linux") return {400, "text/plain", "Invalid os"};
  const Json* user = user_by_token(*token);
  if (!user || (*user)["userId"] != *user_id || !member(*user, "schools"))
    return {401, "text/plain", "Unauthorized"};
  for (const Json& s : (*user)["schools"]) {
    if (s["id"] != *school_id) continue;
    std::string fresh = new_token((*user)["username"].get<std::string>());
    Json answer = {{"userToken", fresh},
                   {"files", files_override ? *files_override : file_list_},
                   {"firstName", (*user)["firstName"]},
                   {"lastName", (*user)["lastName"]},
                   {"username", (*user)["username"]},
                   {"email", (*user)["email"]},
                   {"schoolName", s["name"]},
                   {"schoolType", s["type"]},
                   {"address", s["address"]}};
    return {200, "application/json", dump(answer)};
  }
  return {401, "text/plain", "Unauthorized"};
}

Service::Answer Service::download(const std::string& rel) {
  std::optional<std::string> file = resolve_payload_path(payload_dir_, rel);
  if (!file) return {404, "text/html", kNotFoundPage};
  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  if (ec) return {404, "text/html", kNotFoundPage};
  Answer a{200, "application/octet-stream", ""};
  a.file = *file;
  a.file_size = size;
  return a;
}

void Service::send(const httplib::Request& req, httplib::Response& res, Answer answer,
                   const std::optional<Rule>& rule) {
  res.status = answer.status;
  for (auto& [k, v] : answer.headers) res.set_header(k, v);
  if (rule)
    for (auto& [k, v] : rule->extra_headers) res.set_header(k, v);

  if (rule && (rule->endless || rule->gzip_bomb)) return send_hostile(res, answer, *rule);

  const std::size_t chunk = rule ? rule->chunk_size : 0;
  const int pause = rule ? rule->pause_ms : 0;
  const std::optional<std::size_t> drop = rule ? rule->drop_after : std::nullopt;
  const bool shaped = chunk > 0 || pause > 0 || drop.has_value();
  const std::uint64_t length = answer.file ? answer.file_size : answer.body.size();

  if (!answer.file && !shaped) {
    if (answer.status == 204 || answer.status == 302)
      res.body = answer.body;  // no content-type for an empty answer
    else
      res.set_content(answer.body, answer.content_type);
    return;
  }
  if (length == 0) {
    res.set_content("", answer.content_type);
    return;
  }

  // The full length is announced; the body goes out in pieces of `chunk` bytes, each written
  // on its own, with `pause` between them, and the connection is cut after `drop` bytes.
  struct Source {
    std::string body;
    std::optional<std::string> file;
    std::ifstream in;
  };
  auto src = std::make_shared<Source>();
  src->body = std::move(answer.body);
  src->file = answer.file;
  const int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
  res.set_content_provider(
      static_cast<std::size_t>(length), answer.content_type,
      [this, src, chunk, pause, drop, fd](std::size_t offset, std::size_t remaining,
                                          httplib::DataSink& sink) {
        std::size_t want = std::min<std::size_t>(remaining, chunk ? chunk : 256 * 1024);
        if (drop) {
          if (offset >= *drop) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            return false;
          }
          want = std::min(want, *drop - offset);
        }
        if (pause > 0 && offset > 0 && !wait_ms(pause, fd)) return false;
        if (!src->file) return sink.write(src->body.data() + offset, want);
        if (!src->in.is_open()) {
          src->in.open(*src->file, std::ios::binary);
          if (!src->in) return false;
        }
        std::string buf(want, '\0');
        src->in.seekg(static_cast<std::streamoff>(offset));
        src->in.read(buf.data(), static_cast<std::streamsize>(want));
        // A file that shrank since the answer began: cut the connection rather than pad.
        if (static_cast<std::size_t>(src->in.gcount()) != want) return false;
        return sink.write(buf.data(), want);
      });
}

// A body that never ends (the answer's own body, or a JSON text that never closes, over and
// over), or a gzip bomb: zeros deflated a megabyte at a time as the client reads, so that
// the server holds a few kilobytes whatever the size. Chunked, with no length.
void Service::send_hostile(httplib::Response& res, const Answer& answer, const Rule& rule) {
  if (rule.gzip_bomb) {
    struct Bomb {
      z_stream z{};
      std::uint64_t left;
      bool done = false;
      explicit Bomb(std::uint64_t size) : left(size) {
        deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);  // gzip wrapper
      }
      ~Bomb() { deflateEnd(&z); }
    };
    auto bomb = std::make_shared<Bomb>(*rule.gzip_bomb);
    res.set_header("Transfer-Encoding", "gzip");  // before the "chunked" the server adds
    res.set_chunked_content_provider(
        answer.content_type, [bomb](std::size_t, httplib::DataSink& sink) {
          if (bomb->done) {
            sink.done();
            return true;
          }
          static const std::string zeros(1 << 20, '\0');
          std::string out(64 * 1024, '\0');
          const auto in = static_cast<uInt>(std::min<std::uint64_t>(bomb->left, zeros.size()));
          bomb->left -= in;
          bomb->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
          bomb->z.avail_in = in;
          const int flush = bomb->left == 0 ? Z_FINISH : Z_NO_FLUSH;
          int r = Z_OK;
          do {
            bomb->z.next_out = reinterpret_cast<Bytef*>(out.data());
            bomb->z.avail_out = static_cast<uInt>(out.size());
            r = deflate(&bomb->z, flush);
            const std::size_t n = out.size() - bomb->z.avail_out;
            if (n > 0 && !sink.write(out.data(), n)) return false;
          } while (bomb->z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
          if (flush == Z_FINISH) bomb->done = true;
          return true;
        });
    return;
  }
  auto piece = std::make_shared<std::string>(
      answer.body.empty() ? std::string("{\"files\": [") : answer.body);
  while (piece->size() < 64 * 1024) *piece += *piece;
  res.set_chunked_content_provider(answer.content_type,
                                   [piece](std::size_t, httplib::DataSink& sink) {
                                     return sink.write(piece->data(), piece->size());
                                   });
}

}  // namespace devserver

/*
 * Serves a development web service whose answers a test can steer through the /_control/ paths.
 * Every request enters through the one handler made in install, which passes control paths to
 * handle_control and the rest to handle. handle puts the request on record, takes the rule for its
 * path, builds an Answer from that rule or from route, and gives it to send along with the stalls.
 * mutex_ guards the record, the byte counters and the tokens. The accounts and the file list are
 * const and are read without it.
 */
#include "service.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "accounts.hpp"

namespace devserver {
namespace {

const char* const kBadRequest = "Bad request";

std::string lower(std::string s) {
  // The inner cast matters: std::tolower is undefined for a negative char, which a byte above 127
  // can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_loopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested file does not exist.</p></body></html>\n";

}  // namespace

Service::Service(Json accounts, std::string payload_dir, std::vector<PayloadFile> files,
                 bool verbose)
    : accounts_(std::move(accounts)),
      payload_dir_(std::move(payload_dir)),
      file_list_([&] {
        // file_list_ is const, so it has to be complete here. connect puts it in its answer unless
        // a rule supplies another list.
        Json list = Json::array();
        for (const auto& f : files) list.push_back({{"path", f.path}, {"size", f.size}, {"sha1", f.sha1}});
        return list;
      }()),
      verbose_(verbose) {}

void Service::install(httplib::Server& server) {
  // The handler keeps a bare this, so the Service must outlive the server's use of it.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      if (req.path.rfind("/_control/", 0) == 0)
        handle_control(req, res);
      else
        handle(req, res);
    } catch (const std::exception& e) {
      std::cerr << "talvio-devserver: " << req.method << " " << req.path << ": " << e.what() << "\n";
      // Start from a fresh response, so that no header or body set before the exception goes out
      // with the 500.
      res = httplib::Response();
      res.status = 500;
      res.set_content("Internal error", "text/plain");
    }
    // Logged after the catch, so a request that threw shows its 500 here too.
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

void Service::shut_down() { stalls_.shut_down(); }

void Service::handle_control(const httplib::Request& req, httplib::Response& res) {
  if (!is_loopback(req.remote_addr)) {
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
    return;
  }
  if (req.method == "POST" && req.path == "/_control/rules") {
    // With exceptions off, bad JSON gives a discarded value and is left for from_json to judge.
    // Only std::invalid_argument becomes a 400; another exception ends as the handler's 500.
    Json j = Json::parse(req.body, nullptr, false);
    Rule rule;
    try {
      rule = Rule::from_json(j);
    } catch (const std::invalid_argument& e) {
      res.status = 400;
      res.set_content(std::string(kBadRequest) + ": " + e.what(), "text/plain");
      return;
    }
    // Reached only with a well-formed rule, so a rejected body leaves the current rules as they
    // were.
    rules_.set(std::move(rule));
    res.status = 204;
    return;
  }
  if (req.method == "POST" && req.path == "/_control/reset") {
    // Rules first: a request recorded after the reset meets none of the old rules.
    rules_.clear();
    {
      // requests_ and sent_ are paired by index, so both are emptied under one lock. An answer
      // still being sent holds its own reference to its counter. tokens_ is untouched: tokens
      // given before a reset still work after it.
      std::lock_guard lock(mutex_);
      requests_ = Json::array();
      sent_.clear();
    }
    stalls_.release_hung();
    res.status = 204;
    return;
  }
  if (req.method == "POST" && req.path == "/_control/step") {
    stalls_.step();
    res.status = 204;
    return;
  }
  if (req.method == "GET" && req.path == "/_control/requests") {
    std::lock_guard lock(mutex_);
    // "sent" is added to this copy, not to the record. For an answer still under way it is the
    // count so far.
    Json list = requests_;
    for (std::size_t k = 0; k < list.size(); ++k) list[k]["sent"] = sent_[k]->load();
    res.set_content(dump(list), "application/json");
    return;
  }
  res.status = 404;
  res.set_content("Not found", "text/plain");
}

std::shared_ptr<std::atomic<std::uint64_t>> Service::record(const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = lower(name);
    // httplib adds these itself; they were not sent by the client.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
      continue;
    // Names are lowercased first, so repeats that differ in case meet here: "Accept: a" and
    // "accept: b" are recorded as "accept": "a, b".
    if (headers.contains(key))
      headers[key] = headers[key].get<std::string>() + ", " + value;
    else
      headers[key] = value;
  }
  Json entry = {{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}};
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The entry is built before the lock is taken. The two pushes stay together under it, so that
  // sent_[k] belongs to requests_[k] for every reader.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
  sent_.push_back(sent);
  return sent;
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, by the rules below, never by the server library on its own.
  // (The request is the library's own object, which it hands over as const.)
  const_cast<httplib::Request&>(req).ranges.clear();
  // A step given once the request is on record counts for its answer.
  const std::uint64_t steps = stalls_.steps();
  // The step count is read before this line because a test may see the request on record and step
  // at once. A count read later could already include that step.
  auto sent = record(req);
  // Taken after recording, which the reset relies on: it clears the rules before the record, so a
  // request still listed after a reset looks for its rule when the old ones are gone.
  std::optional<Rule> rule = rules_.take(req.path);
  // Order of precedence: hang, then redirect, then a fixed status or body, then the normal route.
  if (rule && rule->hang) {
    stalls_.hang(req);
    // Set once hang returns, that is, when the request has been let go.
    res.status = 500;
    return;
  }
  if (rule && rule->redirect_to) {
    // The request's counter is not attached to this answer, so the record shows 0 bytes sent for a
    // redirect.
    Answer a;
    a.status = rule->status.value_or(302);
    a.headers.emplace_back("Location", *rule->redirect_to);
    a.steps = steps;
    send(req, res, std::move(a), rule, stalls_);
    return;
  }
  Answer answer;
  // Either one is enough: a body alone goes out with 200, a status alone with an empty body. Range
  // is not looked at for these answers.
  if (rule && (rule->status || rule->body)) {
    answer.status = rule->status.value_or(200);
    answer.body = rule->body.value_or("");
    answer.content_type = rule->content_type;
  } else {
    answer = route(req, rule ? rule->files : std::nullopt);
    // Only download sets file, so a Range header on an API call has no effect.
    if (answer.file) apply_range(req, answer, rule);
  }
  // Set last, because route and apply_range may replace the whole Answer and would drop these.
  answer.sent = std::move(sent);
  answer.steps = steps;
  send(req, res, std::move(answer), rule, stalls_);
}

namespace {

// The one range of "bytes=N-", "bytes=N-M" or "bytes=-K" in a file of `size` bytes, as
// [first, end); nullopt for anything else (several ranges, another unit, garbage), which a
// server answers with the whole file. A first byte past the end gives first >= size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> one_range(const std::string& value,
                                                                  std::uint64_t size) {
  const std::string unit = "bytes=";
  if (value.compare(0, unit.size(), unit) != 0) return std::nullopt;
  const std::string spec = value.substr(unit.size());
  const auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return std::nullopt;
  auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    // 19 digits at most: 9999999999999999999 still fits in 64 bits, so stoull cannot throw and
    // adding 1 to the last byte cannot wrap.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoull(text);
  };
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  if (!first) {
    // Without a first number, only a leading dash is a valid form; "x-5" has its dash at 1 and is
    // refused.
    if (!last || dash != 0) return std::nullopt;
    // With size 100, "-30" gives [70, 100) and "-500" gives [0, 100). "-0" gives the empty [100,
    // 100), which apply_range answers with 416.
    return std::make_pair(size - std::min(size, *last), size);  // the last K bytes
  }
  // Text after the dash must be a number not below the first: "5-" is open-ended, while "5-x" and
  // "9-3" are refused.
  if (dash + 1 < spec.size() && (!last || *last < *first)) return std::nullopt;
  // The header's last byte is inclusive, hence the + 1. With size 100, "10-19" gives [10, 20) and
  // "90-500" gives [90, 100).
  return std::make_pair(*first, last ? std::min(size, *last + 1) : size);
}

}  // namespace

// A file asked for with a Range: 206 with Content-Range, or 416 past its end; the rules may
// ignore the range (200, the whole file) or answer from another offset.
void Service::apply_range(const httplib::Request& req, Answer& answer,
                          const std::optional<Rule>& rule) {
  if (rule && rule->ignore_range) {
    answer.headers.clear();  // nor does it say it takes ranges
    return;
  }
  if (!req.has_header("Range")) return;
  const std::uint64_t size = answer.file_size;
  auto range = one_range(req.get_header_value("Range"), size);
  if (!range) return;
  // Moves the start only; the end stays as asked. "bytes=10-19" with range_from 5 sends bytes 5 to
  // 19, and Content-Range says so.
  if (rule && rule->range_from) range->first = *rule->range_from;
  // The second test catches a range_from beyond the asked end, such as 50 for "bytes=10-19", where
  // the unsigned length below would wrap.
  if (range->first >= size || range->first >= range->second) {
    // Replaces the whole answer, file included, so no part of the file is sent. The size was saved
    // above for the header.
    answer = Answer{416, "text/plain", ""};
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  answer.status = 206;
  answer.file_offset = range->first;
  // From here file_size is the length of the part; the full size lives on only in the local.
  answer.file_size = range->second - range->first;
  answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                   std::to_string(range->second - 1) + "/" +
                                                   std::to_string(size));
}

Answer Service::route(const httplib::Request& req,
                               const std::optional<Json>& files_override) {
  const std::string files_prefix = "/files/linux/";
  if (req.method == "GET" && req.path.rfind(files_prefix, 0) == 0)
    return download(req.path.substr(files_prefix.size()));
  if (req.method == "POST" && req.path.rfind("/api/", 0) == 0) {
    // check parses the body itself, so it goes before the shared parse.
    if (req.path == "/api/check") return check(req);
    Json body = Json::parse(req.body, nullptr, false);
    // Comes before the path is matched: an unknown /api/ path gets 400 for a malformed body and
    // 404 for a valid object.
    if (body.is_discarded() || !body.is_object()) return {400, "text/plain", kBadRequest};
    if (req.path == "/api/get_schools") return get_schools(body);
    if (req.path == "/api/connect") return connect(body, files_override);
  }
  return {404, "text/plain", "Not found"};
}

Answer Service::check(const httplib::Request& req) {
  Json body = Json::parse(req.body, nullptr, false);
  const std::string* os = string_member(body, "os");
  if (!os) return {400, "text/plain", kBadRequest};
  if (*os != "linux") return {400, "text/plain", "Invalid os"};
  const std::string agent = req.get_header_value("User-Agent");
  const std::string prefix = "Talvio/";
  // The prefix test must come first: substr throws on an agent shorter than the prefix, and that
  // would end as a 500. A missing header reads as an empty string and fails here.
  if (agent.rfind(prefix, 0) != 0 ||
      !version_at_least(agent.substr(prefix.size()), accounts_["min_version"].get<std::string>()))
    return {400, "text/plain", "Outdated client"};
  return {204, "text/plain", ""};
}

std::string Service::new_token(const std::string& username) {
  unsigned char raw[24];
  // The exception reaches the handler in install and becomes a 500; no token is stored.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    // High half first: 0xaf becomes "af", so 24 bytes make 48 characters.
    token += digits[c >> 4];
    token += digits[c & 15];
  }
  // The mutex is not recursive, so callers must not hold it. Nothing removes a token from tokens_
  // while the Service lives.
  std::lock_guard lock(mutex_);
  tokens_[token] = username;
  return token;
}

// The result points into accounts_, which never changes, so it stays valid without the lock for as
// long as the Service exists. Null means an unknown token or a username with no account.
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
  // The address is left out here; connect gives it for the one school chosen.
  for (const Json& s : user["schools"])
    schools.push_back({{"id", s["id"]}, {"name", s["name"]}, {"type", s["type"]}});
  return {{"userId", user["userId"]},
          {"userToken", token},
          {"schools", schools},
          {"lastName", user["lastName"]},
          {"firstName", user["firstName"]}};
}

Answer Service::get_schools(const Json& body) {
  const std::string* auth = string_member(body, "authType");
  if (auth && *auth == "connect") {
    const std::string* name = string_member(body, "username");
    const std::string* password = string_member(body, "password");
    if (!name || !password) return {400, "text/plain", kBadRequest};
    for (const Json& u : accounts_["users"]) {
      // Exact, case-sensitive match on either the username or the email; the first account that
      // fits wins.
      if ((u["username"] == *name || u["email"] == *name) && u["password"] == *password) {
        std::string token = new_token(u["username"].get<std::string>());
        return {200, "application/json", dump(sign_in_answer(u, token))};
      }
    }
    // An unknown name and a wrong password get this same answer. It is a 400, while a bad token
    // below gets 401.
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

Answer Service::connect(const Json& body, const std::optional<Json>& files_override) {
  const Json* user_id = member(body, "userId");
  const std::string* token = string_member(body, "userToken");
  const Json* school_id = member(body, "schoolId");
  const std::string* os = string_member(body, "os");
  if (!user_id || !token || !school_id || !os) return {400, "text/plain", kBadRequest};
  if (*os != "linux") return {400, "text/plain", "Invalid os"};
  const Json* user = user_by_token(*token);
  // Ids are compared as JSON values, so a userId of 7 does not match "7". The schools member is
  // checked here because the loop below reads it without a test.
  if (!user || (*user)["userId"] != *user_id || !member(*user, "schools"))
    return {401, "text/plain", "Unauthorized"};
  for (const Json& s : (*user)["schools"]) {
    if (s["id"] != *school_id) continue;
    // Made only once the school has matched, so a refused request leaves no new token behind.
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
  // A school that is not in the user's list gets the same 401 as a bad token.
  return {401, "text/plain", "Unauthorized"};
}

Answer Service::download(const std::string& rel) {
  std::optional<std::string> file = resolve_payload_path(payload_dir_, rel);
  if (!file) return {404, "text/html", kNotFoundPage};
  std::error_code ec;
  // The error_code form does not throw, so a file whose size cannot be read gives a 404 rather
  // than a 500.
  auto size = std::filesystem::file_size(*file, ec);
  if (ec) return {404, "text/html", kNotFoundPage};
  // The body stays empty: the answer carries the file's path and size, and apply_range may still
  // narrow them to a part.
  Answer a{200, "application/octet-stream", ""};
  a.headers.emplace_back("Accept-Ranges", "bytes");
  a.file = *file;
  a.file_size = size;
  return a;
}

}  // namespace devserver

#pragma once
// The development web service: the service routes, the test rules and the request record.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "payload.hpp"

namespace devserver {

using Json = nlohmann::ordered_json;

// A test rule for the requests of one path (or path prefix, when it ends with "*").
struct Rule {
  std::string path;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "text/plain";
  std::size_t chunk_size = 0;
  int pause_ms = 0;
  std::optional<std::size_t> drop_after;
  bool hang = false;
  std::optional<std::string> redirect_to;
  int times = -1;  // -1: every request
  std::optional<Json> files;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Hostile bodies, sent chunked without a length: `endless` never ends; `gzip_bomb` is that
  // many bytes of zeros, gzip-compressed on the fly and sent with "Transfer-Encoding: gzip".
  bool endless = false;
  std::optional<std::uint64_t> gzip_bomb;

  // Throws std::invalid_argument on a malformed rule.
  static Rule from_json(const Json& j);
};

// Checks an accounts document and fills in what it may omit. Throws std::invalid_argument.
Json validate_accounts(Json accounts);
Json default_accounts();

class Service {
 public:
  Service(Json accounts, std::string payload_dir, std::vector<PayloadFile> files, bool verbose);

  void install(httplib::Server& server);
  // Releases every hung request and makes the pauses end; called before the server stops.
  void shut_down();

 private:
  struct Answer {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::optional<std::string> file;  // streamed from disk instead of `body`
    std::uint64_t file_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void send_hostile(httplib::Response& res, const Answer& answer, const Rule& rule);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  Answer route(const httplib::Request& req, const std::optional<Json>& files_override);
  Answer check(const httplib::Request& req);
  Answer get_schools(const Json& body);
  Answer connect(const Json& body, const std::optional<Json>& files_override);
  Answer download(const std::string& rel);

  void record(const httplib::Request& req);
  std::optional<Rule> take_rule(const std::string& path);
  void hang(const httplib::Request& req);
  void send(const httplib::Request& req, httplib::Response& res, Answer answer,
            const std::optional<Rule>& rule);
  // Waits between pieces; false when shutting down or when the client on `fd` went away.
  bool wait_ms(int ms, int fd);

  std::string new_token(const std::string& username);
  const Json* user_by_token(const std::string& token);
  Json sign_in_answer(const Json& user, const std::string& token) const;

  const Json accounts_;
  const std::string payload_dir_;
  const Json file_list_;
  const bool verbose_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // bumped by reset: releases hung requests
  std::map<std::string, std::string> tokens_;  // token -> username
  std::map<std::string, Rule> rules_;          // by path pattern
  Json requests_ = Json::array();
};

}  // namespace devserver

#pragma once
// The development web service: the service routes, the test controls and the request record.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "payload.hpp"
#include "rules.hpp"

namespace devserver {

class Service {
 public:
  Service(Json accounts, std::string payload_dir, std::vector<PayloadFile> files, bool verbose);

  void install(httplib::Server& server);
  // Releases every hung request and makes the pauses end; called before the server stops.
  void shut_down();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  Answer route(const httplib::Request& req, const std::optional<Json>& files_override);
  Answer check(const httplib::Request& req);
  Answer get_schools(const Json& body);
  Answer connect(const Json& body, const std::optional<Json>& files_override);
  Answer download(const std::string& rel);
  void apply_range(const httplib::Request& req, Answer& answer, const std::optional<Rule>& rule);

  // Records the request; the counter of the body bytes its answer sends.
  std::shared_ptr<std::atomic<std::uint64_t>> record(const httplib::Request& req);

  std::string new_token(const std::string& username);
  const Json* user_by_token(const std::string& token);
  Json sign_in_answer(const Json& user, const std::string& token) const;

  const Json accounts_;
  const std::string payload_dir_;
  const Json file_list_;
  const bool verbose_;

  Rules rules_;
  Stalls stalls_;
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;  // token -> username
  Json requests_ = Json::array();
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> sent_;  // of each recorded request
};

}  // namespace devserver

#pragma once
// The synchronisation against the development web service: a service serving a payload
// directory of its own, started once for a suite, and a fresh home for every test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/fatal_error.hpp"
#include "service/http_client.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"
#include "support/sync_support.hpp"

namespace talvio::test::sync {

// The service's support too is reachable through `using namespace test::sync`.
using test::DevServer;
using test::Rule;

// Puts a file in a payload directory and returns its list entry.
inline Json publish_in(const std::string& payload_dir, const std::string& path,
                       const std::string& content) {
  write_file(payload_dir + "/" + path, content);
  return entry(path, content);
}

// A directory for a shared cache under `under`, open to every user as a school's is.
inline std::string make_cache(const std::string& under) {
  const std::string cache = under + "/cache/";
  std::filesystem::create_directories(cache);
  std::filesystem::permissions(cache, std::filesystem::perms(01777));
  return cache;
}

// A test with a devserver of its own, over a payload directory of its own: for runs of the
// synchronisation in processes of their own. serve() starts the service.
class ServedPayloadTest : public ::testing::Test {
 protected:
  void serve() {
    server_ = std::make_unique<DevServer>(DevServer::Options{.payload_dir = payload_.path()});
  }
  Json publish(const std::string& path, const std::string& content) const {
    return publish_in(payload_.path(), path, content);
  }

  TempDir payload_;
  std::unique_ptr<DevServer> server_;
};

class SyncWithService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    payload_ = std::make_unique<TempDir>();
    DevServer::Options options;
    options.payload_dir = payload_->path();
    server_ = std::make_unique<DevServer>(options);
  }
  static void TearDownTestSuite() {
    server_.reset();
    payload_.reset();
  }

  void SetUp() override {
    server_->reset();
    for (const auto& item : std::filesystem::directory_iterator(payload_->path()))
      std::filesystem::remove_all(item);
    std::filesystem::remove_all(home.software_dir());
    talvio::create_directories();
    init_clients(Settings{});
  }

  // Puts a file on the service and returns its list entry.
  static Json publish(const std::string& path, const std::string& content) {
    return publish_in(payload_->path(), path, content);
  }
  std::string sw(const std::string& rel = "") const { return home.software_dir() + rel; }
  static std::size_t file_requests() {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.method == "GET" && r.path.rfind("/files/linux/", 0) == 0) ++n;
    return n;
  }
  static std::string fatal_of(const Json& files) {
    try {
      synchronise(files);
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no fatal stop";
  }

  inline static std::unique_ptr<TempDir> payload_;
  inline static std::unique_ptr<DevServer> server_;
  TempHome home;
  UseDevServer use{*server_};
};

}  // namespace talvio::test::sync

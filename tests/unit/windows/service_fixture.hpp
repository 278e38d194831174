#pragma once
// What the window tests share: a window driven with the settings it edits, and a fixture that
// puts the development service behind the real clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "windows/window.hpp"
#include "service/http_client.hpp"
#include "storage/credential_store.hpp"
#include "storage/dirs.hpp"
#include "support/devserver.hpp"
#include "support/env.hpp"

namespace talvio::test {

// A window with its id set and its own settings, as the core hands them over.
template <typename W, WindowId Id>
struct WindowUnderTest {
  W window;
  Settings settings;
  WindowUnderTest() { window.set_id(Id); }
  ui::Element view() const { return window.view(ui::Theme{}, settings); }
  std::optional<Command> send(const Message& m) { return window.update(m, settings); }
};

// One development service per suite (starting it is slow), reset before each test; each test
// gets a fresh home with its directories, a memory credential store and clients built from
// default settings.
class ServiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DevServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->reset();
    set_credential_store(store_);
    create_directories();
    init_clients(Settings{});
  }

  // create_directories() leaves an empty file; any save writes a record.
  bool settings_saved() const { return std::filesystem::file_size(settings_file()) > 0; }

  inline static DevServer* server_ = nullptr;
  TempHome home_;
  UseDevServer use_{*server_};
  std::shared_ptr<CredentialStore> store_ = make_memory_store();
};

}  // namespace talvio::test

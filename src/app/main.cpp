// The start-up sequence: storage, clients, the service's permission, the sign-in with the
// stored token, then the first window and the event loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "app/main_application.hpp"
#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "core/lines.hpp"
#include "service/http_client.hpp"
#include "service/service.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "sync/start_software.hpp"
#include "ui/qt/qt_runtime.hpp"
#include "windows/choose_school_window.hpp"
#include "windows/login_window.hpp"
#include "windows/message_window.hpp"

namespace {

std::unique_ptr<talvio::Window> first_window(talvio::Settings& settings) {
  if (auto refusal = talvio::check_updater_validity())
    return std::make_unique<talvio::MessageWindow>(*refusal);
  talvio::say("Trying refresh user token");
  if (settings.user_token.empty()) {
    talvio::say("Refresh token is invalid or doesn't exist, opening login window");
    return std::make_unique<talvio::LoginWindow>();
  }
  // The refresh prints its own outcome line, from the answer's status.
  if (talvio::refresh_user_token(settings)) return std::make_unique<talvio::ChooseSchoolWindow>();
  return std::make_unique<talvio::LoginWindow>();
}

// A standard descriptor left closed by whoever started us would go to the next file opened:
// the settings file, an eventfd, libcurl's socket pair, and the lines written to it would land
// there; the launched application would inherit it too. /dev/null stands in for each one
// closed. False when /dev/null cannot be opened.
bool fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this is the lowest free number: fd itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fill_closed_standard_descriptors()) {
    const int err = errno;
    const std::string text = std::string("Failed to run application: cannot open /dev/null: ") +
                             std::strerror(err) + "\n";
    (void)!::write(2, text.data(), text.size());  // standard error may be the one closed
    return 1;
  }
  // A write to a pipe or socket whose reader has gone (the output piped into a program that
  // quit, a connection the service closed) must fail with EPIPE where it happens, so that it
  // is reported there, instead of killing the process without a word. The launched
  // application gets the default back.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Killed in the middle of a synchronisation, the lines still in the block are written
    // first: the last of them say where it stood. Its threads may fail to start: a fatal stop.
    talvio::keep_lines_at_termination();
    talvio::remember_command_line(argc, argv);
    talvio::set_fixed_settings(
        {TALVIO_SERVICE_URL, TALVIO_WEBSITE_URL, TALVIO_SUPPORT_EMAIL, TALVIO_SHARED_CACHE_DIR});
    talvio::create_directories();
    talvio::Settings settings = talvio::load_settings();
    talvio::init_clients(settings);
    auto first = first_window(settings);
    talvio::MainApplication application(std::move(settings), std::move(first));
    talvio::ui::qt::QtRuntime runtime;
    application.run(runtime);
    return 0;
  } catch (const talvio::FatalError& e) {
    return talvio::report_fatal(e);
  } catch (const std::exception& e) {
    // Nothing may end in std::terminate: whatever escaped still ends as a fatal stop.
    return talvio::report_fatal(talvio::FatalError("Failed to run application", e.what()));
  } catch (...) {
    return talvio::report_fatal(
        talvio::FatalError("Failed to run application", "an error of unknown kind"));
  }
}

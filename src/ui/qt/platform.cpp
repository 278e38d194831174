#include "ui/qt/platform.hpp"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLibraryInfo>
#include <QStyle>
#include <QStyleFactory>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fatal_error.hpp"
#include "ui/qt/accessible.hpp"

namespace talvio::ui::qt {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

template <typename F>
F symbol(void* lib, const char* name) {
  F f = nullptr;
  void* s = dlsym(lib, name);
  std::memcpy(&f, &s, sizeof f);
  return f;
}

// Whether an X server answers, asked through libxcb, loaded at run time (the xcb platform
// plugin needs it anyway). Qt itself aborts the process when it cannot connect.
std::optional<std::string> xcb_problem() {
  const std::string display = env("DISPLAY");
  if (display.empty()) return "no X display (DISPLAY is not set)";
  void* lib = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return "the X client library libxcb.so.1 cannot be loaded";
  auto connect = symbol<void* (*)(const char*, int*)>(lib, "xcb_connect");
  auto has_error = symbol<int (*)(void*)>(lib, "xcb_connection_has_error");
  auto disconnect = symbol<void (*)(void*)>(lib, "xcb_disconnect");
  if (!connect || !has_error || !disconnect) return "the X client library libxcb.so.1 is unusable";
  void* connection = connect(display.c_str(), nullptr);
  const bool failed = connection == nullptr || has_error(connection) != 0;
  if (connection) disconnect(connection);
  if (failed) return "could not connect to the X display " + display;
  return std::nullopt;
}

QStringList plugin_directories() {
  QStringList dirs;
  const QString own = QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH"));
  if (!own.isEmpty()) dirs << own;
  for (const QString& d : QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts))
    dirs << d + QStringLiteral("/platforms");
  dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
  return dirs;
}

bool plugin_installed(const std::string& platform) {
  const QString prefix = QStringLiteral("libq") + QString::fromStdString(platform);
  for (const QString& dir : plugin_directories()) {
    const QStringList found = QDir(dir).entryList({prefix + QStringLiteral("*.so")}, QDir::Files);
    if (!found.isEmpty()) return true;
  }
  return false;
}

std::optional<std::string> wayland_problem() {
  const std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) return "no Wayland display (WAYLAND_DISPLAY is not set)";
  if (!plugin_installed("wayland")) return "the Wayland platform plugin is not installed";
  const std::string path = name.front() == '/' ? name : env("XDG_RUNTIME_DIR") + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return "the Wayland socket path is too long";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "could not create a socket: " + errno_text(errno);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return "could not connect to the Wayland display " + path + ": " + errno_text(err);
  return std::nullopt;
}

std::optional<std::string> problem_of(const std::string& platform) {
  if (platform == "xcb") {
    if (auto problem = xcb_problem()) return problem;
    // Without it Qt aborts with its own message, even with an X server that answers.
    if (!plugin_installed("xcb")) return "the X11 platform plugin (xcb) is not installed";
    return std::nullopt;
  }
  if (platform.rfind("wayland", 0) == 0) return wayland_problem();
  if (!plugin_installed(platform)) return "no Qt platform plugin named " + platform;
  return std::nullopt;  // offscreen, minimal, vnc...: need no display server
}

void apply_application_settings() {
  static bool applied = false;
  if (applied) return;
  applied = true;
  // The light theme of the toolkit, whatever the desktop's theme.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  QApplication::setPalette(QApplication::style()->standardPalette());
  // The system's fonts provide the family (with the text system's fallback); none is loaded.
  QFont font(QStringLiteral("Verdana"));
  font.setPixelSize(16);
  font.setWeight(QFont::Normal);
  font.setStretch(QFont::Unstretched);
  font.setStyle(QFont::StyleNormal);
  QApplication::setFont(font);
  // The runtime ends the run itself when its last window has closed.
  QApplication::setQuitOnLastWindowClosed(false);
  install_accessibility();
}

}  // namespace

std::optional<std::string> platform_problem() {
  std::vector<std::string> candidates;
  for (const QString& part : QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM")).split(';', Qt::SkipEmptyParts))
    candidates.push_back(part.section(':', 0, 0).trimmed().toStdString());
  if (candidates.empty()) {
    if (env("XDG_SESSION_TYPE") == "wayland") candidates.push_back("wayland");
    candidates.push_back("xcb");
  }
  std::string reasons;
  for (const auto& platform : candidates) {
    auto problem = problem_of(platform);
    if (!problem) return std::nullopt;
    reasons += (reasons.empty() ? "" : "; ") + *problem;
  }
  return reasons;
}

QApplication& ensure_application() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    apply_application_settings();
    return *existing;
  }
  if (QCoreApplication::instance())
    throw FatalError(FAILED_TO_RUN, "a Qt application without widgets already exists");
  if (auto problem = platform_problem()) throw FatalError(FAILED_TO_RUN, *problem);
  // Qt keeps references to these for the life of the application; no user argument is
  // handed to Qt.
  static int argc = 1;
  static char name[] = "talvio-updater";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);  // lives until the process ends
  apply_application_settings();
  return *app;
}

}  // namespace talvio::ui::qt

// The launch of the application: its command line, and the real start of a stand-in
// bin/java that records its arguments, working directory and environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/fatal_error.hpp"
#include "storage/dirs.hpp"
#include "support/child_process.hpp"
#include "support/env.hpp"
#include "sync/start_software.hpp"
#include "windows/downloading_window.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Tests the launch at two levels: software_arguments is compared with expected lists without
// starting anything, then the launch itself runs a script installed as bin/java. The script writes
// a record file, which the tests wait for and split into fields, before they check that the
// recorded pid has gone. The remembered command line is shared by the whole process and selects
// normal or debug mode, so tests that launch from this process set it first and the fixture puts
// it back. A refused launch shows as a FatalError and as a record that never appears.
const Args JAVA_OPTIONS = {"--add-exports", "javafx.graphics/com.sun.glass.ui=fr.talvio",
                           "-Djavafx.preloader=fr.talvio.graphic.AppPreloader", "-m",
                           "fr.talvio/fr.talvio.Main"};
const std::string BANNER =
    "*************************\n*** Starting software ***\n*************************\n";

// The left side is taken by value, so adding to JAVA_OPTIONS extends a copy and leaves the
// constant alone.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A proxy host and credentials are stored although the mode is Automatic, so a table case fails if
// they reach the command line without being asked for. The space and the quote in the password
// would reveal any splitting or quoting on the way.
Settings base_settings() {
  Settings s;
  s.user_id = 42;
  s.chosen_school = Json{{"id", 7}, {"name", "Lycée"}};
  s.proxy = ProxyType::Automatic;
  s.proxy_host = "proxy.example:3128";
  s.proxy_username = "ana";
  s.proxy_password = "p w\"d";
  return s;
}

// The answer also carries userToken, which has no counterpart in DETAIL_ARGS: the token must not
// appear among the arguments.
Json details() {
  return Json{{"userToken", "t"},        {"firstName", "Ana Maria"},
              {"lastName", "O'Neil \"x\""}, {"username", "ana"},
              {"email", "ana@example.org"}, {"schoolName", "Lycée Émile Zola"},
              {"schoolType", "HIGH_SCHOOL"}, {"address", "1 rue de la Paix, Paris"}};
}

// Lists are compared element by element, so this order is part of what is tested. Each value is
// one argument, with its spaces and quotes unescaped.
const Args DETAIL_ARGS = {"--first-name",  "Ana Maria",        "--last-name",   "O'Neil \"x\"",
                          "--username",    "ana",              "--email",       "ana@example.org",
                          "--school-name", "Lycée Émile Zola", "--school-type", "HIGH_SCHOOL",
                          "--address",     "1 rue de la Paix, Paris"};

// An answer without any details simply adds no arguments, even when it is an array. One that lacks
// just the address is a fatal stop instead, as FailuresStopAfterTheBanner checks.
TEST(SoftwareArguments, Table) {
  struct Case {
    const char* name;
    void (*adjust)(Settings&);
    Json answer;
    Args want;
  };
  const Args base = JAVA_OPTIONS + Args{"--user-id", "42", "--school-id", "7"};
  const std::vector<Case> cases = {
      {"no details, automatic proxy", [](Settings&) {}, Json{{"userToken", "t"}}, base},
      {"details present", [](Settings&) {}, details(), base + DETAIL_ARGS},
      {"manual without authentication",
       [](Settings& s) { s.proxy = ProxyType::Manual; },
       Json::object(), base + Args{"--proxy-host", "proxy.example:3128"}},
      {"manual with authentication",
       [](Settings& s) {
         s.proxy = ProxyType::Manual;
         // The credentials need both this flag and Manual mode; the cases below set the flag under
         // the other two modes and expect no proxy arguments at all.
         s.need_proxy_authentication = true;
       },
       details(),
       base + DETAIL_ARGS +
           Args{"--proxy-host", "proxy.example:3128", "--proxy-username", "ana",
                "--proxy-password", "p w\"d"}},
      {"manual, empty host and credentials",
       [](Settings& s) {
         s.proxy = ProxyType::Manual;
         s.need_proxy_authentication = true;
         // Empty values are still passed, each as an empty argument after its option, so the
         // number of arguments does not depend on what the fields hold.
         s.proxy_host.clear();
         s.proxy_username.clear();
         s.proxy_password.clear();
       },
       Json::object(),
       base + Args{"--proxy-host", "", "--proxy-username", "", "--proxy-password", ""}},
      {"no proxy with a stored host",
       [](Settings& s) {
         s.proxy = ProxyType::NoProxy;
         s.need_proxy_authentication = true;
       },
       Json::object(), base},
      {"automatic with authentication set",
       [](Settings& s) { s.need_proxy_authentication = true; }, Json::object(), base},
      {"school id bounds",
       [](Settings& s) {
         // The lowest user id and the highest school id accepted. The school has no name here, so
         // the id alone must be enough; 65536 and -1 are refused in the failures table.
         s.user_id = 0;
         s.chosen_school = Json{{"id", 65535}};
       },
       Json::array(), JAVA_OPTIONS + Args{"--user-id", "0", "--school-id", "65535"}},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, because adjust changes them in place.
    Settings s = base_settings();
    c.adjust(s);
    EXPECT_EQ(software_arguments(s, c.answer), c.want) << c.name;
  }
}

class Launch : public ::testing::Test {
 protected:
  // The variables are set before any launch because the script receives them by inheritance.
  // Output is unset so that a value from the surrounding environment cannot make the script print;
  // the tests that want output set it themselves.
  void SetUp() override {
    java = home.software_dir() + "bin/java";
    install_stand_in();
    record = home.path() + "/record";
    env.set("TALVIO_STAND_IN_RECORD", record);
    env.set("TALVIO_STAND_IN_MARK", "inherited from the updater");
    env.unset("TALVIO_STAND_IN_OUTPUT");
    saved_line = command_line();
  }
  void TearDown() override { use_command_line(saved_line); }

  // Also called again before each failure case, since those delete the script, change its mode or
  // remove the whole main directory. The old script goes first because copy_file with no options
  // fails when the target exists.
  void install_stand_in() {
    create_directories();
    fs::create_directories(home.software_dir() + "bin");
    fs::remove(java);
    fs::copy_file(std::string(TALVIO_SOURCE_DIR) + "/tests/support/stand_in_java.sh", java);
    fs::permissions(java, fs::perms(0755));
  }

  // The pointers in argv reach into this function's own copy of the line, so they are valid only
  // until it returns.
  static void use_command_line(Args line) {
    std::vector<char*> argv;
    for (auto& a : line) argv.push_back(a.data());
    remember_command_line(static_cast<int>(argv.size()), argv.data());
  }

  // pid, working directory, mark, stdout kind, then the arguments.
  Args wait_for_record() {
    // The launch can return before the script has written anything, so the record is polled for up
    // to 20 seconds. Callers then check for at least four fields before they index into them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Args fields;
    std::string text = test::read_file(record);
    // Each field ends with a NUL, which lets an argument hold spaces or newlines and keeps empty
    // ones: "a", NUL, NUL gives "a" and then "", with at moving from 0 to 2 to 3.
    for (std::size_t at = 0; at < text.size();) {
      auto nul = text.find('\0', at);
      fields.push_back(text.substr(at, nul - at));
      at = nul + 1;
    }
    return fields;
  }

  test::TempHome home;
  test::ScopedEnv env;
  std::string java, record;
  Args saved_line;
};

// Gone from the process table, not left as a zombie of this process.
bool process_gone(const std::string& pid) {
  // A zombie keeps its /proc entry until its parent waits for it, so only a reaped process passes.
  // Polling is needed because the record can be there before the script has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists("/proc/" + pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts from the window's message rather than from start_software, so it also covers the passing
// on of the connection answer given to the window.
TEST_F(Launch, NormalModeStartsTheProgramDetachedFromTheWindow) {
  use_command_line({"talvio-updater"});
  Settings s = base_settings();
  DownloadingWindow window(details());
  window.set_id(3);
  std::string out;
  {
    test::CaptureFd capture(1);
    auto handled = window.update(msg::StartSoftware{}, s);
    ASSERT_TRUE(handled.has_value());
    EXPECT_TRUE(handled->empty());
    out = capture.text();
  }
  EXPECT_EQ(out.substr(0, BANNER.size()), BANNER);

  Args fields = wait_for_record();
  ASSERT_GE(fields.size(), 4u) << "the stand-in did not run";
  // The recorded directory has no final slash, while main_dir() ends with one.
  EXPECT_EQ(fields[1] + "/", home.main_dir());
  EXPECT_EQ(fields[2], "inherited from the updater");
  EXPECT_EQ(fields[3], "other") << "normal mode keeps the updater's own output";
  // The first four fields are the pid, working directory, mark and output kind; the arguments
  // start at index 4.
  EXPECT_EQ(Args(fields.begin() + 4, fields.end()),
            (JAVA_OPTIONS + Args{"--user-id", "42", "--school-id", "7"} + DETAIL_ARGS));
  EXPECT_TRUE(process_gone(fields[0])) << "the finished application was left as a zombie";
}

TEST_F(Launch, DebugModeIsChosenByAnExactArgument) {
  struct Case {
    Args line;
    const char* out_kind;
  };
  // The match is on the whole argument and its case, at any position, even the first. Bytes that
  // are not text do no harm after "--debug", but stop the launch when they come before it.
  const std::vector<Case> cases = {
      {{"talvio-updater"}, "other"},
      {{"talvio-updater", "--debug"}, "pipe"},
      {{"--debug"}, "pipe"},
      {{"talvio-updater", "--debugx", "-debug", "--DEBUG"}, "other"},
      {{"talvio-updater", "--debug", "\xff"}, "pipe"},
  };
  for (const auto& c : cases) {
    // Without this, wait_for_record would return at once with the previous case's record.
    fs::remove(record);
    use_command_line(c.line);
    {
      test::CaptureFd capture(1);
      Settings s = base_settings();
      start_software(s, Json::object());
    }
    Args fields = wait_for_record();
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[3], c.out_kind) << c.line.back();
    EXPECT_TRUE(process_gone(fields[0]));
  }
}

// The banner comes out before the settings, the answer and the command line are checked, so even
// an invalid school id leaves exactly the banner on the output.
TEST_F(Launch, FailuresStopAfterTheBanner) {
  struct Case {
    const char* name;
    Args line;
    void (*adjust)(Settings&, Json&, const std::string& java);
    std::string text;
    std::string detail;  // empty: any
  };
  // For the NUL in schoolName, arguments are counted from 1 after the program: 5 Java options and
  // 4 for the two ids make 9, four pairs of details reach 17, so --school-name is 18 and its value
  // 19.
  const std::vector<Case> cases = {
      {"program missing", {"u"}, [](Settings&, Json&, const std::string& j) { fs::remove(j); },
       "Failed to execute process", errno_text(ENOENT)},
      {"program missing, debug", {"u", "--debug"},
       [](Settings&, Json&, const std::string& j) { fs::remove(j); }, "Failed to execute process",
       errno_text(ENOENT)},
      {"program not executable", {"u"},
       [](Settings&, Json&, const std::string& j) { fs::permissions(j, fs::perms(0644)); },
       "Failed to execute process", errno_text(EACCES)},
      {"working directory missing", {"u", "--debug"},
       [](Settings&, Json&, const std::string&) { fs::remove_all(main_directory()); },
       "Failed to execute process", errno_text(ENOENT)},
      {"address missing", {"u"}, [](Settings&, Json& a, const std::string&) { a.erase("address"); },
       "Invalid connection answer", ""},
      {"first name not text", {"u"},
       [](Settings&, Json& a, const std::string&) { a["firstName"] = nullptr; },
       "Invalid connection answer", ""},
      {"no school id", {"u"},
       [](Settings& s, Json&, const std::string&) { s.chosen_school = Json::object(); },
       "Invalid chosen school", ""},
      {"school id too large", {"u"},
       [](Settings& s, Json&, const std::string&) { s.chosen_school["id"] = 65536; },
       "Invalid chosen school", ""},
      {"school id negative", {"u"},
       [](Settings& s, Json&, const std::string&) { s.chosen_school["id"] = -1; },
       "Invalid chosen school", ""},
      {"school id fractional", {"u"},
       [](Settings& s, Json&, const std::string&) { s.chosen_school["id"] = 7.5; },
       "Invalid chosen school", ""},
      {"school id as text", {"u"},
       [](Settings& s, Json&, const std::string&) { s.chosen_school["id"] = "7"; },
       "Invalid chosen school", ""},
      {"argument not text before --debug", {"u", "\xc3", "--debug"},
       [](Settings&, Json&, const std::string&) {}, "Invalid command-line argument", ""},
      // A C string would end at the NUL: the argument cannot be passed whole.
      {"NUL inside a detail", {"u"},
       [](Settings&, Json& a, const std::string&) { a["schoolName"] = std::string("Lyc\0ee", 6); },
       "Failed to execute process", "argument 19 holds a NUL byte"},
      {"NUL inside the proxy password, debug", {"u", "--debug"},
       [](Settings& s, Json&, const std::string&) {
         s.proxy = ProxyType::Manual;
         s.need_proxy_authentication = true;
         // The explicit length keeps the final NUL in the string. All seven detail pairs end at
         // argument 23, and the password is the last of six proxy arguments, hence 29.
         s.proxy_password = std::string("pw\0", 3);
       },
       "Failed to execute process", "argument 29 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    install_stand_in();
    fs::remove(record);
    Settings s = base_settings();
    Json answer = details();
    // Adjusting comes after the script is installed, since several cases then remove it or take
    // away its execute permission.
    c.adjust(s, answer, java);
    use_command_line(c.line);
    std::string out;
    {
      test::CaptureFd capture(1);
      try {
        start_software(s, answer);
        ADD_FAILURE() << c.name << ": expected a fatal stop";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.text(), c.text) << c.name;
        if (!c.detail.empty()) {
          EXPECT_EQ(e.detail(), c.detail) << c.name;
        }
      }
      out = capture.text();
    }
    EXPECT_EQ(out, BANNER) << c.name;
    // A missing record cannot be waited for, so a program started by mistake gets 100 ms to write
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record)) << c.name << ": the program was started";
  }
}

// The application holds standard input, output and error and nothing else of the updater,
// whatever the updater had open without close-on-exec (its sockets to the service, say).
TEST_F(Launch, OnlyTheStandardDescriptorsAreInherited) {
  const std::string fds = home.path() + "/fds";
  env.set("TALVIO_STAND_IN_FDS", fds);
  int pipe_fds[2];
  // Neither the pipe nor the socket is opened with close-on-exec, so both would pass to the
  // application if the launch did nothing about them.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  // F_DUPFD gives the lowest free descriptor from 200 up, also without close-on-exec. It catches a
  // launch that closes only the low numbers.
  const int high_fd = ::fcntl(pipe_fds[0], F_DUPFD, 200);
  ASSERT_GE(high_fd, 200);
  for (const Args& line : {Args{"talvio-updater"}, Args{"talvio-updater", "--debug"}}) {
    SCOPED_TRACE(line.back());
    fs::remove(record);
    fs::remove(fds);
    use_command_line(line);
    {
      test::CaptureFd capture(1);
      Settings s = base_settings();
      start_software(s, Json::object());
    }
    Args fields = wait_for_record();
    ASSERT_GE(fields.size(), 4u) << "the stand-in did not run";
    // In debug mode this also proves that the relay's own pipe ends did not stay open in the
    // application under other numbers.
    EXPECT_EQ(test::read_file(fds), "0\n1\n2\n");
    EXPECT_TRUE(process_gone(fields[0]));
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], socket_fd, high_fd}) ::close(fd);
}

// Points fd 1 and fd 2 at one file and fd 0 at a pipe that stays open, for a scope; a failed
// test's output there is written out after it.
class OneOutput {
 public:
  explicit OneOutput(const std::string& path) : path_(path) {
    // Text still buffered belongs to the old output and must leave before fd 1 and 2 are switched.
    std::fflush(nullptr);
    // Both outputs are duplicates of this one descriptor and share its file offset, so they append
    // in the order written instead of overwriting each other. The duplicates do not carry
    // O_CLOEXEC, so a child can inherit them.
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[2];
    if (f < 0 || ::pipe(fds) != 0) throw std::runtime_error("OneOutput");
    // Holding the write end open means that a reader of fd 0 never sees the end of input from this
    // pipe.
    stdin_writer_ = fds[1];
    for (int fd : {0, 1, 2}) saved_[fd] = ::dup(fd);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::dup2(f, 1);
    ::dup2(f, 2);
    ::close(f);
  }
  ~OneOutput() {
    // Buffered text has to reach the file before the saved descriptors return, or it would land on
    // the real output.
    std::fflush(nullptr);
    for (int fd : {0, 1, 2}) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    ::close(stdin_writer_);
    // Called after the descriptors are restored, so that what it shows does not go back into the
    // file.
    test::show_if_failed(path_, "captured from fd 1 and 2");
  }
  // A copy would restore and close the same saved descriptors a second time.
  OneOutput(const OneOutput&) = delete;
  OneOutput& operator=(const OneOutput&) = delete;

 private:
  std::string path_;
  int saved_[3] = {-1, -1, -1};
  int stdin_writer_ = -1;
};

TEST_F(Launch, DebugModeRelaysBothOutputsAfterTheEnd) {
  // Each block is well over a pipe's capacity, and the two streams alternate: draining one
  // stream at a time would stall the stand-in (it gives up after 60 s and the text is cut).
  // Its standard input is a pipe nobody closes: the stand-in reads it to its end first.
  const int n = 30000;
  env.set("TALVIO_STAND_IN_OUTPUT", std::to_string(n));
  use_command_line({"talvio-updater", "--debug"});
  const std::string file = home.path() + "/combined";
  {
    OneOutput both(file);
    Settings s = base_settings();
    start_software(s, Json::object());
  }
  std::string want = BANNER;
  for (int k = 1; k <= 2 * n; ++k) want += "out " + std::to_string(k) + "\n";
  for (int k = 1; k <= n; ++k) want += "err " + std::to_string(k) + "\n";
  const std::string got = test::read_file(file);
  EXPECT_EQ(got.size(), want.size());
  // Compared through EXPECT_TRUE so that a mismatch prints the first 300 characters and not both
  // texts in full.
  EXPECT_TRUE(got == want) << "the relayed output differs from standard output then standard "
                              "error; it begins:\n"
                           << got.substr(0, 300);
  Args fields = wait_for_record();
  ASSERT_GE(fields.size(), 4u);
  EXPECT_TRUE(process_gone(fields[0]));
}

// The updater ended by SIGTERM while it waits for the application: the application's output
// that the relay holds goes out after the updater's own lines, standard output first, and the
// updater still ends as a SIGTERM. The launch runs in a process of its own, to be ended.
TEST_F(Launch, DebugModeRelaysWhatItHoldsWhenTheUpdaterIsTerminated) {
  const int n = 3;
  const std::string written = home.path() + "/written";
  const std::string file = home.path() + "/combined";
  env.set("TALVIO_STAND_IN_OUTPUT", std::to_string(n));
  env.set("TALVIO_STAND_IN_LINGER", written);
  // The file actions run in order: fd 1 is opened on the file first, then fd 2 becomes its
  // duplicate. The other way round, standard error would keep the old output.
  const pid_t updater =
      test::spawn_child({TALVIO_SYNC_RUNNER_PATH, "--launch-debug"}, [&](auto* fa) {
        posix_spawn_file_actions_addopen(fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(fa, 1, 2);
      });
  // SIGTERM is sent only once this file exists; sent too early, it could end the updater before
  // the relay held any output.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(written) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(written)) << test::read_file(file);
  ::kill(updater, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(updater, &status, 0), updater);
  // An updater that handled the signal and then exited with a code, even a non-zero one, would
  // fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  Args fields = wait_for_record();
  ASSERT_GE(fields.size(), 4u) << "the stand-in did not run";
  // It outlives the updater; the test ends it.
  ::kill(std::stoi(fields[0]), SIGTERM);
  // With n = 3 this is the banner, "out 1" to "out 6", then "err 1" to "err 3".
  std::string want = BANNER;
  for (int k = 1; k <= 2 * n; ++k) want += "out " + std::to_string(k) + "\n";
  for (int k = 1; k <= n; ++k) want += "err " + std::to_string(k) + "\n";
  EXPECT_EQ(test::read_file(file), want);
}

}  // namespace
}  // namespace talvio

// talvio-devserver: the development web service that stands in for the real one in tests,
// benchmarks and the demo. HTTPS only; see README.md.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "accounts.hpp"
#include "certs.hpp"
#include "payload.hpp"
#include "service.hpp"

namespace fs = std::filesystem;
using devserver::Json;

namespace {

struct Options {
  std::string state_dir;
  int port = 0;
  std::string host = "127.0.0.1";
  std::string accounts;
  std::string payload;
  std::string cert_name;
  std::string cert;
  std::string key;
  bool verbose = false;
  int keep_alive = 2;  // seconds
};

[[noreturn]] void usage(const std::string& error) {
  std::cerr << "talvio-devserver: " << error << "\n"
            << "usage: talvio-devserver --state-dir DIR [--port N] [--host 127.0.0.1] "
               "[--accounts FILE] [--payload DIR] [--cert FILE --key FILE | --cert-name NAME] "
               "[--keep-alive SECONDS] [--verbose]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    auto number = [&](const char* what, int lowest, int highest) {
      std::string v = value();
      try {
        std::size_t used = 0;
        const int n = std::stoi(v, &used);
        if (used != v.size() || n < lowest || n > highest) throw std::out_of_range(v);
        return n;
      } catch (const std::exception&) {
        usage(std::string("bad ") + what + ": " + v);
      }
    };
    if (a == "--state-dir") o.state_dir = value();
    else if (a == "--port") o.port = number("port", 0, 65535);
    else if (a == "--keep-alive") o.keep_alive = number("keep-alive time", 1, 600);
    else if (a == "--host") o.host = value();
    else if (a == "--accounts") o.accounts = value();
    else if (a == "--payload") o.payload = value();
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--cert-name") o.cert_name = value();
    else if (a == "--verbose") o.verbose = true;
    else usage("unknown argument: " + a);
  }
  if (o.state_dir.empty()) usage("--state-dir is required");
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  return o;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_atomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_options(argc, argv);

  // Signals are taken by one thread with sigwait; every other thread inherits the block.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away mid-answer must not kill the server.
  signal(SIGPIPE, SIG_IGN);

  try {
    fs::create_directories(opt.state_dir);

    Json accounts = devserver::default_accounts();
    if (!opt.accounts.empty()) {
      accounts = Json::parse(read_all(opt.accounts), nullptr, false);
      if (accounts.is_discarded()) throw std::runtime_error(opt.accounts + " is not valid JSON");
    }
    accounts = devserver::validate_accounts(std::move(accounts));
    // The accounts in use, for reference and for the test fixture.
    write_atomically(opt.state_dir + "/accounts.json", accounts.dump(2) + "\n");

    std::vector<devserver::PayloadFile> files = devserver::scan_payload(opt.payload);

    devserver::CertFiles certs{"", opt.cert, opt.key};
    if (opt.cert.empty()) certs = devserver::ensure_certificates(opt.state_dir, opt.cert_name);

    httplib::SSLServer server(certs.cert.c_str(), certs.key.c_str());
    if (!server.is_valid()) throw std::runtime_error("cannot load the certificate and key");
    // Hung requests hold a thread each; keep plenty for concurrent clients.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_payload_max_length(64 * 1024 * 1024);
    // Idle kept-alive connections hold up a stop for this long; past it, the next request
    // needs a new connection.
    server.set_keep_alive_timeout(opt.keep_alive);
    // One connection serves a whole synchronisation, as a real service would allow.
    server.set_keep_alive_max_count(1000000);
    // Heads and bodies go out in separate writes: without this, Nagle and delayed
    // acknowledgements cost about 40 ms per request.
    server.set_tcp_nodelay(true);

    devserver::Service service(std::move(accounts), opt.payload, std::move(files), opt.verbose);
    service.install(server);

    int port = opt.port;
    if (port == 0) {
      port = server.bind_to_any_port(opt.host);
      if (port < 0) throw std::runtime_error("cannot bind to " + opt.host);
    } else if (!server.bind_to_port(opt.host, port)) {
      throw std::runtime_error("cannot bind to " + opt.host + ":" + std::to_string(port));
    }
    write_atomically(opt.state_dir + "/port", std::to_string(port) + "\n");

    std::atomic<bool> signalled{false};
    std::thread stopper([&] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      signalled = true;
      service.shut_down();
      server.stop();
    });

    std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    std::cout << "talvio-devserver listening on https://" << host << ":" << port << "/"
              << std::endl;

    bool ok = server.listen_after_bind();
    const bool asked_to_stop = signalled;
    // Wake the stopper if the server ended by itself.
    if (!asked_to_stop) pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (!ok && !asked_to_stop) {
      std::cerr << "talvio-devserver: the server stopped unexpectedly\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "talvio-devserver: " << e.what() << "\n";
    return 1;
  }
}

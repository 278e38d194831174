// File lists: whatever the service sends, the synchronisation either finishes or stops with a
// fatal error, and nothing outside the software directory is created, changed or deleted.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fatal_error.hpp"
#include "core/fixed_settings.hpp"
#include "fuzz_common.hpp"
#include "service/http_client.hpp"
#include "sync/file_sync.hpp"

using namespace talvio;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every path below `root` except those below `skip`.
std::set<std::string> tree(const fs::path& root, const fs::path& skip) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path home = [] {
    fs::path h = fuzz::private_home();
    // A port where nothing listens: every download fails at once as a transport failure.
    set_fixed_settings({"https://127.0.0.1:9/", "https://www.talvio.example",
                        "support@talvio.example"});
    Settings s;
    s.proxy = ProxyType::NoProxy;
    init_clients(s);
    // The synchronisation's lock file in the main directory is made by the first run and
    // stays: made here, it is part of the tree each run is compared with.
    write(h / ".config/Talvio/sync.lock", "");
    return h;
  }();
  Json list = Json::parse(data, data + size, nullptr, false);
  if (list.is_discarded()) return 0;

  const fs::path software = home / ".local/share/Talvio";
  const fs::path outside = home / "outside";
  fs::remove_all(software);
  fs::remove_all(outside);
  write(software / "a.txt", "hello");  // sha1 aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d
  write(software / "dir/b.bin", std::string(3, '\0'));
  write(outside / "sentinel.txt", "keep me");
  fs::create_directory_symlink(outside, software / "link");
  const auto before = tree(home, software);

  try {
    auto stream = synchronise_files(list);
    for (int steps = 0; steps < 100000; ++steps) {
      auto event = stream->next();
      if (!event || std::holds_alternative<progress::Finish>(*event)) break;
    }
  } catch (const FatalError&) {
  }

  if (tree(home, software) != before) std::abort();
  if (read(outside / "sentinel.txt") != "keep me") std::abort();
  return 0;
}

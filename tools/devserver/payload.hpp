#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct PayloadFile {
  std::string path;  // relative, "/" separated
  std::uint64_t size = 0;
  std::string sha1;  // lower-case hex
};

// Every regular file under `dir` (recursive, links not followed), sorted by path, with its
// SHA-1 computed by streaming the file. An empty `dir` gives an empty list.
std::vector<PayloadFile> scan_payload(const std::string& dir);

// The file a download path names, or nothing when the path is empty, has an empty, "." or ".."
// component, or resolves (through links) to something outside `dir` or not a regular file.
std::optional<std::string> resolve_payload_path(const std::string& dir, const std::string& rel);

}  // namespace devserver

#pragma once
// The file list of the "connect" answer: its entries, the rules their paths follow, and the
// form a path is kept under.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvio::sync {

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha1;
};

// The parts of a path between its slashes, empty ones included.
std::vector<std::string> components(const std::string& path);

// An entry read where it lies: its texts are those of the list, which must outlive it. A list
// of a million entries is not copied to be read.
struct EntryRef {
  const std::string* path = nullptr;
  std::uint64_t size = 0;
  const std::string* sha1 = nullptr;
  FileEntry copy() const { return {*path, size, *sha1}; }
};

// Stops with "Invalid file list" unless the list is a non-empty array. Entries are read one
// at a time by read_entry, as the steps reach them.
void check_list(const Json& files);

// Entry i of a checked list; stops with "Invalid file list" for an entry that is not an
// object with a string "path", a non-negative integer "size" and a string "sha1", or whose
// path does not name a file strictly inside the software directory in one spelling.
EntryRef read_entry(const Json& files, std::size_t i);

// The form a listed path is kept under by the clean walk: backslashes read as slashes.
std::string keep_form(std::string path);

}  // namespace talvio::sync

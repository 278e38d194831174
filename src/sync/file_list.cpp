/*
 * Validates the file list lazily and throws FatalError with INVALID_LIST at the first fault met.
 * check_list has to pass first, because read_entry indexes the list without testing its type or
 * bounds. read_entry tests the fields of one entry, then hands its path to check_path, which
 * splits it with components.
 */
#include "sync/file_list.hpp"

#include "core/fatal_error.hpp"
#include "sync/failures.hpp"

namespace talvio::sync {

namespace {

// Every path names a file strictly inside the software directory, in one spelling only:
// no leading "/", no "..", no NUL, and no empty or "." component (those would make the
// keep form differ from the walk's spelling, and the file would be deleted after download).
void check_path(const std::string& path, std::size_t number) {
  auto bad = [&](const std::string& why) {
    throw FatalError(INVALID_LIST, "entry " + std::to_string(number) + " has " + why);
  };
  // bad always throws, so front() below never runs on an empty string.
  if (path.empty()) bad("an empty \"path\"");
  if (path.find('\0') != std::string::npos) bad("a \"path\" with a NUL character");
  if (path.front() == '/') bad("an absolute \"path\": " + path);
  for (const auto& c : components(path)) {
    if (c == "..") bad("a \"path\" that leaves the software directory: " + path);
    if (c.empty() || c == ".") bad("a \"path\" with an empty or \".\" component: " + path);
  }
}

}  // namespace

// "a//b" gives "a", "", "b", and "a/" gives "a", "": check_path relies on these empty parts to
// refuse doubled and trailing slashes.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

EntryRef read_entry(const Json& files, std::size_t i) {
  // Messages count entries from 1, so index 0 is reported as entry 1.
  const std::size_t number = i + 1;
  const Json& e = files[i];
  auto bad = [&](const std::string& why) {
    throw FatalError(INVALID_LIST, "entry " + std::to_string(number) + " " + why);
  };
  if (!e.is_object()) bad("is not an object");
  auto p = e.find("path");
  if (p == e.end() || !p->is_string()) bad("has no string \"path\"");
  auto s = e.find("size");
  // A float such as 3.0 is refused. Only signed values reach the sign test, so an unsigned one
  // above the int64 maximum still passes.
  bool size_ok = s != e.end() && s->is_number_integer() &&
                 (s->is_number_unsigned() || s->get<std::int64_t>() >= 0);
  if (!size_ok) bad("has no non-negative integer \"size\"");
  auto h = e.find("sha1");
  if (h == e.end() || !h->is_string()) bad("has no string \"sha1\"");
  EntryRef out{&p->get_ref<const std::string&>(), s->get<std::uint64_t>(),
               &h->get_ref<const std::string&>()};
  check_path(*out.path, number);
  return out;
}

void check_list(const Json& files) {
  if (!files.is_array()) throw FatalError(INVALID_LIST, "the list is missing or not an array");
  if (files.empty()) throw FatalError(INVALID_LIST, "the list is empty");
}

// Works on its own copy: "bin\tool" becomes "bin/tool" while the caller's string keeps its
// spelling.
std::string keep_form(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace talvio::sync

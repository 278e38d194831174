/*
 * Supplies the devserver's accounts as JSON, checks such a document, and compares client versions.
 * Both the built-in document and one read from a file can go through validate_accounts, which
 * returns it with a minimum version present. The validator and version_at_least share
 * parse_version, so a minimum that passes validation can also be compared later. Nothing here
 * keeps state between calls.
 */
#include "accounts.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

namespace devserver {
namespace {

// "2.10.0" -> {2, 10, 0}; nothing when a component is not a plain number.
std::optional<std::vector<unsigned long>> parse_version(const std::string& v) {
  std::vector<unsigned long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = v.find('.', start);
    std::string part = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty part rejects "", "2..1" and "2."; for the last, `start` equals the length and
    // `substr` gives an empty string. Nine digits at most means 999999999, which fits a 32-bit
    // unsigned long, so `stoul` cannot overflow.
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    parts.push_back(std::stoul(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

// The three users cover the three shapes of "schools": a filled list for ana, no such member for
// bob and an empty list for cleo.
Json default_accounts() {
  return Json::parse(R"({
  "min_version": "2.2.0",
  "users": [
    {"username": "ana", "email": "ana.martin@example.org", "password": "talvio-ana", "userId": 42,
     "firstName": "Ana", "lastName": "Martin",
     "schools": [
       {"id": 7, "name": "Victor Hugo", "type": "HIGH_SCHOOL", "address": "12 rue des Écoles, Lyon"},
       {"id": 12, "name": "Jean Moulin", "type": "MIDDLE_SCHOOL", "address": "3 avenue de la Libération, Grenoble"},
       {"id": 31, "name": "Lycée professionnel Marie Curie", "type": "VOCATIONAL_SCHOOL", "address": "45 boulevard Pasteur, Villeurbanne"},
       {"id": 58, "name": "École élémentaire Les Tilleuls", "type": "PRIMARY_SCHOOL", "address": "8 place du Marché, Annecy"}
     ]},
    {"username": "bob", "email": "bob@example.org", "password": "talvio-bob", "userId": 43,
     "firstName": "Bob", "lastName": "Durand"},
    {"username": "cleo", "email": "cleo.petit@example.org", "password": "talvio-cleo", "userId": 44,
     "firstName": "Cléo", "lastName": "Petit", "schools": []}
  ]
})");
}

Json validate_accounts(Json accounts) {
  // Throws on each call, so the code after a failed check is not reached and may use the pointers
  // just tested.
  auto bad = [](const std::string& what) { throw std::invalid_argument("accounts: " + what); };
  if (!accounts.is_object()) bad("not a JSON object");
  if (!member(accounts, "min_version")) accounts["min_version"] = "2.2.0";
  // The default passes this test too; a string such as "2.x" does not.
  if (!string_member(accounts, "min_version") ||
      !parse_version(*string_member(accounts, "min_version")))
    bad("\"min_version\" must be a dotted version");
  const Json* users = member(accounts, "users");
  if (!users || !users->is_array()) bad("\"users\" must be an array");
  for (const Json& u : *users) {
    for (const char* name : {"username", "email", "password", "firstName", "lastName"})
      if (!string_member(u, name)) bad(std::string("every user needs a string \"") + name + "\"");
    const Json* id = member(u, "userId");
    if (!id || !id->is_number()) bad("every user needs a number \"userId\"");
    // Without "schools", the account is linked to no school at all.
    const Json* schools = member(u, "schools");
    // The member is left absent rather than filled in with an empty list, so a reader can still
    // tell the two apart.
    if (!schools) continue;
    if (!schools->is_array()) bad("\"schools\" must be an array");
    for (const Json& s : *schools) {
      // A school's id may be of any JSON type, unlike "userId", which must be a number.
      if (!member(s, "id")) bad("every school needs an \"id\"");
      for (const char* name : {"name", "type", "address"})
        if (!string_member(s, name)) bad(std::string("every school needs a string \"") + name + "\"");
    }
  }
  return accounts;
}

bool version_at_least(const std::string& have, const std::string& min) {
  auto h = parse_version(have);
  auto m = parse_version(min);
  if (!h || !m) return false;
  std::size_t n = std::max(h->size(), m->size());
  // Vectors compare element by element, and a shorter one that matches so far counts as less.
  // Without the zeros, "2.2" would fall below "2.2.0"; padded to {2, 2, 0}, it is equal and
  // accepted.
  h->resize(n, 0);
  m->resize(n, 0);
  return *h >= *m;
}

}  // namespace devserver

#pragma once
// The accounts the devserver signs in: the built-in ones, the checks on a file of them, and the
// client version they ask for.
#include <string>

#include "json.hpp"

namespace devserver {

Json default_accounts();

// Checks an accounts document and fills in what it may omit. Throws std::invalid_argument.
Json validate_accounts(Json accounts);

// Whether dotted version `have` is at least `min`, numerically component by component
// ("2.10.0" >= "2.2.0"); false when either is not a dotted version.
bool version_at_least(const std::string& have, const std::string& min);

}  // namespace devserver

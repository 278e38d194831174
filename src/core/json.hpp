#pragma once
// Every document of the web service is kept as a parsed JSON value that keeps member order.
#include <nlohmann/json.hpp>

namespace talvio {
using Json = nlohmann::ordered_json;
}

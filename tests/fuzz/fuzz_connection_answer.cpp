// The connection answer as the launch reads it (the user's and the school's details) together
// with the chosen school record: any JSON gives the documented argument list or a fatal stop.
#include <cstdint>
#include <cstdlib>

#include "core/fatal_error.hpp"
#include "fuzz_common.hpp"
#include "sync/start_software.hpp"

using namespace talvio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json doc = Json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  Settings s;
  s.user_id = 42;
  s.chosen_school = doc.contains("school") ? doc["school"] : Json::object();
  const bool manual = doc.contains("manual") && doc["manual"].is_boolean() && doc["manual"].get<bool>();
  s.proxy = manual ? ProxyType::Manual : ProxyType::Automatic;
  const Json answer = doc.contains("answer") ? doc["answer"] : Json::object();
  std::vector<std::string> args;
  try {
    args = software_arguments(s, answer);
  } catch (const FatalError&) {
    return 0;
  }
  if (args.size() < 9 || args[4] != "fr.talvio/fr.talvio.Main" || args[5] != "--user-id" ||
      args[6] != "42" || args[7] != "--school-id")
    std::abort();
  const Json& id = s.chosen_school["id"];
  if (!id.is_number_integer() || args[8] != std::to_string(id.get<std::int64_t>())) std::abort();
  const bool details = answer.is_object() && answer.contains("firstName");
  if (details && (args.size() < 23 || args[9] != "--first-name" ||
                  args[10] != answer["firstName"].get<std::string>()))
    std::abort();
  if (!details && args.size() >= 10 && args[9] == "--first-name") std::abort();
  return 0;
}

// Sign-in answers: any JSON is taken over, or reported empty or incomplete, without a crash;
// a taken-over answer sets exactly what it carried.
#include <cstdint>
#include <cstdlib>

#include "fuzz_common.hpp"
#include "service/service.hpp"

using namespace talvio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::private_home();
  Json answer = Json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  Settings s;
  TakeOver r = take_over_sign_in_answer(answer, s);
  if (r == TakeOver::TakenOver) {
    if (!answer.is_object()) std::abort();
    if (s.user_token != answer["userToken"].get<std::string>()) std::abort();
    if (s.display_name != answer["lastName"].get<std::string>() + " " +
                              answer["firstName"].get<std::string>())
      std::abort();
    if (s.user_id != answer["userId"].get<std::uint64_t>()) std::abort();
  }
  if (r == TakeOver::Empty && !answer.empty() && (answer.is_object() || answer.is_array()))
    std::abort();
  return 0;
}

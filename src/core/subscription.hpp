#pragma once
// What a window asks the runtime to keep running beside the loop: a stream of messages on a
// worker thread, known by its identity.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/message.hpp"

namespace talvio {

// A stream of messages run by the runtime on a worker thread.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // Blocks until the next message; nullopt when nothing more will come (or after cancel()).
  virtual std::optional<Message> next() = 0;
  // Called from another thread: a blocked next() returns nullopt promptly and any transfer
  // under way is aborted.
  virtual void cancel() = 0;
};

// A subscription is kept running by the runtime as long as it is asked for with the same
// identity after every batch of messages.
struct Subscription {
  std::string identity;
  std::function<std::unique_ptr<MessageStream>()> make;
};

}  // namespace talvio

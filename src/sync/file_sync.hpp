#pragma once
// The file synchronisation: the file list turned into a stream of progress events.
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/message.hpp"

namespace talvio {

class SyncStream {
 public:
  virtual ~SyncStream() = default;
  // Runs one step and yields its event; nullopt once Finish has been yielded or after
  // cancel(). Fatal failures throw FatalError.
  virtual std::optional<DownloadProgress> next() = 0;
  // From another thread: aborts a transfer under way; next() then returns nullopt.
  virtual void cancel() = 0;
};

// The list is read where it lies, never copied; it is let go once the check is over.
std::unique_ptr<SyncStream> synchronise_files(std::shared_ptr<const Json> files);
std::unique_ptr<SyncStream> synchronise_files(Json files);

}  // namespace talvio

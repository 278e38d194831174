#pragma once
// The synchronisation's calls on the shared cache's file system, each bounded. A network share
// whose server has gone blocks a call in the kernel for good (an NFS hard mount, a cifs mount
// reconnecting), in a sleep that only a fatal signal ends. So the calls run on a thread of the
// share's, and the caller waits at most a bound: past it, the share is dead for the rest of the
// process, every later call fails at once (the cache's silent way back to the service), and
// the stuck thread is left where it is, holding only what its call shares with it. The
// process's end kills it with the others.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "service/http_client.hpp"

namespace talvio::sync {

// A call of the synchronisation on the share (a lookup: opens, stats, locks and links of a
// few names; or a piece of an entry, 1 MiB) takes milliseconds on a share that answers, a
// few hundred on a busy school network; a server that does not answer in 3 s has most likely
// gone (an NFS client retransmits after 60 s). Well under the 10 s that a follower gives a
// stalled fill, so that a dead share costs a pupil less than a dead filler does.
inline constexpr std::chrono::milliseconds kShareBound{3000};

class ShareCalls {
 public:
  // `dir`: the share's directory, by which it is known dead in this process.
  explicit ShareCalls(std::string dir);
  // Lets its thread end once its calls are over (never waits for it).
  ~ShareCalls();
  ShareCalls(const ShareCalls&) = delete;
  ShareCalls& operator=(const ShareCalls&) = delete;

  bool dead() const;

  // Whether the share's server answers (at most kShareBound): for a call that may wait long
  // on a share that is alive (a fill followed waits for its growth).
  using Probe = std::function<bool()>;

  // Runs `f` on the share's thread; its result, or nothing when the share is dead or `f` did
  // not end within `bound` (the share is then dead), or when `*cancelled` became true
  // meanwhile (see wake()). With a probe, `f` may take up to `bound` as long as the probe,
  // asked every kShareBound, finds the share answering; else the share is dead. An exception
  // of `f` is thrown here. `f` must own what it uses (it may outlive the call).
  template <class F>
  auto call(F f, std::chrono::milliseconds bound = kShareBound,
            const std::atomic<bool>* cancelled = nullptr, const Probe& probe = {})
      -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto out = std::make_shared<std::optional<R>>();
    if (!run([out, f = std::move(f)]() mutable { out->emplace(f()); }, bound, cancelled, probe)) {
      // A result that came too late holds files of the share: it goes on the share's thread.
      if (out.use_count() > 1 || *out) later([out = std::move(out)] {});
      return std::nullopt;
    }
    return std::move(*out);
  }
  // Ends a wait of call() whose `cancelled` has become true.
  void wake();
  // Hands `f` to the share's thread without waiting, also when the share is dead: `f` and
  // what it owns are let go there, never on the caller's thread.
  void later(std::function<void()> f);

  struct State;

 private:
  bool run(std::function<void()> job, std::chrono::milliseconds bound,
           const std::atomic<bool>* cancelled, const Probe& probe);

  std::shared_ptr<State> state_;
};

// Whether a share has been found dead in this process: then nothing waits for its work.
bool any_share_dead();

// At the process's end, once a share has been found dead or its work left did not end in
// time: the descriptor table goes on in a helper process, so that the closes of the share's files, which wait for its server (NFS
// writes a written file back, and NFSv4 closes it on the server, as its last descriptor
// closes, in the kernel's own waits), happen there and not in this process's end. The helper
// closes every other descriptor once this process has ended (a pipe read to its end must end),
// then ends itself when the server lets it.
void leave_share_descriptors_behind();

// Runs `f` on a thread of its own and waits at most `bound` for it: for the process's end,
// which must not wait on a dead share (`f` must own what it uses). False: not ended in time,
// or ended by an exception.
bool bounded(std::function<void()> f, std::chrono::milliseconds bound);

// A body read from the share (an entry, or a fill followed), each piece read on the share's
// thread within `bound`; past it, or when the share is dead, the body fails (BodyError), and
// the file is looked for again, from the service. The body is let go on the share's thread.
// `probe`: see ShareCalls::call.
std::shared_ptr<HttpResponse> bounded_body(std::shared_ptr<ShareCalls> share,
                                           std::shared_ptr<HttpResponse> body,
                                           std::chrono::milliseconds bound,
                                           ShareCalls::Probe probe = {});

}  // namespace talvio::sync

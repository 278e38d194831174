#include "rules.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace devserver {
namespace {

// The connection of a request, or -1 when there is none to cut.
int connection_fd(const httplib::Request& req) { return req.ssl ? SSL_get_fd(req.ssl) : -1; }

// The peer closed its end (or the connection broke).
bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A body that never ends (the answer's own body, or a JSON text that never closes, over and
// over), or a gzip bomb: zeros deflated a megabyte at a time as the client reads, so that
// the server holds a few kilobytes whatever the size. Chunked, with no length.
void send_hostile(httplib::Response& res, const Answer& answer, const Rule& rule) {
  if (rule.gzip_bomb) {
    struct Bomb {
      z_stream z{};
      std::uint64_t left;
      bool done = false;
      explicit Bomb(std::uint64_t size) : left(size) {
        deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);  // gzip wrapper
      }
      ~Bomb() { deflateEnd(&z); }
    };
    auto bomb = std::make_shared<Bomb>(*rule.gzip_bomb);
    res.set_header("Transfer-Encoding", "gzip");  // before the "chunked" the server adds
    res.set_chunked_content_provider(
        answer.content_type, [bomb](std::size_t, httplib::DataSink& sink) {
          if (bomb->done) {
            sink.done();
            return true;
          }
          static const std::string zeros(1 << 20, '\0');
          std::string out(64 * 1024, '\0');
          const auto in = static_cast<uInt>(std::min<std::uint64_t>(bomb->left, zeros.size()));
          bomb->left -= in;
          bomb->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
          bomb->z.avail_in = in;
          const int flush = bomb->left == 0 ? Z_FINISH : Z_NO_FLUSH;
          int r = Z_OK;
          do {
            bomb->z.next_out = reinterpret_cast<Bytef*>(out.data());
            bomb->z.avail_out = static_cast<uInt>(out.size());
            r = deflate(&bomb->z, flush);
            const std::size_t n = out.size() - bomb->z.avail_out;
            if (n > 0 && !sink.write(out.data(), n)) return false;
          } while (bomb->z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
          if (flush == Z_FINISH) bomb->done = true;
          return true;
        });
    return;
  }
  auto piece = std::make_shared<std::string>(
      answer.body.empty() ? std::string("{\"files\": [") : answer.body);
  while (piece->size() < 64 * 1024) *piece += *piece;
  res.set_chunked_content_provider(answer.content_type,
                                   [piece](std::size_t, httplib::DataSink& sink) {
                                     return sink.write(piece->data(), piece->size());
                                   });
}

}  // namespace

Rule Rule::from_json(const Json& j) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("rule: " + what); };
  if (!j.is_object()) bad("not an object");
  Rule r;
  const std::string* path = string_member(j, "path");
  if (!path || path->empty() || path->front() != '/') bad("\"path\" must be a path");
  r.path = *path;
  // A member set to null counts as absent.
  auto given = [&](const char* name) -> const Json* {
    const Json* m = member(j, name);
    return m && !m->is_null() ? m : nullptr;
  };
  auto uint_of = [&](const char* name) -> std::optional<std::uint64_t> {
    const Json* m = given(name);
    if (!m) return std::nullopt;
    if (!m->is_number_integer() || m->get<std::int64_t>() < 0) bad(name);
    return m->get<std::uint64_t>();
  };
  auto string_of = [&](const char* name) -> std::optional<std::string> {
    const Json* m = given(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) bad(name);
    return m->get<std::string>();
  };
  auto bool_of = [&](const char* name) -> std::optional<bool> {
    const Json* m = given(name);
    if (!m) return std::nullopt;
    if (!m->is_boolean()) bad(name);
    return m->get<bool>();
  };
  if (auto s = uint_of("status")) {
    if (*s < 100 || *s > 599) bad("status");
    r.status = static_cast<int>(*s);
  }
  r.body = string_of("body");
  if (auto v = string_of("content_type")) r.content_type = *v;
  if (auto v = uint_of("chunk_size")) r.chunk_size = static_cast<std::size_t>(*v);
  if (auto v = uint_of("pause_ms")) r.pause_ms = static_cast<int>(std::min<std::uint64_t>(*v, 600000));
  if (auto v = uint_of("drop_after")) r.drop_after = static_cast<std::size_t>(*v);
  r.hang = bool_of("hang").value_or(false);
  r.redirect_to = string_of("redirect_to");
  if (const Json* m = given("times")) {
    if (!m->is_number_integer()) bad("times");
    r.times = m->get<int>();
    if (r.times == 0 || r.times < -1) bad("times");
  }
  if (const Json* m = given("files")) r.files = *m;
  r.endless = bool_of("endless").value_or(false);
  r.gzip_bomb = uint_of("gzip_bomb");
  r.rate = uint_of("rate").value_or(0);
  r.ignore_range = bool_of("ignore_range").value_or(false);
  r.range_from = uint_of("range_from");
  r.step = bool_of("step").value_or(false);
  if (const Json* m = given("extra_headers")) {
    if (!m->is_object()) bad("extra_headers");
    for (auto& [k, v] : m->items()) {
      if (!v.is_string()) bad("extra_headers");
      r.extra_headers.emplace_back(k, v.get<std::string>());
    }
  }
  return r;
}

void Rules::set(Rule rule) {
  std::lock_guard lock(mutex_);
  std::string path = rule.path;
  rules_[path] = std::move(rule);
}

void Rules::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<Rule> Rules::take(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto best = rules_.end();
  std::size_t best_len = 0;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    const std::string& p = it->first;
    if (p == path) {
      best = it;
      break;  // an exact rule beats every prefix
    }
    if (!p.empty() && p.back() == '*' && path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 &&
        p.size() > best_len) {
      best = it;
      best_len = p.size();
    }
  }
  if (best == rules_.end()) return std::nullopt;
  Rule rule = best->second;
  if (best->second.times > 0 && --best->second.times == 0) rules_.erase(best);
  return rule;
}

void Stalls::hang(const httplib::Request& req) {
  const int fd = connection_fd(req);
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  while (!stopping_ && generation_ == generation) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (client_gone(fd)) break;  // a client that gave up frees its thread
  }
  lock.unlock();
  // Never answer: cut the connection.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Stalls::pause(int ms, int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(mutex_);
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    if (client_gone(fd)) return false;  // frees the thread at once
  }
  return !stopping_;
}

bool Stalls::through_link(std::size_t bytes, std::uint64_t rate, int fd) {
  using namespace std::chrono;
  const auto busy = duration_cast<steady_clock::duration>(
      duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  std::unique_lock lock(mutex_);
  const auto start = std::max(steady_clock::now(), link_free_);
  link_free_ = start + busy;
  const auto end = link_free_;
  while (!stopping_ && steady_clock::now() < end) {
    cv_.wait_until(lock, std::min(end, steady_clock::now() + milliseconds(50)));
    if (client_gone(fd)) return false;
  }
  return !stopping_;
}

std::uint64_t Stalls::steps() {
  std::lock_guard lock(mutex_);
  return steps_;
}

bool Stalls::wait_for_steps(std::uint64_t steps, int fd) {
  std::unique_lock lock(mutex_);
  const std::uint64_t generation = generation_;
  while (!stopping_ && generation_ == generation && steps_ < steps) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    if (client_gone(fd)) return false;
  }
  return !stopping_ && generation_ == generation;
}

void Stalls::step() {
  std::lock_guard lock(mutex_);
  ++steps_;
  cv_.notify_all();
}

void Stalls::release_hung() {
  std::lock_guard lock(mutex_);
  ++generation_;
  cv_.notify_all();
}

void Stalls::shut_down() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
}

void send(const httplib::Request& req, httplib::Response& res, Answer answer,
          const std::optional<Rule>& rule, Stalls& stalls) {
  res.status = answer.status;
  for (auto& [k, v] : answer.headers) res.set_header(k, v);
  if (rule)
    for (auto& [k, v] : rule->extra_headers) res.set_header(k, v);

  if (rule && (rule->endless || rule->gzip_bomb)) return send_hostile(res, answer, *rule);

  const std::size_t chunk = rule ? rule->chunk_size : 0;
  const int pause = rule ? rule->pause_ms : 0;
  const std::optional<std::size_t> drop = rule ? rule->drop_after : std::nullopt;
  const std::uint64_t rate = rule ? rule->rate : 0;
  const bool step = rule && rule->step;
  const bool shaped = chunk > 0 || pause > 0 || drop.has_value() || rate > 0 || step;
  const std::uint64_t length = answer.file ? answer.file_size : answer.body.size();

  if (!answer.file && !shaped) {
    if (answer.status == 204 || answer.status == 302 || answer.status == 416)
      res.body = answer.body;  // no content-type for an empty answer
    else
      res.set_content(answer.body, answer.content_type);
    if (answer.sent) *answer.sent += answer.body.size();
    return;
  }
  if (length == 0) {
    res.set_content("", answer.content_type);
    return;
  }

  // The full length is announced; the body goes out in pieces of `chunk` bytes, each written
  // on its own, with `pause` between them, and the connection is cut after `drop` bytes.
  struct Source {
    std::string body;
    std::optional<std::string> file;
    std::ifstream in;
    std::uint64_t steps = 0;  // the steps the next piece waits for
  };
  auto src = std::make_shared<Source>();
  src->body = std::move(answer.body);
  src->file = answer.file;
  src->steps = answer.steps;
  const std::uint64_t base = answer.file_offset;
  auto sent = answer.sent;
  const int fd = connection_fd(req);
  res.set_content_provider(
      static_cast<std::size_t>(length), answer.content_type,
      [&stalls, src, chunk, pause, drop, rate, step, fd, base, sent](
          std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
        // Small pieces through a shared link, so that the answers under way take turns.
        const std::size_t piece = chunk ? chunk : rate ? 16 * 1024 : 256 * 1024;
        std::size_t want = std::min<std::size_t>(remaining, piece);
        if (drop) {
          if (offset >= *drop) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            return false;
          }
          want = std::min(want, *drop - offset);
        }
        if (pause > 0 && offset > 0 && !stalls.pause(pause, fd)) return false;
        if (rate > 0 && !stalls.through_link(want, rate, fd)) return false;
        if (step && !stalls.wait_for_steps(++src->steps, fd)) return false;
        if (!src->file) return sink.write(src->body.data() + offset, want);
        if (!src->in.is_open()) {
          src->in.open(*src->file, std::ios::binary);
          if (!src->in) return false;
        }
        std::string buf(want, '\0');
        src->in.seekg(static_cast<std::streamoff>(base + offset));
        src->in.read(buf.data(), static_cast<std::streamsize>(want));
        // A file that shrank since the answer began: cut the connection rather than pad.
        if (static_cast<std::size_t>(src->in.gcount()) != want) return false;
        if (!sink.write(buf.data(), want)) return false;
        if (sent) *sent += want;
        return true;
      });
}

}  // namespace devserver

#pragma once
// One server-side HTTP/2 session over libnghttp2, fed with bytes and drained
// of bytes by the connection that owns it (no I/O of its own).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zapi/http/message.hpp"

struct nghttp2_session;

namespace zapi::http {

/// Request body bytes that every HTTP/2 connection of a process holds and
/// has acknowledged to its client, against one limit.
class H2BodyBudget {
 public:
  explicit H2BodyBudget(std::size_t limit) : limit_(limit) {}
  /// Takes `bytes` of the budget; false, taking nothing, when they do not fit.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

struct H2Limits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2'097'152;
  std::uint32_t max_streams = 100;
  /// Request body bytes one connection holds before its client must wait
  /// for them to be answered (at least one whole body).
  std::size_t connection_body_budget = 2 * 2'097'152;
  /// Shared by the connections of the process; none: no shared limit.
  H2BodyBudget* process_budget = nullptr;
};

class H2Session {
 public:
  /// Called once per complete request with its stream id (method, path, query,
  /// headers, body, and the stream's client watch); the answer comes back
  /// through respond() or reset().
  using OnRequest = std::function<void(std::int32_t stream_id, Request&& request)>;

  /// `connection`: the connection's client watch, which each stream's own
  /// watch follows too; none when nothing watches the connection.
  H2Session(H2Limits limits, std::shared_ptr<const ClientWatch> connection, OnRequest on_request);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  /// Queues the server's SETTINGS; false when the session cannot start.
  bool start();
  /// Hands received bytes to the session; false on a fatal protocol error
  /// (what the session wants to send, a GOAWAY, can still be taken).
  bool feed(const std::uint8_t* data, std::size_t size);
  /// Everything the session wants to send now.
  std::string take_output();
  /// Sends the answer on a stream still open; ignored when it has closed.
  void respond(std::int32_t stream_id, Response response, bool head);
  /// Resets a stream (a handler failed).
  void reset(std::int32_t stream_id);
  bool want_read() const;
  bool want_write() const;
  /// Streams whose request is complete and whose answer is not yet queued.
  int pending() const { return pending_; }
  /// Streams the session keeps state for (open or awaiting their answer).
  std::size_t streams() const { return streams_.size(); }

  struct Stream;

 private:
  friend struct H2Callbacks;
  // Flow control: a client may send a stream's body only as far as the
  // windows reach, and they move on only for bytes acknowledged here.
  void receive_body(std::int32_t stream_id, Stream& stream, std::size_t bytes);
  bool acknowledge(std::int32_t stream_id, std::size_t bytes);
  // The stream's body is no longer held: its bytes go back to the budgets.
  void drop_body(std::int32_t stream_id, Stream& stream);
  // Bytes that waited for room, in the order they came.
  void acknowledge_waiting();
  // The body went past the limit (or was announced so): the request is
  // answered as too large at once and the rest dropped; past a second
  // limit's worth (or at once with `reset_now`) the stream is reset.
  void refuse_too_large(std::int32_t stream_id, Stream& stream, bool reset_now);

  nghttp2_session* session_ = nullptr;
  H2Limits limits_;
  std::shared_ptr<const ClientWatch> connection_;
  OnRequest on_request_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> waiting_;  // streams with bytes not yet acknowledged
  std::size_t held_ = 0;               // body bytes of the streams
  std::size_t acknowledged_ = 0;       // of those, acknowledged (and in the process budget)
  int pending_ = 0;
};

}  // namespace zapi::http

#pragma once
// One server-side HTTP/2 session over libnghttp2, fed with bytes and drained
// of bytes by the connection that owns it (no I/O of its own).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "zapi/http/message.hpp"

struct nghttp2_session;

namespace zapi::http {

struct H2Limits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2'097'152;
  std::uint32_t max_streams = 100;
};

class H2Session {
 public:
  /// Called once per complete request with its stream id (method, path, query,
  /// headers, body); the answer comes back through respond() or reset().
  using OnRequest = std::function<void(std::int32_t stream_id, Request&& request)>;

  H2Session(H2Limits limits, OnRequest on_request);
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
  nghttp2_session* session_ = nullptr;
  H2Limits limits_;
  OnRequest on_request_;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  int pending_ = 0;
};

}  // namespace zapi::http

#include "zapi/http/h2_session.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace zapi::http {

struct H2Session::Stream {
  Request request;
  // Gone once the client resets the stream (or its connection goes).
  std::shared_ptr<ClientWatch> watch;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool dispatched = false;
  bool refused = false;     // reset for want of room: what still comes is dropped
  bool too_large = false;   // past the body limit: answered at once, the rest dropped
  bool reset_due = false;   // too much past it: reset once answered
  bool answered = false;    // the answer to a body past the limit is out
  std::size_t dropped = 0;  // bytes past the limit taken and dropped
  std::size_t unread = 0;   // bytes past that, left unacknowledged so the client stops
  std::size_t held = 0;     // body bytes counted in the session's budget
  std::size_t waiting = 0;  // of those, not yet acknowledged to the client
  std::string out_body;
  std::size_t out_offset = 0;
  std::shared_ptr<const void> held_until_sent;  // the answer's, let go with the stream
};

struct H2Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  static H2Session::Stream* find(H2Session& s, std::int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto stream = std::make_unique<H2Session::Stream>();
    stream->request.http_version = 20;
    stream->watch = std::make_shared<ClientWatch>(s.connection_);
    stream->request.client_gone = stream->watch;
    s.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& s = self(user);
    auto* st = find(s, frame->hd.stream_id);
    if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.limits_.header_limit) {
      st->headers_too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = st->request;
    if (n == ":method") {
      req.method = std::string(v);
    } else if (n == ":path") {
      req.target = std::string(v);
      auto q = v.find('?');
      req.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(v.substr(q + 1));
    } else if (n == ":authority") {
      req.headers.push_back({"host", std::string(v)});
    } else if (!n.empty() && n.front() != ':') {
      req.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& s = self(user);
    auto* st = find(s, stream_id);
    if (!st) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    auto& req = st->request;
    if (st->refused) {
      nghttp2_session_consume(session, stream_id, len);  // dropped as it comes
      return 0;
    }
    if (!st->too_large && req.body.size() + len > s.limits_.body_limit) s.refuse_too_large(stream_id, *st, false);
    if (st->too_large) {
      // A client just past the limit (most send their body whole before they
      // read the answer) finishes and reads it; one that goes on past a
      // second limit's worth is reset, and what it sends is left unread.
      if (!st->reset_due && st->dropped + len <= s.limits_.body_limit) {
        st->dropped += len;
        nghttp2_session_consume(session, stream_id, len);
        return 0;
      }
      st->unread += len;
      if (!st->reset_due) {
        st->reset_due = true;
        if (st->answered) reset(session, stream_id);
      }
      return 0;
    }
    req.body.append(reinterpret_cast<const char*>(data), len);
    s.receive_body(stream_id, *st, len);
    return 0;
  }

  // A body announced above the limit is refused before any of it is taken.
  static bool announces_too_much(const Request& request, std::size_t limit) {
    const std::string* length = request.header("content-length");
    if (!length || length->empty()) return false;
    std::uint64_t value = 0;
    for (char c : *length) {
      if (c < '0' || c > '9') return false;  // nghttp2 refuses the stream itself
      const auto digit = static_cast<std::uint64_t>(c - '0');
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return value > limit;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto* st = frame->hd.type == NGHTTP2_HEADERS ? find(s, frame->hd.stream_id) : nullptr;
      if (st && !st->dispatched && !st->headers_too_large && announces_too_much(st->request, s.limits_.body_limit))
        s.refuse_too_large(frame->hd.stream_id, *st, announces_too_much(st->request, 2 * s.limits_.body_limit));
      return 0;
    }
    auto* st = find(s, frame->hd.stream_id);
    if (!st || st->dispatched || st->refused) return 0;
    st->dispatched = true;
    ++s.pending_;
    if (st->headers_too_large) {
      Response r;
      r.status = 431;
      s.respond(frame->hd.stream_id, std::move(r), false);
      return 0;
    }
    Request req = std::move(st->request);
    s.on_request_(frame->hd.stream_id, std::move(req));
    return 0;
  }

  // The client is told to stop sending the rest (without error: the answer
  // stands). Some clients drop an answer whose stream is reset before their
  // body is out, so a reset waits until it is due.
  static void reset(nghttp2_session* session, std::int32_t stream_id) {
    if (nghttp2_session_get_stream_remote_close(session, stream_id) == 0)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  }

  // Once the answer to a body past the limit has gone out whole, a reset that
  // is due goes.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* st = find(self(user), frame->hd.stream_id);
    if (!st || !st->too_large) return 0;
    st->answered = true;
    if (st->reset_due) reset(session, frame->hd.stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
    auto& s = self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    // Reset by the client, or answered: either way its answer has nobody more to wait for it.
    it->second->watch->mark_gone();
    s.drop_body(stream_id, *it->second);
    // Bytes the stream never acknowledged still hold the connection's window.
    if (it->second->unread > 0) nghttp2_session_consume_connection(session, it->second->unread);
    s.streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Session::Stream*>(source->ptr);
    std::size_t left = st->out_body.size() - st->out_offset;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, st->out_body.data() + st->out_offset, n);
    st->out_offset += n;
    if (st->out_offset == st->out_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(H2Limits limits, std::shared_ptr<const ClientWatch> connection, OnRequest on_request)
    : limits_(limits), connection_(std::move(connection)), on_request_(std::move(on_request)) {}

H2Session::~H2Session() {
  if (limits_.process_budget) limits_.process_budget->give(acknowledged_);
  if (session_) nghttp2_session_del(session_);
}

bool H2Session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows move on only for body bytes the budgets have room for.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // HPACK and header blocks are bounded by the header limit too.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_limit)},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
}

bool H2Session::feed(const std::uint8_t* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  return rv >= 0;
}

std::string H2Session::take_output() {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // write in pieces of about 1 MiB
  }
  return out;
}

void H2Session::receive_body(std::int32_t stream_id, Stream& stream, std::size_t bytes) {
  stream.held += bytes;
  held_ += bytes;
  if (stream.waiting == 0 && acknowledge(stream_id, bytes)) return;
  if (pending_ == 0) {
    // No answer due on this connection would make room: the stream past the
    // budget goes, and the client may send it again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    stream.refused = true;
    stream.waiting += bytes;
    stream.request.body.clear();
    stream.request.body.shrink_to_fit();
    drop_body(stream_id, stream);
    return;
  }
  if (stream.waiting == 0) waiting_.push_back(stream_id);
  stream.waiting += bytes;
}

bool H2Session::acknowledge(std::int32_t stream_id, std::size_t bytes) {
  if (bytes > limits_.connection_body_budget - std::min(acknowledged_, limits_.connection_body_budget)) return false;
  if (limits_.process_budget && !limits_.process_budget->take(bytes)) return false;
  acknowledged_ += bytes;
  nghttp2_session_consume(session_, stream_id, bytes);
  return true;
}

void H2Session::drop_body(std::int32_t stream_id, Stream& stream) {
  if (stream.held == 0) return;
  const std::size_t acknowledged = stream.held - stream.waiting;
  acknowledged_ -= acknowledged;
  if (limits_.process_budget) limits_.process_budget->give(acknowledged);
  held_ -= stream.held;
  // Bytes never acknowledged still count against the windows.
  if (stream.waiting > 0) {
    if (nghttp2_session_find_stream(session_, stream_id))
      nghttp2_session_consume(session_, stream_id, stream.waiting);
    else
      nghttp2_session_consume_connection(session_, stream.waiting);
  }
  stream.held = 0;
  stream.waiting = 0;
  acknowledge_waiting();
}

void H2Session::refuse_too_large(std::int32_t stream_id, Stream& stream, bool reset_now) {
  stream.too_large = true;
  stream.reset_due = reset_now;
  Request& request = stream.request;
  request.body_state = BodyState::TooLarge;
  request.body.clear();
  request.body.shrink_to_fit();
  drop_body(stream_id, stream);
  if (stream.dispatched) return;
  // Answered now, as HTTP/1.1 answers at the limit; the rest of the body is
  // not taken, and the stream is reset once the answer is out.
  stream.dispatched = true;
  ++pending_;
  on_request_(stream_id, std::move(request));
}

void H2Session::acknowledge_waiting() {
  std::size_t done = 0;
  for (; done < waiting_.size(); ++done) {
    auto it = streams_.find(waiting_[done]);
    if (it == streams_.end() || it->second->waiting == 0) continue;
    Stream& st = *it->second;
    if (!acknowledge(waiting_[done], st.waiting)) break;
    st.waiting = 0;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void H2Session::respond(std::int32_t stream_id, Response response, bool head) {
  if (pending_ > 0) --pending_;
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Stream& st = *it->second;
  drop_body(stream_id, st);
  std::string status = std::to_string(response.status);
  std::string length = std::to_string(response.body.size());
  // Reserved up front: the header views below must not move.
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 2);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const auto& h : response.headers) {
    std::string name = h.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "proxy-connection" || name == "content-length")
      continue;
    names.push_back(std::move(name));
    nva.push_back(nv(names.back(), h.value));
  }
  nva.push_back(nv("content-length", length));
  if (head || response.body.empty()) {
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), nullptr);
    return;
  }
  st.out_body = std::move(response.body);
  st.out_offset = 0;
  st.held_until_sent = std::move(response.held_until_sent);
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = H2Callbacks::read_body;
  nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(), &provider);
}

void H2Session::reset(std::int32_t stream_id) {
  if (pending_ > 0) --pending_;
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  drop_body(stream_id, *it->second);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
}

bool H2Session::want_read() const { return nghttp2_session_want_read(session_) != 0; }
bool H2Session::want_write() const { return nghttp2_session_want_write(session_) != 0; }

}  // namespace zapi::http

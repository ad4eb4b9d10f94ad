/*
 * Drives an HTTP server from tests at three levels: whole requests through libcurl, raw bytes over
 * a loopback socket, and HTTP/2 requests whose bodies are left incomplete. The raw socket also
 * carries the HTTP/2 client, where nghttp2 builds and parses the frames while this code moves the
 * bytes with poll, send and recv. Submitting a request there only queues it: frames leave when
 * send_now runs, and replies reach the counters through callbacks when received bytes are fed back
 * to the session. Waits are bounded by a deadline, so a silent server ends in a failed result
 * instead of a hung test.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ztest_http {

namespace {

// libcurl treats a return value other than the full size as a write error and aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl passes one complete header line per call. Only the part before the first colon is
// lowercased, so values keep their case; a line without a colon is stored unchanged.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos)
    std::transform(line.begin(), line.begin() + colon, line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static_cast<std::string*>(user)->append(line);
  return size * n;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

// The name must be given in lowercase, since stored names are. Anchoring the key to a line start
// keeps "type" from matching inside "content-type"; the newline put before the block lets its
// first line match too. With "content-type: text/plain" the key ends at the colon and the leading
// space is stripped, giving "text/plain". The first of repeated headers wins, and a missing header
// looks the same as an empty one.
std::string Fetched::header(const std::string& name) const {
  std::string key = "\n" + name + ":";
  std::string block = "\n" + headers;
  auto pos = block.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  auto end = block.find("\r\n", pos);
  std::string value = block.substr(pos, end - pos);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

Fetched fetch(const std::string& url, const FetchOptions& options) {
  // A function-local static runs the global setup once, at the first fetch, even if several
  // threads arrive together.
  static CurlInit init;
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
  // Keeps libcurl from using signals for timeouts, which do not mix well with a multithreaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The wildcard bypasses a proxy for every host, including one set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (options.head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (options.send_body) {
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size on the next line lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    // Setting post fields switches the request to POST, so another method, GET included, has to be
    // put back here.
    if (options.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
  // An empty value removes the header, so libcurl does not hold back a large body while waiting
  // for a 100 Continue.
  if (options.send_body) list = curl_slist_append(list, "Expect:");
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (options.http2_prior_knowledge)
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  if (options.insecure_tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(curl);
  // An error does not rule out a status: a transfer cut after the headers has both. With no
  // response at all the status is 0.
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.http_version);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

// Binding to a source address before connecting makes the server see that address as the peer;
// port 0 there lets the kernel choose. Any failure after the socket is opened closes it and leaves
// fd_ at -1, which the destructor skips.
RawConnection::RawConnection(unsigned short port, const char* source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source_address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_address, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send_all(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the process. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns what arrived by the close, an error or the limit, without telling which of them ended
// the wait.
std::string RawConnection::read_until_close(std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The clock may pass the end after the loop's test. The floor of 1 ms avoids a negative
    // timeout, which poll treats as infinite.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reparses everything received after each read and stops once enough complete answers are present.
// The result can hold more than asked, or fewer if the peer closes or time runs out.
std::string RawConnection::read_answers(int count, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    if (static_cast<int>(split_answers(out).size()) >= count) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Data still arriving is read and dropped, because the end of the stream shows only after it. A
// reset counts as closed too.
bool RawConnection::closed_within(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Queues the settings and one POST per stream without sending anything. The session keeps pointers
// to this object and to the elements of left_, so neither may move while the session lives.
UnfinishedBodies::UnfinishedBodies(unsigned short port, int streams, const char* path,
                                   std::optional<std::size_t> announced)
    : connection_(std::make_unique<RawConnection>(port)), authority_("127.0.0.1:" + std::to_string(port)) {
  // Without Nagle's delay, small frames such as pings leave at once.
  const int one = 1;
  ::setsockopt(connection_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<UnfinishedBodies*>(user);
        if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self.pings_answered_;
        if (frame->hd.type == NGHTTP2_RST_STREAM) ++self.resets_;
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& self = *static_cast<UnfinishedBodies*>(user);
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          const int status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
          self.statuses_.push_back(status);
          // The stream id is kept with the status so that finished_request can pick out its own
          // answer among those of the unfinished streams.
          self.answered_.emplace_back(frame->hd.stream_id, status);
        }
        return 0;
      });
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::string names[] = {":method", ":scheme", ":authority", ":path", "content-type", "content-length"};
  const std::string values[] = {"POST", "http", authority_, path, "application/json",
                                std::to_string(announced.value_or(0))};
  std::vector<nghttp2_nv> headers;
  // content-length is last in both arrays, so a count of 5 leaves it out when no length is
  // announced.
  for (int i = 0; i < (announced ? 6 : 5); ++i)
    headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(names[i].data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(values[i].data())), names[i].size(),
                       values[i].size(), NGHTTP2_NV_FLAG_NONE});
  // One byte is held back: with 1000 announced, 999 can be sent and the server keeps waiting for
  // the last. With no announced length the supply is practically endless.
  left_.assign(static_cast<std::size_t>(streams), announced ? *announced - 1 : SIZE_MAX);
  for (auto& left : left_) {
    nghttp2_data_provider body{};
    body.source.ptr = &left;
    body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t*,
                            nghttp2_data_source* source, void* user) -> ssize_t {
      auto& self = *static_cast<UnfinishedBodies*>(user);
      std::size_t& remaining = *static_cast<std::size_t*>(source->ptr);
      // Deferring makes nghttp2 stop asking for this stream's data until it is resumed, which
      // nothing here does, so the stream stays open.
      if (remaining == 0) return NGHTTP2_ERR_DEFERRED;  // never finished
      const std::size_t n = std::min(length, remaining);
      std::memset(buf, 'x', n);
      remaining -= n;
      self.body_sent_ += n;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, nullptr);
  }
}

UnfinishedBodies::~UnfinishedBodies() { nghttp2_session_del(session_); }

// Drains the session until nghttp2 has nothing it may send, either because the queue is empty or
// because flow control blocks the bodies. Each chunk is written before the next call, which
// invalidates it.
bool UnfinishedBodies::send_now() {
  if (!connection_) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!connection_->send_all(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n))))
      return false;
  }
}

// Frames on a connection are read in order, so the acknowledgement shows that the server has read
// past everything sent before the ping.
bool UnfinishedBodies::ping() {
  ++pings_sent_;
  return nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0 && send_now();
}

// Feeding the session runs the callback that counts acknowledgements, and also applies window
// updates. Any body bytes these allow go out only at the next send_now.
bool UnfinishedBodies::read_until_answered(std::chrono::steady_clock::time_point deadline) {
  char buf[65536];
  while (pings_answered_ < pings_sent_) {
    if (!connection_ || std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{connection_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(connection_->fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
      return false;
  }
  return true;
}

std::optional<int> UnfinishedBodies::finished_request(const char* path, std::size_t body_bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
  const std::string names[] = {":method", ":scheme", ":authority", ":path", "content-length"};
  const std::string values[] = {"POST", "http", authority_, path, std::to_string(body_bytes)};
  std::vector<nghttp2_nv> headers;
  for (int i = 0; i < 5; ++i)
    headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(names[i].data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(values[i].data())), names[i].size(),
                       values[i].size(), NGHTTP2_NV_FLAG_NONE});
  // The counter is a member because the session may still read through its pointer after this call
  // returns, for instance when the status comes before the whole body is sent.
  finished_left_ = body_bytes;
  nghttp2_data_provider body{};
  body.source.ptr = &finished_left_;
  body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
    std::size_t& remaining = *static_cast<std::size_t*>(source->ptr);
    const std::size_t n = std::min(length, remaining);
    std::memset(buf, 'f', n);
    remaining -= n;
    // The end flag goes with the last bytes; an empty body sets it at the first call, with no
    // bytes.
    if (remaining == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, nullptr);
  if (id < 0) return std::nullopt;
  char buf[65536];
  for (;;) {
    for (const auto& [stream, status] : answered_)
      if (stream == id) return status;
    // Sending again on each turn lets the body continue as window updates arrive. send_now also
    // fails when there is no connection, which guards the use of it below.
    if (!send_now() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{connection_->fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(connection_->fd(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
      return std::nullopt;
  }
}

// Sends body bytes on all clients until the total reaches enough or the server stops granting
// window. The total may exceed enough, as it is compared only between rounds.
std::optional<std::size_t> UnfinishedBodies::send_all_granted(
    const std::vector<std::unique_ptr<UnfinishedBodies>>& clients, std::size_t enough,
    std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  // Two rounds in a row without progress end the loop. With totals of 65535, 65535 and 65535, the
  // first round resets the count, the next two raise it to 1 and 2, and 65535 is returned.
  for (int quiet_rounds = 0; quiet_rounds < 2 && sent < enough;) {
    for (auto& c : clients)
      if (!c->send_now() || !c->ping()) return std::nullopt;
    // Waiting starts only after every client has sent, and the acknowledgements bring in window
    // granted so far for the next round to use.
    for (auto& c : clients)
      if (!c->read_until_answered(deadline)) return std::nullopt;
    std::size_t now_sent = 0;
    for (auto& c : clients) now_sent += c->body_sent();
    quiet_rounds = now_sent == sent ? quiet_rounds + 1 : 0;
    sent = now_sent;
  }
  return sent;
}

// Splits pipelined answers into head and body, leaving out an incomplete last one. For a 38-byte
// head announcing content-length 2, the answer is taken once 40 bytes are there. An answer without
// that header is taken as having no body.
std::vector<std::pair<std::string, std::string>> split_answers(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string head = raw.substr(pos, end + 4 - pos);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto cl = lower.find("content-length:"); cl != std::string::npos) length = std::stoul(lower.substr(cl + 15));
    // An interim answer still gets its own entry, so it counts towards the number read_answers
    // waits for.
    if (lower.rfind("http/1.1 1", 0) == 0) length = 0;  // 1xx has no body
    if (end + 4 + length > raw.size()) break;
    out.emplace_back(head, raw.substr(end + 4, length));
    pos = end + 4 + length;
  }
  return out;
}

}  // namespace ztest_http

#pragma once
// A block explorer served on loopback from fixtures in the explorer's own
// answer format: GET {base}/tx/{id} and GET {base}/blocks/tip/height. Each
// route can be given a status, a raw body and a delay; every request path is
// recorded, and answers can be held until the test lets them go. Plain HTTP,
// or any other stream (TLS) through a connection wrapper.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace ztest {

class FakeExplorer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    int delay_ms = 0;
    std::string location;  // sent as the Location header when not empty
  };

  /// The byte stream of one accepted connection.
  struct Stream {
    virtual ~Stream() = default;
    virtual long read(char* buf, std::size_t n) = 0;
    virtual void write(const std::string& data) = 0;
  };
  /// Wraps an accepted socket; nullptr drops the connection (a failed handshake).
  using Wrap = std::function<std::unique_ptr<Stream>(int fd)>;

  FakeExplorer() : FakeExplorer("http", {}) {}
  FakeExplorer(std::string scheme, Wrap wrap) : scheme_(std::move(scheme)), wrap_(std::move(wrap)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeExplorer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    released_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }

  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/api"; }
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void set_tx(const std::string& id, std::string body) { set("/api/tx/" + id, Route{200, std::move(body), 0}); }
  void set_tip(std::string body) { set("/api/blocks/tip/height", Route{200, std::move(body), 0}); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void clear_paths() {
    std::lock_guard lock(mu_);
    paths_.clear();
  }
  /// From now on each request is read and recorded, then left unanswered
  /// until release(): an explorer that has stopped answering.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  /// Answers the held requests, and those to come, as their routes say.
  void release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    released_.notify_all();
  }
  /// Requests read and not answered because answers are held.
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { answer(c); });
    }
  }
  struct PlainStream : Stream {
    explicit PlainStream(int fd) : fd(fd) {}
    long read(char* buf, std::size_t n) override { return ::recv(fd, buf, n, 0); }
    void write(const std::string& data) override { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
    int fd;
  };
  void answer(int c) {
    std::unique_ptr<Stream> stream = wrap_ ? wrap_(c) : std::make_unique<PlainStream>(c);
    if (stream) exchange(*stream);
    stream.reset();
    ::close(c);
  }
  void exchange(Stream& stream) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const auto n = stream.read(buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{404, "Transaction not found", 0};
    {
      std::unique_lock lock(mu_);
      paths_.push_back(path);
      ++held_;
      released_.wait(lock, [this] { return !holding_ || stop_; });
      --held_;
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    if (route.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(route.delay_ms));
    const std::string location = route.location.empty() ? "" : "Location: " + route.location + "\r\n";
    const std::string head = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Type: text/plain\r\n" +
                             location + "Content-Length: " + std::to_string(route.body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    stream.write(head + route.body);
  }

  std::string scheme_;
  Wrap wrap_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool holding_ = false;
  std::size_t held_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<std::string> paths_;
};

/// A deposit transaction in the explorer's format: pays `custody` `value`
/// satoshis and commits to `recipient_hex20` (40 hex digits) in an OP_RETURN.
inline std::string deposit_tx(const std::string& txid, const std::string& custody, const std::string& value,
                              const std::string& recipient_hex20, const std::string& status =
                                  R"({"confirmed":true,"block_height":840000,"block_hash":"00000000000000000002a7c4c1e48d76c5a37902165a270156b7a8d72728a054","block_time":1713571767})") {
  const std::string commitment =
      recipient_hex20.empty()
          ? std::string()
          : R"(,{"scriptpubkey":"6a14)" + recipient_hex20 + R"(","scriptpubkey_asm":"OP_RETURN OP_PUSHBYTES_20 )" +
                recipient_hex20 + R"(","scriptpubkey_type":"op_return","value":0})";
  return R"({"txid":")" + txid + R"(","version":2,"locktime":0,
 "vin":[{"txid":"3e0a7b2c4f6d8e1a5b9c0d2e4f6a8b1c3d5e7f9a0b2c4d6e8f1a3b5c7d9e0f2a","vout":0,
   "prevout":{"scriptpubkey":"00148d7a0a3461e3891723e5fdf8129caa0075060cff","scriptpubkey_asm":"OP_0 OP_PUSHBYTES_20 8d7a0a3461e3891723e5fdf8129caa0075060cff",
     "scriptpubkey_type":"v0_p2wpkh","scriptpubkey_address":"bc1q34aq5drpuwy3wgl9lhup9892qp6svr8ldxxzz3","value":1010000},
   "scriptsig":"","scriptsig_asm":"","witness":["3044022047ac8e87","02d5d4d5"],"is_coinbase":false,"sequence":4294967293}],
 "vout":[{"scriptpubkey":"0014751e76e8199196d454941c45d1b3a323f1433bd6","scriptpubkey_asm":"OP_0 OP_PUSHBYTES_20 751e76e8199196d454941c45d1b3a323f1433bd6",
   "scriptpubkey_type":"v0_p2wpkh","scriptpubkey_address":")" + custody + R"(","value":)" + value + "}" + commitment + R"(],
 "size":234,"weight":609,"fee":10000,
 "status":)" + status + "}";
}

}  // namespace ztest

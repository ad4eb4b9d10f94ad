#pragma once
// Whether the client of a request is still there, asked by the work done for
// its answer on any thread. The transport marks a watch once its I/O thread
// sees the client go; a busy machine runs that thread late, so work about to
// do what only the client's answer justifies asks the socket itself.
#include <atomic>
#include <memory>

#include "util/mutex.hpp"

namespace zapi::http {

class ClientWatch {
 public:
  /// A connection's own watch.
  ClientWatch() = default;
  /// One request among others on a connection (an HTTP/2 stream): gone once
  /// it is reset, or once its connection is gone.
  explicit ClientWatch(std::shared_ptr<const ClientWatch> connection) : connection_(std::move(connection)) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  /// What the transport has seen: costs nothing, but is late by as long as
  /// the connection's I/O thread is.
  bool gone() const {
    return gone_.load(std::memory_order_relaxed) || (connection_ && connection_->gone());
  }
  /// Whether the client is gone now: what the transport has seen, or the
  /// close (FIN) or reset (RST) the kernel already holds for the socket,
  /// however late its I/O thread. One system call, safe on any thread.
  bool gone_now() const;

  /// The transport's side: the client went (its connection closed, or its stream was reset).
  void mark_gone() { gone_.store(true, std::memory_order_relaxed); }
  /// The socket gone_now asks (on a connection's own watch).
  void watch_socket(int fd);
  /// Called before the socket is closed, whose number may then be reused at
  /// once: gone_now asks it no more, and the client is gone.
  void socket_closing();

 private:
  std::atomic<bool> gone_{false};
  const std::shared_ptr<const ClientWatch> connection_;
  // Held while the socket is asked, so that it is not closed (and its number
  // reused) meanwhile.
  mutable util::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace zapi::http

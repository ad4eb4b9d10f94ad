#pragma once
// A small HTTP server on an ephemeral loopback port for the shell's tests:
// answers each request with a handler and records what it received.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zshell_test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
};

struct FakeAnswer {
  unsigned status = 200;
  std::string body;
  std::string location;
  std::string content_type = "application/json";
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const SeenRequest&)>;

  /// On `port` when one is given, else on an ephemeral one.
  explicit FakeHttpServer(Handler handler, const std::string& address = "127.0.0.1", std::uint16_t port = 0)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with one connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      SeenRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                       std::string(request[http::field::content_type])};
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      FakeAnswer answer = handler_(seen);
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      response.set(http::field::content_type, answer.content_type);
      if (!answer.location.empty()) response.set(http::field::location, answer.location);
      response.body() = answer.body;
      response.prepare_payload();
      response.keep_alive(false);
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

inline FakeAnswer json_answer(std::string body, unsigned status = 200) { return FakeAnswer{status, std::move(body), {}}; }

/// What a node answers to the launcher's questions of what holds its port
/// (GET /health and GET /); nothing for any other request.
inline std::optional<FakeAnswer> node_answer(const SeenRequest& seen) {
  if (seen.method != "GET") return std::nullopt;
  if (seen.target == "/health") return FakeAnswer{200, "OK", {}, "text/plain; charset=utf-8"};
  if (seen.target == "/")
    return json_answer(
        R"({"chain_id":"0x52736851","chain_id_decimal":1383295057,"jsonrpc":"/jsonrpc","landing":"/index.html",)"
        R"("name":"Zanvo Network Chain","status":"running","version":"3.2.1"})");
  return std::nullopt;
}

}  // namespace zshell_test

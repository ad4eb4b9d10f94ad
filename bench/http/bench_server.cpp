// A small server for bench/http.sh while the node program is not there:
// the transport with /health answered as the node answers it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/console.hpp"
#include "zapi/http/server.hpp"

// Without an argument the port is 0, which lets the system pick a free one.
int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  zapi::http::raise_open_file_limit();
  zapi::http::Runtime runtime;
  auto fd = zapi::http::bind_listener("127.0.0.1", port);
  if (!fd) {
    std::fprintf(stderr, "bind: %s\n", fd.error().c_str());
    return 1;
  }
  // Only the exact path /health gets the OK; others get a 404 with no body set. Both carry the
  // same cross-origin headers, added after the branch.
  auto handler = [](zapi::http::Request&& req) -> zapi::http::Reply {
    zapi::http::Response r;
    if (req.path == "/health") {
      r.add_header("content-type", "text/plain; charset=utf-8");
      r.body = "OK";
    } else {
      r.status = 404;
    }
    r.add_header("access-control-allow-origin", "*");
    r.add_header("access-control-expose-headers", "*");
    r.add_header("vary", "origin, access-control-request-method, access-control-request-headers");
    return r;
  };
  // Printed from the bound socket, so the caller learns the real port even when 0 was asked for.
  // The flush matters because stdout to a pipe is buffered and main goes on to wait.
  std::printf("%u\n", zapi::http::listener_port(*fd));
  std::fflush(stdout);
  zapi::http::ServerOptions options;
  // The options hold a pointer to this sink, so it has to stay in main's scope while requests are
  // served.
  util::ConsoleSink console;
  options.log = &console;
  auto st = zapi::http::serve_http(runtime, *fd, handler, options);
  if (!st) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

// Ten thousand idle connections do not stop /health from answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "support/prerequisite.hpp"

using namespace ztest_http;

// Puts the transport under pressure from connections held by a separate process and checks that it
// still answers /health. Both tests fork a shell that runs the helper with a pipe as its standard
// input; closing the write end ends the helper, and waitpid then collects it. The first test
// learns from a file that the helper has connected, while the second lowers this process's own
// descriptor limit and measures the processor time it uses.
TEST(IdleConnections, TenThousandIdleDoNotStopHealth) {
  auto limit = zapi::http::raise_open_file_limit();
  // The accepted ends of the 10,000 connections are descriptors of this process, which leaves 300
  // for everything else.
  ZTEST_REQUIRE(limit >= 10'300, "open-file limit " << limit << " is below 10,300");
  TestServer server;
  server.start([](zapi::http::Request&&) -> zapi::http::Reply {
    zapi::http::Response r;
    r.body = "OK";
    return r;
  });
  std::string cmd = std::string(ZAPI_HTTP_IDLE_CLIENTS) + " " + std::to_string(server.port) + " 10000";
  // The helper keeps its connections while its standard input stays open.
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::close(to_child[1]);
    ::execl("/bin/sh", "sh", "-c", (cmd + " > " + ::testing::TempDir() + "idle_ready.txt").c_str(), nullptr);
    _exit(127);
  }
  ::close(to_child[0]);
  std::string ready_path = ::testing::TempDir() + "idle_ready.txt";
  std::string ready;
  // Waits up to 30 seconds (300 times 100 ms); the file may be absent or still empty, so only a
  // newline ends the wait early.
  for (int i = 0; i < 300 && ready.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (FILE* f = std::fopen(ready_path.c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) ready = buf;
      std::fclose(f);
    }
  }
  EXPECT_EQ(ready, "ready 10000\n");
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(server.url("/health"));
    EXPECT_EQ(r.body, "OK") << r.error;
    FetchOptions h2;
    h2.http2_prior_knowledge = true;
    EXPECT_EQ(fetch(server.url("/health"), h2).body, "OK");
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::remove(ready_path.c_str());
}

// Out of descriptors, the accept loop waits instead of spinning, and serves
// again once descriptors are free.
TEST(AcceptLoop, PausesWhenOutOfDescriptors) {
  TestServer server;
  zapi::http::ServerOptions o;
  server.start([](zapi::http::Request&&) -> zapi::http::Reply {
    zapi::http::Response r;
    r.body = "OK";
    return r;
  }, o);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  // Ends one above the highest open descriptor: with 20 the highest, open_now is 21 and the limit
  // 25, so new descriptors can only be 21 to 24 or gaps below.
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) open_now = fd + 1;
  rlimit low = saved;
  // Only the soft limit drops, so it can be raised again; the helper inherits it but lifts its own
  // to the hard limit and can still open 40 sockets.
  low.rlim_cur = static_cast<rlim_t>(open_now + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  std::string cmd = std::string(ZAPI_HTTP_IDLE_CLIENTS) + " " + std::to_string(server.port) + " 40 >/dev/null";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::close(to_child[1]);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    _exit(127);
  }
  ::close(to_child[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A spinning loop would burn about a second of processor time here.
  EXPECT_LT(cpu_us(after) - cpu_us(before), 300'000L);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The fetch below opens its socket in this process too, so the limit has to be back first.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(fetch(server.url("/health")).body, "OK");
  EXPECT_TRUE(server.log.err_lines().empty());  // the plain listener prints nothing
}

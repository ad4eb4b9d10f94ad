#pragma once
// Runs part of a test in a child process where some system calls fail at
// once with a chosen errno (a seccomp filter), as they do on a file system or
// disk that lacks or refuses them: link(2) on a folder without hard links,
// fsync(2) on a failing disk. The child does file work only; the parent
// checks what it left.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace ztest {

struct RefusedCall {
  long number;  // __NR_…
  int error;    // what it fails with
};

/// The exit status `body` gave (it returns 0 to 254), or -1 when the filter
/// could not be set or the child did not end by itself.
inline int run_with_refused_calls(const std::vector<RefusedCall>& refused, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const auto& call : refused) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

/// link(2) and linkat(2) refused as a file system without hard links refuses them.
inline std::vector<RefusedCall> no_hard_links(int error) {
  std::vector<RefusedCall> calls{{__NR_linkat, error}};
#ifdef __NR_link
  calls.push_back({__NR_link, error});
#endif
  return calls;
}

}  // namespace ztest

// SPDX-License-Identifier: MIT
// What another local process can plant at one of the library's fixed paths, and a guard that
// turns a call that would wait for ever on such a file into a failure of the test.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "harness.h"

namespace hostile {

// While one lives, a system call that blocks for longer than `seconds` is interrupted (EINTR),
// every time, so that a library call stuck on FIFOs returns and the test fails instead of
// hanging.
class BlockingGuard {
 public:
  explicit BlockingGuard(long seconds = 5) {
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no SA_RESTART: the blocked call fails with EINTR
    sigaction(SIGALRM, &interrupt, &saved_);
    const itimerval every = {{seconds, 0}, {seconds, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~BlockingGuard() {
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_, nullptr);
  }
  BlockingGuard(const BlockingGuard&) = delete;
  BlockingGuard& operator=(const BlockingGuard&) = delete;

 private:
  struct sigaction saved_ {};
};

// A FIFO with no writer: opening it for reading waits until one comes.
inline void plantFifo(const std::string& path) {
  harness::removePath(path);
  ASSERT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
}

}  // namespace hostile

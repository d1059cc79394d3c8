// SPDX-License-Identifier: MIT
// Python's own HTTP server on port 80 of an address in the sandbox, in a process of its own, so
// that its connections are none of the test process's descriptors. It serves `directory`/www
// and logs to `directory`/http.log.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace harness {

class PythonHttpServer {
 public:
  PythonHttpServer(const char* address, const std::string& directory) : address_(address) {
    mustRun("mkdir -p " + directory + "/www");
    mustRun("python3 -B -m http.server --bind " + address_ + " --directory " + directory +
            "/www 80 >" + directory + "/http.log 2>&1 & echo $! >" + directory + "/http.pid");
    pid_ = static_cast<pid_t>(std::strtol(readFile(directory + "/http.pid").c_str(), nullptr, 10));
    for (int tries = 0; tries < 600 && !listens(); ++tries) {
      usleep(50 * 1000);
    }
  }
  ~PythonHttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  bool listens() const {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(80);
    inet_pton(AF_INET, address_.c_str(), &peer.sin_addr);
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    close(probe);
    return connected;
  }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

}  // namespace harness

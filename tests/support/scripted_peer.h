// SPDX-License-Identifier: MIT
// A scripted HTTP peer on the time server's configured address (KAVOPLEX_TIME_SERVER, port 80),
// which the test puts on the sandbox's loopback: a thread that answers one request with raw
// bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace scripted {

constexpr char SERVER[] = KAVOPLEX_TIME_SERVER;
constexpr int HTTP_PORT = 80;
constexpr int PEER_PATIENCE_MS = 5000;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

inline sockaddr_in serverAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_PORT);
  inet_pton(AF_INET, SERVER, &address.sin_addr);
  return address;
}

inline int listeningSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = serverAddress();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    ADD_FAILURE() << "cannot listen on " << SERVER << ":" << HTTP_PORT << ": "
                  << std::strerror(errno);
  }
  return fd;
}

inline bool readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, PEER_PATIENCE_MS) == 1;
}

// Accepts one connection, reads the request head and, after `delay`, answers with `response`
// byte for byte, then ends its side, or with `hangUp` clear waits for the library to end the
// connection. The
// connection is kept in a descriptor taken before the call, so the set of descriptors is the
// same before and after the library's call.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string response, bool hangUp = true,
                        std::chrono::milliseconds delay = {})
      : listener_(listeningSocket()),
        connection_(dup(listener_.get())),
        response_(std::move(response)),
        hangUp_(hangUp),
        delay_(delay),
        thread_([this] { answer(); }) {}
  ~ScriptedPeer() { finish(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The peer's side of the connection, once the library's request has come.
  int connection() const { return connection_.get(); }

  // What the library sent; valid once the call has returned.
  std::string request() {
    finish();
    return request_;
  }

 private:
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void answer() {
    if (!readable(listener_.get())) {
      return;
    }
    const int accepted = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      return;
    }
    dup3(accepted, connection_.get(), O_CLOEXEC);
    close(accepted);
    const int fd = connection_.get();
    char chunk[1024];
    while (request_.find("\r\n\r\n") == std::string::npos && readable(fd)) {
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        break;
      }
      request_.append(chunk, static_cast<size_t>(got));
    }
    std::this_thread::sleep_for(delay_);
    send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
    if (hangUp_) {
      shutdown(fd, SHUT_WR);
    } else if (readable(fd)) {
      recv(fd, chunk, sizeof chunk, 0);
    }
  }

  Descriptor listener_;
  Descriptor connection_;
  std::string response_;
  bool hangUp_;
  std::chrono::milliseconds delay_;
  std::string request_;
  std::thread thread_;
};

}  // namespace scripted

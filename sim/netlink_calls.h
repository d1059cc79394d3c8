// SPDX-License-Identifier: MIT
// The socket calls that libnl makes on a generic netlink socket, answered by the fake kernel of
// nl80211_driver.h for the sockets it made, handed to the C library for every other one. Included
// by exactly one source of each program or library that carries the fake, which defines
// fakes::netlinkSockets() and its own socket().
#pragma once

#include <dlfcn.h>

#include "nl80211_driver.h"

namespace fakes {

NetlinkSockets& netlinkSockets();

namespace netlink_calls {

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

inline msghdr singleBuffer(void* buffer, size_t length, iovec& part, sockaddr* address,
                           socklen_t addressLength) {
  part = {buffer, length};
  msghdr message{};
  message.msg_name = address;
  message.msg_namelen = addressLength;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  return message;
}

}  // namespace netlink_calls
}  // namespace fakes

extern "C" __attribute__((visibility("default"))) int bind(int fd, const sockaddr* address,
                                                           socklen_t length) noexcept {
  static const auto real =
      fakes::netlink_calls::next<int (*)(int, const sockaddr*, socklen_t)>("bind");
  return fakes::netlinkSockets().owns(fd) ? fakes::netlinkSockets().bind(fd, address, length)
                                          : real(fd, address, length);
}

extern "C" __attribute__((visibility("default"))) int getsockname(int fd, sockaddr* address,
                                                                  socklen_t* length) noexcept {
  static const auto real =
      fakes::netlink_calls::next<int (*)(int, sockaddr*, socklen_t*)>("getsockname");
  return fakes::netlinkSockets().owns(fd) ? fakes::netlinkSockets().name(fd, address, length)
                                          : real(fd, address, length);
}

// setsockopt, sendmsg and recvmsg have a second name in the C library, which a caller built with
// a 64-bit time_t on a 32-bit target reaches (__setsockopt64, __sendmsg64, __recvmsg64; the
// records are the same, only the time stamps of the control messages differ). Each entry stands
// in front of one name and hands on to the C library's definition of that name; this file's own
// build decides which of them the C name means, so the entries are named by assembler labels.
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses): each entry needs a name
#define KAVOPLEX_NETLINK_ENTRY(name) kavoplex_netlink_##name

// Buffer sizes and netlink options are taken and change nothing.
#define KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(name)                                                 \
  extern "C" int KAVOPLEX_NETLINK_ENTRY(name)(int fd, int level, int option, const void* value, \
                                              socklen_t length) noexcept __asm__(#name);        \
  extern "C" __attribute__((visibility("default"))) int KAVOPLEX_NETLINK_ENTRY(name)(           \
      int fd, int level, int option, const void* value, socklen_t length) noexcept {            \
    static const auto real =                                                                    \
        fakes::netlink_calls::next<int (*)(int, int, int, const void*, socklen_t)>(#name);      \
    return fakes::netlinkSockets().owns(fd) ? 0 : real(fd, level, option, value, length);       \
  }
#define KAVOPLEX_NETLINK_SENDMSG_ENTRY(name)                                              \
  extern "C" ssize_t KAVOPLEX_NETLINK_ENTRY(name)(int fd, const msghdr* message,          \
                                                  int flags) __asm__(#name);              \
  extern "C" __attribute__((visibility("default"))) ssize_t KAVOPLEX_NETLINK_ENTRY(name)( \
      int fd, const msghdr* message, int flags) {                                         \
    static const auto real =                                                              \
        fakes::netlink_calls::next<ssize_t (*)(int, const msghdr*, int)>(#name);          \
    return fakes::netlinkSockets().owns(fd) ? fakes::netlinkSockets().send(fd, *message)  \
                                            : real(fd, message, flags);                   \
  }
#define KAVOPLEX_NETLINK_RECVMSG_ENTRY(name)                                                       \
  extern "C" ssize_t KAVOPLEX_NETLINK_ENTRY(name)(int fd, msghdr* message,                         \
                                                  int flags) __asm__(#name);                       \
  extern "C" __attribute__((visibility("default"))) ssize_t KAVOPLEX_NETLINK_ENTRY(name)(          \
      int fd, msghdr* message, int flags) {                                                        \
    static const auto real = fakes::netlink_calls::next<ssize_t (*)(int, msghdr*, int)>(#name);    \
    return fakes::netlinkSockets().owns(fd) ? fakes::netlinkSockets().receive(fd, *message, flags) \
                                            : real(fd, message, flags);                            \
  }

KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(setsockopt)
KAVOPLEX_NETLINK_SENDMSG_ENTRY(sendmsg)
KAVOPLEX_NETLINK_RECVMSG_ENTRY(recvmsg)
#if defined(__GLIBC__) && __TIMESIZE == 32
KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(__setsockopt64)
KAVOPLEX_NETLINK_SENDMSG_ENTRY(__sendmsg64)
KAVOPLEX_NETLINK_RECVMSG_ENTRY(__recvmsg64)
#endif
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)

extern "C" __attribute__((visibility("default"))) ssize_t sendto(int fd, const void* buffer,
                                                                 size_t length, int flags,
                                                                 const sockaddr* address,
                                                                 socklen_t addressLength) {
  static const auto real = fakes::netlink_calls::next<ssize_t (*)(
      int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (!fakes::netlinkSockets().owns(fd)) {
    return real(fd, buffer, length, flags, address, addressLength);
  }
  iovec part{};
  const msghdr message =
      fakes::netlink_calls::singleBuffer(const_cast<void*>(buffer), length, part, nullptr, 0);
  return fakes::netlinkSockets().send(fd, message);
}

extern "C" __attribute__((visibility("default"))) ssize_t recvfrom(int fd, void* buffer,
                                                                   size_t length, int flags,
                                                                   sockaddr* address,
                                                                   socklen_t* addressLength) {
  static const auto real =
      fakes::netlink_calls::next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>(
          "recvfrom");
  if (!fakes::netlinkSockets().owns(fd)) {
    return real(fd, buffer, length, flags, address, addressLength);
  }
  iovec part{};
  msghdr message = fakes::netlink_calls::singleBuffer(
      buffer, length, part, address, addressLength != nullptr ? *addressLength : 0);
  const ssize_t got = fakes::netlinkSockets().receive(fd, message, flags);
  if (addressLength != nullptr) {
    *addressLength = message.msg_namelen;
  }
  return got;
}

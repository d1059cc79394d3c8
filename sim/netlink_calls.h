// SPDX-License-Identifier: MIT
// The socket calls that libnl makes on a generic netlink socket (bind, getsockname, setsockopt,
// sendmsg and recvmsg, besides socket and close), answered by the fake kernel of
// nl80211_driver.h for the sockets it made, handed to the C library for every other one. Included
// by exactly one source of each program or library that carries the fake, which defines
// fakes::netlinkSockets() and its own socket().
//
// setsockopt, sendmsg and recvmsg have a second name in the C library, which a caller built with
// a 64-bit time_t on a 32-bit target reaches (__setsockopt64, __sendmsg64, __recvmsg64: the
// records are the same, only the time stamps of control messages differ). Each entry stands in
// front of one name and hands on to the C library's definition of that name; this file's own
// build decides which of them the C name means, so the entries are named by assembler labels.
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses): each entry needs a name
#pragma once

#include <dlfcn.h>

#include "nl80211_driver.h"

namespace fakes {

NetlinkSockets& netlinkSockets() noexcept;

namespace netlink_calls {

template <class Function>
Function next(const char* name) noexcept {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// SO_RCVTIMEO under either of its numbers (a 64-bit time_t on a 32-bit target has its own).
inline bool isReceiveTimeout(int level, int option) {
#ifdef SO_RCVTIMEO_NEW
  return level == SOL_SOCKET && (option == SO_RCVTIMEO_OLD || option == SO_RCVTIMEO_NEW);
#else
  return level == SOL_SOCKET && option == SO_RCVTIMEO;
#endif
}

}  // namespace netlink_calls
}  // namespace fakes

#define KAVOPLEX_NETLINK_ENTRY(label) kavoplex_netlink_##label
// The C library's definition of `label`, looked up as the program loads, before any thread starts.
#define KAVOPLEX_NETLINK_REAL(label) kavoplex_netlink_real_##label
#define KAVOPLEX_NETLINK_LOOK_UP(label, Function)                   \
  namespace fakes::netlink_calls {                                  \
  const auto KAVOPLEX_NETLINK_REAL(label) = next<Function>(#label); \
  }

#define KAVOPLEX_NETLINK_BIND_ENTRY(label)                                                 \
  KAVOPLEX_NETLINK_LOOK_UP(label, int (*)(int, const sockaddr*, socklen_t))                \
  extern "C" int KAVOPLEX_NETLINK_ENTRY(label)(int fd, const sockaddr* address,            \
                                               socklen_t length) noexcept __asm__(#label); \
  extern "C" __attribute__((visibility("default"))) int KAVOPLEX_NETLINK_ENTRY(label)(     \
      int fd, const sockaddr* address, socklen_t length) noexcept {                        \
    return fakes::netlinkSockets().owns(fd)                                                \
               ? fakes::netlinkSockets().bind(fd, address, length)                         \
               : fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, address, length);  \
  }
#define KAVOPLEX_NETLINK_GETSOCKNAME_ENTRY(label)                                           \
  KAVOPLEX_NETLINK_LOOK_UP(label, int (*)(int, sockaddr*, socklen_t*))                      \
  extern "C" int KAVOPLEX_NETLINK_ENTRY(label)(int fd, sockaddr* address,                   \
                                               socklen_t* length) noexcept __asm__(#label); \
  extern "C" __attribute__((visibility("default"))) int KAVOPLEX_NETLINK_ENTRY(label)(      \
      int fd, sockaddr* address, socklen_t* length) noexcept {                              \
    return fakes::netlinkSockets().owns(fd)                                                 \
               ? fakes::netlinkSockets().name(fd, address, length)                          \
               : fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, address, length);   \
  }
// Buffer sizes and netlink options are taken and change nothing; the receive timeout is the local
// socket's, which a receive with nothing to read waits on.
#define KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(label)                                                 \
  KAVOPLEX_NETLINK_LOOK_UP(label, int (*)(int, int, int, const void*, socklen_t))                \
  extern "C" int KAVOPLEX_NETLINK_ENTRY(label)(int fd, int level, int option, const void* value, \
                                               socklen_t length) noexcept __asm__(#label);       \
  extern "C" __attribute__((visibility("default"))) int KAVOPLEX_NETLINK_ENTRY(label)(           \
      int fd, int level, int option, const void* value, socklen_t length) noexcept {             \
    return fakes::netlinkSockets().owns(fd) &&                                                   \
                   !fakes::netlink_calls::isReceiveTimeout(level, option)                        \
               ? 0                                                                               \
               : fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, level, option, value,    \
                                                                    length);                     \
  }
#define KAVOPLEX_NETLINK_SENDMSG_ENTRY(label)                                              \
  KAVOPLEX_NETLINK_LOOK_UP(label, ssize_t (*)(int, const msghdr*, int))                    \
  extern "C" ssize_t KAVOPLEX_NETLINK_ENTRY(label)(int fd, const msghdr* message,          \
                                                   int flags) __asm__(#label);             \
  extern "C" __attribute__((visibility("default"))) ssize_t KAVOPLEX_NETLINK_ENTRY(label)( \
      int fd, const msghdr* message, int flags) {                                          \
    return fakes::netlinkSockets().owns(fd)                                                \
               ? fakes::netlinkSockets().send(fd, *message)                                \
               : fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, message, flags);   \
  }
#define KAVOPLEX_NETLINK_RECVMSG_ENTRY(label)                                                 \
  KAVOPLEX_NETLINK_LOOK_UP(label, ssize_t (*)(int, msghdr*, int))                             \
  extern "C" ssize_t KAVOPLEX_NETLINK_ENTRY(label)(int fd, msghdr* message,                   \
                                                   int flags) __asm__(#label);                \
  extern "C" __attribute__((visibility("default"))) ssize_t KAVOPLEX_NETLINK_ENTRY(label)(    \
      int fd, msghdr* message, int flags) {                                                   \
    return fakes::netlinkSockets().owns(fd)                                                   \
               ? fakes::netlinkSockets().receive(                                             \
                     fd, *message, flags,                                                     \
                     [&] {                                                                    \
                       return fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, message, \
                                                                                 flags);      \
                     })                                                                       \
               : fakes::netlink_calls::KAVOPLEX_NETLINK_REAL(label)(fd, message, flags);      \
  }

// The entries are defined here, in a header, because each program includes it from one source.
// NOLINTBEGIN(misc-definitions-in-headers)
KAVOPLEX_NETLINK_BIND_ENTRY(bind)
KAVOPLEX_NETLINK_GETSOCKNAME_ENTRY(getsockname)
KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(setsockopt)
KAVOPLEX_NETLINK_SENDMSG_ENTRY(sendmsg)
KAVOPLEX_NETLINK_RECVMSG_ENTRY(recvmsg)
#if defined(__GLIBC__) && __TIMESIZE == 32
KAVOPLEX_NETLINK_SETSOCKOPT_ENTRY(__setsockopt64)
KAVOPLEX_NETLINK_SENDMSG_ENTRY(__sendmsg64)
KAVOPLEX_NETLINK_RECVMSG_ENTRY(__recvmsg64)
#endif
// NOLINTEND(misc-definitions-in-headers)
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)

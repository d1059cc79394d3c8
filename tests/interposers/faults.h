// SPDX-License-Identifier: MIT
// The fault interposer. It is linked into each executable that injects faults, so it stands in
// front of the C library for the library and for what the library uses (libxml2, libcurl,
// libcrypto). Calls made by the test's own code (and by the C++ runtime on its behalf) are never
// failed or counted. The stdio closes
// are failed at their own name, since the C library's stdio reaches close internally, where no
// interposer can stand. The platform libraries are the stand-ins, fed from
// the environment; only the clock is faked. wlan0's card is the simulator's fake wireless driver's,
// which the executable links so that the interposers here stand in front of it: only nl80211
// answers for the card, so the wireless calls take the fallback, and its socket calls (bind,
// setsockopt, getsockname, sendmsg, recvmsg, made by libnl) are failed in turn like the others.
//
// What the fault-injection tests arm, and what the interposer counts and saw.
#pragma once

#include <atomic>
#include <cerrno>

namespace faults {

enum Kind {
  OPEN,
  READ,
  WRITE,
  CLOSE,
  FFLUSH,
  RENAME,
  MALLOC,
  SOCKET,
  IOCTL,
  FCLOSE,
  BIND,
  SETSOCKOPT,
  GETSOCKNAME,
  SENDMSG,
  RECVMSG,
  FSYNC,
  GETRANDOM,
  EPOLL_CREATE,
  EPOLL_CTL,
  EPOLL_WAIT,
  INOTIFY_INIT,
  INOTIFY_ADD_WATCH,
  TIMERFD_CREATE,
  TIMERFD_SETTIME,
  RECV,
  POLL,
  KINDS
};
// Calls that are counted (see `counting`) but never disturbed: how the readers look at a path,
// and the allocations other than malloc.
enum Looked { FSTAT = KINDS, STAT, LSTAT, ACCESS, CALLOC, REALLOC, NEW, COUNTED_KINDS };

struct KindInfo {
  const char* name;
  int error;
};

constexpr KindInfo KIND_INFO[KINDS] = {
    {"open", EMFILE},
    {"read", EIO},
    {"write", ENOSPC},
    {"close", EIO},
    {"fflush", ENOSPC},
    {"rename", EIO},
    {"malloc", ENOMEM},
    {"socket", EMFILE},
    {"ioctl", EIO},
    {"fclose", EIO},
    {"bind", EADDRINUSE},
    {"setsockopt", ENOBUFS},
    {"getsockname", ENOBUFS},
    {"sendmsg", ENOBUFS},
    {"recvmsg", ENOBUFS},
    {"fsync", EIO},
    {"getrandom", ENOSYS},
    {"epoll_create1", EMFILE},
    {"epoll_ctl", ENOMEM},
    {"epoll_wait", EINTR},
    {"inotify_init1", EMFILE},
    {"inotify_add_watch", ENOSPC},
    {"timerfd_create", EMFILE},
    {"timerfd_settime", EINVAL},
    {"recv", ENOBUFS},
    {"poll", EINTR},
};

// What the chosen call does instead of its work. Only reads and writes are interrupted or cut
// short.
enum Effect { FAILS, INTERRUPTED, HALF_DONE, HALF_DONE_THEN_FAILS, EFFECTS };

struct EffectInfo {
  const char* name;
  bool failure;  // whether a call fails, so that the function may fail or degrade
};

constexpr EffectInfo EFFECT_INFO[EFFECTS] = {
    {"fails", true},
    {"is interrupted once", false},
    {"does half its count", false},
    {"does half its count and the next one fails", true},
};

inline bool appliesTo(Effect effect, Kind kind) {
  return effect == FAILS || kind == READ || kind == WRITE;
}

constexpr const char* LOOKED_NAMES[] = {"fstat",  "stat",    "lstat",       "access",
                                        "calloc", "realloc", "operator new"};

inline bool isAllocation(int kind) {
  return kind == MALLOC || kind == CALLOC || kind == REALLOC || kind == NEW;
}

inline const char* kindName(int kind) {
  return kind < KINDS ? KIND_INFO[kind].name : LOOKED_NAMES[kind - KINDS];
}

extern std::atomic<bool> armed;
// While set, every call of each kind made outside this test's own code is counted.
extern std::atomic<bool> counting;
extern long counted[COUNTED_KINDS];
extern Kind armedKind;
extern Effect armedEffect;
extern long failAt;    // the number of the call of armedKind that is disturbed
extern long calls;     // calls of armedKind counted so far
extern bool injected;  // whether the disturbed call came
extern bool followUpFailed;
// Whether a failure hit a read or write of the library's own, or its close of a file it wrote
// before any file was put in place.
extern bool ownFailure;
extern bool placed;  // whether the library has renamed or linked a file into place
// getrandom's draws in this run: draw n fills its buffer with the byte 0x11 * (n + 1), so that a
// secret drawn is the same in every run.
extern unsigned randomDraws;
// The first descriptor that the library opened or duplicated without close-on-exec.
extern char withoutCloseOnExec[160];

// Notes, once, which code is the test's own and which the library's.
void noteCodeRanges();

}  // namespace faults

// The sanitizers bring their own allocator, which must not be stood in front of.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool MALLOC_FAILS = true;
#else
constexpr bool MALLOC_FAILS = false;
#endif

// Mutexes locked by code that is neither the test's nor the library's (libxml2's, say), counted
// while `counting` is set. ThreadSanitizer must see every lock itself.
extern std::atomic<long> foreignLocks;
#if !defined(__SANITIZE_THREAD__)
constexpr bool LOCKS_COUNTED = true;
#else
constexpr bool LOCKS_COUNTED = false;
#endif

// SPDX-License-Identifier: MIT
// Fakes of what cannot exist here: the set's closed platform libraries, the system clock
// (clock.cpp) and the wireless driver (net_driver.h). Each fake is defined in the test executable
// and exported from it, so the dynamic linker binds the library's calls to it in place of the
// stand-in or the C library. Tests set a fake's answers and read what it was asked.
#pragma once

#include <dlfcn.h>
#include <sys/time.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace fakes {

// The definition that a fake stands in front of: the C library's, or the real library's.
template <class Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The path a descriptor is open on, as /proc/self/fd shows it; empty when it is not open.
std::string pathOfDescriptor(int descriptor);

// Registers how one fake returns to its defaults; every registered reset runs before each test.
bool onReset(void (*reset)());
void resetAll();

// The logging library: getLogLevel and checkModulePermitionByID.
struct LogGate {
  unsigned level = 37;               // what getLogLevel answers: every line is written
  int permission = 1;                // what checkModulePermitionByID answers
  int errnoLeftBehind = 0;           // when non-zero, both calls leave errno set to it
  int levelCalls = 0;                // how often getLogLevel was asked
  std::vector<int> permissionCalls;  // the module of every checkModulePermitionByID call
  std::function<void()> whenAsked;   // when set, runs at every getLogLevel, before it answers
};
extern LogGate logGate;

// A time of the fake clock: wider than a 32-bit target's timeval, so that a test can name times
// past 2038 whatever time_t its build chose.
struct Time {
  long long tv_sec = 0;
  long long tv_usec = 0;
};

// The system clock: gettimeofday and settimeofday, under every name the C library exports them
// as. While off, both go to the C library. A caller whose time_t is 32 bits wide cannot read a
// time past 2038: its gettimeofday fails with EOVERFLOW, as the C library's does.
struct Clock {
  bool enabled = false;
  // With `enabled`, the timers of CLOCK_REALTIME made from then on are the fake's too
  // (clock_timers.cpp): they follow the fake clock as moveClock and setClockElsewhere move it.
  bool timers = false;
  Time now = {};                  // what gettimeofday answers
  std::vector<Time> set;          // every time settimeofday was asked to set, in order
  int failWith = 0;               // when non-zero, both calls fail with this errno
  std::function<void()> whenSet;  // when set, runs at every settimeofday, before it answers
};
extern Clock clock;

// The fake clock runs on to `to`: the fake timers whose bound it reaches expire. (An assignment to
// clock.now moves no timer.)
void moveClock(const Time& to);
// Another process sets the clock to `to`: the fake timers armed with TFD_TIMER_ABSTIME |
// TFD_TIMER_CANCEL_ON_SET are cancelled, and the absolute ones whose bound it passed expire.
void setClockElsewhere(const Time& to);
// A closed descriptor is no fake timer any more.
void forgetTimer(int descriptor);

// getrandom: while predictable, call n (from 0) fills the first half of the buffer with the byte
// 0x11 * (n + 1) and the rest with zeros, so a name the library draws from it can be known, and
// planted, beforehand, and has leading zero digits: four bytes read as a word on these
// little-endian targets show as 00001111, then 00002222, ... beforeDraw, when set, runs with n
// just before: it can plant at the name about to be drawn once the library has cleared away what
// lay beside its file.
struct Randomness {
  bool predictable = false;
  unsigned calls = 0;
  std::function<void(unsigned call)> beforeDraw;
};
extern Randomness randomness;

// flock: while firstLockPrefix is set, the first lock asked for on a file whose path starts with
// it finds that another process got there first, as a writer's sweep of abandoned files can: it
// holds the file's lock until a request that would wait for it comes, or, with `removes`, it has
// already removed the file and let the lock go.
struct Locking {
  std::string firstLockPrefix;
  bool removes = false;
  bool met = false;  // whether that first lock came
  int holder = -1;   // the other process's descriptor while it holds the lock
};
extern Locking locking;

// close: a descriptor open on a path that starts with failPrefix is closed, and the call then
// fails with failWith, as a close that reports a lost write does.
struct Closing {
  std::string failPrefix;  // empty: every close is the C library's
  int failWith = EIO;
  int failed = 0;  // how many closes were made to fail
};
extern Closing closing;

// libcurl's handle creation: while initFails is set, curl_easy_init yields no handle, as it
// does when memory runs out; otherwise it is libcurl's own.
struct Curl {
  bool initFails = false;
};
extern Curl curl;

}  // namespace fakes

// SPDX-License-Identifier: MIT
// The system clock, answered from fakes::clock while it is enabled, so that no test changes the
// machine's time; disabled, both calls reach the C library (and inside the sandbox the real
// settimeofday is refused). Both are defined under every name the C library exports them as, so
// the fake answers a caller whatever time_t its build chose: with a 64-bit time_t on a 32-bit
// target, glibc calls them __gettimeofday64 and __settimeofday64, with records of 64-bit fields.
#include <sys/time.h>

#include <cerrno>
#include <limits>

#include "fakes.h"
#include "interpose.h"

namespace fakes {

Clock clock;

namespace {

[[maybe_unused]] const bool registered = onReset([] { clock = Clock{}; });

// The record that the target's own names take.
struct TargetTimeval {
  __time_t tv_sec;
  __suseconds_t tv_usec;
};

template <class Seconds>
bool holds(long long seconds) {
  return seconds >= std::numeric_limits<Seconds>::min() &&
         seconds <= std::numeric_limits<Seconds>::max();
}

template <class Record>
int readClock(int (*real)(Record*, void*), Record* now, void* zone) {
  if (!clock.enabled) {
    return real(now, zone);
  }
  if (clock.failWith != 0) {
    errno = clock.failWith;
    return -1;
  }
  using Seconds = decltype(Record::tv_sec);
  if (!holds<Seconds>(clock.now.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  now->tv_sec = static_cast<Seconds>(clock.now.tv_sec);
  now->tv_usec = static_cast<decltype(Record::tv_usec)>(clock.now.tv_usec);
  return 0;
}

template <class Record>
int setClock(int (*real)(const Record*, const struct timezone*), const Record* time,
             const struct timezone* zone) {
  if (!clock.enabled) {
    return real(time, zone);
  }
  if (clock.whenSet) {
    clock.whenSet();
  }
  if (clock.failWith != 0) {
    errno = clock.failWith;
    return -1;
  }
  clock.set.push_back({time->tv_sec, time->tv_usec});
  return 0;
}

}  // namespace

}  // namespace fakes

// The reading and the setting of the clock, under the names `get` and `set`, with records of
// the type `Timeval`.
// NOLINTBEGIN(cppcoreguidelines-macro-usage): each entry needs a name
#define KAVOPLEX_CLOCK_ENTRIES(get, set, Timeval)                                        \
  KAVOPLEX_ENTRY(get, int, (Timeval * now, void* zone), noexcept,                        \
                 fakes::readClock(next, now, zone))                                      \
  KAVOPLEX_ENTRY(set, int, (const Timeval* time, const struct timezone* zone), noexcept, \
                 fakes::setClock(next, time, zone))
// NOLINTEND(cppcoreguidelines-macro-usage)

KAVOPLEX_CLOCK_ENTRIES(gettimeofday, settimeofday, fakes::TargetTimeval)

#if defined(__GLIBC__) && __TIMESIZE == 32
namespace fakes {
namespace {
// The record of the 64-bit-time names.
struct Timeval64 {
  __time64_t tv_sec;
  __suseconds64_t tv_usec;
};
}  // namespace
}  // namespace fakes

KAVOPLEX_CLOCK_ENTRIES(__gettimeofday64, __settimeofday64, fakes::Timeval64)
#endif

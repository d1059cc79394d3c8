// SPDX-License-Identifier: MIT
// Timers of the fake clock: while fakes::clock is enabled with its timers, a timerfd of
// CLOCK_REALTIME made then expires when the test moves the fake clock to its bound (moveClock),
// and one armed with
// TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET is cancelled when another process sets the clock
// (setClockElsewhere): its descriptor becomes readable and its read fails with ECANCELED, once,
// as the kernel's do. Such a timer is an eventfd that the fake makes readable; its reads pass
// through here and its closes forget it (files.cpp). Other timers, and every timer made while the
// fake clock or its timers are off, are the kernel's. timerfd_settime and timerfd_gettime are
// defined under every name the C library exports them as, with the records of that name's layout
// (interpose.h).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fakes.h"
#include "interpose.h"

namespace fakes {

namespace {

constexpr long long NS_PER_S = 1000000000;
constexpr long long NS_PER_US = 1000;

long long nanosecondsOf(const Time& time) {
  return time.tv_sec * NS_PER_S + time.tv_usec * NS_PER_US;
}

struct Timer {
  int descriptor;
  bool blocking;
  long long boundNs = 0;     // the fake time it expires at; 0: disarmed
  long long intervalNs = 0;  // its period after that
  bool absolute = false;     // armed with TFD_TIMER_ABSTIME
  bool cancelOnSet = false;  // and with TFD_TIMER_CANCEL_ON_SET
  uint64_t expirations = 0;  // not yet read
  bool cancelled = false;    // by a set clock, not yet read
};

std::mutex timersLock;
std::vector<Timer> timers;
std::atomic<bool> anyTimer{false};  // so that every other read passes by without the lock

Timer* timerOf(int descriptor) {
  for (Timer& timer : timers) {
    if (timer.descriptor == descriptor) {
      return &timer;
    }
  }
  return nullptr;
}

// Makes the timer's descriptor readable.
void makeReadable(const Timer& timer) {
  const uint64_t one = 1;
  (void)!write(timer.descriptor, &one, sizeof one);
}

// Takes away the readiness that signal gave.
void quieten(const Timer& timer) {
  static const auto readNext = interpose::next<ssize_t (*)(int, void*, size_t)>("read");
  uint64_t count = 0;
  (void)!readNext(timer.descriptor, &count, sizeof count);
}

// The expirations of an armed timer whose bound the fake clock has reached, and its next bound.
void expireUpTo(Timer& timer, long long nowNs) {
  if (timer.boundNs == 0 || nowNs < timer.boundNs) {
    return;
  }
  uint64_t passed = 1;
  if (timer.intervalNs > 0) {
    passed += static_cast<uint64_t>((nowNs - timer.boundNs) / timer.intervalNs);
    timer.boundNs += static_cast<long long>(passed) * timer.intervalNs;
  } else {
    timer.boundNs = 0;
  }
  timer.expirations += passed;
  makeReadable(timer);
}

}  // namespace

void moveClock(const Time& to) {
  const std::lock_guard<std::mutex> hold(timersLock);
  clock.now = to;
  for (Timer& timer : timers) {
    expireUpTo(timer, nanosecondsOf(to));
  }
}

void setClockElsewhere(const Time& to) {
  const std::lock_guard<std::mutex> hold(timersLock);
  clock.now = to;
  for (Timer& timer : timers) {
    if (timer.cancelOnSet) {
      timer.cancelled = true;
      makeReadable(timer);
    }
    if (timer.absolute) {
      expireUpTo(timer, nanosecondsOf(to));
    }
  }
}

void forgetTimer(int descriptor) {
  if (!anyTimer) {
    return;
  }
  const std::lock_guard<std::mutex> hold(timersLock);
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->descriptor == descriptor) {
      timers.erase(it);
      break;
    }
  }
}

namespace {

int createTimer(int (*next)(int, int), int clockId, int flags) {
  if (!clock.enabled || !clock.timers || clockId != CLOCK_REALTIME) {
    return next(clockId, flags);
  }
  const int descriptor = eventfd(0, EFD_NONBLOCK | ((flags & TFD_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
  if (descriptor == -1) {
    return -1;
  }
  const std::lock_guard<std::mutex> hold(timersLock);
  Timer timer{};
  timer.descriptor = descriptor;
  timer.blocking = (flags & TFD_NONBLOCK) == 0;
  timers.push_back(timer);
  anyTimer = true;
  return descriptor;
}

// An itimerspec of a caller's layout: a value and an interval of its timespec.
template <class Timespec>
struct TimerSpec {
  Timespec it_interval;
  Timespec it_value;
};

template <class Timespec>
long long nanosecondsOf(const Timespec& time) {
  const auto seconds = static_cast<long long>(time.tv_sec);
  return seconds >= LLONG_MAX / NS_PER_S ? LLONG_MAX : seconds * NS_PER_S + time.tv_nsec;
}

template <class Timespec>
Timespec timespecOf(long long ns) {
  Timespec time{};
  time.tv_sec = static_cast<decltype(Timespec::tv_sec)>(ns / NS_PER_S);
  time.tv_nsec = static_cast<decltype(Timespec::tv_nsec)>(ns % NS_PER_S);
  return time;
}

// What is left of the timer, as timerfd_gettime and the old value of timerfd_settime give it.
template <class Timespec>
TimerSpec<Timespec> leftOf(const Timer& timer) {
  const long long nowNs = nanosecondsOf(clock.now);
  const long long leftNs = timer.boundNs == 0 ? 0 : std::max(timer.boundNs - nowNs, 1LL);
  return {timespecOf<Timespec>(timer.intervalNs), timespecOf<Timespec>(leftNs)};
}

template <class Timespec, class Next>
int settime(Next next, int descriptor, int flags, const TimerSpec<Timespec>* value,
            TimerSpec<Timespec>* old) {
  if (!anyTimer) {
    return next(descriptor, flags, value, old);
  }
  const std::lock_guard<std::mutex> hold(timersLock);
  Timer* timer = timerOf(descriptor);
  if (timer == nullptr) {
    return next(descriptor, flags, value, old);
  }
  if (value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= NS_PER_S ||
      value->it_interval.tv_nsec < 0 || value->it_interval.tv_nsec >= NS_PER_S) {
    errno = EINVAL;
    return -1;
  }
  if (old != nullptr) {
    *old = leftOf<Timespec>(*timer);
  }
  const long long valueNs = nanosecondsOf(value->it_value);
  const long long nowNs = nanosecondsOf(clock.now);
  timer->absolute = (flags & TFD_TIMER_ABSTIME) != 0;
  timer->cancelOnSet = timer->absolute && (flags & TFD_TIMER_CANCEL_ON_SET) != 0;
  timer->boundNs = valueNs == 0 ? 0 : timer->absolute ? valueNs : nowNs + valueNs;
  timer->intervalNs = nanosecondsOf(value->it_interval);
  timer->expirations = 0;
  timer->cancelled = false;
  quieten(*timer);
  expireUpTo(*timer, nowNs);
  return 0;
}

template <class Timespec, class Next>
int gettime(Next next, int descriptor, TimerSpec<Timespec>* value) {
  if (!anyTimer) {
    return next(descriptor, value);
  }
  const std::lock_guard<std::mutex> hold(timersLock);
  const Timer* timer = timerOf(descriptor);
  if (timer == nullptr) {
    return next(descriptor, value);
  }
  *value = leftOf<Timespec>(*timer);
  return 0;
}

// A read of a timer: ECANCELED once after a set clock cancelled it, else its expirations; while
// it has none, EAGAIN, or a wait for them when the caller's descriptor blocks.
template <class Next>
ssize_t readTimer(Next next, int descriptor, void* buffer, size_t count) {
  if (!anyTimer) {
    return next(descriptor, buffer, count);
  }
  std::unique_lock<std::mutex> hold(timersLock);
  for (Timer* timer = timerOf(descriptor); timer != nullptr; timer = timerOf(descriptor)) {
    if (count < sizeof(uint64_t)) {
      errno = EINVAL;
      return -1;
    }
    if (timer->cancelled || timer->expirations > 0) {
      quieten(*timer);
      const bool cancelled = std::exchange(timer->cancelled, false);
      const uint64_t expirations = std::exchange(timer->expirations, 0);
      if (cancelled) {
        errno = ECANCELED;
        return -1;
      }
      std::memcpy(buffer, &expirations, sizeof expirations);
      return sizeof expirations;
    }
    if (!timer->blocking) {
      errno = EAGAIN;
      return -1;
    }
    hold.unlock();
    pollfd readable = {descriptor, POLLIN, 0};
    poll(&readable, 1, -1);
    hold.lock();
  }
  hold.unlock();
  return next(descriptor, buffer, count);
}

// The records of the target's own names, and of the 64-bit-time names of a 32-bit target.
struct TargetTimespec {
  __time_t tv_sec;
  long tv_nsec;
};
#if defined(__GLIBC__) && __TIMESIZE == 32
struct Timespec64 {
  __time64_t tv_sec;
  long tv_nsec;
  int32_t padding;
};
#endif

}  // namespace

}  // namespace fakes

// NOLINTBEGIN(cppcoreguidelines-macro-usage): each entry needs a name
#define KAVOPLEX_TIMER_ENTRIES(settimeName, gettimeName, Timespec)                                \
  KAVOPLEX_ENTRY(settimeName, int,                                                                \
                 (int descriptor, int flags, const fakes::TimerSpec<Timespec>* value,             \
                  fakes::TimerSpec<Timespec>* old),                                               \
                 noexcept, fakes::settime(next, descriptor, flags, value, old))                   \
  KAVOPLEX_ENTRY(gettimeName, int, (int descriptor, fakes::TimerSpec<Timespec>* value), noexcept, \
                 fakes::gettime(next, descriptor, value))
// NOLINTEND(cppcoreguidelines-macro-usage)

KAVOPLEX_ENTRY(timerfd_create, int, (int clockId, int flags), noexcept,
               fakes::createTimer(next, clockId, flags))
KAVOPLEX_TIMER_ENTRIES(timerfd_settime, timerfd_gettime, fakes::TargetTimespec)
#if defined(__GLIBC__) && __TIMESIZE == 32
KAVOPLEX_TIMER_ENTRIES(__timerfd_settime64, __timerfd_gettime64, fakes::Timespec64)
#endif
// Weak: a test executable that defines read for a fault of its own keeps its definition (and no
// fake timer of its own).
extern "C" ssize_t kavoplex_fake_timer_read(int descriptor, void* buffer,
                                            size_t count) __asm__("read") __attribute__((weak));
extern "C" ssize_t kavoplex_fake_timer_read(int descriptor, void* buffer, size_t count) {
  static const auto next = interpose::next<ssize_t (*)(int, void*, size_t)>("read");
  return fakes::readTimer(next, descriptor, buffer, count);
}

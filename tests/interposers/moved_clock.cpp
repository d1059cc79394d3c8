// SPDX-License-Identifier: MIT
// The wall clock of a process moved by the test that started it, as a preloadable library: the
// sandbox may not set the machine's clock, so a watch of the clock's validity cannot meet a
// bound of the plausible window, nor a clock that another process sets, on the real one.
//
// While KAVOPLEX_FAKE_CLOCK_STATE names a file, the process's wall clock runs at the real
// clock's pace, shifted by the offset that the file holds (nanoseconds, a decimal number; no
// file, 0): `time`, `gettimeofday` and `clock_gettime(CLOCK_REALTIME)` answer the moved time, and
// a `timerfd` of CLOCK_REALTIME expires when the moved time reaches its bound. The test moves
// the clock by replacing the file whole; that is the clock being set by another process: a timer
// armed with TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET becomes readable and its read fails with
// ECANCELED, once, as the kernel does at a settimeofday, and an absolute timer whose bound the
// new time has passed expires at once. Without the variable every call is the C library's.
//
// Such a timer is an epoll descriptor, so the caller polls one descriptor as it would a timerfd:
// in it are a real timerfd of CLOCK_REALTIME, armed at the real time of the moved bound, and,
// while the timer is armed to be cancelled by a set clock, an inotify descriptor on the state
// file's directory, which tells of a move. Its reads and closes pass through here. An absolute
// timer armed without that flag follows a move only at its next read or arming: this fake starts
// no thread to arm it again in between. Every call is defined under each name the C library exports
// it as (the 64-bit-time names of a 32-bit target, interpose.h), with the records of that name's
// layout.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include "interpose.h"

namespace moved_clock {
namespace {

constexpr long long NS_PER_S = 1000000000;
constexpr long long NS_PER_US = 1000;

const char* stateFile() {
  const char* path = std::getenv("KAVOPLEX_FAKE_CLOCK_STATE");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

bool moved() { return stateFile() != nullptr; }

// The offset the state file holds now, read afresh at every call (the test replaces it whole).
long long offsetNs() {
  static const auto openFile = interpose::next<int (*)(const char*, int, ...)>("open");
  static const auto readFile = interpose::next<ssize_t (*)(int, void*, size_t)>("read");
  static const auto closeFile = interpose::next<int (*)(int)>("close");
  const int descriptor = openFile(stateFile(), O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) {
    return 0;
  }
  char text[32] = {};
  const ssize_t got = readFile(descriptor, text, sizeof text - 1);
  closeFile(descriptor);
  return got > 0 ? std::strtoll(text, nullptr, 10) : 0;
}

// The record of a time the kernel takes on every target: 64-bit seconds and nanoseconds, which
// the C library's 64-bit-time names use on a 32-bit target (its nanoseconds padded to 64 bits).
struct Timespec64 {
  int64_t tv_sec;
  long tv_nsec;
#if __SIZEOF_LONG__ == 4
  int32_t padding;
#endif
};

// An itimerspec of a caller's layout: a value and an interval of its timespec.
template <class Timespec>
struct TimerSpec {
  Timespec it_interval;
  Timespec it_value;
};

// The C library's calls of the real clock and timers, with 64-bit records whatever time_t this
// file's own build chose: on a 32-bit target those are the 64-bit-time names.
#if defined(__GLIBC__) && __TIMESIZE == 32
constexpr char REAL_CLOCK[] = "__clock_gettime64";
constexpr char REAL_SETTIME[] = "__timerfd_settime64";
#else
constexpr char REAL_CLOCK[] = "clock_gettime";
constexpr char REAL_SETTIME[] = "timerfd_settime";
#endif

long long realNowNs() {
  static const auto clockTime = interpose::next<int (*)(clockid_t, Timespec64*)>(REAL_CLOCK);
  Timespec64 now{};
  clockTime(CLOCK_REALTIME, &now);
  return now.tv_sec * NS_PER_S + now.tv_nsec;
}

int realSettime(int descriptor, int flags, const TimerSpec<Timespec64>* value,
                TimerSpec<Timespec64>* old) {
  static const auto settime =
      interpose::next<int (*)(int, int, const TimerSpec<Timespec64>*, TimerSpec<Timespec64>*)>(
          REAL_SETTIME);
  return settime(descriptor, flags, value, old);
}

int closeReal(int descriptor) {
  static const auto closeNext = interpose::next<int (*)(int)>("close");
  return closeNext(descriptor);
}

long long movedNowNs() { return realNowNs() + offsetNs(); }

// Whether `seconds` fits the record's seconds, else EOVERFLOW as the C library answers.
template <class Seconds>
bool fits(long long seconds) {
  if (seconds < std::numeric_limits<Seconds>::min() ||
      seconds > std::numeric_limits<Seconds>::max()) {
    errno = EOVERFLOW;
    return false;
  }
  return true;
}

// The whole seconds of a time, rounded down also before 1970, and the nanoseconds after them.
long long wholeSeconds(long long ns) {
  return ns >= 0 ? ns / NS_PER_S : -((-ns + NS_PER_S - 1) / NS_PER_S);
}
long long partOfSecond(long long ns) { return ns - wholeSeconds(ns) * NS_PER_S; }

Timespec64 timespecOf(long long ns) {
  Timespec64 time{};
  time.tv_sec = wholeSeconds(ns);
  time.tv_nsec = static_cast<long>(partOfSecond(ns));
  return time;
}

// ---- Timers ----

// One timer of the moved clock: the epoll descriptor the caller holds, the real timer and the
// inotify descriptor inside it, and what its last arming asked for.
struct Timer {
  int outer = -1;
  int real = -1;
  int moves = -1;
  bool absolute = false;        // armed with TFD_TIMER_ABSTIME
  bool cancelOnSet = false;     // and with TFD_TIMER_CANCEL_ON_SET: a move cancels it
  long long boundNs = 0;        // the moved time it expires at, when absolute
  long long intervalNs = 0;     // its period after the first expiry
  long long armedOffsetNs = 0;  // the offset it was armed under
  bool cancelled = false;       // moved since, not yet read
  bool movesTell = false;       // the inotify descriptor is in the epoll descriptor
};

constexpr int MOST_TIMERS = 64;
Timer timers[MOST_TIMERS];
std::mutex timersLock;

Timer* timerOf(int descriptor) {
  for (Timer& timer : timers) {
    if (timer.outer == descriptor && descriptor >= 0) {
      return &timer;
    }
  }
  return nullptr;
}

// The real timer armed for the moved bound under the offset now: a bound already passed expires
// at once, as an absolute timer does when the clock is set past it.
int armReal(const Timer& timer, long long offset, int flags, TimerSpec<Timespec64>* old) {
  long long valueNs = timer.boundNs;
  if (timer.absolute && valueNs != 0 && valueNs != LLONG_MAX) {
    valueNs = std::max(valueNs - offset, 1LL);
  }
  const TimerSpec<Timespec64> real = {timespecOf(timer.intervalNs), timespecOf(valueNs)};
  return realSettime(timer.real, flags, &real, old);
}

// Takes in the moves that the inotify descriptor tells of: a timer armed under another offset is
// armed again for its bound, and cancelled when it asked to be.
void takeMoves(Timer& timer) {
  static const auto readNext = interpose::next<ssize_t (*)(int, void*, size_t)>("read");
  alignas(inotify_event) char events[1024];
  while (readNext(timer.moves, events, sizeof events) > 0) {
  }
  const long long offset = offsetNs();
  if (offset == timer.armedOffsetNs) {
    return;
  }
  if (timer.absolute) {
    armReal(timer, offset, TFD_TIMER_ABSTIME, nullptr);
  }
  timer.cancelled = timer.cancelled || timer.cancelOnSet;
  timer.armedOffsetNs = offset;
}

// Only a timer that a set clock cancels wakes its caller at a move, as the kernel wakes only those.
void tellMoves(Timer& timer, bool tell) {
  if (tell == timer.movesTell) {
    return;
  }
  epoll_event readable{};
  readable.events = EPOLLIN;
  if (epoll_ctl(timer.outer, tell ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, timer.moves, &readable) == 0) {
    timer.movesTell = tell;
  }
}

int createTimer(int (*realCreate)(int, int), int flags) {
  const bool closeOnExec = (flags & TFD_CLOEXEC) != 0;
  Timer timer;
  timer.real = realCreate(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  timer.moves = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  timer.outer = epoll_create1(closeOnExec ? EPOLL_CLOEXEC : 0);
  const std::string path = stateFile();
  const std::string directory = path.substr(0, path.rfind('/'));
  epoll_event readable{};
  readable.events = EPOLLIN;
  const bool made = timer.real >= 0 && timer.moves >= 0 && timer.outer >= 0 &&
                    inotify_add_watch(timer.moves, directory.empty() ? "/" : directory.c_str(),
                                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) >= 0 &&
                    epoll_ctl(timer.outer, EPOLL_CTL_ADD, timer.real, &readable) == 0;
  if ((flags & TFD_NONBLOCK) != 0 && timer.outer >= 0) {
    fcntl(timer.outer, F_SETFL, O_NONBLOCK);
  }
  const std::lock_guard<std::mutex> hold(timersLock);
  Timer* slot = nullptr;
  for (Timer& each : timers) {
    if (each.outer == -1) {
      slot = &each;
      break;
    }
  }
  if (!made || slot == nullptr) {
    const int error = made ? EMFILE : errno;
    for (const int descriptor : {timer.real, timer.moves, timer.outer}) {
      if (descriptor >= 0) {
        closeReal(descriptor);
      }
    }
    errno = error;
    return -1;
  }
  timer.armedOffsetNs = offsetNs();
  *slot = timer;
  return timer.outer;
}

// ---- The entries' work, for each layout of their records ----

template <class Record>
int readClock(int (*real)(clockid_t, Record*), clockid_t clock, Record* now) {
  if (!moved() || clock != CLOCK_REALTIME) {
    return real(clock, now);
  }
  const long long ns = movedNowNs();
  if (!fits<decltype(Record::tv_sec)>(wholeSeconds(ns))) {
    return -1;
  }
  now->tv_sec = static_cast<decltype(Record::tv_sec)>(wholeSeconds(ns));
  now->tv_nsec = static_cast<decltype(Record::tv_nsec)>(partOfSecond(ns));
  return 0;
}

template <class Record>
int readTimeOfDay(int (*real)(Record*, void*), Record* now, void* zone) {
  if (!moved()) {
    return real(now, zone);
  }
  const long long ns = movedNowNs();
  if (!fits<decltype(Record::tv_sec)>(wholeSeconds(ns))) {
    return -1;
  }
  if (now != nullptr) {
    now->tv_sec = static_cast<decltype(Record::tv_sec)>(wholeSeconds(ns));
    now->tv_usec = static_cast<decltype(Record::tv_usec)>(partOfSecond(ns) / NS_PER_US);
  }
  return 0;
}

template <class Seconds>
Seconds readTime(Seconds (*real)(Seconds*), Seconds* now) {
  if (!moved()) {
    return real(now);
  }
  const long long seconds = wholeSeconds(movedNowNs());
  if (!fits<Seconds>(seconds)) {
    return static_cast<Seconds>(-1);
  }
  if (now != nullptr) {
    *now = static_cast<Seconds>(seconds);
  }
  return static_cast<Seconds>(seconds);
}

// A time in nanoseconds; one too far off to count so stays as far off as it goes.
template <class Record>
long long nanoseconds(const Record& time) {
  const auto seconds = static_cast<long long>(time.tv_sec);
  if (seconds >= LLONG_MAX / NS_PER_S) {
    return LLONG_MAX;
  }
  return seconds * NS_PER_S + time.tv_nsec;
}

template <class Timespec>
Timespec callersTimespec(const Timespec64& time) {
  Timespec theirs{};
  theirs.tv_sec = static_cast<decltype(Timespec::tv_sec)>(time.tv_sec);
  theirs.tv_nsec = time.tv_nsec;
  return theirs;
}

template <class Timespec>
int settime(int (*real)(int, int, const TimerSpec<Timespec>*, TimerSpec<Timespec>*), int descriptor,
            int flags, const TimerSpec<Timespec>* value, TimerSpec<Timespec>* old) {
  const std::lock_guard<std::mutex> hold(timersLock);
  Timer* timer = timerOf(descriptor);
  if (timer == nullptr) {
    return real(descriptor, flags, value, old);
  }
  if (value == nullptr || value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= NS_PER_S) {
    errno = value == nullptr ? EFAULT : EINVAL;
    return -1;
  }
  takeMoves(*timer);
  timer->absolute = (flags & TFD_TIMER_ABSTIME) != 0;
  timer->cancelOnSet = timer->absolute && (flags & TFD_TIMER_CANCEL_ON_SET) != 0;
  timer->boundNs = nanoseconds(value->it_value);
  timer->intervalNs = nanoseconds(value->it_interval);
  timer->cancelled = false;
  tellMoves(*timer, timer->cancelOnSet);
  TimerSpec<Timespec64> before{};
  const int result = armReal(*timer, timer->armedOffsetNs, flags, &before);
  if (result == 0 && old != nullptr) {
    *old = {callersTimespec<Timespec>(before.it_interval),
            callersTimespec<Timespec>(before.it_value)};
  }
  return result;
}

// A read of a timer: ECANCELED once after a move that cancels it, else the real timer's count;
// waits for one while the caller's descriptor blocks.
ssize_t readTimer(int descriptor, void* buffer, size_t count, bool& handled) {
  static const auto readNext = interpose::next<ssize_t (*)(int, void*, size_t)>("read");
  std::unique_lock<std::mutex> hold(timersLock);
  Timer* timer = timerOf(descriptor);
  handled = timer != nullptr;
  if (timer == nullptr) {
    return 0;
  }
  if (count < sizeof(uint64_t)) {
    errno = EINVAL;
    return -1;
  }
  const bool blocking = (fcntl(descriptor, F_GETFL) & O_NONBLOCK) == 0;
  while (true) {
    takeMoves(*timer);
    if (timer->cancelled) {
      timer->cancelled = false;
      uint64_t expirations = 0;
      readNext(timer->real, &expirations, sizeof expirations);
      errno = ECANCELED;
      return -1;
    }
    const ssize_t got = readNext(timer->real, buffer, count);
    if (got >= 0 || errno != EAGAIN || !blocking) {
      return got;
    }
    hold.unlock();
    pollfd readable = {descriptor, POLLIN, 0};
    poll(&readable, 1, -1);
    hold.lock();
    timer = timerOf(descriptor);
    if (timer == nullptr) {
      errno = EBADF;
      return -1;
    }
  }
}

// Closes a timer's inner descriptors with it.
void forget(int descriptor) {
  const std::lock_guard<std::mutex> hold(timersLock);
  Timer* timer = timerOf(descriptor);
  if (timer != nullptr) {
    closeReal(timer->real);
    closeReal(timer->moves);
    *timer = Timer{};
  }
}

// The records of the target's own names, and of the 64-bit-time names of a 32-bit target.
struct TargetTimespec {
  __time_t tv_sec;
  long tv_nsec;
};
struct TargetTimeval {
  __time_t tv_sec;
  __suseconds_t tv_usec;
};
#if defined(__GLIBC__) && __TIMESIZE == 32
struct Timeval64 {
  __time64_t tv_sec;
  __suseconds64_t tv_usec;
};
#endif

}  // namespace
}  // namespace moved_clock

// NOLINTBEGIN(cppcoreguidelines-macro-usage): each entry needs a name
#define KAVOPLEX_MOVED_CLOCK_ENTRIES(timeName, Seconds, clockName, timeOfDayName, settimeName,   \
                                     Timespec, Timeval)                                          \
  KAVOPLEX_ENTRY(timeName, Seconds, (Seconds * now), noexcept, moved_clock::readTime(next, now)) \
  KAVOPLEX_ENTRY(clockName, int, (clockid_t clock, Timespec * now), noexcept,                    \
                 moved_clock::readClock(next, clock, now))                                       \
  KAVOPLEX_ENTRY(timeOfDayName, int, (Timeval * now, void* zone), noexcept,                      \
                 moved_clock::readTimeOfDay(next, now, zone))                                    \
  KAVOPLEX_ENTRY(settimeName, int,                                                               \
                 (int descriptor, int flags, const moved_clock::TimerSpec<Timespec>* value,      \
                  moved_clock::TimerSpec<Timespec>* old),                                        \
                 noexcept, moved_clock::settime(next, descriptor, flags, value, old))
// NOLINTEND(cppcoreguidelines-macro-usage)

KAVOPLEX_MOVED_CLOCK_ENTRIES(time, __time_t, clock_gettime, gettimeofday, timerfd_settime,
                             moved_clock::TargetTimespec, moved_clock::TargetTimeval)
#if defined(__GLIBC__) && __TIMESIZE == 32
KAVOPLEX_MOVED_CLOCK_ENTRIES(__time64, __time64_t, __clock_gettime64, __gettimeofday64,
                             __timerfd_settime64, moved_clock::Timespec64, moved_clock::Timeval64)
#endif

KAVOPLEX_ENTRY(timerfd_create, int, (int clock, int flags), noexcept,
               moved_clock::moved() && clock == CLOCK_REALTIME
                   ? moved_clock::createTimer(next, flags)
                   : next(clock, flags))

KAVOPLEX_ENTRY(read, ssize_t, (int descriptor, void* buffer, size_t count), , [&] {
  bool handled = false;
  const ssize_t got = moved_clock::readTimer(descriptor, buffer, count, handled);
  return handled ? got : next(descriptor, buffer, count);
}())

KAVOPLEX_ENTRY(__read_chk, ssize_t, (int descriptor, void* buffer, size_t count, size_t room), ,
               [&] {
                 bool handled = false;
                 const ssize_t got = moved_clock::readTimer(descriptor, buffer, count, handled);
                 return handled ? got : next(descriptor, buffer, count, room);
               }())

KAVOPLEX_ENTRY(close, int, (int descriptor), , (moved_clock::forget(descriptor), next(descriptor)))

// SPDX-License-Identifier: MIT
// The fault-injection interposer (faults.h says what it does).
#include "faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "interpose.h"

namespace faults {

// What the interposer makes of one call.
enum Action { PASS, FAIL, INTERRUPT, HALVE };

std::atomic<bool> armed{false};
// While set, every call of each kind made outside this test's own code is counted.
std::atomic<bool> counting{false};
long counted[COUNTED_KINDS] = {};
Kind armedKind = KINDS;
Effect armedEffect = FAILS;
long failAt = 0;        // the number of the call of armedKind that is disturbed
long calls = 0;         // calls of armedKind counted so far
bool injected = false;  // whether the disturbed call came
bool followUpFailed = false;
// Whether a failure hit a read or write of the library's own, or its close of a file it wrote
// before any file was put in place.
bool ownFailure = false;
bool placed = false;  // whether the library has renamed or linked a file into place
unsigned randomDraws = 0;
// The first descriptor that the library opened or duplicated without close-on-exec.
char withoutCloseOnExec[160] = {};

// The loaded segments of a few objects.
class CodeRanges {
 public:
  // Notes the loaded segments of the object that holds `address`.
  void noteObjectHolding(const void* address) {
    std::pair<CodeRanges*, uintptr_t> wanted(this, reinterpret_cast<uintptr_t>(address));
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          const auto& [ranges, target] = *static_cast<std::pair<CodeRanges*, uintptr_t>*>(data);
          bool holds = false;
          for (int i = 0; i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = object->dlpi_phdr[i];
            const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
            holds = holds || (segment.p_type == PT_LOAD && target >= start &&
                              target < start + segment.p_memsz);
          }
          for (int i = 0; holds && i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = object->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && ranges->count_ < MOST_RANGES) {
              const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
              ranges->ranges_[ranges->count_++] = {start, start + segment.p_memsz};
            }
          }
          return holds ? 1 : 0;
        },
        &wanted);
  }

  bool empty() const { return count_ == 0; }

  bool holds(const void* address) const {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (size_t i = 0; i < count_; ++i) {
      if (at >= ranges_[i].start && at < ranges_[i].end) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr size_t MOST_RANGES = 16;
  struct Range {
    uintptr_t start;
    uintptr_t end;
  };
  Range ranges_[MOST_RANGES] = {};
  size_t count_ = 0;
};

// The code whose calls are the test's own (this executable and the C++ runtime), and the
// library's.
CodeRanges testCode;
CodeRanges libraryCode;

void count(int kind, const void* caller) {
  if (counting.load(std::memory_order_relaxed) && !testCode.holds(caller)) {
    ++counted[kind];
  }
}

// What becomes of this call of `kind`, made from `caller`; errno is set for a failure.
Action actionFor(Kind kind, const void* caller) {
  count(kind, caller);
  if (!armed.load(std::memory_order_relaxed) || kind != armedKind || testCode.holds(caller)) {
    return PASS;
  }
  Action action = PASS;
  if (!injected && ++calls == failAt) {
    injected = true;
    action = armedEffect == INTERRUPTED                                        ? INTERRUPT
             : armedEffect == HALF_DONE || armedEffect == HALF_DONE_THEN_FAILS ? HALVE
                                                                               : FAIL;
  } else if (injected && armedEffect == HALF_DONE_THEN_FAILS && !followUpFailed) {
    followUpFailed = true;
    action = FAIL;
  }
  if (action == FAIL) {
    errno = KIND_INFO[kind].error;
    ownFailure = ownFailure || ((kind == READ || kind == WRITE) && libraryCode.holds(caller));
  } else if (action == INTERRUPT) {
    errno = EINTR;
  }
  return action;
}

bool fails(Kind kind, const void* caller) { return actionFor(kind, caller) == FAIL; }

// Half of a count, at least one byte.
size_t halved(size_t count) { return count > 1 ? count / 2 : count; }

int realFcntl(int descriptor, int command, void* argument) {
  static const auto next = interpose::next<int (*)(int, int, ...)>("fcntl64");
  return next(descriptor, command, argument);
}

// Notes a descriptor that the library opened without close-on-exec (`own`: one made for it by a
// library it uses, as libnl's netlink sockets).
void checkCloseOnExec(int descriptor, const void* caller, const char* how, bool own = false) {
  if (descriptor >= 0 && (own || libraryCode.holds(caller)) && withoutCloseOnExec[0] == '\0' &&
      (realFcntl(descriptor, F_GETFD, nullptr) & FD_CLOEXEC) == 0) {
    char link[32];
    char target[128] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const bool named = readlink(link, target, sizeof target - 1) > 0;
    std::snprintf(withoutCloseOnExec, sizeof withoutCloseOnExec, "%s of %s", how,
                  named ? target : "an unnamed file");
  }
}

// Whether the library's close of `descriptor`, if it fails, loses a file it wrote: a regular file
// open for writing, before anything was put in place (a socket's close loses nothing).
bool closeLosesAWrite(int descriptor, const void* caller) {
  const int flags = realFcntl(descriptor, F_GETFL, nullptr);
  struct stat status {};
  return libraryCode.holds(caller) && !placed && flags != -1 && (flags & O_ACCMODE) != O_RDONLY &&
         fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

void noteCodeRanges() {
  if (testCode.empty()) {
    testCode.noteObjectHolding(reinterpret_cast<const void*>(&actionFor));
    // The C++ runtime by a function that this executable does not define itself (its operator
    // new is the counting one below); the library uses none of the runtime, so what the runtime
    // allocates is the test's or the fake driver's.
    testCode.noteObjectHolding(reinterpret_cast<const void*>(&std::terminate));
    libraryCode.noteObjectHolding(dlsym(RTLD_DEFAULT, "getCountryID"));
    // The fake wireless driver stands for the kernel: its own calls are never failed.
    void* const driver = dlopen("libkavoplex_fake_wireless.so", RTLD_NOW | RTLD_NOLOAD);
    testCode.noteObjectHolding(driver != nullptr ? dlsym(driver, "ioctl") : nullptr);
  }
}

}  // namespace faults

// glibc's allocator under its own names: reaching it through dlsym could itself allocate.
extern "C" void* __libc_malloc(size_t size) noexcept;
extern "C" void* __libc_calloc(size_t count, size_t size) noexcept;
extern "C" void* __libc_realloc(void* block, size_t size) noexcept;

// The sanitizers bring their own allocator, which must not be stood in front of.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* malloc(size_t size) noexcept {
  if (faults::fails(faults::MALLOC, KAVOPLEX_CALLER)) {
    return nullptr;
  }
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept {
  faults::count(faults::CALLOC, KAVOPLEX_CALLER);
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) noexcept {
  faults::count(faults::REALLOC, KAVOPLEX_CALLER);
  return __libc_realloc(block, size);
}

// The C++ runtime's allocation, which the test's own code uses too: malloc counts only callers
// outside the runtime, so the library's own allocations through it are counted here. The
// runtime's delete frees them.
void* operator new(size_t size) {
  faults::count(faults::NEW, KAVOPLEX_CALLER);
  void* block = __libc_malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* operator new[](size_t size) {
  faults::count(faults::NEW, KAVOPLEX_CALLER);
  void* block = __libc_malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
#endif

namespace {

// One open: failed, or passed on and its descriptor checked.
template <class Open>
int opened(const void* caller, Open open) {
  if (faults::fails(faults::OPEN, caller)) {
    return -1;
  }
  const int descriptor = open();
  faults::checkCloseOnExec(descriptor, caller, "open");
  return descriptor;
}

// Passed on; a duplicated descriptor is checked.
template <class Control>
int controlled(const void* caller, int command, void* /*argument*/, Control control) {
  const int result = control();
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    faults::checkCloseOnExec(result, caller, "duplicate");
  }
  return result;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): the C library's own signatures
KAVOPLEX_INTERPOSE_OPEN(opened)
KAVOPLEX_INTERPOSE_FCNTL(controlled)
// NOLINTEND(cppcoreguidelines-pro-type-vararg)

namespace {

// One read or write: failed, interrupted, cut to half its count, or passed on.
template <faults::Kind kind>
struct Transferred {
  template <class Next, class Buffer>
  ssize_t operator()(const void* caller, Next next, int descriptor, Buffer buffer,
                     size_t count) const {
    switch (faults::actionFor(kind, caller)) {
      case faults::FAIL:
      case faults::INTERRUPT:
        return -1;
      case faults::HALVE:
        return next(descriptor, buffer, faults::halved(count));
      case faults::PASS:
        break;
    }
    return next(descriptor, buffer, count);
  }
};

// A failing close of a descriptor or a stream still releases it, as the kernel's and the C
// library's do.
template <faults::Kind kind, int failure>
struct Closed {
  template <class Next, class Closing>
  int operator()(const void* caller, Next next, Closing closing) const {
    const bool losesAWrite = faults::closeLosesAWrite(descriptorOf(closing), caller);
    const bool fail = faults::fails(kind, caller);
    const int result = next(closing);
    if (fail) {
      faults::ownFailure = faults::ownFailure || losesAWrite;
      errno = faults::KIND_INFO[kind].error;
      return failure;
    }
    return result;
  }
  static int descriptorOf(int descriptor) { return descriptor; }
  static int descriptorOf(FILE* stream) { return fileno(stream); }
};

template <class Next>
int flushed(const void* caller, Next next, FILE* stream) {
  return faults::fails(faults::FFLUSH, caller) ? EOF : next(stream);
}

// Renames and links put a file in place, and fail as renames.
template <class Next, class... Arguments>
int placing(const void* caller, Next next, Arguments... arguments) {
  if (faults::fails(faults::RENAME, caller)) {
    return -1;
  }
  const int result = next(arguments...);
  faults::placed = faults::placed || (result == 0 && faults::libraryCode.holds(caller));
  return result;
}

template <class Next>
int socketOpened(const void* caller, Next next, int domain, int type, int protocol) {
  if (faults::fails(faults::SOCKET, caller)) {
    return -1;
  }
  const int descriptor = next(domain, type, protocol);
  faults::checkCloseOnExec(descriptor, caller, "socket", domain == AF_NETLINK);
  return descriptor;
}

}  // namespace

KAVOPLEX_INTERPOSE_READ(Transferred<faults::READ>{})
KAVOPLEX_INTERPOSE_WRITE(Transferred<faults::WRITE>{})
KAVOPLEX_INTERPOSE_CLOSE((Closed<faults::CLOSE, -1>{}))
KAVOPLEX_INTERPOSE_FCLOSE((Closed<faults::FCLOSE, EOF>{}))
KAVOPLEX_INTERPOSE_FFLUSH(flushed)
KAVOPLEX_INTERPOSE_RENAME(placing)
KAVOPLEX_INTERPOSE_RENAMEAT2(placing)
KAVOPLEX_INTERPOSE_RENAMEAT(placing)
KAVOPLEX_INTERPOSE_LINK(placing)
KAVOPLEX_INTERPOSE_LINKAT(placing)
KAVOPLEX_INTERPOSE_SOCKET(socketOpened)

namespace {

template <class Request>
int requested(const void* caller, unsigned long /*request*/, void* /*argument*/, Request request) {
  return faults::fails(faults::IOCTL, caller) ? -1 : request();
}

// The socket calls of libnl on its netlink socket, each failed in turn, else made by the fake
// wireless driver's kernel.
template <faults::Kind kind>
struct Failed {
  template <class Pass>
  auto operator()(const void* caller, Pass pass) const -> decltype(pass()) {
    return faults::fails(kind, caller) ? -1 : pass();
  }
};

}  // namespace

namespace {

template <class Next>
int synced(const void* caller, Next next, int descriptor) {
  return faults::fails(faults::FSYNC, caller) ? -1 : next(descriptor);
}

// Never the kernel's bytes: a drawn secret and the names of new files are the same in every run.
template <class Next>
ssize_t drawn(const void* caller, Next /*next*/, void* buffer, size_t length,
              unsigned int /*flags*/) {
  if (faults::fails(faults::GETRANDOM, caller)) {
    return -1;
  }
  std::memset(buffer, static_cast<int>(0x11U * (++faults::randomDraws) & 0xffU), length);
  return static_cast<ssize_t>(length);
}

}  // namespace

KAVOPLEX_INTERPOSE_FSYNC(synced)
KAVOPLEX_INTERPOSE_GETRANDOM(drawn)
// The change monitor's descriptors: failed, or made and checked.
template <faults::Kind kind>
struct Made {
  template <class Next, class... Arguments>
  int operator()(const void* caller, Next next, Arguments... arguments) const {
    if (faults::fails(kind, caller)) {
      return -1;
    }
    const int descriptor = next(arguments...);
    faults::checkCloseOnExec(descriptor, caller, faults::KIND_INFO[kind].name);
    return descriptor;
  }
};

// The monitor's other calls, failed in turn.
template <faults::Kind kind>
struct FailedCall {
  template <class Next, class... Arguments>
  auto operator()(const void* caller, Next next, Arguments... arguments) const
      -> decltype(next(arguments...)) {
    return faults::fails(kind, caller) ? -1 : next(arguments...);
  }
};

KAVOPLEX_INTERPOSE_IOCTL(requested)
KAVOPLEX_INTERPOSE_BIND(Failed<faults::BIND>{})
KAVOPLEX_INTERPOSE_SETSOCKOPT(Failed<faults::SETSOCKOPT>{})
KAVOPLEX_INTERPOSE_GETSOCKNAME(Failed<faults::GETSOCKNAME>{})
KAVOPLEX_INTERPOSE_SENDMSG(Failed<faults::SENDMSG>{})
KAVOPLEX_INTERPOSE_RECVMSG(Failed<faults::RECVMSG>{})
KAVOPLEX_CALL_ENTRY(Made<faults::EPOLL_CREATE>{}, epoll_create1, int, (int flags), (flags),
                    noexcept)
KAVOPLEX_CALL_ENTRY(FailedCall<faults::EPOLL_CTL>{}, epoll_ctl, int,
                    (int epoll, int operation, int descriptor, struct epoll_event* event),
                    (epoll, operation, descriptor, event), noexcept)
KAVOPLEX_CALL_ENTRY(FailedCall<faults::EPOLL_WAIT>{}, epoll_wait, int,
                    (int epoll, struct epoll_event* events, int most, int timeout),
                    (epoll, events, most, timeout), )
KAVOPLEX_CALL_ENTRY(Made<faults::INOTIFY_INIT>{}, inotify_init1, int, (int flags), (flags),
                    noexcept)
KAVOPLEX_CALL_ENTRY(FailedCall<faults::INOTIFY_ADD_WATCH>{}, inotify_add_watch, int,
                    (int inotify, const char* path, uint32_t mask), (inotify, path, mask), noexcept)
KAVOPLEX_CALL_ENTRY(Made<faults::TIMERFD_CREATE>{}, timerfd_create, int, (int clock, int flags),
                    (clock, flags), noexcept)
KAVOPLEX_CALL_ENTRY(FailedCall<faults::RECV>{}, recv, ssize_t,
                    (int descriptor, void* buffer, size_t count, int flags),
                    (descriptor, buffer, count, flags), )
KAVOPLEX_CALL_ENTRY(FailedCall<faults::POLL>{}, poll, int,
                    (struct pollfd * descriptors, nfds_t count, int timeout),
                    (descriptors, count, timeout), )
// A 64-bit time_t on a 32-bit target gives timerfd_settime a name of its own.
#define KAVOPLEX_TIMERFD_SETTIME_ENTRY(hook, name)                                    \
  KAVOPLEX_CALL_ENTRY(                                                                \
      hook, name, int,                                                                \
      (int timer, int flags, const struct itimerspec* value, struct itimerspec* old), \
      (timer, flags, value, old), noexcept)
KAVOPLEX_TIMERFD_SETTIME_ENTRY(FailedCall<faults::TIMERFD_SETTIME>{}, timerfd_settime)
KAVOPLEX_TIME64_ENTRY(KAVOPLEX_TIMERFD_SETTIME_ENTRY, FailedCall<faults::TIMERFD_SETTIME>{},
                      __timerfd_settime64)

// How the readers look at what they open, counted only: the C library's own definitions serve.
namespace {

template <faults::Looked kind>
struct Counted {
  template <class Look>
  int operator()(const void* caller, Look look) const {
    faults::count(kind, caller);
    return look();
  }
  template <class Look>
  int operator()(const void* caller, const char* /*path*/, Look look) const {
    return (*this)(caller, look);
  }
};

template <class Next>
int accessed(const void* caller, Next next, const char* path, int mode) {
  faults::count(faults::ACCESS, caller);
  return next(path, mode);
}

}  // namespace

KAVOPLEX_INTERPOSE_FSTAT(Counted<faults::FSTAT>{})
KAVOPLEX_INTERPOSE_STAT(Counted<faults::STAT>{})
KAVOPLEX_INTERPOSE_LSTAT(Counted<faults::LSTAT>{})

std::atomic<long> foreignLocks{0};
#if !defined(__SANITIZE_THREAD__)
namespace {

template <class Next>
int locked(const void* caller, Next next, pthread_mutex_t* mutex) {
  if (faults::counting.load(std::memory_order_relaxed) && !faults::testCode.holds(caller) &&
      !faults::libraryCode.holds(caller)) {
    ++foreignLocks;
  }
  return next(mutex);
}

}  // namespace

KAVOPLEX_INTERPOSE_PTHREAD_MUTEX_LOCK(locked)
#endif

KAVOPLEX_INTERPOSE_ACCESS(accessed)

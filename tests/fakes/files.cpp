// SPDX-License-Identifier: MIT
// getrandom, close and flock, passed through to the C library unless a test asks for a known
// name, a failing close or a lock that another process takes first.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fakes.h"
#include "interpose.h"

namespace fakes {

Randomness randomness;
Closing closing;
Locking locking;

namespace {

// The other process lets go of the lock it holds, if any.
void releaseHeldLock() {
  if (locking.holder >= 0) {
    close(locking.holder);
    locking.holder = -1;
  }
}

[[maybe_unused]] const bool registered = onReset([] {
  randomness = Randomness{};
  closing = Closing{};
  releaseHeldLock();
  locking = Locking{};
});

// Another process opens the file at `path` and locks it before the caller can.
template <class Flock>
void lockFirst(Flock flock, const std::string& path) {
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (other < 0 || flock(other, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "fake flock: cannot lock %s first\n", path.c_str());
  }
  if (locking.removes) {
    unlink(path.c_str());
    close(other);
  } else {
    locking.holder = other;
  }
}

template <class Next>
ssize_t drawn(const void* /*caller*/, Next next, void* buffer, size_t length, unsigned int flags) {
  if (!randomness.predictable) {
    return next(buffer, length, flags);
  }
  const unsigned call = randomness.calls++;
  if (randomness.beforeDraw) {
    randomness.beforeDraw(call);
  }
  std::memset(buffer, 0, length);
  std::memset(buffer, static_cast<int>(0x11U * (call + 1) & 0xffU), length / 2);
  return static_cast<ssize_t>(length);
}

template <class Next>
int locked(const void* /*caller*/, Next next, int descriptor, int operation) {
  if (!locking.firstLockPrefix.empty() && !locking.met) {
    const std::string path = pathOfDescriptor(descriptor);
    if (path.rfind(locking.firstLockPrefix, 0) == 0) {
      locking.met = true;
      lockFirst(next, path);
    }
  }
  // A request that would wait for the other process's lock gets it once that one lets go.
  if ((operation & LOCK_NB) == 0 && next(descriptor, operation | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    releaseHeldLock();
  }
  return next(descriptor, operation);
}

template <class Next>
int closed(const void* /*caller*/, Next next, int descriptor) {
  const bool fail =
      !closing.failPrefix.empty() && pathOfDescriptor(descriptor).rfind(closing.failPrefix, 0) == 0;
  forgetTimer(descriptor);
  const int result = next(descriptor);
  if (fail && result == 0) {
    ++closing.failed;
    errno = closing.failWith;
    return -1;
  }
  return result;
}

}  // namespace

}  // namespace fakes

KAVOPLEX_INTERPOSE_GETRANDOM(fakes::drawn)
KAVOPLEX_INTERPOSE_FLOCK(fakes::locked)
KAVOPLEX_INTERPOSE_CLOSE(fakes::closed)

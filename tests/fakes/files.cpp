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

namespace fakes {

Randomness randomness;
Closing closing;
Locking locking;

namespace {

using Flock = int (*)(int, int);
Flock realFlock() {
  static const Flock real = nextDefinition<Flock>("flock");
  return real;
}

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
void lockFirst(const std::string& path) {
  const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (other < 0 || realFlock()(other, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "fake flock: cannot lock %s first\n", path.c_str());
  }
  if (locking.removes) {
    unlink(path.c_str());
    close(other);
  } else {
    locking.holder = other;
  }
}

}  // namespace

}  // namespace fakes

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (!fakes::randomness.predictable) {
    using Real = ssize_t (*)(void*, size_t, unsigned int);
    static const Real real = fakes::nextDefinition<Real>("getrandom");
    return real(buffer, length, flags);
  }
  const unsigned call = fakes::randomness.calls++;
  if (fakes::randomness.beforeDraw) {
    fakes::randomness.beforeDraw(call);
  }
  std::memset(buffer, 0, length);
  std::memset(buffer, static_cast<int>(0x11U * (call + 1) & 0xffU), length / 2);
  return static_cast<ssize_t>(length);
}

extern "C" int flock(int descriptor, int operation) noexcept {
  fakes::Locking& locking = fakes::locking;
  if (!locking.firstLockPrefix.empty() && !locking.met) {
    const std::string path = fakes::pathOfDescriptor(descriptor);
    if (path.rfind(locking.firstLockPrefix, 0) == 0) {
      locking.met = true;
      fakes::lockFirst(path);
    }
  }
  // A request that would wait for the other process's lock gets it once that one lets go.
  if ((operation & LOCK_NB) == 0 && fakes::realFlock()(descriptor, operation | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    fakes::releaseHeldLock();
  }
  return fakes::realFlock()(descriptor, operation);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int close(int descriptor) {
  using Real = int (*)(int);
  static const Real real = fakes::nextDefinition<Real>("close");
  const bool fail = !fakes::closing.failPrefix.empty() &&
                    fakes::pathOfDescriptor(descriptor).rfind(fakes::closing.failPrefix, 0) == 0;
  const int result = real(descriptor);
  if (fail && result == 0) {
    ++fakes::closing.failed;
    errno = fakes::closing.failWith;
    return -1;
  }
  return result;
}

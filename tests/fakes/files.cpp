// getrandom and close, passed through to the C library unless a test asks for a known name or a
// failing close.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fakes.h"

namespace fakes {

Randomness randomness;
Closing closing;

namespace {
[[maybe_unused]] const bool registered = onReset([] {
  randomness = Randomness{};
  closing = Closing{};
});
}  // namespace

std::string pathOfDescriptor(int descriptor) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[512] = {};
  const ssize_t length = readlink(link, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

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
  std::memset(buffer, static_cast<int>(0x11U * (call + 1) & 0xffU), length);
  return static_cast<ssize_t>(length);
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

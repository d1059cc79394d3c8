// SPDX-License-Identifier: MIT
// The system clock, answered from fakes::clock while it is enabled, so that no test changes the
// machine's time; disabled, both calls reach the C library (and inside the sandbox the real
// settimeofday is refused).
#include <sys/time.h>

#include <cerrno>

#include "fakes.h"

namespace fakes {

Clock clock;

namespace {
[[maybe_unused]] const bool registered = onReset([] { clock = Clock{}; });
}  // namespace

}  // namespace fakes

// The C library names these parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int gettimeofday(timeval* now, void* zone) noexcept {
  if (!fakes::clock.enabled) {
    using Real = int (*)(timeval*, void*);
    static const Real real = fakes::nextDefinition<Real>("gettimeofday");
    return real(now, zone);
  }
  if (fakes::clock.failWith != 0) {
    errno = fakes::clock.failWith;
    return -1;
  }
  *now = fakes::clock.now;
  return 0;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int settimeofday(const timeval* time, const struct timezone* zone) noexcept {
  if (!fakes::clock.enabled) {
    using Real = int (*)(const timeval*, const struct timezone*);
    static const Real real = fakes::nextDefinition<Real>("settimeofday");
    return real(time, zone);
  }
  if (fakes::clock.failWith != 0) {
    errno = fakes::clock.failWith;
    return -1;
  }
  fakes::clock.set.push_back(*time);
  return 0;
}

// The system clock, answered from fakes::clock when it is enabled and by the C library otherwise.
#include <dlfcn.h>
#include <sys/time.h>

#include <cerrno>

#include "fakes.h"

namespace fakes {

Clock clock;

namespace {
[[maybe_unused]] const bool registered = onReset([] { clock = Clock{}; });
}

}  // namespace fakes

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict tz) noexcept {
  if (!fakes::clock.enabled) {
    using Real = int (*)(timeval*, void*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    return real(tv, tz);
  }
  if (fakes::clock.failWith != 0) {
    errno = fakes::clock.failWith;
    return -1;
  }
  *tv = fakes::clock.now;
  return 0;
}

// SPDX-License-Identifier: MIT
// Built with the other choice of time_t and file offsets than the suite's (tests/CMakeLists.txt).
#include "other_build.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace otherBuild {

// On failure it returns before either output is assigned, so the caller's values stay as they
// were.
int readClock(long long& seconds, long long& microseconds) {
  timeval now = {};
  if (gettimeofday(&now, nullptr) != 0) {
    return -1;
  }
  seconds = now.tv_sec;
  microseconds = now.tv_usec;
  return 0;
}

int setClock(long long seconds) {
  timeval time = {};
  // Where time_t has 32 bits, the cast keeps only values up to 2147483647; tv_usec stays 0 from
  // the initializer.
  time.tv_sec = static_cast<time_t>(seconds);
  return settimeofday(&time, nullptr);
}

int interfaceFlags(int descriptor, const char* name) {
  ifreq request = {};
  // At most 15 characters are copied, so the zeroed request keeps its terminating null; the flags
  // read are dropped and only ioctl's status returns.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  return ioctl(descriptor, SIOCGIFFLAGS, &request);
}

int lookAtFile(const char* path) {
  struct stat status = {};
  // Each call adds one and none stops the rest: a readable file gives 7, a dangling symlink 2
  // (lstat and the no-follow fstatat).
  int succeeded = 0;
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  succeeded += descriptor >= 0 ? 1 : 0;
  succeeded += fstat(descriptor, &status) == 0 ? 1 : 0;
  succeeded += fcntl(descriptor, F_GETFD) >= 0 ? 1 : 0;
  close(descriptor);
  succeeded += stat(path, &status) == 0 ? 1 : 0;
  succeeded += lstat(path, &status) == 0 ? 1 : 0;
  const int again = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  succeeded += again >= 0 ? 1 : 0;
  close(again);
  succeeded += fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
  return succeeded;
}

}  // namespace otherBuild

// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdio>

#include "fakes.h"

namespace fakes {

std::string pathOfDescriptor(int descriptor) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[512] = {};
  // readlink writes no terminator, so its result is the path's only length, at most 511 bytes
  // here.
  const ssize_t length = readlink(link, target, sizeof target - 1);
  // A failed readlink returns -1, which becomes the empty string.
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace fakes

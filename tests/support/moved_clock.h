// SPDX-License-Identifier: MIT
// The wall clock of another process, moved by the test (interposers/moved_clock.cpp, preloaded
// into that process): it runs at the real clock's pace from where the test set it, and setting
// it again is another process setting the clock. The including test executable defines
// KAVOPLEX_MOVED_CLOCK_LIBRARY (the preloadable library) and KAVOPLEX_TEST_EMULATOR (what runs
// target programs, empty natively).
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "harness.h"

namespace harness {

constexpr long long NS_PER_S = 1000000000;
// The library's bounds of the plausible clock, in nanoseconds since 1970: from 2014-01-01
// 00:00:00 UTC up to and including KAVOPLEX_CLOCK_VALID_UNTIL.
constexpr long long VALID_FROM_NS = 1388534400 * NS_PER_S;
constexpr long long VALID_UNTIL_NS = static_cast<long long>(KAVOPLEX_CLOCK_VALID_UNTIL) * NS_PER_S;

class MovedClock {
 public:
  MovedClock() { mustRun(std::string("mkdir -p ") + DIRECTORY); }

  // The clock at `ns` nanoseconds since 1970 from now on, in every process it is given to.
  static void setTo(long long ns) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long offset = ns - (static_cast<long long>(now.tv_sec) * NS_PER_S + now.tv_nsec);
    writeFile(NEW_STATE, std::to_string(offset));
    ASSERT_EQ(0, std::rename(NEW_STATE, STATE));
  }

  // The environment that gives a process the moved clock. Under an emulator the loader of the
  // emulated program takes the library; in a sanitized build the sanitizer's runtime accepts a
  // library loaded before it.
  static std::string environment() {
    const std::string preload =
        std::string(KAVOPLEX_TEST_EMULATOR).empty() ? "LD_PRELOAD=" : "QEMU_SET_ENV=LD_PRELOAD=";
    return preload + KAVOPLEX_MOVED_CLOCK_LIBRARY +
           " ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 KAVOPLEX_FAKE_CLOCK_STATE=" +
           STATE;
  }

 private:
  // The state file lives alone in its directory, which the library's timers watch, and is
  // written beside it: only the rename tells them of a move.
  static constexpr char DIRECTORY[] = "/tmp/moved-clock";
  static constexpr char STATE[] = "/tmp/moved-clock/offset";
  static constexpr char NEW_STATE[] = "/tmp/moved-clock-offset.new";
};

}  // namespace harness

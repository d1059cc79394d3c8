// SPDX-License-Identifier: MIT
// A change monitor and its caller's poll loop, as kavoplex_monitor(3) shows it, for the tests
// that watch what the monitor reports.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "harness.h"
#include "kavoplex.h"

namespace harness {

class MonitorLoop {
 public:
  explicit MonitorLoop(unsigned topics, int intervalMs = 60000,
                       const char* interfaceName = nullptr) {
    EXPECT_EQ(KAVOPLEX_MONITOR_OK,
              kavoplexMonitorNew(topics, interfaceName, intervalMs, &monitor_));
    EXPECT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorDescriptor(monitor_, &descriptor_));
  }
  ~MonitorLoop() { kavoplexMonitorFree(monitor_); }
  MonitorLoop(const MonitorLoop&) = delete;
  MonitorLoop& operator=(const MonitorLoop&) = delete;

  KavoplexMonitor* get() const { return monitor_; }

  // One round: a poll with the monitor's timeout, but no longer than `mostMs`, then a drain; the
  // topics it reported.
  unsigned round(int mostMs) {
    const int timeout = timeoutMs();
    pollfd readable = {descriptor_, POLLIN, 0};
    poll(&readable, 1, timeout < 0 ? mostMs : std::min(timeout, mostMs));
    ++rounds_;
    unsigned changed = 0;
    EXPECT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorDrain(monitor_, &changed));
    return changed;
  }

  // Every report of the loop run for `ms` milliseconds.
  std::vector<unsigned> reportsFor(int ms) {
    std::vector<unsigned> reports;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (const int left = millisecondsUntil(end)) {
      if (const unsigned changed = round(left)) {
        reports.push_back(changed);
      }
    }
    return reports;
  }

  // The first report within `ms` milliseconds, or 0.
  unsigned nextReport(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (const int left = millisecondsUntil(end)) {
      if (const unsigned changed = round(left)) {
        return changed;
      }
    }
    return 0;
  }

  // What the monitor gives the caller's poll as its timeout now.
  int timeoutMs() const {
    int timeout = 0;
    EXPECT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorTimeout(monitor_, &timeout));
    return timeout;
  }

  // How many rounds the loop made.
  long rounds() const { return rounds_; }

 private:
  // Milliseconds left until `end`, rounded up so that a round never ends before it; 0 once past.
  static int millisecondsUntil(std::chrono::steady_clock::time_point end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return 0;
    }
    return static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) +
           1;
  }

  KavoplexMonitor* monitor_ = nullptr;
  int descriptor_ = -1;
  long rounds_ = 0;
};

// The wait for a report that must come, stretched for a slow build; and one long enough for a
// change's events to arrive and their group to end (50 ms at most), for one that must not.
inline int comingMs() { return scaledSeconds(5) * 1000; }
inline int quietMs() { return static_cast<int>(300 * timeFactor()); }

}  // namespace harness

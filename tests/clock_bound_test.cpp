// SPDX-License-Identifier: MIT
// The clock window's upper bound as a build setting: this test links the library built with a
// later bound than the default, and the window ends there instead of at 2032-01-01, both for
// SysTimeInvalid and for the latest time that SyncTime sets. The time server's address is put on
// the sandbox's loopback, where a thread of this test answers.
#include <kavoplex.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "fakes.h"
#include "harness.h"
#include "scripted_peer.h"

namespace {

using harness::observe;

// This build's bound, and the default one, which it moves.
constexpr time_t CLOCK_VALID_UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;
constexpr time_t DEFAULT_VALID_UNTIL = 1956528000;

class ClockBound : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::mustRun(std::string("ip address replace ") + scripted::SERVER + "/32 dev lo");
    // libcurl would send the request to a proxy named in the environment instead.
    for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
    fakes::clock.enabled = true;
  }
};

TEST_F(ClockBound, WindowEndsAtTheBuildsBound) {
  static_assert(CLOCK_VALID_UNTIL > DEFAULT_VALID_UNTIL + 1, "the bound must move the window");
  struct Case {
    fakes::Time now;
    int invalid;
  };
  for (const Case c : {Case{{DEFAULT_VALID_UNTIL + 1, 0}, 0}, Case{{CLOCK_VALID_UNTIL, 999999}, 0},
                       Case{{CLOCK_VALID_UNTIL + 1, 0}, 1}}) {
    SCOPED_TRACE(std::to_string(c.now.tv_sec));
    fakes::clock.now = c.now;
    auto call = observe([] { return SysTimeInvalid(); });
    EXPECT_EQ(c.invalid, call.result);
    EXPECT_EQ("", call.log);
  }
}

// Clocks past 2038: where time_t is 64 bits wide the window, which reaches past 2038 there, judges
// them; where it is 32 bits wide the clock cannot be read then (gettimeofday fails with
// EOVERFLOW), and the time counts as implausible.
TEST_F(ClockBound, ClockPast2038IsJudgedWhereTimeTHoldsIt) {
  for (const long long seconds :
       {2147483647LL, 2147483648LL, 2208988800LL, CLOCK_VALID_UNTIL + 1LL, 5999034496LL}) {
    SCOPED_TRACE(std::to_string(seconds));
    fakes::clock.now = {seconds, 0};
    auto call = observe([] { return SysTimeInvalid(); });
    if (seconds <= std::numeric_limits<time_t>::max()) {
      EXPECT_EQ(seconds > CLOCK_VALID_UNTIL ? 1 : 0, call.result);
      EXPECT_EQ("", call.log);
    } else {
      EXPECT_EQ(KAVOPLEX_CLOCK_INVALID, call.result);
      EXPECT_TRUE(harness::logIs(call.log, {harness::E("SysTimeInvalid, gettimeofday")}));
    }
  }
}

// SyncTime sets what the moved window holds, and nothing past its last second: a date past the
// default bound is set, and where time_t is 64 bits wide, one past 2038 too.
TEST_F(ClockBound, SyncTimeSetsDatesUpToTheBuildsBound) {
  struct Case {
    time_t date;
    int result;
  };
  for (const Case c : {Case{DEFAULT_VALID_UNTIL + 1, 0}, Case{CLOCK_VALID_UNTIL, 0},
                       Case{CLOCK_VALID_UNTIL + 1, KAVOPLEX_SYNC_NO_DATE}}) {
    tm fields = {};
    char line[64] = {};
    ASSERT_NE(nullptr, gmtime_r(&c.date, &fields));
    ASSERT_NE(0U, std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &fields));
    SCOPED_TRACE(line);
    fakes::clock.set.clear();
    scripted::ScriptedPeer peer(std::string("HTTP/1.1 200 OK\r\n") + line + "\r\n");
    auto call = observe([] { return SyncTime(2); });
    EXPECT_EQ(c.result, call.result);
    if (c.result == KAVOPLEX_SYNC_OK) {
      ASSERT_EQ(1U, fakes::clock.set.size());
      EXPECT_EQ(static_cast<long long>(c.date), fakes::clock.set[0].tv_sec);
    } else {
      EXPECT_TRUE(harness::logIs(call.log, {harness::E("no valid time available")}));
      EXPECT_TRUE(fakes::clock.set.empty());
    }
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The clock window's upper bound as a build setting: this test links the library built with a
// later bound than the default, and the window ends there instead of at 2032-01-01.
#include <kavoplex.h>

#include <ctime>
#include <string>

#include "fakes.h"
#include "harness.h"

namespace {

using harness::observe;

// This build's bound, and the default one, which it moves.
constexpr time_t CLOCK_VALID_UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;
constexpr time_t DEFAULT_VALID_UNTIL = 1956528000;

class ClockBound : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    fakes::clock.enabled = true;
  }
};

TEST_F(ClockBound, WindowEndsAtTheBuildsBound) {
  static_assert(CLOCK_VALID_UNTIL > DEFAULT_VALID_UNTIL + 1, "the bound must move the window");
  struct Case {
    timeval now;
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

}  // namespace

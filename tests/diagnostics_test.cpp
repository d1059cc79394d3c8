// SPDX-License-Identifier: MIT
// The diagnostic line: its exact bytes, the level thresholds, the gate's order and errno.
#include <kavoplex.h>
#include <sys/mount.h>

#include <cerrno>

#include "fakes.h"
#include "harness.h"
#include "paths.h"

namespace {

using harness::E;
using harness::I;
using harness::logIs;
using harness::observe;

class Diagnostics : public harness::SandboxTest {
 protected:
  // One error line: a refused buffer.
  static std::string errorLine() {
    return observe([] { return getCountryID(nullptr, 4); }).log;
  }
  // One info line: USB storage found.
  std::string infoLine() {
    // Each call mounts another tmpfs on the same directory, and -p lets mkdir accept a directory
    // left by an earlier call, so the level loop can call this repeatedly within one test.
    harness::mustRun("mkdir -p /tmp/mnt/usb/sda1 && mount -t tmpfs usb /tmp/mnt/usb/sda1");
    char status[KAVOPLEX_STORE_STATUS_SIZE];
    return observe([&] { return getStoreStatus(status, sizeof status); }).log;
  }
  // The lines of a parse, among them one debug line for each child of the response file's root.
  static std::string parseLines() {
    harness::writeFile(paths::RESPONSE, "<response><a/></response>");
    char serial[KAVOPLEX_SERIAL_SIZE];
    return observe([&] { return parse_DevSerial_File(serial, sizeof serial); }).log;
  }
};

TEST_F(Diagnostics, LineIsColouredTaggedAndNamesItsStatement) {
  // The number is looked up in the source text, so moving the statement does not break the
  // expected prefix; a result of 0 or less stops the test before the comparison.
  const int line = harness::sourceLineOf("_info buffer is too short");
  ASSERT_GT(line, 0);
  // The colour reset comes after the newline, so it is the last thing in the output.
  EXPECT_EQ("\x1b[40;31m[SYS][E][src/kavoplex.cpp:" + std::to_string(line) +
                "] country_info buffer is too short\n\x1b[0m",
            errorLine());
  EXPECT_TRUE(logIs(infoLine(), {I("Have usb storage")}));
}

TEST_F(Diagnostics, LevelIsAThresholdComparedUnsigned) {
  struct Case {
    unsigned level;
    bool error;
    bool info;
    bool debug;
  };
  // Rows sit on both sides of each threshold: errors start at 31, info at 33, debug at 37. The
  // last value would be -1 as a signed int and fail all three comparisons, so it shows that the
  // level is compared unsigned.
  const Case cases[] = {
      {0, false, false, false}, {30, false, false, false}, {31, true, false, false},
      {32, true, false, false}, {33, true, true, false},   {36, true, true, false},
      {37, true, true, true},   {38, true, true, true},    {4294967295u, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    fakes::logGate.level = c.level;
    EXPECT_EQ(c.error, !errorLine().empty());
    EXPECT_EQ(c.info, !infoLine().empty());
    // A parse can also log at other levels, so the debug tag is searched for instead of testing
    // for empty output.
    EXPECT_EQ(c.debug, parseLines().find("[SYS][D]") != std::string::npos);
  }
}

TEST_F(Diagnostics, GateAsksLevelFirstAndModuleOnlyWhenLevelPasses) {
  fakes::logGate.level = 30;
  EXPECT_EQ("", errorLine());
  EXPECT_EQ(1, fakes::logGate.levelCalls);
  EXPECT_TRUE(fakes::logGate.permissionCalls.empty());

  fakes::logGate.level = 31;
  errorLine();
  errorLine();
  // The count is cumulative: one call at level 30 plus two at 31.
  EXPECT_EQ(3, fakes::logGate.levelCalls) << "the level is asked afresh for every statement";
  EXPECT_EQ((std::vector<int>{1, 1}), fakes::logGate.permissionCalls);
}

TEST_F(Diagnostics, RefusedModuleWritesNothingAtAnyLevel) {
  fakes::logGate.level = 4294967295u;
  fakes::logGate.permission = 0;
  EXPECT_EQ("", errorLine());
  EXPECT_EQ("", infoLine());
  // One entry per helper call shows that even the highest level does not bypass the module check.
  EXPECT_EQ((std::vector<int>{1, 1}), fakes::logGate.permissionCalls);
}

TEST_F(Diagnostics, ErrorTextIsThatOfTheFailingCall) {
  // The expected text belongs to ENOENT, not EBADF, so the failed open's errno must be kept before
  // the gate is consulted.
  fakes::logGate.errnoLeftBehind = EBADF;
  char code[KAVOPLEX_LANGUAGE_SIZE];
  auto call = observe([&] { return getLanguage(code, sizeof code); });
  EXPECT_EQ(KAVOPLEX_LANGUAGE_FAILED, call.result);
  EXPECT_TRUE(logIs(call.log, {E("Fail to open lang file: No such file or directory")}));
}

}  // namespace

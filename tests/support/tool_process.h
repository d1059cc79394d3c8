// SPDX-License-Identifier: MIT
// The kavoplex tool run as its own process inside the sandbox, for the tests that meet the
// library through it. The including test executable defines KAVOPLEX_CLI (the tool),
// KAVOPLEX_TEST_EMULATOR (what runs target programs, empty natively) and
// KAVOPLEX_FAKE_WIRELESS_LIBRARY (the preloadable fake wireless driver).
#pragma once

#include <string>

#include "harness.h"

namespace harness {

struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

// What `timeout` ends with when it had to end the command.
constexpr int TIMED_OUT = 124;
// How long a run of the tool may take (natively; stretched by timeFactor()): a tool that blocks
// (a lock that waits, a watch that never prints or misses its signal) fails the test within it.
constexpr int TOOL_SECONDS = 10;

// The shell command that runs the tool with `arguments` (shell words) and `environment`
// (variable assignments) added to its environment, ended (TIMED_OUT) when it has not ended by
// itself after TOOL_SECONDS, and killed a second later if it will not end then.
inline std::string toolCommand(const std::string& arguments, const std::string& environment = "") {
  return "env " + environment + " timeout -k 1 " + std::to_string(scaledSeconds(TOOL_SECONDS)) +
         " " + KAVOPLEX_TEST_EMULATOR + " " + KAVOPLEX_CLI + " " + arguments;
}

// The run of `command`, which runs the tool as toolCommand does, with its standard output and
// error in /tmp/tool.out and /tmp/tool.err. A run that had to be ended fails the test.
inline ToolRun toolRun(const std::string& what, const std::string& command) {
  removePath("/tmp/tool.out");
  const int exitCode = run(command);
  EXPECT_NE(TIMED_OUT, exitCode) << what << ": no end after " << scaledSeconds(TOOL_SECONDS)
                                 << " s";
  return {exitCode, readFile("/tmp/tool.out"), readFile("/tmp/tool.err")};
}

// Runs the tool with `arguments` (shell words), `environment` (variable assignments) added to its
// environment and its standard output sent to `stdoutTo` (a shell redirection target).
inline ToolRun tool(const std::string& arguments, const std::string& environment = "",
                    const std::string& stdoutTo = "/tmp/tool.out") {
  return toolRun("kavoplex " + arguments,
                 toolCommand(arguments, environment) + " >" + stdoutTo + " 2>/tmp/tool.err");
}

// The environment that gives wlan0 a wireless card in the tool's process, whose signal level and
// ESSID are these shell words: the tool has no fake driver of the test executable, so the
// preloadable one stands in, reading the card from a state file of its own written here. Under an
// emulator the loader of the emulated program takes it; in a sanitized build the sanitizer's
// runtime accepts a library loaded before it.
inline std::string wirelessCard(const std::string& level, const std::string& essid) {
  static int cards = 0;
  const std::string state = "/tmp/wireless-card-" + std::to_string(++cards);
  mustRun("printf 'card=wlan0\\nlevel=%s\\nessid=%s' " + level + " " + essid + " >" + state);
  const std::string preload =
      std::string(KAVOPLEX_TEST_EMULATOR).empty() ? "LD_PRELOAD=" : "QEMU_SET_ENV=LD_PRELOAD=";
  return preload + KAVOPLEX_FAKE_WIRELESS_LIBRARY +
         " ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 KAVOPLEX_FAKE_WIRELESS_STATE=" +
         state;
}

}  // namespace harness

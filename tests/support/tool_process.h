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

// Runs the tool with `arguments` (shell words), `environment` (variable assignments) added to its
// environment and its standard output sent to `stdoutTo` (a shell redirection target). A tool
// that has not ended after two minutes (a watch that never prints, say) is ended: exit 124.
inline ToolRun tool(const std::string& arguments, const std::string& environment = "",
                    const std::string& stdoutTo = "/tmp/tool.out") {
  removePath("/tmp/tool.out");
  const std::string command = "env " + environment + " timeout 120 " + KAVOPLEX_TEST_EMULATOR +
                              " " + KAVOPLEX_CLI + " " + arguments + " >" + stdoutTo +
                              " 2>/tmp/tool.err";
  const int exitCode = run(command);
  return {exitCode, readFile("/tmp/tool.out"), readFile("/tmp/tool.err")};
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

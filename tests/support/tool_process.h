// SPDX-License-Identifier: MIT
// The kavoplex tool run as its own process inside the sandbox, for the tests that meet the
// library through it. The including test executable defines KAVOPLEX_CLI (the tool),
// KAVOPLEX_TEST_EMULATOR (what runs target programs, empty natively) and
// KAVOPLEX_FAKE_WIRELESS_LIBRARY (the preloadable fake wireless driver).
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr int TOOL_SECONDS = 15;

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
// The environment that gives wlan0 a wireless card in the tool's process, described by the state
// file `state` (the card's name, signal level and ESSID as lines "card=", "level=", "essid="):
// the tool has no fake driver of the test executable, so the preloadable one stands in, reading
// the file afresh at every call. Under an emulator the loader of the emulated program takes it;
// in a sanitized build the sanitizer's runtime accepts a library loaded before it.
inline std::string wirelessCardOf(const std::string& state) {
  const std::string preload =
      std::string(KAVOPLEX_TEST_EMULATOR).empty() ? "LD_PRELOAD=" : "QEMU_SET_ENV=LD_PRELOAD=";
  return preload + KAVOPLEX_FAKE_WIRELESS_LIBRARY +
         " ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 KAVOPLEX_FAKE_WIRELESS_STATE=" +
         state;
}

// As wirelessCardOf, for a card whose signal level and ESSID are these shell words, written to a
// state file of its own here.
inline std::string wirelessCard(const std::string& level, const std::string& essid) {
  static int cards = 0;
  const std::string state = "/tmp/wireless-card-" + std::to_string(++cards);
  mustRun("printf 'card=wlan0\\nlevel=%s\\nessid=%s' " + level + " " + essid + " >" + state);
  return wirelessCardOf(state);
}

// The tool running as a child of the test, for the tests that meet it while it runs: its
// standard output is `output` (the test keeps the other end of the pipe or socket), its standard
// error /tmp/tool.err, and it starts with the signals of `blocked` blocked and SIGPIPE's default
// action, whatever the test's own. The pid is the tool's own (or its emulator's), so a signal
// sent to it reaches the tool.
class ToolProcess {
 public:
  ToolProcess(const std::string& arguments, int output, const std::string& environment = "",
              const sigset_t* blocked = nullptr) {
    removePath("/tmp/tool.err");
    const std::string command = "exec env " + environment + " " + KAVOPLEX_TEST_EMULATOR + " " +
                                KAVOPLEX_CLI + " " + arguments + " 2>/tmp/tool.err";
    pid_ = startChild([&] {
      sigset_t mask;
      sigemptyset(&mask);
      sigprocmask(SIG_SETMASK, blocked != nullptr ? blocked : &mask, nullptr);
      std::signal(SIGPIPE, SIG_DFL);
      if (dup2(output, STDOUT_FILENO) < 0) {
        return 127;
      }
      const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
      execv(argv[0], const_cast<char**>(argv));
      return 127;
    });
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }

  struct Ended {
    int exitCode;     // -1 when a signal ended it; TIMED_OUT when it had to be ended
    long wakeUps;     // its voluntary context switches: each time it waited for something
    long long cpuMs;  // the processor time it took, its own and the kernel's on its behalf
    std::string err;
  };

  // Waits for the tool to end, at most TOOL_SECONDS (stretched by timeFactor()); a tool that has
  // not ended by then is killed, and fails the test.
  Ended end() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(scaledSeconds(TOOL_SECONDS));
    int status = 0;
    rusage usage{};
    pid_t ended = 0;
    while ((ended = wait4(pid_, &status, WNOHANG, &usage)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(LOOK_EVERY);
    }
    const bool timedOut = ended != pid_;
    if (timedOut) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      ADD_FAILURE() << "the tool did not end within " << scaledSeconds(TOOL_SECONDS) << " s";
    }
    pid_ = -1;
    const int exitCode = timedOut ? TIMED_OUT : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto milliseconds = [](const timeval& time) {
      return static_cast<long long>(time.tv_sec) * 1000 + time.tv_usec / 1000;
    };
    return {exitCode, usage.ru_nvcsw, milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime),
            readFile("/tmp/tool.err")};
  }

 private:
  static constexpr std::chrono::milliseconds LOOK_EVERY{10};
  pid_t pid_;
};

// The next line that the tool writes to the other end of its output, without its line end, or
// what came before the end of the output or TOOL_SECONDS.
inline std::string lineFrom(int descriptor) {
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(scaledSeconds(TOOL_SECONDS));
  char byte = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable = {descriptor, POLLIN, 0};
    constexpr int LOOK_EVERY_MS = 100;
    if (poll(&readable, 1, LOOK_EVERY_MS) != 1) {
      continue;
    }
    if (read(descriptor, &byte, 1) != 1 || byte == '\n') {
      return line;
    }
    line += byte;
  }
  ADD_FAILURE() << "no line within " << scaledSeconds(TOOL_SECONDS) << " s";
  return line;
}

// The lines of a watch without their times.
inline std::vector<std::string> changesSeen(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  return lines;
}

}  // namespace harness

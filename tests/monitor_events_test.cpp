// SPDX-License-Identifier: MIT
// What the change monitor learns from the kernel, through its C interface in a caller's poll
// loop: every way a file or its directory changes (in place, renamed away, given other rights,
// the directory moved away and made again or mounted over, a directory that appears before its
// file), the inotify queue running over, a failure that becomes another, a seed made by another
// process, a network renamed at a steady signal, the grouping of changes made together and its
// end under a steady stream, that waiting for events costs no processor time, and the clock's
// window on a clock that the tests move (the fake clock's timers, and a C caller's poll loop with
// the moved clock preloaded: the sandbox may not set the real clock).
#include <fcntl.h>
#include <kavoplex.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "links.h"
#include "monitor_loop.h"
#include "moved_clock.h"
#include "net_driver.h"
#include "paths.h"

namespace {

using harness::comingMs;
using harness::MonitorLoop;
using harness::mustRun;
using harness::quietMs;
using harness::writeFile;

// A file replaced whole, written beside it and renamed over it.
std::string replaceFile(const std::string& path, const std::string& bytes) {
  return "printf '" + bytes + "' >" + path + ".new && mv " + path + ".new " + path;
}

// The file written beside `path` put in its place.
void placeNew(const std::string& path) {
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str())) << path;
}

void replaceNow(const std::string& path, const std::string& bytes) {
  writeFile(path + ".new", bytes);
  placeNew(path);
}

const char* const RESPONSE = "<response><devSerial>SN1</devSerial></response>";

class MonitorEvents : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    writeFile(paths::COUNTRY, "USA");
    writeFile(paths::LANGUAGE, "eng");
    writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
    writeFile(paths::MODEL_NAME, "KVX-55Q9\n");
    writeFile(paths::SEED_TIME, "1700000000");
    writeFile(paths::RESPONSE, RESPONSE);
  }
};

struct FileCase {
  const char* what;
  unsigned topic;
  const char* before;                // shell commands: the state the monitor is made in
  std::vector<std::string> changes;  // shell commands, each reported as a change of the topic
};

// Each way that a file a topic reads can change, or its directory, is reported, though nothing is
// asked at the interval (a minute).
TEST_F(MonitorEvents, ReportsEveryWayAFileOrItsDirectoryChanges) {
  const FileCase cases[] = {
      {"file rewritten in place (no new file: only its close tells)",
       KAVOPLEX_TOPIC_COUNTRY,
       "",
       {"printf FRA >/tmp/am_tv_country"}},
      {"file renamed away", KAVOPLEX_TOPIC_COUNTRY, "", {"mv /tmp/am_tv_country /tmp/elsewhere"}},
      {"a failure that becomes another",
       KAVOPLEX_TOPIC_SERIAL,
       "rm /data/device_serial.xml",
       {replaceFile(paths::RESPONSE, "<response><other>x</other></response>"),
        replaceFile(paths::RESPONSE, RESPONSE)}},
      {"directory made, and its file after a pause",
       KAVOPLEX_TOPIC_SERIAL,
       "rm -r /data",
       {"mkdir /data; sleep 0.3; " + replaceFile(paths::RESPONSE, RESPONSE)}},
      // Without its directory the URL GUID has no seed; in the new one the library makes one.
      {"directory moved away and made again",
       KAVOPLEX_TOPIC_URL_GUID,
       "",
       {"mv /3rd_rw/opera4x /3rd_rw/opera4x.old", "mkdir /3rd_rw/opera4x",
        replaceFile(paths::SEED_TIME, "1700000002")}},
      {"a new seed made by another process",
       KAVOPLEX_TOPIC_URL_GUID,
       "",
       {replaceFile(paths::SEED_TIME, "1700000001")}},
      {"a file system mounted over the directory, then its file",
       KAVOPLEX_TOPIC_SERIAL,
       "",
       {"mount -t tmpfs -o size=64k data /data",
        replaceFile(paths::RESPONSE, "<response><devSerial>SN2</devSerial></response>")}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    mustRun(std::string("true; ") + c.before);
    MonitorLoop loop(c.topic);
    for (const std::string& change : c.changes) {
      mustRun(change);
      EXPECT_EQ(c.topic, loop.nextReport(comingMs())) << change;
    }
    EXPECT_EQ(0U, loop.nextReport(quietMs())) << "a report of no change";
  }
}

// Drops the rights that let root read any file from the calling process, so that a file's mode
// tells; false when the kernel refuses.
bool dropOverridingRights() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    return false;
  }
  const unsigned overriding = (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~overriding;
  data[0].permitted &= ~overriding;
  return syscall(SYS_capset, &header, data) == 0;
}

// A file given other rights is reported: in a process of its own without the rights that let
// root read it anyway.
TEST_F(MonitorEvents, ReportsAFileGivenOtherRights) {
  enum Result { REPORTED, NOT_DROPPED, NOT_REPORTED, REPORTED_AGAIN };
  const int result = harness::inNewProcess([] {
    if (!dropOverridingRights()) {
      return NOT_DROPPED;
    }
    MonitorLoop loop(KAVOPLEX_TOPIC_COUNTRY);
    for (const char* mode : {"000", "644"}) {
      harness::run(std::string("chmod ") + mode + " /tmp/am_tv_country");
      if (loop.nextReport(comingMs()) != KAVOPLEX_TOPIC_COUNTRY) {
        return NOT_REPORTED;
      }
    }
    return loop.nextReport(quietMs()) == 0 ? REPORTED : REPORTED_AGAIN;
  });
  EXPECT_EQ(REPORTED, result) << "1: rights not dropped, 2: not reported, 3: reported again";
}

// Events that the kernel could not queue for want of room are lost, but it says so: the monitor
// then asks every file's topic again. A caller that does not drain reads none of the queue.
TEST_F(MonitorEvents, AsksAgainWhenTheKernelLostEvents) {
  const int queueRoom = std::stoi(harness::readFile("/proc/sys/fs/inotify/max_queued_events"));
  MonitorLoop loop(KAVOPLEX_TOPIC_COUNTRY);
  // Each new file in the directory queues two events (made, closed).
  for (int i = 0; i <= queueRoom / 2; ++i) {
    writeFile("/tmp/flood-" + std::to_string(i), "");
  }
  replaceNow(paths::COUNTRY, "FRA");
  EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, loop.nextReport(comingMs()));
}

// The signal level and the network name are asked apart: a network renamed at a steady signal is
// reported, and only as the name.
TEST_F(MonitorEvents, ReportsANetworkRenamedAtASteadySignal) {
  fakes::WirelessCard wlan0;
  wlan0.name = "wlan0";
  wlan0.level = -58;
  wlan0.essid = "KavoHome";
  fakes::netDriver.cards = {wlan0};
  links::set("wlan0", links::State::CONNECTED);
  MonitorLoop loop(KAVOPLEX_TOPIC_NETWORK | KAVOPLEX_TOPIC_SSID, 50);
  EXPECT_EQ(0U, loop.nextReport(quietMs()));
  fakes::netDriver.cards[0].essid = "Salle 2";
  EXPECT_EQ(KAVOPLEX_TOPIC_SSID, loop.nextReport(comingMs()));
}

// Files written, then put in place a moment apart, are one change, reported once with both topics.
// The test's own moment apart is measured, and made again when the machine stretched it beyond half
// the grouping window (10 ms).
TEST_F(MonitorEvents, ReportsChangesMadeTogetherOnce) {
  MonitorLoop loop(KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE);
  constexpr auto APART = std::chrono::milliseconds(2);
  constexpr auto AT_MOST_APART = std::chrono::milliseconds(5);
  constexpr auto LOOP_WAITING = std::chrono::milliseconds(50);
  constexpr int ATTEMPTS = 10;
  constexpr unsigned BOTH = KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    writeFile(std::string(paths::COUNTRY) + ".new", "C" + std::to_string(10 + attempt));
    writeFile(std::string(paths::LANGUAGE) + ".new", "l" + std::to_string(10 + attempt));
    // Made by another thread while this one waits in the loop's poll.
    std::chrono::steady_clock::duration apart{};
    std::thread placer([&] {
      std::this_thread::sleep_for(LOOP_WAITING);
      const auto first = std::chrono::steady_clock::now();
      placeNew(paths::COUNTRY);
      std::this_thread::sleep_for(APART);
      placeNew(paths::LANGUAGE);
      apart = std::chrono::steady_clock::now() - first;
    });
    const unsigned reported = loop.nextReport(comingMs());
    if (reported != BOTH) {
      loop.nextReport(comingMs());  // the other file's own report
    }
    placer.join();
    if (apart > AT_MOST_APART) {
      continue;
    }
    EXPECT_EQ(BOTH, reported);
    EXPECT_EQ(0U, loop.nextReport(quietMs()));
    return;
  }
  ADD_FAILURE() << "the test never made its changes within " << AT_MOST_APART.count() << " ms";
}

// Grouping has an end: a file changed every 2 ms, far more often than the grouping window, is still
// reported while the changes go on (a group lasts at most 50 ms), and once more after the last
// change when that came after the last report, so the caller's last answer is the final state.
TEST_F(MonitorEvents, KeepsReportingThroughASteadyStreamOfChanges) {
  MonitorLoop loop(KAVOPLEX_TOPIC_COUNTRY);
  harness::mustRun("mkdir /tmp/stream");
  constexpr char STREAMED[] = "/tmp/stream/country";
  constexpr int CHANGES = 400;
  constexpr auto EVERY = std::chrono::milliseconds(2);
  int reportsDuringStream = 0;
  std::string code;
  char seen[KAVOPLEX_COUNTRY_SIZE] = {};
  for (int i = 1; i <= CHANGES; ++i) {
    char text[8] = {};
    std::snprintf(text, sizeof text, "%03d", i);
    code = text;
    // Written in a directory of its own, so that the watched one sees the renames alone.
    writeFile(STREAMED, code);
    ASSERT_EQ(0, std::rename(STREAMED, paths::COUNTRY));
    std::this_thread::sleep_for(EVERY);
    if (loop.round(0) != 0) {
      ++reportsDuringStream;
      getCountryID(seen, sizeof seen);
    }
  }
  EXPECT_LE(2, reportsDuringStream);
  if (loop.nextReport(comingMs()) != 0) {
    getCountryID(seen, sizeof seen);
  }
  EXPECT_EQ(code, seen);
}

// Waiting for events costs a caller no processor time: a monitor of topics that events tell of
// all has no timeout, and its descriptor stays quiet until one comes. Measured as the loop's own
// thread's time and its rounds, which a loaded machine does not make larger.
TEST_F(MonitorEvents, WaitingForEventsCostsNothing) {
  const unsigned evented = KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE |
                           KAVOPLEX_TOPIC_STORAGE | KAVOPLEX_TOPIC_MAC | KAVOPLEX_TOPIC_SERIAL;
  MonitorLoop loop(evented);
  EXPECT_EQ(-1, loop.timeoutMs());
  loop.nextReport(quietMs());
  const long roundsBefore = loop.rounds();
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  constexpr int IDLE_MS = 2000;
  EXPECT_EQ(0U, loop.nextReport(IDLE_MS));
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  const auto cpuMs = [](const rusage& usage) {
    return static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  };
  constexpr long MOST_ROUNDS = 3;
  EXPECT_LE(loop.rounds() - roundsBefore, MOST_ROUNDS);
  EXPECT_LE(static_cast<double>(cpuMs(after) - cpuMs(before)), 20 * harness::timeFactor());
}

// ---- The clock ----

// The monitor's timer on the fake clock, moved by the test (fakes/clock_timers.cpp): the clock is
// reported as it enters the window and as it leaves it a second after its end (the bound is
// included), and as another process sets it outside the window or back into it, also where no
// bound lies between the old time and the new; never while it stays on one side. Between the
// moves the loop waits: a timer that fired for nothing would make it go round.
TEST_F(MonitorEvents, ReportsTheClockAsItsTimerTellsOnTheFakeClock) {
  constexpr long long FROM = 1388534400;
  constexpr long long UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;
  constexpr long long YEAR = 365LL * 24 * 3600;
  fakes::clock.enabled = true;
  fakes::clock.timers = true;
  fakes::clock.now = {FROM - 1, 0};
  MonitorLoop loop(KAVOPLEX_TOPIC_CLOCK);
  EXPECT_EQ(-1, loop.timeoutMs()) << "the clock is asked at an interval";
  struct Move {
    const char* what;
    long long to;
    bool elsewhere;  // set by another process, else the clock running on
    unsigned reported;
  };
  const Move moves[] = {
      {"a moment before the window", FROM - 1, false, 0},
      {"into the window", FROM, false, KAVOPLEX_TOPIC_CLOCK},
      {"to its last second", UNTIL, false, 0},
      {"past its end", UNTIL + 1, false, KAVOPLEX_TOPIC_CLOCK},
      {"set back into it", FROM + YEAR, true, KAVOPLEX_TOPIC_CLOCK},
      {"set within it", FROM + 2 * YEAR, true, 0},
      {"set before it", FROM - YEAR, true, KAVOPLEX_TOPIC_CLOCK},
      {"set before it still", FROM - 2 * YEAR, true, 0},
      {"set past its end: invalid still", UNTIL + YEAR, true, 0},
      {"set back into it again", FROM + 3 * YEAR, true, KAVOPLEX_TOPIC_CLOCK},
  };
  for (const Move& move : moves) {
    const long roundsBefore = loop.rounds();
    if (move.elsewhere) {
      fakes::setClockElsewhere({move.to, 0});
    } else {
      fakes::moveClock({move.to, 0});
    }
    EXPECT_EQ(move.reported, loop.nextReport(move.reported != 0 ? comingMs() : quietMs()))
        << move.what;
    constexpr long MOST_ROUNDS = 4;
    EXPECT_LE(loop.rounds() - roundsBefore, MOST_ROUNDS) << move.what;
  }
}

using harness::MovedClock;
using harness::NS_PER_S;
using harness::VALID_FROM_NS;
using harness::VALID_UNTIL_NS;

// The C caller of a monitor of the clock (monitor_clock_caller.c) as a child of the test, with the
// moved clock: its lines read as they come, each the clock's state and the time it was printed.
class ClockCaller {
 public:
  explicit ClockCaller(int lines) {
    EXPECT_EQ(0, pipe2(ends_, O_CLOEXEC));
    const std::string command = "exec env " + MovedClock::environment() + " " +
                                KAVOPLEX_TEST_EMULATOR + " " + KAVOPLEX_MONITOR_CLOCK_CALLER + " " +
                                std::to_string(lines) + " 2>/tmp/caller.err";
    const int output = ends_[1];
    pid_ = harness::startChild([&] {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (dup2(output, STDOUT_FILENO) < 0) {
        return 127;
      }
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    close(ends_[1]);
  }
  ~ClockCaller() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(ends_[0]);
  }
  ClockCaller(const ClockCaller&) = delete;
  ClockCaller& operator=(const ClockCaller&) = delete;

  struct Line {
    std::string state;  // "valid" or "invalid"
    long long timeNs;   // when it was printed, on the moved clock
  };
  Line next() {
    const std::string line = nextLine();
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      return {line, -1};
    }
    const double seconds = std::stod(line.substr(space + 1));
    return {line.substr(0, space), static_cast<long long>(seconds * 1000) * 1000000};
  }

  // The next line without its end; what came before the end of the output when none comes
  // within a few seconds (which fails the test).
  std::string nextLine() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(comingMs());
    for (char byte = 0; std::chrono::steady_clock::now() < end;) {
      pollfd readable = {ends_[0], POLLIN, 0};
      if (poll(&readable, 1, LOOK_EVERY_MS) != 1) {
        continue;
      }
      if (read(ends_[0], &byte, 1) != 1 || byte == '\n') {
        return line;
      }
      line += byte;
    }
    ADD_FAILURE() << "no line within " << comingMs() << " ms";
    return line;
  }

  // Waits for its end: its exit status, and the processor time it took.
  std::pair<int, long long> end() {
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    const long long cpuMs =
        static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpuMs};
  }

 private:
  static constexpr int LOOK_EVERY_MS = 100;
  int ends_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The clock is reported as it turns valid at the window's start and invalid a second after its
// end, neither earlier nor much later, with nothing else to tell: the monitor's timer waits for
// the next bound and is armed again after each, also after the clock was set (here from the
// window's start to just before its end, which changes no answer and is not reported). Waiting
// costs no processor time: a timer that fired early and found the clock still valid would fire
// again and again until the bound.
TEST_F(MonitorEvents, ReportsTheClockAtTheWindowsBoundsOnTime) {
  const MovedClock clock;
  MovedClock::setTo(VALID_UNTIL_NS + 3600 * NS_PER_S);
  long long startCpuMs = 0;
  {
    ClockCaller starting(1);
    EXPECT_EQ("invalid", starting.next().state);
    const auto ended = starting.end();
    EXPECT_EQ(0, ended.first);
    startCpuMs = ended.second;
  }
  // Time enough for a scheduler on a loaded machine, and less than the interval's minute.
  const long long lateNs = static_cast<long long>(5 * harness::timeFactor()) * NS_PER_S;
  constexpr long long BEFORE_NS = NS_PER_S / 2;
  MovedClock::setTo(VALID_FROM_NS - BEFORE_NS);
  ClockCaller caller(3);
  EXPECT_EQ("invalid", caller.next().state);
  const ClockCaller::Line valid = caller.next();
  EXPECT_EQ("valid", valid.state);
  EXPECT_GE(valid.timeNs, VALID_FROM_NS);
  EXPECT_LE(valid.timeNs, VALID_FROM_NS + lateNs);
  MovedClock::setTo(VALID_UNTIL_NS - BEFORE_NS);
  const ClockCaller::Line invalid = caller.next();
  EXPECT_EQ("invalid", invalid.state);
  EXPECT_GE(invalid.timeNs, VALID_UNTIL_NS + NS_PER_S);
  EXPECT_LE(invalid.timeNs, VALID_UNTIL_NS + NS_PER_S + lateNs);
  const auto ended = caller.end();
  EXPECT_EQ(0, ended.first) << harness::readFile("/tmp/caller.err");
  constexpr long long WAITING_CPU_MS = 200;
  EXPECT_LE(static_cast<double>(ended.second - startCpuMs), WAITING_CPU_MS * harness::timeFactor())
      << startCpuMs << " ms to start; " << harness::readFile("/tmp/caller.err");
}

// A clock set by another process outside the window, or back into it, is reported at once, also
// where no bound lies between the old time and the new: the timer is told of every setting.
TEST_F(MonitorEvents, ReportsAClockSetByAnotherProcessAtOnce) {
  const MovedClock clock;
  constexpr long long YEAR_NS = 365LL * 24 * 3600 * NS_PER_S;
  MovedClock::setTo(VALID_FROM_NS + YEAR_NS);
  ClockCaller caller(4);
  EXPECT_EQ("valid", caller.next().state);
  const long long settings[] = {VALID_FROM_NS - YEAR_NS, VALID_FROM_NS + 2 * YEAR_NS,
                                VALID_UNTIL_NS + YEAR_NS / 365};
  const char* const states[] = {"invalid", "valid", "invalid"};
  for (size_t i = 0; i < std::size(settings); ++i) {
    MovedClock::setTo(settings[i]);
    const ClockCaller::Line line = caller.next();
    EXPECT_EQ(states[i], line.state);
    EXPECT_LE(line.timeNs,
              settings[i] + static_cast<long long>(5 * harness::timeFactor()) * NS_PER_S);
  }
  EXPECT_EQ(0, caller.end().first) << harness::readFile("/tmp/caller.err");
}

}  // namespace

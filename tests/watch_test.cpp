// SPDX-License-Identifier: MIT
// How `kavoplex watch` learns of each change a user would see: the files' directories (every way
// a file or its directory can change, a mount over one, the kernel's event queue running over),
// the grouping of changes made together, the wireless driver, which sends no event for its
// signal level (the watch asks the driver's own answers at the interval and asks the library's
// wireless questions again only when those answers changed; the card is the preloadable fake
// driver's, whose state file the tests replace while the watch runs), the clock's window (on a
// clock the tests move, preloaded into the tool: the sandbox may not set the real one), the
// questions a watch refuses, and what it costs while nothing changes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "links.h"
#include "moved_clock.h"
#include "paths.h"
#include "tool_process.h"

namespace {

using harness::changesSeen;
using harness::wirelessCard;

class Watch : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    links::reset("eth0");
    links::reset("wlan0");
  }
};

// The state file that the environment of wirelessCard gives the fake driver.
std::string stateFileOf(const std::string& environment) {
  const std::string name = "KAVOPLEX_FAKE_WIRELESS_STATE=";
  return environment.substr(environment.find(name) + name.size());
}

// The card's state replaced whole, as the driver's state changes at once.
std::string replaceCard(const std::string& environment, const std::string& state) {
  const std::string file = stateFileOf(environment);
  return "printf '" + state + "' >" + file + ".new && mv " + file + ".new " + file;
}

// The tool started with `arguments` and the card's environment, `change` (shell commands) made a
// second later; the tool's run once it has ended by itself, or has been ended after 20 s.
harness::ToolRun watchWhile(const std::string& arguments, const std::string& environment,
                            const std::string& change) {
  const int exitCode = harness::run(
      "env " + environment + " timeout 20 " + KAVOPLEX_TEST_EMULATOR + " " + KAVOPLEX_CLI + " " +
      arguments + " >/tmp/tool.out 2>/tmp/tool.err & sleep 1; " + change + "; wait $!");
  return {exitCode, harness::readFile("/tmp/tool.out"), harness::readFile("/tmp/tool.err")};
}

struct DriverCase {
  const char* what;
  const char* question;
  std::string after;  // the card's state once changed
  std::vector<std::string> lines;
};

// Each change of what the driver reports shows within an interval, though no event tells of it.
TEST_F(Watch, FollowsTheDriversAnswersAtTheInterval) {
  const DriverCase cases[] = {
      {"signal fades",
       "net",
       "card=wlan0\\nlevel=-88\\nessid=KavoHome",
       {"net: 13 (wireless, bucket 3)", "net: 10 (wireless, bucket 0 or 4)"}},
      {"signal loses its level",
       "online",
       "card=wlan0\\nlevel=none\\nessid=KavoHome",
       {"online: yes", "online: no"}},
      {"network renamed",
       "ssid",
       "card=wlan0\\nlevel=-58\\nessid=Salle 2",
       {"ssid: KavoHome", "ssid: Salle 2"}},
      // The signal's probe and the name's are the driver's two answers: a watch of both that
      // followed the statistics alone would never see a rename at a steady level.
      {"network renamed at a steady signal, the status watched beside it",
       "net ssid",
       "card=wlan0\\nlevel=-58\\nessid=Salle 2",
       {"net: 13 (wireless, bucket 3); ssid: KavoHome", "ssid: Salle 2"}},
      {"card gone", "ssid", "", {"ssid: KavoHome", "ssid: failed, status -1"}},
  };
  harness::mustRun("ip address add " + std::string(links::addressesOf("wlan0").ipv4) +
                   " dev wlan0 && " + "ip link set wlan0 up");
  ASSERT_TRUE(links::reachesOperstate("wlan0", "up"));
  for (const DriverCase& c : cases) {
    const std::string card = wirelessCard("-58", "KavoHome");
    const harness::ToolRun run =
        watchWhile(std::string("watch --interval 50 --count 2 ") + c.question, card,
                   replaceCard(card, c.after));
    EXPECT_EQ(0, run.exitCode) << c.what << " (124: not seen)\n" << run.err;
    EXPECT_EQ(c.lines, changesSeen(run.out)) << c.what;
  }
}

// Standing still, the driver's answers alone are asked at the interval: the library's log (every
// line let through) shows each asking of the network status, which logs a failure while no link has
// an address (its answer "0"): by the library's monitor and by the tool at the start, and once more
// by the monitor after the signal level changed, which finds the same status and tells the tool
// nothing.
TEST_F(Watch, AsksTheLibraryAgainOnlyWhenTheDriversAnswerChanged) {
  const std::string card = wirelessCard("-58", "KavoHome");
  const harness::ToolRun run = watchWhile(
      "watch --interval 10 net", "LOGLEVEL_LEVEL=37 " + card,
      replaceCard(card, "card=wlan0\\nlevel=-70\\nessid=KavoHome") + "; sleep 1; kill -TERM $!");
  EXPECT_EQ(0, run.exitCode) << run.err;
  size_t asked = 0;
  for (size_t at = 0; (at = run.err.find("no interface has ip!", at)) != std::string::npos; ++at) {
    ++asked;
  }
  EXPECT_EQ(3U, asked) << run.err;
  EXPECT_EQ(std::vector<std::string>({"net: 0 (none)"}), changesSeen(run.out)) << run.out;
}

// ---- A watch that runs while the test changes the set ----

// The tool's watch as a child of the test, its lines read from a pipe as they come.
class RunningWatch {
 public:
  explicit RunningWatch(const std::string& arguments, const std::string& environment = "")
      : ends_(pipeEnds()), process_(arguments, ends_[1], environment) {
    close(ends_[1]);
  }
  ~RunningWatch() { close(ends_[0]); }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

  pid_t pid() const { return process_.pid(); }

  // The next line without its time; what came before the end of the output or the tool's time
  // limit when none came (which fails the test).
  std::string nextChange() {
    const std::string line = harness::lineFrom(ends_[0]);
    lastTime_ = line.substr(0, line.find(' '));
    return line.substr(line.find(' ') + 1);
  }
  // The time of the line that nextChange gave last, as the tool wrote it.
  const std::string& lastTime() const { return lastTime_; }

  // Whether no line is waiting or comes within `ms` milliseconds.
  bool quietFor(int ms) {
    pollfd readable = {ends_[0], POLLIN, 0};
    return poll(&readable, 1, ms) == 0;
  }

  // Ended by SIGTERM, as a user ends it.
  harness::ToolProcess::Ended stop() {
    kill(process_.pid(), SIGTERM);
    return process_.end();
  }

 private:
  static std::array<int, 2> pipeEnds() {
    std::array<int, 2> ends = {-1, -1};
    EXPECT_EQ(0, pipe2(ends.data(), O_CLOEXEC));
    return ends;
  }

  std::array<int, 2> ends_;
  harness::ToolProcess process_;
  std::string lastTime_;
};

// A file replaced whole, as the middleware and the library's writers replace theirs: written
// beside it, then renamed over it.
std::string replaceFile(const std::string& path, const std::string& bytes) {
  return "printf '" + bytes + "' >" + path + ".new && mv " + path + ".new " + path;
}

// The file written beside `path` put in its place.
void placeNew(const std::string& path) {
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str())) << path;
}

// A file replaced whole from the test's own process, at once, so that the test knows when.
void replaceNow(const std::string& path, const std::string& bytes) {
  harness::writeFile(path + ".new", bytes);
  placeNew(path);
}

const char* const RESPONSE = "<response><devSerial>SN1</devSerial></response>";
const char* const OTHER_RESPONSE = "<response><devSerial>SN2</devSerial></response>";
const char* const NO_SERIAL_RESPONSE = "<response><other>x</other></response>";
const char* const URL = "http://example.com/";

// The tool without the rights that let root read any file, so that a file's mode tells: env runs
// setpriv, which runs the tool with those capabilities gone from its bounding set.
const char* const WITHOUT_OVERRIDING_RIGHTS =
    "setpriv --bounding-set=-dac_override,-dac_read_search --";

struct FileStep {
  std::string change;  // shell commands
  std::string line;    // the line it makes, without its time; "*" for one that differs
};

struct FileCase {
  const char* what;
  std::string before;  // shell commands that make the state the watch starts in
  const char* question;
  std::string first;  // the first line
  std::vector<FileStep> steps;
  const char* environment;
};

// Every way that a file a question reads can change, or its directory, comes as an event: the
// watch shows it at once although it would ask again only after a minute.
TEST_F(Watch, TellsOfEveryWayAFileOrItsDirectoryChanges) {
  const FileCase cases[] = {
      {"file rewritten in place (no new file: only its close tells)",
       "printf USA >/tmp/am_tv_country",
       "country",
       "country: USA",
       {{"printf FRA >/tmp/am_tv_country", "country: FRA"}},
       ""},
      {"file renamed away",
       "printf USA >/tmp/am_tv_country",
       "country",
       "country: USA",
       {{"mv /tmp/am_tv_country /tmp/am_tv_country.old", "country: failed, status -1"}},
       ""},
      {"file given other rights",
       "printf USA >/tmp/am_tv_country",
       "country",
       "country: USA",
       {{"chmod 000 /tmp/am_tv_country", "country: failed, status -1"},
        {"chmod 644 /tmp/am_tv_country", "country: USA"}},
       WITHOUT_OVERRIDING_RIGHTS},
      {"a failure that becomes another",
       "",
       "serial",
       "serial: failed, status 1",
       {{replaceFile(paths::RESPONSE, NO_SERIAL_RESPONSE), "serial: failed, status 3"},
        {replaceFile(paths::RESPONSE, RESPONSE), "serial: SN1"}},
       ""},
      {"directory made, and its file after a pause",
       "rm -r /data",
       "serial",
       "serial: failed, status 1",
       {{"mkdir /data; sleep 0.3; " + replaceFile(paths::RESPONSE, RESPONSE), "serial: SN1"}},
       ""},
      {"directory moved away and made again",
       "printf 1700000000 >" + std::string(paths::SEED_TIME),
       "guid",
       "*",
       // Without its directory the GUID has no seed; in the new one the library makes one.
       {{"mv /3rd_rw/opera4x /3rd_rw/opera4x.old", "*"},
        {"mkdir /3rd_rw/opera4x", "*"},
        {replaceFile(paths::SEED_TIME, "1700000002"), "*"}},
       ""},
      {"a new seed made by another process",
       "printf 1700000000 >" + std::string(paths::SEED_TIME),
       "guid",
       "*",
       {{replaceFile(paths::SEED_TIME, "1700000001"), "*"}},
       ""},
      {"a file system mounted over the directory, then its file",
       "printf '" + std::string(RESPONSE) + "' >" + paths::RESPONSE,
       "serial",
       "serial: SN1",
       {{"mount -t tmpfs -o size=64k data /data", "serial: failed, status 1"},
        {replaceFile(paths::RESPONSE, OTHER_RESPONSE), "serial: SN2"}},
       ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    harness::SandboxTest::SetUp();
    harness::mustRun(c.before.empty() ? "true" : c.before);
    std::string arguments = std::string("watch --interval 60000 ") + c.question;
    if (std::string(c.question) == "guid") {
      arguments += std::string(" ") + URL;
    }
    RunningWatch watch(std::string(arguments), c.environment);
    std::string last = watch.nextChange();
    if (c.first != "*") {
      EXPECT_EQ(c.first, last);
    }
    for (const FileStep& step : c.steps) {
      harness::mustRun(step.change);
      const std::string line = watch.nextChange();
      if (step.line == "*") {
        EXPECT_NE(last, line) << step.change;
        EXPECT_EQ(0U, line.rfind("guid: ", 0)) << line;
      } else {
        EXPECT_EQ(step.line, line) << step.change;
      }
      last = line;
    }
    EXPECT_EQ(0, watch.stop().exitCode);
  }
}

// Events that the kernel could not queue for want of room are lost, but it says so: the watch
// then asks every file's question again.
TEST_F(Watch, AsksAgainWhenTheKernelLostEvents) {
  const int queueRoom = std::stoi(harness::readFile("/proc/sys/fs/inotify/max_queued_events"));
  harness::writeFile(paths::COUNTRY, "USA");
  RunningWatch watch("watch --interval 60000 country");
  EXPECT_EQ("country: USA", watch.nextChange());
  // Stopped, it reads nothing: each new file in its directory queues two events (made, closed).
  ASSERT_EQ(0, kill(watch.pid(), SIGSTOP));
  harness::mustRun("mkdir /tmp/flood");
  for (int i = 0; i <= queueRoom / 2; ++i) {
    harness::writeFile("/tmp/flood-" + std::to_string(i), "");
  }
  replaceNow(paths::COUNTRY, "FRA");
  ASSERT_EQ(0, kill(watch.pid(), SIGCONT));
  EXPECT_EQ("country: FRA", watch.nextChange());
  EXPECT_EQ(0, watch.stop().exitCode);
}

// Files written, then put in place a moment apart, are one change: the watch gathers the events
// that follow one another within its grouping window (10 ms) into one line. The test's own moment
// apart is measured, and made again when the machine stretched it beyond half the window.
TEST_F(Watch, GathersChangesMadeTogetherIntoOneLine) {
  harness::writeFile(paths::COUNTRY, "USA");
  harness::writeFile(paths::LANGUAGE, "eng");
  RunningWatch watch("watch --interval 60000 country lang");
  EXPECT_EQ("country: USA; lang: eng", watch.nextChange());
  constexpr auto APART = std::chrono::milliseconds(2);
  constexpr auto AT_MOST_APART = std::chrono::milliseconds(5);
  constexpr int ATTEMPTS = 10;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const std::string country = "C" + std::to_string(10 + attempt);
    const std::string language = "l" + std::to_string(10 + attempt);
    harness::writeFile(std::string(paths::COUNTRY) + ".new", country);
    harness::writeFile(std::string(paths::LANGUAGE) + ".new", language);
    const auto first = std::chrono::steady_clock::now();
    placeNew(paths::COUNTRY);
    std::this_thread::sleep_for(APART);
    placeNew(paths::LANGUAGE);
    const auto apart = std::chrono::steady_clock::now() - first;
    const std::string line = watch.nextChange();
    if (line.find("lang: ") == std::string::npos) {
      watch.nextChange();  // the language's own line
    }
    if (apart > AT_MOST_APART) {
      continue;
    }
    EXPECT_EQ("country: " + country + "; lang: " + language, line);
    EXPECT_EQ(0, watch.stop().exitCode);
    return;
  }
  ADD_FAILURE() << "the test never made its changes within " << AT_MOST_APART.count() << " ms";
}

// Grouping has an end: a file changed every 2 ms, far more often than the grouping window, still
// makes lines while it goes on (each group at most 50 ms long), and the last line shows the
// final state.
TEST_F(Watch, KeepsReportingThroughASteadyStreamOfChanges) {
  harness::writeFile(paths::COUNTRY, "000");
  RunningWatch watch("watch --interval 60000 country");
  ASSERT_EQ("country: 000", watch.nextChange());
  harness::mustRun("mkdir /tmp/stream");
  constexpr char STREAMED[] = "/tmp/stream/country";
  constexpr int CHANGES = 400;
  constexpr auto EVERY = std::chrono::milliseconds(2);
  int linesDuringStream = 0;
  std::string code;
  std::string line = "country: 000";  // the last one read
  for (int i = 1; i <= CHANGES; ++i) {
    char text[8] = {};
    std::snprintf(text, sizeof text, "%03d", i);
    code = text;
    // Written in a directory of its own, so that the watched one sees the renames alone.
    harness::writeFile(STREAMED, code);
    ASSERT_EQ(0, std::rename(STREAMED, paths::COUNTRY));
    std::this_thread::sleep_for(EVERY);
    while (!watch.quietFor(0)) {
      line = watch.nextChange();
      ++linesDuringStream;
    }
  }
  // Over a second of changes, a group ends at least every 50 ms plus an asking: a watch that
  // waited for a quiet moment would print none until the stream stopped.
  EXPECT_LE(2, linesDuringStream);
  while (line != "country: " + code && line.rfind("country: ", 0) == 0) {
    line = watch.nextChange();
  }
  EXPECT_EQ("country: " + code, line);
  EXPECT_TRUE(watch.quietFor(200)) << "a line after the final state";
  EXPECT_EQ(0, watch.stop().exitCode);
}

// ---- The clock ----

using harness::MovedClock;
using harness::NS_PER_S;
using harness::VALID_FROM_NS;
using harness::VALID_UNTIL_NS;

// The nanoseconds since 1970 of a watch line's time ("2031-12-31T23:59:59.250Z"), or -1.
long long lineTimeNs(const std::string& time) {
  tm date = {};
  int milliseconds = 0;
  if (std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &date.tm_year, &date.tm_mon, &date.tm_mday,
                  &date.tm_hour, &date.tm_min, &date.tm_sec, &milliseconds) != 7) {
    return -1;
  }
  date.tm_year -= 1900;
  date.tm_mon -= 1;
  return static_cast<long long>(timegm(&date)) * NS_PER_S + milliseconds * 1000000LL;
}

// The processor time that a watch of `arguments` takes to start and print its first line.
long long startingCpuMs(const std::string& arguments, const std::string& environment) {
  RunningWatch watch(arguments, environment);
  watch.nextChange();
  const harness::ToolProcess::Ended ended = watch.stop();
  EXPECT_EQ(0, ended.exitCode) << ended.err;
  return ended.cpuMs;
}

// A clock that starts outside the window is reported as invalid in the first line, and one inside
// it as valid, each with its time.
TEST_F(Watch, FirstLineShowsTheClocksState) {
  const MovedClock clock;
  struct Case {
    long long at;
    const char* line;
  };
  const Case cases[] = {
      {VALID_FROM_NS - 200LL * 24 * 3600 * NS_PER_S, "clock: invalid, 2013-06-15 "},
      {VALID_FROM_NS, "clock: valid, 2014-01-01 00:00:0"},
      {VALID_UNTIL_NS + 3600 * NS_PER_S, "clock: invalid, 2032-01-01 01:00:0"},
  };
  for (const Case& c : cases) {
    MovedClock::setTo(c.at);
    RunningWatch watch("watch --interval 60000 clock", MovedClock::environment());
    EXPECT_THAT(watch.nextChange(), ::testing::StartsWith(c.line));
    EXPECT_EQ(0, watch.stop().exitCode);
  }
}

// The clock turns valid at the window's start and invalid a second after its end, neither
// earlier nor much later, though no event of a file or link comes and nothing is polled for a
// minute: a timer waits for the next bound, armed again after each. Setting the clock (here
// from the window's start to just before its end) tells the watch to arm it again, without a
// line, since the clock stays valid. Waiting costs no processor time: a timer that fired early
// and found the clock still valid would fire again and again until the bound.
TEST_F(Watch, ClockTurnsAtTheWindowsBoundsOnTime) {
  const MovedClock clock;
  const std::string arguments = "watch --interval 60000 clock";
  MovedClock::setTo(VALID_UNTIL_NS + 3600 * NS_PER_S);
  const long long startCpuMs = startingCpuMs(arguments, MovedClock::environment());
  // Time enough for a scheduler on a loaded machine, and less than the minute of the interval.
  const long long lateNs = 5 * harness::timeFactor() * NS_PER_S;
  constexpr long long BEFORE_NS = NS_PER_S / 2;
  MovedClock::setTo(VALID_FROM_NS - BEFORE_NS);
  RunningWatch watch(arguments, MovedClock::environment());
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: invalid, 2013-12-31 23:59:59"));
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: valid, 2014-01-01 00:00:0"));
  EXPECT_GE(lineTimeNs(watch.lastTime()), VALID_FROM_NS);
  EXPECT_LE(lineTimeNs(watch.lastTime()), VALID_FROM_NS + lateNs);
  MovedClock::setTo(VALID_UNTIL_NS - BEFORE_NS);
  // The first second past the bound is still valid: the bound is included.
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: invalid, 2032-01-01 00:00:0"));
  EXPECT_GE(lineTimeNs(watch.lastTime()), VALID_UNTIL_NS + NS_PER_S);
  EXPECT_LE(lineTimeNs(watch.lastTime()), VALID_UNTIL_NS + NS_PER_S + lateNs);
  const harness::ToolProcess::Ended ended = watch.stop();
  EXPECT_EQ(0, ended.exitCode) << ended.err;
  constexpr long long WAITING_CPU_MS = 200;
  EXPECT_LE(ended.cpuMs - startCpuMs, WAITING_CPU_MS * harness::timeFactor())
      << startCpuMs << " ms to start";
}

// A clock set by another process outside the window, or back into it, shows at once, also where
// no bound lies between the old time and the new: the timer is told of every setting of the
// clock.
TEST_F(Watch, ClockSetByAnotherProcessShowsAtOnce) {
  const MovedClock clock;
  constexpr long long DAY_NS = 24 * 3600 * NS_PER_S;
  MovedClock::setTo(VALID_FROM_NS + 365 * DAY_NS);
  RunningWatch watch("watch --interval 60000 clock", MovedClock::environment());
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: valid, 2015-01-01 "));
  MovedClock::setTo(VALID_FROM_NS - 365 * DAY_NS);
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: invalid, 2013-01-01 "));
  MovedClock::setTo(VALID_FROM_NS + 2 * 365 * DAY_NS);
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: valid, 2016-01-01 "));
  MovedClock::setTo(VALID_UNTIL_NS + DAY_NS);
  EXPECT_THAT(watch.nextChange(), ::testing::StartsWith("clock: invalid, 2032-01-02 "));
  EXPECT_EQ(0, watch.stop().exitCode);
}

// ---- What a watch refuses ----

// A watch asks only questions that read: not the subcommands that are no question (which have
// nothing to ask), nor one that changes the set (the seed is not made), nor an interface name
// longer than any link's, which it asks as the library answers it (a failure), and never of the
// driver.
TEST_F(Watch, RefusesWhatItCannotAskAndAsksLongNamesAsFailures) {
  const std::string usage =
      "usage: kavoplex [--json] watch [--interval MS] [--count N] [QUESTION...]\n";
  struct Case {
    const char* arguments;
    int exitCode;
    std::string out;  // its first line without the time
    std::string err;
  };
  const std::string longest(16, 'w');
  const std::string longer(300, 'w');
  const Case cases[] = {
      {"watch all", 2, "", "kavoplex watch: unknown question 'all'\n" + usage},
      {"watch watch", 2, "", "kavoplex watch: unknown question 'watch'\n" + usage},
      {"watch country all", 2, "", "kavoplex watch: unknown question 'all'\n" + usage},
      {"watch new-seed", 2, "",
       "kavoplex watch: 'new-seed' changes the set's state and cannot be watched\n" + usage},
      {"watch --count 1 ssid wlan0 new-seed", 2, "",
       "kavoplex watch: 'new-seed' changes the set's state and cannot be watched\n" + usage},
  };
  for (const Case& c : cases) {
    const harness::ToolRun run = harness::tool(c.arguments);
    EXPECT_EQ(c.exitCode, run.exitCode) << c.arguments << "\n" << run.err;
    EXPECT_EQ(c.out, run.out) << c.arguments;
    EXPECT_EQ(c.err, run.err) << c.arguments;
  }
  EXPECT_FALSE(harness::exists(paths::SEED_TIME)) << "a refused watch made a seed";
  for (const std::string& name : {longest, longer}) {
    const std::string card = harness::wirelessCard("-58", "KavoHome");
    const harness::ToolRun run = harness::tool("watch --count 1 --interval 10 ssid " + name, card);
    EXPECT_EQ(0, run.exitCode) << name.size() << " bytes\n" << run.err;
    EXPECT_EQ(std::vector<std::string>({"ssid: failed, status -1"}), changesSeen(run.out))
        << name.size() << " bytes";
    EXPECT_EQ("", run.err);
  }
}

}  // namespace

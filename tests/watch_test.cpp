// SPDX-License-Identifier: MIT
// How `kavoplex watch` learns of each change a user would see: the files' directories (every way
// a file or its directory can change, a mount over one, the kernel's event queue running over),
// the grouping of changes made together and the questions a change asks again, the wireless driver,
// which sends no event for its signal level (the watch asks the driver's own answers at the
// interval and asks the library's wireless questions again only when those answers changed; the
// card is the preloadable fake driver's, whose state file the tests replace while the watch runs),
// the clock's window (on a clock the tests move, preloaded into the tool: the sandbox may not set
// the real one), the questions a watch refuses, and what it costs while nothing changes. Then when
// a watch asks (at once on an event, at every interval without drift, never again what an event
// tells of), that it sleeps while nothing is due, and how it ends: by its signals however it was
// started and while its reader has stopped, and with 1 when its reader has gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// A change asks again only the questions that read what changed. The language file is missing,
// so that each ask of lang writes its failure's line: a change of the country adds none.
TEST_F(Watch, AsksAgainOnlyTheQuestionsOfWhatChanged) {
  harness::writeFile(paths::COUNTRY, "USA");
  RunningWatch watch("watch --interval 60000 country lang", "LOGLEVEL_LEVEL=37");
  EXPECT_EQ("country: USA; lang: failed, status -1", watch.nextChange());
  for (const char* country : {"FRA", "DEU"}) {
    replaceNow(paths::COUNTRY, country);
    EXPECT_EQ(std::string("country: ") + country, watch.nextChange());
  }
  const harness::ToolProcess::Ended ended = watch.stop();
  EXPECT_EQ(0, ended.exitCode) << ended.err;
  size_t asked = 0;
  for (size_t at = 0; (at = ended.err.find("Fail to open lang file", at)) != std::string::npos;
       ++at) {
    ++asked;
  }
  // Once by the monitor as it is made, once for the first line.
  EXPECT_EQ(2U, asked) << ended.err;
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

// ---- When a watch asks, and how it ends ----

using harness::tool;
using harness::ToolRun;

// A set whose country file holds "USA", which the quiet watches below ask.
class WatchOfCountry : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::writeFile(paths::COUNTRY, "USA");
  }
};
// What a watch asks at once, at every interval or never again, and what it costs meanwhile.
class WatchSchedule : public WatchOfCountry {};
// How a watch ends: by its signals, or with 1 when no one reads what it writes.
class WatchEnding : public WatchOfCountry {};

// The tool started in the background with `arguments`, and `change` (shell commands) made half a
// second later; the tool's run once it has ended by itself (a run that had to be ended fails).
ToolRun toolWhile(const std::string& arguments, const std::string& change,
                  const std::string& environment = "") {
  return harness::toolRun("kavoplex " + arguments + " while " + change,
                          harness::toolCommand(arguments, environment) +
                              " >/tmp/tool.out 2>/tmp/tool.err & sleep 0.5; " + change +
                              "; wait $!");
}

struct EventCase {
  const char* what;
  std::string before;  // shell commands that make the state the watch starts in
  const char* question;
  std::string change;
  std::vector<std::string> lines;
};

// A change of a file, a link or the mount table comes as the kernel's event, so the watch shows
// it at once although it would ask again only after a minute.
TEST_F(WatchSchedule, ShowsEachChangeAsItHappens) {
  const std::string response = "<response><devSerial>SN1</devSerial></response>";
  const EventCase cases[] = {
      {"file replaced",
       "",
       "country",
       "printf FRA >/tmp/.c && mv /tmp/.c /tmp/am_tv_country",
       {"country: USA", "country: FRA"}},
      {"file written in place",
       "",
       "lang",
       "printf fre >/tmp/am_tv_lang",
       {"lang: failed, status -1", "lang: fre"}},
      {"file removed",
       "",
       "country",
       "rm /tmp/am_tv_country",
       {"country: USA", "country: failed, status -1"}},
      {"directory made, then its file",
       "rm -r /data",
       "serial",
       "mkdir /data && printf '" + response + "' >/data/.r && mv /data/.r /data/device_serial.xml",
       {"serial: failed, status 1", "serial: SN1"}},
      {"stick mounted",
       "mkdir -p /tmp/mnt/usb/sda1",
       "usb",
       "mount -t tmpfs -o size=64k usb /tmp/mnt/usb/sda1",
       {"usb: none", "usb: mounted"}},
      {"link set down", "", "net", "ip link set eth0 down", {"net: 1 (wired)", "net: 0 (none)"}},
      {"address taken away",
       "",
       "online",
       "ip address flush dev eth0",
       {"online: yes", "online: no"}},
  };
  for (const EventCase& c : cases) {
    links::set("eth0", links::State::CONNECTED);
    links::reset("wlan0");
    harness::writeFile(paths::COUNTRY, "USA");
    harness::mustRun("rm -f /tmp/am_tv_lang; " + c.before);
    const ToolRun run =
        toolWhile(std::string("watch --interval 60000 --count 2 ") + c.question, c.change);
    harness::run("umount /tmp/mnt/usb/sda1 2>/dev/null");
    EXPECT_EQ(0, run.exitCode) << c.what << "\n" << run.err;
    EXPECT_EQ(c.lines, changesSeen(run.out)) << c.what;
  }
}

// Standing still, a watch asks again only what nothing tells of: the library's log (every line
// let through) shows each asking of a question that fails. The wireless network name is asked
// at every interval; the language file and the device ID record (a file, and the MAC address of
// a link) only at the start, once by the library's monitor, for the answer it compares with, and
// once by the tool.
TEST_F(WatchSchedule, AsksAgainOnlyWhatNoEventTellsOf) {
  links::set("eth0", links::State::MISSING);
  const ToolRun run = toolWhile("watch --interval 1 lang device-id ssid nosuch",
                                "sleep 1; kill -TERM $!", "LOGLEVEL_LEVEL=37");
  links::reset("eth0");
  EXPECT_EQ(0, run.exitCode) << run.err;
  const auto count = [&](const std::string& message) {
    size_t found = 0;
    for (size_t at = 0; (at = run.err.find(message, at)) != std::string::npos; ++at) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(2U, count("Fail to open lang file")) << run.err;
  EXPECT_EQ(2U, count("no valid device_id for now")) << run.err;
  EXPECT_LE(10U, count("GetSSID,ioctl")) << "the name of a link that is not there, polled";
  EXPECT_EQ(1U, changesSeen(run.out).size()) << run.out;
}

// Where inotify cannot be had (no instance, or no watch left for this user), the questions of the
// files are asked at the interval instead.
TEST_F(WatchSchedule, PollsTheFilesItCannotWatch) {
  for (const char* limit : {"max_inotify_instances", "max_inotify_watches"}) {
    const std::string file = std::string("/proc/sys/user/") + limit;
    const std::string before = harness::readFile(file);
    harness::mustRun("echo 0 >" + file);
    const ToolRun run = toolWhile("watch --interval 50 --count 2 country",
                                  "printf FRA >/tmp/.c && mv /tmp/.c /tmp/am_tv_country");
    harness::writeFile(file, before);
    harness::writeFile(paths::COUNTRY, "USA");
    EXPECT_EQ(0, run.exitCode) << limit << "\n" << run.err;
    EXPECT_EQ(std::vector<std::string>({"country: USA", "country: FRA"}), changesSeen(run.out))
        << limit;
  }
}

// The tool's standard output as a pipe or a stream socket: the tool's end, and the test's, which
// reads it or goes away.
class Output {
 public:
  enum Kind { pipe, socket };
  explicit Output(Kind kind) {
    if (kind == pipe) {
      EXPECT_EQ(0, pipe2(ends_, O_CLOEXEC));
      std::swap(ends_[0], ends_[1]);  // the tool writes, the test reads
    } else {
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_));
    }
  }
  ~Output() {
    closeTools();
    closeTests();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  int tools() const { return ends_[0]; }
  int tests() const { return ends_[1]; }
  void closeTools() { closeEnd(ends_[0]); }
  void closeTests() { closeEnd(ends_[1]); }

 private:
  static void closeEnd(int& end) {
    if (end >= 0) {
      close(end);
      end = -1;
    }
  }
  int ends_[2] = {-1, -1};
};

// A watch that nothing makes print again: only its output's state can end it early.
const char* const QUIET_WATCH = "watch --interval 60000 country";

// A reader that is gone, before the first line or while nothing changes, ends the watch with 1
// and the reason, not with the signal of a write to a pipe that no one reads (the shell's 141 of
// `kavoplex watch country | true`).
TEST_F(WatchEnding, EndsWithOneWhenItsReaderHasGone) {
  struct Case {
    const char* what;
    Output::Kind kind;
    bool goneFirst;
  };
  const Case cases[] = {
      {"pipe, no reader from the start: the first write fails", Output::pipe, true},
      {"socket, no peer from the start", Output::socket, true},
      {"pipe, reader gone after the first line", Output::pipe, false},
      {"socket, peer gone after the first line", Output::socket, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output output(c.kind);
    if (c.goneFirst) {
      output.closeTests();
    }
    harness::ToolProcess watch(QUIET_WATCH, output.tools());
    output.closeTools();
    if (!c.goneFirst) {
      EXPECT_THAT(harness::lineFrom(output.tests()), ::testing::EndsWith("Z country: USA"));
      output.closeTests();
    }
    const harness::ToolProcess::Ended ended = watch.end();
    EXPECT_EQ(1, ended.exitCode) << "-1: ended by a signal";
    EXPECT_EQ("kavoplex: cannot write standard output: Broken pipe\n", ended.err);
  }
}

// SIGINT and SIGTERM end a watch with 0, also one started with them blocked (a service manager
// or a shell may hand them on so): its wait lets them through whatever mask it inherited.
TEST_F(WatchEnding, EndsOnItsSignalsHoweverItWasStarted) {
  for (const int stop : {SIGTERM, SIGINT}) {
    for (const bool blocked : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(stop)) + (blocked ? ", started blocked" : ""));
      sigset_t mask;
      sigemptyset(&mask);
      if (blocked) {
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
      }
      Output output(Output::pipe);
      harness::ToolProcess watch(QUIET_WATCH, output.tools(), "", &mask);
      output.closeTools();
      EXPECT_THAT(harness::lineFrom(output.tests()), ::testing::EndsWith("Z country: USA"));
      kill(watch.pid(), stop);
      const harness::ToolProcess::Ended ended = watch.end();
      EXPECT_EQ(0, ended.exitCode) << "-1: ended by the signal's default action";
      EXPECT_EQ("", ended.err);
    }
  }
}

// A card whose network name is new at every read, from a FIFO that a loop keeps writing.
class EverChangingCard {
 public:
  EverChangingCard() {
    harness::mustRun("rm -f " + std::string(FIFO) + " && mkfifo " + FIFO);
    // A reader that closes the FIFO early leaves the next write without one: no SIGPIPE.
    harness::mustRun(std::string("(trap '' PIPE; i=0; while :; do ") +
                     "printf 'card=wlan0\\nlevel=-70\\nessid=N%d' $i >" + FIFO +
                     "; i=$((i + 1)); done) </dev/null >/dev/null 2>&1 & " +
                     "echo $! >/tmp/card-writer.pid");
  }
  ~EverChangingCard() {
    harness::run("kill $(cat /tmp/card-writer.pid); rm -f " + std::string(FIFO));
  }
  EverChangingCard(const EverChangingCard&) = delete;
  EverChangingCard& operator=(const EverChangingCard&) = delete;

  static std::string environment() { return harness::wirelessCardOf(FIFO); }

 private:
  static constexpr char FIFO[] = "/tmp/wireless-card-fifo";
};

// SIGINT and SIGTERM end a watch with 0 also while its reader has stopped reading and a line
// waits to be written: the pipe is full, and the write would wait for ever.
TEST_F(WatchEnding, EndsOnItsSignalsWhileItsReaderHasStopped) {
  const EverChangingCard card;
  constexpr int PIPE_BYTES = 4096;  // the smallest pipe: one page
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop));
    Output output(Output::pipe);
    ASSERT_EQ(PIPE_BYTES, fcntl(output.tools(), F_SETPIPE_SZ, PIPE_BYTES));
    harness::ToolProcess watch("watch --interval 1 ssid", output.tools(), card.environment());
    output.closeTools();
    // Full once what waits leaves no room for a line.
    constexpr int LONGEST_LINE = 80;
    int waiting = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(harness::scaledSeconds(harness::TOOL_SECONDS));
    while (ioctl(output.tests(), FIONREAD, &waiting) == 0 && waiting < PIPE_BYTES - LONGEST_LINE &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_LE(PIPE_BYTES - LONGEST_LINE, waiting) << "the pipe never filled";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(watch.pid(), stop);
    const harness::ToolProcess::Ended ended = watch.end();
    EXPECT_EQ(0, ended.exitCode) << "-1: ended by a signal; 124: not ended";
  }
}

// The milliseconds since 1970 of a watch line's time ("2026-12-24T03:00:00.250Z ..."), or -1.
long long lineTimeMs(const std::string& line) {
  tm date = {};
  int milliseconds = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &date.tm_year, &date.tm_mon, &date.tm_mday,
                  &date.tm_hour, &date.tm_min, &date.tm_sec, &milliseconds) != 7) {
    return -1;
  }
  date.tm_year -= 1900;
  date.tm_mon -= 1;
  return static_cast<long long>(timegm(&date)) * 1000 + milliseconds;
}

// A wireless card whose state file is a FIFO: its writer answers each read ASK_MS late with a
// new network name, so that each asking of ssid takes that long and finds a change to print.
// The writer waits READER_GONE_MS before it opens the FIFO again.
class SlowChangingCard {
 public:
  static constexpr int ASK_MS = 200;
  static constexpr int READER_GONE_MS = 20;
  SlowChangingCard() {
    harness::mustRun("rm -f " + std::string(FIFO) + " && mkfifo " + FIFO);
    harness::mustRun(
        std::string("(i=0; while :; do exec 3>") + FIFO + "; sleep " +
        std::to_string(ASK_MS / 1000.0) +
        "; printf 'card=wlan0\\nlevel=-70\\nessid=N%d' $i >&3; exec 3>&-; i=$((i + 1)); "
        // The reader sees the end of this state only once no writer has the FIFO open.
        "sleep " +
        std::to_string(READER_GONE_MS / 1000.0) +
        "; done) "
        "</dev/null >/dev/null 2>&1 & echo $! >/tmp/card-writer.pid");
  }
  ~SlowChangingCard() {
    harness::run("kill $(cat /tmp/card-writer.pid); rm -f " + std::string(FIFO));
  }
  SlowChangingCard(const SlowChangingCard&) = delete;
  SlowChangingCard& operator=(const SlowChangingCard&) = delete;

  static std::string environment() { return harness::wirelessCardOf(FIFO); }

 private:
  static constexpr char FIFO[] = "/tmp/wireless-card-fifo";
};

// The wall clock in milliseconds since 1970, as a watch line's time shows it.
long long wallClockMs() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What no event tells of is asked every interval, on a schedule of its own, with --interval and
// without (1000 ms). An asking of ssid reads the card twice (the probe, then the library) and
// then prints its line. Its first read is at least ASK_MS long: the writer has long been waiting
// for a reader when it comes. The second may be shorter on a loaded machine, whose writer can
// reopen the FIFO before the first reader has closed it. Load can only make a line later, never
// earlier: the line of the Nth interval comes no sooner than N intervals and a read after the
// tool was started. Nor does the time an asking takes add to the intervals: drift would add at
// least a read to every interval, and from the first line to the last only the intervals pass,
// with room for the machine to delay the last line by half of what the smallest drift would add.
TEST_F(WatchSchedule, AsksAtEveryIntervalWithoutDrift) {
  struct Case {
    const char* options;
    long long intervalMs;
    size_t lines;
  };
  const Case cases[] = {
      {"--interval 600 --count 6", 600, 6},
      {"--count 4", 1000, 4},
  };
  const SlowChangingCard card;
  constexpr long long FIRST_READ_MS = SlowChangingCard::ASK_MS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const long long startedMs = wallClockMs();
    const ToolRun run = tool(std::string("watch ") + c.options + " ssid", card.environment());
    EXPECT_EQ(0, run.exitCode) << run.err;
    std::vector<long long> times;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      times.push_back(lineTimeMs(line));
    }
    ASSERT_EQ(c.lines, times.size()) << run.out;
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - startedMs, static_cast<long long>(i) * c.intervalMs + FIRST_READ_MS)
          << "line " << i << "\n"
          << run.out;
    }
    const auto intervals = static_cast<long long>(c.lines - 1);
    const long long lateLastLineMs = intervals * FIRST_READ_MS / 2;
    EXPECT_LE(times.back() - times.front(), intervals * c.intervalMs + lateLastLineMs) << run.out;
  }
}

// Standing still, a watch sleeps. Beyond what a watch of the same questions that ends after its
// first line takes, it spends little processor time (what it does for each interval of a polled
// question, and nothing when events tell of every change: a watch that polled its descriptors
// without waiting would spend seconds), and waits (a voluntary context switch) a few times for
// each interval, or hardly at all: a watch woken for nothing every few milliseconds would wait
// hundreds of times. The allowances cover what a loaded machine adds (code paged in again).
TEST_F(WatchSchedule, SleepsWhileNothingIsDue) {
  struct Case {
    const char* watch;
    int intervalsPerSecond;  // of the polled questions
  };
  const Case cases[] = {
      {"watch country", 0},
      {"watch --interval 250 ssid", 4},
      {"watch ssid", 1},
  };
  constexpr int IDLE_SECONDS = 3;
  constexpr long WAITS_PER_INTERVAL = 3;
  constexpr long WAITS_AT_ALL = 50;
  const double cpuPerIntervalMs = 2 * harness::timeFactor();
  const double cpuAtAllMs = 50 * harness::timeFactor();
  const std::string card = wirelessCard("-70", "KavoHome");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch);
    const auto idle = [&](const std::string& watchArguments, int seconds) {
      Output output(Output::pipe);
      harness::ToolProcess watch(watchArguments, output.tools(), card);
      output.closeTools();
      harness::lineFrom(output.tests());
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      kill(watch.pid(), SIGTERM);
      const harness::ToolProcess::Ended ended = watch.end();
      EXPECT_EQ(0, ended.exitCode) << ended.err;
      return ended;
    };
    const harness::ToolProcess::Ended started = idle(c.watch, 0);
    const harness::ToolProcess::Ended stood = idle(c.watch, IDLE_SECONDS);
    const int intervals = c.intervalsPerSecond * IDLE_SECONDS;
    EXPECT_LE(static_cast<double>(stood.cpuMs - started.cpuMs),
              cpuAtAllMs + cpuPerIntervalMs * intervals)
        << started.cpuMs << " ms to start, " << stood.cpuMs << " ms after " << IDLE_SECONDS << " s";
    EXPECT_LE(stood.wakeUps - started.wakeUps, WAITS_AT_ALL + WAITS_PER_INTERVAL * intervals)
        << started.wakeUps << " waits to start, " << stood.wakeUps << " after " << IDLE_SECONDS
        << " s";
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Clock plausibility and HTTP time synchronisation. The time server's configured address is put
// on the sandbox's loopback, where a thread of this test answers with scripted raw HTTP, or
// Python's own HTTP server does; the clock is the interposed fake unless a case says otherwise.
#include <fcntl.h>
#include <kavoplex.h>
#include <locale.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "python_http_server.h"
#include "scripted_peer.h"

// Every change of the process's SIGPIPE action, counted: a library that changes it races the
// caller's other threads. This executable's definition stands in front of the C library's.
namespace {
std::atomic<int> sigpipeActionsSet{0};
}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action,
                         struct sigaction* previous) noexcept {
  static const auto next =
      fakes::nextDefinition<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  if (signal == SIGPIPE && action != nullptr) {
    ++sigpipeActionsSet;
  }
  return next(signal, action, previous);
}

namespace {

using harness::E;
using harness::logIs;
using harness::observe;

using scripted::Descriptor;
using scripted::listeningSocket;
using scripted::ScriptedPeer;
using scripted::SERVER;

// The build's upper bound of the plausible clock (by default 2032-01-01 00:00:00 UTC).
constexpr time_t CLOCK_VALID_UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;

// The earliest time SyncTime sets in this build: by default the date of its source.
constexpr time_t CLOCK_FLOOR = KAVOPLEX_CLOCK_FLOOR;

// 2030-01-01 00:00:00 UTC, inside the plausible window and after the floor.
constexpr time_t NEW_YEAR_2030 = 1893456000;
constexpr char NEW_YEAR_2030_LINE[] = "Date: Tue, 01 Jan 2030 00:00:00 GMT\r\n";
static_assert(CLOCK_FLOOR < NEW_YEAR_2030 - 24 * 60 * 60,
              "the cases' dates must lie after the clock's floor");

class Clock : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::mustRun(std::string("ip address replace ") + SERVER + "/32 dev lo");
    // libcurl would send the request to a proxy named in the environment instead.
    for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
    fakes::clock.enabled = true;
    fakes::clock.now = {NEW_YEAR_2030, 0};
  }

  // SyncTime against a peer that answers `response`.
  static harness::Observed<int> syncWith(const std::string& response) {
    ScriptedPeer peer(response);
    return observe([] { return SyncTime(2); });
  }

  // Wider than time_t, so that a table can name times past 2038 on any target.
  static std::vector<long long> secondsSet() {
    std::vector<long long> seconds;
    for (const fakes::Time& time : fakes::clock.set) {
      EXPECT_EQ(0, time.tv_usec);
      seconds.push_back(time.tv_sec);
    }
    return seconds;
  }
};

// ---- SysTimeInvalid ----

TEST_F(Clock, PlausibleWindowIncludesBothBounds) {
  struct Case {
    fakes::Time now;
    int invalid;
  };
  for (const Case c : {Case{{1388534399, 999999}, 1}, Case{{1388534400, 0}, 0},
                       Case{{1704067200, 500000}, 0}, Case{{CLOCK_VALID_UNTIL, 999999}, 0},
                       Case{{CLOCK_VALID_UNTIL + 1, 0}, 1}, Case{{0, 0}, 1}, Case{{-1, 0}, 1}}) {
    SCOPED_TRACE(std::to_string(c.now.tv_sec));
    fakes::clock.now = c.now;
    auto call = observe([] { return SysTimeInvalid(); });
    EXPECT_EQ(c.invalid, call.result);
    EXPECT_EQ("", call.log);
  }
}

TEST_F(Clock, UnreadableClockIsInvalid) {
  fakes::clock.failWith = EFAULT;
  auto call = observe([] { return SysTimeInvalid(); });
  EXPECT_EQ(KAVOPLEX_CLOCK_INVALID, call.result);
  EXPECT_TRUE(logIs(call.log, {E("SysTimeInvalid, gettimeofday")}));
}

// ---- SyncTime against scripted responses ----

TEST_F(Clock, SetsHeaderTimeAsUtcWhateverTheZone) {
  const char* const savedZone = std::getenv("TZ");
  const std::string zone = savedZone != nullptr ? savedZone : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  ScriptedPeer peer(std::string("HTTP/1.1 200 OK\r\nServer: clock\r\n") + NEW_YEAR_2030_LINE +
                    "Content-Length: 0\r\n\r\n");
  auto call = observe([] { return SyncTime(2); });
  if (savedZone != nullptr) {
    setenv("TZ", zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(KAVOPLEX_SYNC_OK, call.result);
  EXPECT_EQ("", call.log);
  EXPECT_EQ(std::vector<long long>{NEW_YEAR_2030}, secondsSet());
  EXPECT_EQ(std::string("HEAD / HTTP/1.1\r\nHost: ") + SERVER + "\r\nAccept: */*\r\n\r\n",
            peer.request());
}

struct Response {
  const char* what;
  std::string headers;                // the lines after the status line, before the empty line
  int result;                         // what SyncTime returns
  std::vector<long long> set;         // what the clock was set to
  std::vector<std::string> messages;  // the error lines logged, in order
};

std::string padded(std::string line, size_t length) {
  line.insert(line.size() - 2, length - line.size(), ' ');
  return line;
}

constexpr const char* CACHED = "http server data is cached";
constexpr const char* NO_TIME = "no valid time available";
constexpr const char* MISMATCH = "strptime failed";

std::vector<Response> responses() {
  const std::string date = NEW_YEAR_2030_LINE;
  const bool narrowTime = sizeof(time_t) == 4;
  return {
      {"the date alone, with an LF line end",
       "Date: Tue, 01 Jan 2030 00:00:00 GMT\n",
       0,
       {NEW_YEAR_2030},
       {}},
      {"date, then a cache hit",
       date + "X-Cache: HIT from edge-cache\r\n",
       100,
       {},
       {CACHED, NO_TIME}},
      {"a cache hit, then the date", "X-Cache: HIT\r\n" + date, 0, {NEW_YEAR_2030}, {CACHED}},
      {"a cache miss", "X-Cache: MISS\r\n", 100, {}, {NO_TIME}},
      // A field's name is the same in any case; the date's form only as HTTP writes it.
      {"a lower-case date", "date: Tue, 01 Jan 2030 00:00:00 GMT\r\n", 0, {NEW_YEAR_2030}, {}},
      {"an upper-case date", "DATE: Tue, 01 Jan 2030 00:00:00 GMT\r\n", 0, {NEW_YEAR_2030}, {}},
      {"a date of mixed case", "dAtE: Tue, 01 Jan 2030 00:00:00 GMT\r\n", 0, {NEW_YEAR_2030}, {}},
      {"a lower-case date, then a cache hit",
       "date: Tue, 01 Jan 2030 00:00:00 GMT\r\nX-Cache: HIT\r\n",
       100,
       {},
       {CACHED, NO_TIME}},
      {"a lower-case date, then a lower-case cache hit",
       "date: Tue, 01 Jan 2030 00:00:00 GMT\r\nx-cache: HIT\r\n",
       100,
       {},
       {CACHED, NO_TIME}},
      {"a cache's value in lower case", date + "X-Cache: hit\r\n", 0, {NEW_YEAR_2030}, {}},
      {"a date's names in lower case",
       "Date: tue, 01 jan 2030 00:00:00 gmt\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"a space before the colon", "Date : Tue, 01 Jan 2030 00:00:00 GMT\r\n", 100, {}, {NO_TIME}},
      {"a lower-case date, then a good one",
       "date: Mon, 31 Dec 2029 00:00:00 GMT\r\n" + date,
       0,
       {NEW_YEAR_2030},
       {}},
      {"no date at all", "Server: clock\r\n", 100, {}, {NO_TIME}},
      {"the full weekday form",
       "Date: Monday, 01-Jan-24 00:00:00 GMT\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"the form without a comma",
       "Date: Mon Jan  1 00:00:00 2024\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"an empty date", "Date:\r\n", 100, {}, {MISMATCH, NO_TIME}},
      {"a date line of 50 bytes", padded(date, 50), 0, {NEW_YEAR_2030}, {}},
      {"a date line of 51 bytes",
       padded(date, 51),
       100,
       {},
       {"the length of time str in http header is too long", NO_TIME}},
      {"a good date, then a bad one",
       date + "Date: Mon, 01 Jan 2024 00:00 GMT\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      // Only the name with its colon is a date: "Dates" is another header.
      {"a good date, then a Dates: line", date + "Dates: yesterday\r\n", 0, {NEW_YEAR_2030}, {}},
      {"a bad date, then a good one", "Date: yesterday\r\n" + date, 0, {NEW_YEAR_2030}, {MISMATCH}},
      {"the last of two good dates",
       "Date: Mon, 31 Dec 2029 00:00:00 GMT\r\n" + date,
       0,
       {NEW_YEAR_2030},
       {}},
      // No time before the floor is set, which lies after the plausible window's lower bound,
      // 2014-01-01 00:00:00 UTC, nor any after the window's upper bound.
      {"the window's lower bound", "Date: Wed, 01 Jan 2014 00:00:00 GMT\r\n", 100, {}, {NO_TIME}},
      {"one second before the window's lower bound",
       "Date: Tue, 31 Dec 2013 23:59:59 GMT\r\n",
       100,
       {},
       {NO_TIME}},
      {"a date in 1994", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 100, {}, {NO_TIME}},
      {"an unset clock's date", "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 100, {}, {NO_TIME}},
      {"a date in 1900",
       "Date: Mon, 01 Jan 1900 00:00:00 GMT\r\n",
       100,
       {},
       narrowTime ? std::vector<std::string>{"mktime failed", NO_TIME}
                  : std::vector<std::string>{NO_TIME}},
      {"a good date, then one before the floor",
       date + "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       100,
       {},
       {NO_TIME}},
      {"a date in 2033, past the upper bound",
       "Date: Sat, 01 Jan 2033 00:00:00 GMT\r\n",
       100,
       {},
       {NO_TIME}},
      {"a good date, then one past the upper bound",
       date + "Date: Sat, 01 Jan 2033 00:00:00 GMT\r\n",
       100,
       {},
       {NO_TIME}},
      {"29 February of a leap year",
       "Date: Tue, 29 Feb 2028 12:00:00 GMT\r\n",
       0,
       {1835438400},
       {}},
      {"31 February, a day that does not exist",
       "Date: Mon, 31 Feb 2025 00:00:00 GMT\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"29 February of 2025",
       "Date: Sat, 29 Feb 2025 00:00:00 GMT\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"31 April", "Date: Thu, 31 Apr 2025 00:00:00 GMT\r\n", 100, {}, {MISMATCH, NO_TIME}},
      // A day that exists: refused for its year alone, so no "strptime failed" line.
      {"29 February 2000, a leap year of the 400-year rule",
       "Date: Tue, 29 Feb 2000 00:00:00 GMT\r\n",
       100,
       {},
       {NO_TIME}},
      {"29 February 2100, no leap year by the century rule",
       "Date: Mon, 29 Feb 2100 00:00:00 GMT\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"a date in another zone, by name",
       "Date: Mon, 01 Jan 2024 01:00:00 CET\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"a date in another zone, by offset",
       "Date: Mon, 01 Jan 2024 01:00:00 +0100\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"a date without a zone",
       "Date: Mon, 01 Jan 2024 00:00:00\r\n",
       100,
       {},
       {MISMATCH, NO_TIME}},
      {"the one second that reads as -1",
       "Date: Wed, 31 Dec 1969 23:59:59 GMT\r\n",
       100,
       {},
       {"mktime failed", NO_TIME}},
  };
}

::testing::AssertionResult loggedErrors(const std::string& log,
                                        const std::vector<std::string>& messages) {
  switch (messages.size()) {
    case 0:
      return logIs(log, {});
    case 1:
      return logIs(log, {E("%s", messages[0].c_str())});
    default:
      return logIs(log, {E("%s", messages[0].c_str()), E("%s", messages[1].c_str())});
  }
}

TEST_F(Clock, LastDateOrCacheLineDecides) {
  for (const Response& response : responses()) {
    SCOPED_TRACE(response.what);
    fakes::clock.set.clear();
    auto call = syncWith("HTTP/1.1 200 OK\r\n" + response.headers + "\r\n");
    EXPECT_EQ(response.result, call.result);
    EXPECT_EQ(response.set, secondsSet());
    EXPECT_TRUE(loggedErrors(call.log, response.messages));
  }
}

// SyncTime sets only times that SysTimeInvalid takes for right, from the floor to the window's
// last second: the day and the second before the floor, and the second and the day after the
// window, are refused as no time at all. In a default build the floor is the source's date: no set
// runs before its library was built, so an older date is a stale or forged answer.
TEST_F(Clock, SetsTimesFromTheFloorToTheWindowsLastSecond) {
  constexpr time_t DAY = 24 * 60 * 60;
  struct Case {
    time_t date;
    int result;
  };
  for (const Case c :
       {Case{CLOCK_FLOOR - DAY, 100}, Case{CLOCK_FLOOR - 1, 100}, Case{CLOCK_FLOOR, 0},
        Case{CLOCK_FLOOR + DAY, 0}, Case{CLOCK_VALID_UNTIL - DAY, 0}, Case{CLOCK_VALID_UNTIL, 0},
        Case{CLOCK_VALID_UNTIL + 1, 100}, Case{CLOCK_VALID_UNTIL + DAY, 100}}) {
    tm fields = {};
    char line[64] = {};
    ASSERT_NE(nullptr, gmtime_r(&c.date, &fields));
    ASSERT_NE(0U, std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &fields));
    SCOPED_TRACE(line);
    fakes::clock.set.clear();
    auto call = syncWith(std::string("HTTP/1.1 200 OK\r\n") + line + "\r\n");
    EXPECT_EQ(c.result, call.result);
    if (c.result == 0) {
      EXPECT_EQ("", call.log);
      EXPECT_EQ(std::vector<long long>{c.date}, secondsSet());
      fakes::clock.now = {c.date, 0};
      EXPECT_EQ(KAVOPLEX_CLOCK_VALID, SysTimeInvalid()) << "a time set is a valid one";
    } else {
      EXPECT_TRUE(logIs(call.log, {E("no valid time available")}));
      EXPECT_EQ(std::vector<long long>{}, secondsSet());
    }
  }
}

// ---- Dates past 2038 ----

// A 32-bit time_t (the set's tool chain by default) holds no time after 2038-01-19 03:14:07 UTC:
// such a date is refused as one that cannot be converted, never taken wrapped. A 64-bit one
// (-D_TIME_BITS=64) holds them all, and the window judges them as any other: past its end (in
// 2032 by default) none is set.
struct LateDate {
  const char* line;
  long long seconds;
};

constexpr LateDate LATE_DATES[] = {
    {"Date: Tue, 19 Jan 2038 03:14:07 GMT\r\n", 2147483647},  // the last one of 32 bits
    {"Date: Tue, 19 Jan 2038 03:14:08 GMT\r\n", 2147483648},
    {"Date: Sun, 01 Jan 2040 00:00:00 GMT\r\n", 2208988800},
    // Its low 32 bits are 2024-01-01 00:00:00 UTC, a plausible time.
    {"Date: Thu, 07 Feb 2160 06:28:16 GMT\r\n", 5999034496},
    {"Date: Fri, 31 Dec 9999 23:59:59 GMT\r\n", 253402300799},
};

TEST_F(Clock, DatePast2038IsSetOnlyWhereTimeTHoldsItAndTheWindowReachesIt) {
  for (const LateDate& date : LATE_DATES) {
    SCOPED_TRACE(date.line);
    fakes::clock.set.clear();
    auto call = syncWith(std::string("HTTP/1.1 200 OK\r\n") + date.line + "\r\n");
    if (date.seconds > std::numeric_limits<time_t>::max()) {
      EXPECT_EQ(KAVOPLEX_SYNC_NO_DATE, call.result);
      EXPECT_TRUE(logIs(call.log, {E("mktime failed"), E("no valid time available")}));
      EXPECT_EQ(std::vector<long long>{}, secondsSet());
    } else if (date.seconds > CLOCK_VALID_UNTIL) {
      EXPECT_EQ(KAVOPLEX_SYNC_NO_DATE, call.result);
      EXPECT_TRUE(logIs(call.log, {E("no valid time available")}));
      EXPECT_EQ(std::vector<long long>{}, secondsSet());
    } else {
      EXPECT_EQ(KAVOPLEX_SYNC_OK, call.result);
      EXPECT_EQ("", call.log);
      EXPECT_EQ(std::vector<long long>{date.seconds}, secondsSet());
    }
  }
}

TEST_F(Clock, ErrorStatusWithGoodDateStillSetsTheClock) {
  for (const char* status :
       {"HTTP/1.1 404 Not Found\r\n", "HTTP/1.0 500 Internal Server Error\r\n"}) {
    SCOPED_TRACE(status);
    fakes::clock.set.clear();
    auto call = syncWith(std::string(status) + NEW_YEAR_2030_LINE + "\r\n");
    EXPECT_EQ(0, call.result);
    EXPECT_EQ("", call.log);
    EXPECT_EQ(std::vector<long long>{NEW_YEAR_2030}, secondsSet());
  }
}

TEST_F(Clock, RedirectIsNotFollowed) {
  // Nothing listens on port 81: a followed redirect would end in a refused connection.
  auto call = syncWith(std::string("HTTP/1.1 302 Found\r\nLocation: http://") + SERVER +
                       ":81/\r\n" + NEW_YEAR_2030_LINE + "\r\n");
  EXPECT_EQ(0, call.result);
  EXPECT_EQ("", call.log);
  EXPECT_EQ(std::vector<long long>{NEW_YEAR_2030}, secondsSet());
}

TEST_F(Clock, LeavesTheProcessSigpipeHandlingAlone) {
  sigpipeActionsSet = 0;
  auto call = syncWith(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE + "\r\n");
  EXPECT_EQ(0, call.result);
  EXPECT_EQ(0, sigpipeActionsSet.load()) << "SIGPIPE's action was changed during the transfer";
}

TEST_F(Clock, TimeFromAnEarlierCallIsNeverApplied) {
  EXPECT_EQ(0, syncWith(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE + "\r\n").result);
  auto call = syncWith("HTTP/1.1 200 OK\r\nServer: clock\r\n\r\n");
  EXPECT_EQ(100, call.result);
  EXPECT_TRUE(logIs(call.log, {E("no valid time available")}));
  EXPECT_EQ(std::vector<long long>{NEW_YEAR_2030}, secondsSet());
}

// ---- SyncTime's failures ----

// Whether the library has ended the connection `fd` is the peer's side of, waiting a little
// for it: the peer then reads the end of the stream.
bool endedByTheLibrary(int fd) {
  constexpr int PATIENCE_MS = 1000;
  pollfd waiting{fd, POLLRDHUP, 0};
  char byte = 0;
  return poll(&waiting, 1, PATIENCE_MS) == 1 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The handle, and with it the connection that libcurl keeps alive in it, is released before
// anything is logged and before the clock is set.
TEST_F(Clock, HandleIsReleasedBeforeTheLineAndTheClock) {
  struct Case {
    const char* what;
    std::string headers;
    int result;
  };
  for (const Case& c : {Case{"a time", NEW_YEAR_2030_LINE, 0}, Case{"no time", "", 100}}) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + c.headers + "\r\n", false);
    std::vector<bool> ended;  // at each line asked for and each setting of the clock
    const auto look = [&] { ended.push_back(endedByTheLibrary(peer.connection())); };
    fakes::logGate.whenAsked = look;
    fakes::clock.whenSet = look;
    auto call = observe([] { return SyncTime(2); });
    fakes::logGate.whenAsked = nullptr;
    fakes::clock.whenSet = nullptr;
    EXPECT_EQ(c.result, call.result);
    EXPECT_EQ(std::vector<bool>{true}, ended);
  }
}

TEST_F(Clock, RefusedConnectionGivesLibcurlsCode) {
  auto call = observe([] { return SyncTime(2); });
  EXPECT_EQ(7, call.result);
  EXPECT_TRUE(logIs(call.log, {E("curl_easy_perform failed, result=7")}));
  EXPECT_TRUE(fakes::clock.set.empty());
}

TEST_F(Clock, TransferThatFailsAfterAGoodDateSetsNothing) {
  // The header never ends: the good date has been taken when the timeout cuts the transfer off.
  ScriptedPeer peer(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE, false);
  auto call = observe([] { return SyncTime(1); });
  EXPECT_EQ(28, call.result);
  EXPECT_TRUE(logIs(call.log, {E("curl_easy_perform failed, result=28")}));
  EXPECT_TRUE(fakes::clock.set.empty());
}

// The timeout is in seconds: a server slower than a few milliseconds but well within the timeout
// is waited for.
TEST_F(Clock, ServerAnsweringWithinTheTimeoutIsWaitedFor) {
  ScriptedPeer peer(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE + "\r\n", true,
                    std::chrono::milliseconds(300));
  auto call = observe([] { return SyncTime(2); });
  EXPECT_EQ(KAVOPLEX_SYNC_OK, call.result);
  EXPECT_EQ("", call.log);
  EXPECT_EQ(std::vector<long long>{NEW_YEAR_2030}, secondsSet());
}

// libcurl is given the caller's timeout, not more: an answer that comes well after it is not
// waited for.
TEST_F(Clock, AnswerAfterTheTimeoutIsNotWaitedFor) {
  ScriptedPeer peer(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE + "\r\n", true,
                    std::chrono::milliseconds(1700));
  auto call = observe([] { return SyncTime(1); });
  EXPECT_EQ(28, call.result);
  EXPECT_TRUE(logIs(call.log, {E("curl_easy_perform failed, result=28")}));
  EXPECT_TRUE(fakes::clock.set.empty());
}

TEST_F(Clock, SilentServerIsCutOffByTheTimeout) {
  const Descriptor listener(listeningSocket());  // accepts in the kernel, never answers
  const auto start = std::chrono::steady_clock::now();
  auto call = observe([] { return SyncTime(1); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "cut off before the timeout";
  EXPECT_EQ(28, call.result);
  EXPECT_TRUE(logIs(call.log, {E("curl_easy_perform failed, result=28")}));
  EXPECT_TRUE(fakes::clock.set.empty());
}

TEST_F(Clock, NoHandleGivesTwo) {
  fakes::curl.initFails = true;
  auto call = observe([] { return SyncTime(2); });
  EXPECT_EQ(KAVOPLEX_SYNC_NO_HANDLE, call.result);
  EXPECT_TRUE(logIs(call.log, {E("curl_easy_init failed")}));
  EXPECT_TRUE(fakes::clock.set.empty());
}

TEST_F(Clock, RealSettimeofdayIsRefusedInTheSandbox) {
  fakes::clock.enabled = false;
  auto call = syncWith(std::string("HTTP/1.1 200 OK\r\n") + NEW_YEAR_2030_LINE + "\r\n");
  EXPECT_EQ(101, call.result);
  EXPECT_TRUE(logIs(call.log, {E("[kavoplex]SyncTime, settimeofday.")}));
  EXPECT_EQ(KAVOPLEX_CLOCK_VALID, SysTimeInvalid()) << "the machine's clock moved";
}

// A caller whose user interface is German, with de_DE.UTF-8 built for this run in the sandbox's
// /tmp: HTTP dates keep their English names whatever the caller's LC_TIME says.
TEST_F(Clock, CallersLocaleDoesNotChangeHowTheDateReads) {
  harness::mustRun("mkdir -p /tmp/locales && localedef -i de_DE -f UTF-8 /tmp/locales/de_DE.UTF-8");
  setenv("LOCPATH", "/tmp/locales", 1);
  // Both where the process's locale is set and where a locale named "" is read from.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  ASSERT_NE(nullptr, std::setlocale(LC_ALL, ""));
  char month[16] = {};
  const std::tm march = {0, 0, 0, 1, 2, 124, 0, 0, 0, 0, nullptr};
  std::strftime(month, sizeof month, "%b", &march);
  EXPECT_STREQ("M\xc3\xa4r", month) << "the caller's locale is really German";
  struct Case {
    const char* line;
    long long seconds;
  };
  for (const Case c : {Case{NEW_YEAR_2030_LINE, NEW_YEAR_2030},
                       Case{"Date: Tue, 05 Mar 2030 06:07:08 GMT\r\n", 1898921228}}) {
    SCOPED_TRACE(c.line);
    fakes::clock.set.clear();
    auto call = syncWith(std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n");
    EXPECT_EQ(0, call.result);
    EXPECT_EQ("", call.log);
    EXPECT_EQ(std::vector<long long>{c.seconds}, secondsSet());
  }
  EXPECT_STREQ("de_DE.UTF-8", std::setlocale(LC_TIME, nullptr)) << "the caller's locale stays";
  std::setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
}

// The C library's newlocale keeps no pointer to the copy of LOCPATH's list that it makes, which
// LeakSanitizer, in the sanitizers' build, rightly reports: a leak of the C library's, not of the
// code under test, so the call is made with the leak check turned away.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

locale_t newLocaleUnseenByLeakChecks(const char* name) {
  if (__lsan_disable != nullptr) {
    __lsan_disable();
  }
  const locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (__lsan_enable != nullptr) {
    __lsan_enable();
  }
  return locale;
}

// A caller whose thread alone reads German (uselocale): the date still reads in English, and the
// thread keeps its own locale object afterwards.
TEST_F(Clock, CallersThreadLocaleDoesNotChangeHowTheDateReadsAndStays) {
  harness::mustRun("mkdir -p /tmp/locales && localedef -i de_DE -f UTF-8 /tmp/locales/de_DE.UTF-8");
  setenv("LOCPATH", "/tmp/locales", 1);
  const locale_t german = newLocaleUnseenByLeakChecks("de_DE.UTF-8");
  ASSERT_NE(locale_t{}, german);
  const locale_t before = uselocale(german);
  fakes::clock.set.clear();
  auto call = syncWith("HTTP/1.1 200 OK\r\nDate: Tue, 05 Mar 2030 06:07:08 GMT\r\n\r\n");
  const locale_t after = uselocale(before);
  EXPECT_EQ(0, call.result);
  EXPECT_EQ("", call.log);
  EXPECT_EQ(std::vector<long long>{1898921228}, secondsSet());
  EXPECT_EQ(german, after) << "the thread's locale was not given back";
  freelocale(german);
  unsetenv("LOCPATH");
}

// ---- SyncTime against Python's HTTP server ----

// Python's server answers slowly on a loaded machine, and more so as emulated ARM code beside it.
constexpr int GENEROUS_TIMEOUT_SECONDS = 30;

// The whole seconds of the precise wall clock, the one that Python's time.time() reads: not
// time(), which reads a coarser clock that can lag a tick behind it, and so a second behind
// across the turn of one. The server rounds its reading to whole microseconds before it cuts
// off the seconds, which can carry a reading of the last half microsecond into the next second:
// `allowance` nanoseconds are added before the cut for the bound that must allow for that.
long long preciseSeconds(long allowance = 0) {
  constexpr long NANOSECONDS = 1000000000;
  timespec now = {};
  EXPECT_EQ(0, clock_gettime(CLOCK_REALTIME, &now));
  return now.tv_sec + (now.tv_nsec + allowance) / NANOSECONDS;
}

TEST_F(Clock, TakesTheDateOfARealHttpServer) {
  const harness::PythonHttpServer server(SERVER, "/tmp");
  ASSERT_TRUE(server.listens()) << harness::readFile("/tmp/http.log");
  const long long before = preciseSeconds();
  auto call = observe([] { return SyncTime(GENEROUS_TIMEOUT_SECONDS); });
  constexpr long HALF_MICROSECOND = 500;
  const long long after = preciseSeconds(HALF_MICROSECOND);
  EXPECT_EQ(KAVOPLEX_SYNC_OK, call.result);
  EXPECT_EQ("", call.log);
  const std::vector<long long> set = secondsSet();
  ASSERT_EQ(1U, set.size());
  EXPECT_LE(before, set[0]);
  EXPECT_GE(after, set[0]);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The kavoplex tool as its users meet it: command-line conventions, the answers to its questions
// in a set whose files and links the tests make, text lines that keep a terminal safe, and JSON
// that a real parser accepts whatever the files hold. Its watch has watch_test.cpp, its manual
// pages, completion and installed tree documents_test.cpp.
#include <kavoplex.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "links.h"
#include "paths.h"
#include "tool_process.h"

namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

using harness::tool;
using harness::ToolRun;
using harness::wirelessCard;

// A set whose country file holds "USA", the answer that most cases ask for.
class Tool : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::writeFile(paths::COUNTRY, "USA");
  }
};

// What the command line accepts and refuses, and what it prints for each.
class ToolCommandLine : public Tool {};
// The answers of the questions, in text and as the statuses that end the tool.
class ToolAnswers : public Tool {};
// Text lines and JSON, whatever bytes the files hold.
class ToolOutput : public Tool {};

// ---- Command-line conventions ----

// One of the build's clock settings as a UTC date: as --version writes it, or in ISO 8601.
std::string utc(time_t seconds, bool iso) {
  tm date = {};
  char text[32] = {};
  gmtime_r(&seconds, &date);
  if (iso) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &date);
  } else {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &date);
  }
  return text;
}

// What --version prints: the version, the clock window's upper bound of the library (by
// default this build's) and the clock's floor, as UTC dates.
std::string versionText(time_t until = KAVOPLEX_CLOCK_VALID_UNTIL) {
  return std::string("kavoplex " KAVOPLEX_VERSION "\nclock valid until ") + utc(until, false) +
         "\nclock floor " + utc(KAVOPLEX_CLOCK_FLOOR, false) + "\n";
}

// What --json --version prints: the same as one JSON document, with the SONAME.
std::string versionJson(time_t until = KAVOPLEX_CLOCK_VALID_UNTIL) {
  const auto bound = [](time_t seconds) {
    return R"({"epoch":)" + std::to_string(seconds) + R"(,"time":")" + utc(seconds, true) + "\"}";
  };
  return std::string(R"({"version":")" KAVOPLEX_VERSION R"(","soname":"libkavoplex.so.)") +
         std::to_string(KAVOPLEX_VERSION_MAJOR) + R"(","clock_valid_until":)" + bound(until) +
         R"(,"clock_floor":)" + bound(KAVOPLEX_CLOCK_FLOOR) + "}\n";
}

const char* const GENERAL_USAGE =
    "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT] (see kavoplex --help)\n";

struct Convention {
  const char* arguments;
  int exitCode;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err;
  const char* stdoutTo;
};

TEST_F(ToolCommandLine, FollowsTheCommandLineConventions) {
  const std::string usage = GENERAL_USAGE;
  const std::string country = R"({"country":{"ok":true,"status":0,"code":"USA"})"
                              "}\n";
  const std::string langFailed = "kavoplex lang: failed, status -1\n";
  const std::string full = "kavoplex: cannot write standard output: No space left on device\n";
  const std::string watchUsage =
      "usage: kavoplex [--json] watch [--interval MS] [--count N] [QUESTION...]\n";
  // A stored answer, so that `all` finds the serial at once instead of waiting for it.
  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>");
  const Convention conventions[] = {
      {"--version", 0, Eq(versionText()), IsEmpty(), "/tmp/tool.out"},
      {"country --version", 0, Eq(versionText()), IsEmpty(), "/tmp/tool.out"},
      {"--json --version", 0, Eq(versionJson()), IsEmpty(), "/tmp/tool.out"},
      {"--version country --json", 0, Eq(versionJson()), IsEmpty(), "/tmp/tool.out"},
      {"--help", 0, StartsWith("usage: kavoplex [--json] SUBCOMMAND"), IsEmpty(), "/tmp/tool.out"},
      {"country", 0, Eq("USA\n"), IsEmpty(), "/tmp/tool.out"},
      {"--json country", 0, Eq(country), IsEmpty(), "/tmp/tool.out"},
      {"country --json", 0, Eq(country), IsEmpty(), "/tmp/tool.out"},
      {"lang", 1, IsEmpty(), Eq(langFailed), "/tmp/tool.out"},
      {"lang --json", 1,
       Eq(R"({"lang":{"ok":false,"status":-1}})"
          "\n"),
       Eq(langFailed), "/tmp/tool.out"},
      {"", 2, IsEmpty(), Eq("kavoplex: no subcommand given\n" + usage), "/tmp/tool.out"},
      {"--json", 2, IsEmpty(), Eq("kavoplex: no subcommand given\n" + usage), "/tmp/tool.out"},
      {"colour", 2, IsEmpty(), Eq("kavoplex: unknown subcommand 'colour'\n" + usage),
       "/tmp/tool.out"},
      {"--colour country", 2, IsEmpty(), Eq("kavoplex: unknown option '--colour'\n" + usage),
       "/tmp/tool.out"},
      {"country extra", 2, IsEmpty(),
       Eq("kavoplex country: unexpected argument 'extra'\nusage: kavoplex [--json] country\n"),
       "/tmp/tool.out"},
      {"all extra", 2, IsEmpty(),
       Eq("kavoplex all: unexpected argument 'extra'\nusage: kavoplex [--json] all\n"),
       "/tmp/tool.out"},
      {"guid", 2, IsEmpty(),
       Eq("kavoplex guid: missing argument URL\nusage: kavoplex [--json] guid URL\n"),
       "/tmp/tool.out"},
      {"guid http://a/ http://b/", 2, IsEmpty(),
       Eq("kavoplex guid: unexpected argument 'http://b/'\nusage: kavoplex [--json] guid URL\n"),
       "/tmp/tool.out"},
      {"guid -x", 2, IsEmpty(), Eq("kavoplex: unknown option '-x'\n" + usage), "/tmp/tool.out"},
      {"guid -- -x", 0, ::testing::MatchesRegex("[0-9a-f-]{36}\n"), IsEmpty(), "/tmp/tool.out"},
      // A lone "-" is no option: the URL "-".
      {"guid -", 0, ::testing::MatchesRegex("[0-9a-f-]{36}\n"), IsEmpty(), "/tmp/tool.out"},
      {"ssid wlan0 eth0", 2, IsEmpty(),
       Eq("kavoplex ssid: unexpected argument 'eth0'\nusage: kavoplex [--json] ssid [IFACE]\n"),
       "/tmp/tool.out"},
      {"sync-time soon", 2, IsEmpty(),
       Eq("kavoplex sync-time: SECONDS must be a whole number, not 'soon'\n"
          "usage: kavoplex [--json] sync-time [SECONDS]\n"),
       "/tmp/tool.out"},
      {"--json watch --count 1 country", 0,
       ::testing::MatchesRegex(R"(\{"time":"[-0-9T:.]+Z","answers":\{"country":\{"ok":true,)"
                               R"("status":0,"code":"USA"\}\}\})"
                               "\n"),
       IsEmpty(), "/tmp/tool.out"},
      {"watch --count=1 --interval=5 lang ssid eth0", 0,
       ::testing::MatchesRegex("[-0-9T:.]+Z lang: failed, status -1; ssid: failed, status -1\n"),
       IsEmpty(), "/tmp/tool.out"},
      {"watch sync-time", 2, IsEmpty(),
       Eq("kavoplex watch: 'sync-time' changes the set's state and cannot be watched\n" +
          watchUsage),
       "/tmp/tool.out"},
      {"watch country fetch-serial", 2, IsEmpty(), HasSubstr("'fetch-serial' changes"),
       "/tmp/tool.out"},
      {"watch reset-app-ids", 2, IsEmpty(), HasSubstr("'reset-app-ids' changes"), "/tmp/tool.out"},
      {"app-id", 2, IsEmpty(),
       Eq("kavoplex app-id: missing argument KEY\nusage: kavoplex [--json] app-id KEY\n"),
       "/tmp/tool.out"},
      {"reset-app-ids now", 2, IsEmpty(),
       Eq("kavoplex reset-app-ids: unexpected argument 'now'\n"
          "usage: kavoplex [--json] reset-app-ids\n"),
       "/tmp/tool.out"},
      {"watch colour", 2, IsEmpty(), Eq("kavoplex watch: unknown question 'colour'\n" + watchUsage),
       "/tmp/tool.out"},
      {"watch guid", 2, IsEmpty(), Eq("kavoplex watch: guid needs its argument URL\n" + watchUsage),
       "/tmp/tool.out"},
      {"watch lang lang", 2, IsEmpty(), Eq("kavoplex watch: 'lang' is named twice\n" + watchUsage),
       "/tmp/tool.out"},
      {"watch --interval 0", 2, IsEmpty(),
       Eq("kavoplex watch: MS must be a whole number from 1 to 2147483647, not '0'\n" + watchUsage),
       "/tmp/tool.out"},
      {"watch --count 1x", 2, IsEmpty(), HasSubstr("N must be a whole number"), "/tmp/tool.out"},
      // A word after a question that takes no more arguments is a question of its own. With
      // --count, a watch that took it as an argument would end by itself.
      {"watch --count 1 country colour", 2, IsEmpty(),
       Eq("kavoplex watch: unknown question 'colour'\n" + watchUsage), "/tmp/tool.out"},
      {"watch --count 1 ssid wlan0 colour", 2, IsEmpty(),
       Eq("kavoplex watch: unknown question 'colour'\n" + watchUsage), "/tmp/tool.out"},
      {"watch --count 1 --count 2 country", 2, IsEmpty(),
       Eq("kavoplex watch: an option is given twice\n" + watchUsage), "/tmp/tool.out"},
      {"watch --interval 5 --interval=6 --count 1 country", 2, IsEmpty(),
       Eq("kavoplex watch: an option is given twice\n" + watchUsage), "/tmp/tool.out"},
      {"country --count 1", 2, IsEmpty(),
       Eq("kavoplex: option '--count' is for watch only\n" + usage), "/tmp/tool.out"},
      // After "--" a negative number of seconds is an argument, and "0 or less" means no limit:
      // it reaches SyncTime, whose failure (no time server here) is the answer.
      {"-- sync-time -1", 1, IsEmpty(), StartsWith("kavoplex sync-time: failed, status "),
       "/tmp/tool.out"},
      {"sync-time -1", 2, IsEmpty(), Eq("kavoplex: unknown option '-1'\n" + usage),
       "/tmp/tool.out"},
      {"watch --count", 2, IsEmpty(), Eq("kavoplex: option '--count' needs a value\n" + usage),
       "/tmp/tool.out"},
      {"country --interval 5", 2, IsEmpty(),
       Eq("kavoplex: option '--interval' is for watch only\n" + usage), "/tmp/tool.out"},
      {"watch --count 1 country", 1, IsEmpty(), Eq(full), "/dev/full"},
      // Without --count only the failed write itself can end it.
      {"watch country", 1, IsEmpty(), Eq(full), "/dev/full"},
      {"country", 1, IsEmpty(), Eq(full), "/dev/full"},
      {"--json all", 1, IsEmpty(), HasSubstr(full), "/dev/full"},
      {"--help", 1, IsEmpty(), Eq(full), "/dev/full"},
      {"country", 1, IsEmpty(), Eq("kavoplex: standard output is closed\n"), "&-"},
  };
  for (const Convention& convention : conventions) {
    const ToolRun run = tool(convention.arguments, "", convention.stdoutTo);
    const std::string what =
        std::string("kavoplex ") + convention.arguments + " >" + convention.stdoutTo;
    EXPECT_EQ(convention.exitCode, run.exitCode) << what << "\n" << run.err;
    EXPECT_THAT(run.out, convention.out) << what;
    EXPECT_THAT(run.err, convention.err) << what;
  }
}

TEST_F(ToolCommandLine, HelpListsSubcommandsAndUnknownOnesAreRefused) {
  const ToolRun help = tool("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* name : {"country", "lang", "usb", "mac", "net", "online", "ssid [IFACE]",
                           "device-id", "guid URL", "new-seed", "clock", "sync-time", "serial",
                           "fetch-serial", "device-serial-id", "all", "--json"}) {
    EXPECT_NE(std::string::npos, help.out.find(name)) << name;
  }
  const ToolRun unknown = tool("colour");
  EXPECT_EQ(2, unknown.exitCode);
  EXPECT_EQ(
      "kavoplex: unknown subcommand 'colour'\n"
      "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT] (see kavoplex --help)\n",
      unknown.err);
}

// --version tells the settings of the library that the tool runs with, not those of the header
// it was built with: run with the library built with another clock bound in its place, it
// prints that library's bound.
TEST_F(ToolCommandLine, VersionTellsTheLibraryItRunsWith) {
  harness::mustRun("mkdir -p /tmp/other-build && ln -s " KAVOPLEX_OTHER_BUILD_LIBRARY
                   " /tmp/other-build/libkavoplex.so.1");
  const std::string libraryPath = std::string(KAVOPLEX_TEST_EMULATOR).empty()
                                      ? "LD_LIBRARY_PATH=/tmp/other-build"
                                      : "QEMU_SET_ENV=LD_LIBRARY_PATH=/tmp/other-build";
  const ToolRun text = tool("--version", libraryPath);
  EXPECT_EQ(0, text.exitCode) << text.err;
  EXPECT_EQ(versionText(KAVOPLEX_OTHER_BUILD_CLOCK_VALID_UNTIL), text.out);
  const ToolRun json = tool("--json --version", libraryPath);
  EXPECT_EQ(0, json.exitCode) << json.err;
  EXPECT_EQ(versionJson(KAVOPLEX_OTHER_BUILD_CLOCK_VALID_UNTIL), json.out);
}

// ---- The questions' answers ----

// In a set where some questions fail, all still asks every one, and says which failed.
TEST_F(ToolAnswers, AllExitsWithOneWhenAnyQuestionFailed) {
  // A stored answer without a serial: both serial questions fail at once, with no wait for the
  // file to appear.
  harness::writeFile(paths::RESPONSE, "<response></response>");
  const ToolRun all = tool("all");
  EXPECT_EQ(1, all.exitCode);
  EXPECT_THAT(all.out, HasSubstr("country            USA\n"));
  EXPECT_THAT(all.out, HasSubstr("lang               (failed, status -1)\n"));
  EXPECT_THAT(all.out, HasSubstr("device-serial-id   (failed, status 3)\n"));
  EXPECT_EQ("kavoplex all: failed: lang, mac, ssid, serial, device-serial-id\n", all.err);
  EXPECT_TRUE(harness::exists(paths::DEVICE_ID)) << "asking device-id creates the record";
}

// An application's identifier stays the same until reset-app-ids, which changes every one; the
// identifiers are the library's, and the secret shows in no output. Neither is asked by all.
TEST_F(ToolAnswers, AppIdsStayTheSameUntilAResetChangesThem) {
  const auto id = [](const char* key) {
    const ToolRun run = tool(std::string("app-id ") + key);
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_THAT(run.out,
                ::testing::MatchesRegex(
                    "[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"));
    return run.out;
  };
  const std::string news = id("com.example.news");
  const std::string weather = id("com.example.weather");
  EXPECT_EQ(news, id("com.example.news"));
  EXPECT_NE(news, weather);
  char library[KAVOPLEX_APP_ID_SIZE] = {};
  ASSERT_EQ(KAVOPLEX_APP_ID_OK, kavoplexAppId("com.example.news", library, sizeof library));
  EXPECT_EQ(std::string(library) + "\n", news);
  const std::string secret = harness::readFile(KAVOPLEX_APP_SECRET_PATH);

  const ToolRun reset = tool("reset-app-ids");
  EXPECT_EQ(0, reset.exitCode);
  EXPECT_EQ("reset\n", reset.out);
  EXPECT_NE(news, id("com.example.news"));
  EXPECT_NE(weather, id("com.example.weather"));
  EXPECT_EQ(id("com.example.news"), id("com.example.news"));

  const ToolRun json = tool("--json app-id com.example.news");
  EXPECT_EQ(R"({"app-id":{"ok":true,"status":0,"key":"com.example.news","app_id":")" +
                id("com.example.news").substr(0, KAVOPLEX_APP_ID_SIZE - 1) + "\"}}\n",
            json.out);
  const ToolRun jsonReset = tool("--json reset-app-ids");
  EXPECT_EQ(R"({"reset-app-ids":{"ok":true,"status":0,"reset":true}})"
            "\n",
            jsonReset.out);
  const ToolRun tooLong =
      tool("--json app-id " + std::string(KAVOPLEX_APP_KEY_MAX_LENGTH + 1, 'k'));
  EXPECT_EQ(1, tooLong.exitCode);
  EXPECT_EQ(R"({"app-id":{"ok":false,"status":-2}})"
            "\n",
            tooLong.out);

  const ToolRun all = tool("--json all");
  for (const ToolRun& run : {reset, json, jsonReset, all}) {
    EXPECT_EQ(std::string::npos, (run.out + run.err).find(secret.substr(0, 16)));
  }
  EXPECT_EQ(std::string::npos, all.out.find("app-id"));
  EXPECT_EQ(std::string::npos, all.out.find("reset"));
}

TEST_F(ToolAnswers, PrintsTheAnswerOrTheStatus) {
  harness::writeFile(paths::COUNTRY, "USA\n");
  const ToolRun country = tool("country");
  EXPECT_EQ(0, country.exitCode);
  EXPECT_EQ("USA\n", country.out);

  const ToolRun lang = tool("lang");
  EXPECT_EQ(1, lang.exitCode);
  EXPECT_EQ("", lang.out);
  EXPECT_EQ("kavoplex lang: failed, status -1\n", lang.err);

  const ToolRun json = tool("--json country");
  EXPECT_EQ(0, json.exitCode);
  EXPECT_EQ("{\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}}\n", json.out);
}

TEST_F(ToolAnswers, AllAsksEveryQuestion) {
  harness::writeFile(paths::COUNTRY, "USA");
  harness::writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all");
  EXPECT_EQ(1, all.exitCode) << "lang failed";
  EXPECT_NE(std::string::npos, all.out.find("country            USA\n")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("lang               (failed, status -1)\n"));
  EXPECT_NE(std::string::npos, all.out.find("usb                none\n"));
  EXPECT_NE(std::string::npos, all.out.find("mac                00:1a:2b:3c:4d:5e\n"));
  EXPECT_NE(std::string::npos, all.out.find("clock              valid, 20")) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("sync-time")) << "all must not set the clock";
  EXPECT_NE(std::string::npos, all.out.find("serial             SN42\n"));
  EXPECT_NE(std::string::npos, all.out.find("device-serial-id   (failed, status 3)\n"))
      << "the stand-in hardware library has no feature code to give";
  EXPECT_EQ(std::string::npos, all.out.find("fetch-serial")) << "all never fetches";

  const ToolRun json = tool("--json all");
  EXPECT_EQ(1, json.exitCode);
  EXPECT_NE(std::string::npos,
            json.out.find("\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}"));
  EXPECT_NE(std::string::npos, json.out.find("\"lang\":{\"ok\":false,\"status\":-1}"));
}

TEST_F(ToolAnswers, AnswersDeviceIdentityQuestions) {
  harness::mustRun("ip link set eth0 address 00:1a:2b:3c:4d:5e");
  harness::writeFile(paths::MODEL_NAME, "KVX-55Q9\n");
  const ToolRun deviceId = tool("device-id");
  EXPECT_EQ(0, deviceId.exitCode) << deviceId.err;
  char guid[KAVOPLEX_GUID_SIZE] = {};
  ASSERT_EQ(KAVOPLEX_GUID_OK, GetDeviceGuid(guid, sizeof guid));
  EXPECT_EQ(std::string(guid) + "\n", deviceId.out);

  const ToolRun seed = tool("new-seed");
  EXPECT_EQ(0, seed.exitCode) << seed.err;
  char stored[17] = {};
  ASSERT_EQ(0, readStrFromFile(paths::SEED_TIME, stored, 16));
  EXPECT_EQ(std::string(stored) + "\n", seed.out);
  EXPECT_GE(seed.out.size(), 12U) << "seconds and microseconds";

  const ToolRun urlGuid = tool("guid https://portal.example/");
  EXPECT_EQ(0, urlGuid.exitCode) << urlGuid.err;
  const std::string url = "https://portal.example/";
  ASSERT_EQ(KAVOPLEX_URL_GUID_OK,
            GetDeviceGuidwithUrl(url.c_str(), static_cast<int>(url.size()), guid, 37));
  EXPECT_EQ(std::string(guid) + "\n", urlGuid.out);

  const ToolRun noUrl = tool("guid");
  EXPECT_EQ(2, noUrl.exitCode);
  EXPECT_EQ("kavoplex guid: missing argument URL\nusage: kavoplex [--json] guid URL\n", noUrl.err);

  // A stored answer, so the serial questions of `all` find it at once and nothing waits.
  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all");
  EXPECT_NE(std::string::npos, all.out.find("device-id          " + deviceId.out)) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("new-seed")) << "all changes nothing";

  harness::removePath(paths::DEVICE_ID);
  harness::writeFile(paths::DEVICE_ID, "");
  const ToolRun shortRecord = tool("device-id");
  EXPECT_EQ(1, shortRecord.exitCode);
  EXPECT_EQ("", shortRecord.out);
  EXPECT_NE(std::string::npos, shortRecord.err.find("kavoplex device-id: failed, status -4\n"))
      << shortRecord.err;
}

TEST_F(ToolAnswers, TellsTheNetworkState) {
  links::set("wlan0", links::State::DOWN);
  links::set("eth0", links::State::DOWN);
  EXPECT_EQ("0 (none)\n", tool("net").out);
  EXPECT_EQ("no\n", tool("online").out);
  const ToolRun noWireless = tool("ssid");
  EXPECT_EQ(1, noWireless.exitCode);
  EXPECT_NE(std::string::npos, noWireless.err.find("kavoplex ssid: failed, status -1\n"));

  links::set("eth0", links::State::CONNECTED);
  EXPECT_EQ("1 (wired)\n", tool("net").out);
  EXPECT_EQ("yes\n", tool("online").out);

  links::set("wlan0", links::State::CONNECTED);
  const std::string card = wirelessCard("-70", "KavoHome");
  EXPECT_EQ("12 (wireless, bucket 2)\n", tool("net", card).out);
  EXPECT_EQ("10 (wireless, bucket 0 or 4)\n", tool("net", wirelessCard("-5", "KavoHome")).out);
  EXPECT_EQ("KavoHome\n", tool("ssid", card).out);
  EXPECT_EQ("KavoHome\n", tool("ssid wlan0", card).out);
  const ToolRun wired = tool("ssid eth0", card + " LOGLEVEL_LEVEL=31");
  EXPECT_EQ(1, wired.exitCode);
  EXPECT_NE(std::string::npos, wired.err.find("[kavoplex]GetSSID,ioctl: Operation not supported"));

  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all", card);
  EXPECT_NE(std::string::npos, all.out.find("net                12 (wireless, bucket 2)\n"))
      << all.out;
  EXPECT_NE(std::string::npos, all.out.find("online             yes\n"));
  EXPECT_NE(std::string::npos, all.out.find("ssid               KavoHome\n"));
  links::reset("wlan0");
  links::reset("eth0");
}

TEST_F(ToolAnswers, ClockAndSyncTime) {
  const ToolRun clock = tool("clock");
  EXPECT_EQ(0, clock.exitCode);
  EXPECT_EQ(0U, clock.out.rfind("valid, 20", 0)) << clock.out;
  EXPECT_NE(std::string::npos, clock.out.find(" UTC\n")) << clock.out;

  // The time server's address, with nothing listening on it.
  harness::mustRun(std::string("ip address replace ") + KAVOPLEX_TIME_SERVER + "/32 dev lo");
  for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    unsetenv(proxy);
  }
  const ToolRun refused = tool("sync-time 1");
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ("", refused.out);
  EXPECT_NE(std::string::npos, refused.err.find("kavoplex sync-time: failed, status 7\n"))
      << refused.err;

  const ToolRun notANumber = tool("sync-time soon");
  EXPECT_EQ(2, notANumber.exitCode);
  EXPECT_EQ(
      "kavoplex sync-time: SECONDS must be a whole number, not 'soon'\n"
      "usage: kavoplex [--json] sync-time [SECONDS]\n",
      notANumber.err);
}

// The tool runs with the stand-in hardware library and device-service SDK, as on a set that has
// them, answering from the environment.
TEST_F(ToolAnswers, FetchesTheSerialThenAnswersFromTheStoredOne) {
  setenv("HW_FEATURE_CODE", "FC01", 1);
  setenv("HW_CDN_INFO", "eu1", 1);
  const ToolRun unreachable = tool("fetch-serial");
  EXPECT_EQ(1, unreachable.exitCode);
  EXPECT_EQ("kavoplex fetch-serial: failed, status 3\n", unreachable.err);
  EXPECT_FALSE(harness::exists(paths::RESPONSE));

  setenv("QNSDK_DEV_SERIAL", "SN<42>&", 1);
  const ToolRun fetched = tool("fetch-serial");
  const ToolRun stored = tool("serial");
  const ToolRun id = tool("--json device-serial-id");
  unsetenv("QNSDK_DEV_SERIAL");
  unsetenv("HW_CDN_INFO");
  unsetenv("HW_FEATURE_CODE");
  EXPECT_EQ(0, fetched.exitCode) << fetched.err;
  EXPECT_EQ("SN<42>&\n", fetched.out);
  EXPECT_EQ("SN<42>&\n", stored.out);
  EXPECT_EQ(
      "{\"device-serial-id\":{\"ok\":true,\"status\":0,\"id\":\"FC01SN<42>&\",\"length\":11}}\n",
      id.out);
}

// ---- Text lines ----

// A text line shows control bytes, DEL among them, and bytes that are not UTF-8 as \xNN (a line
// end as \n), and keeps well-formed characters; JSON shows the same bytes as \u00NN.
TEST_F(ToolOutput, TextLinesKeepControlAndForeignBytesFromTheTerminal) {
  struct TextCase {
    const char* bytes;  // of the country file
    const char* arguments;
    const char* out;
  };
  const TextCase cases[] = {
      {"\x7f"
       "AB",
       "country", "\\x7fAB\n"},
      {"\x01\t\n", "country", "\\x01\\x09\\n\n"},
      {"\xff\xc3\xa9", "country", "\\xff\xc3\xa9\n"},
      {"\x7f\x01\xff", "--json country",
       R"({"country":{"ok":true,"status":0,"code":"\u007f\u0001\u00ff"}})"
       "\n"},
  };
  for (const TextCase& c : cases) {
    harness::writeFile(paths::COUNTRY, c.bytes);
    const ToolRun run = tool(c.arguments);
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(c.out, run.out) << c.arguments;
  }
}

// ---- JSON ----

// Parses each of the tool's outputs with Python's json module (one document, UTF-8, no duplicate
// members, no NaN) and prints one line for each: as Python's ascii() shows them, the values at
// its paths, or the parser's complaint. The arguments are a file and its paths for each output,
// each group ended by "--"; a path "." is the whole document, "*" the names of its members in
// order, "net.bucket" a member of a member.
const char* const JSON_VALUES = R"(import json, sys
def members(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError('duplicate member')
    return dict(pairs)
def constant(name):
    raise ValueError(name)
def values(file, paths):
    document = json.loads(open(file, 'rb').read().decode('utf-8'),
                          object_pairs_hook=members, parse_constant=constant)
    found = []
    for path in paths:
        if path == '*':
            found.append(list(document))
            continue
        value = document
        for name in path.split('.') if path != '.' else []:
            value = value[name]
        found.append(value)
    return found
words = sys.argv[1:]
while words:
    end = words.index('--')
    try:
        print(ascii(values(words[0], words[1:end])))
    except Exception as complaint:
        print('not valid:', ascii(repr(complaint)))
    words = words[end + 1:]
)";

// An output of the tool and the paths (shell words) whose values are asked of it.
struct JsonQuestion {
  std::string out;
  std::string paths;
};

// For each question, the values at its paths or the parser's complaint, all from one Python
// process: starting one takes longer than the tool's own run.
std::vector<std::string> jsonValues(const std::vector<JsonQuestion>& questions) {
  harness::writeFile("/tmp/json_values.py", JSON_VALUES);
  std::string arguments;
  for (size_t i = 0; i < questions.size(); ++i) {
    const std::string file = "/tmp/tool." + std::to_string(i) + ".json";
    harness::writeFile(file, questions[i].out);
    arguments += " " + file + " " + questions[i].paths + " --";
  }
  harness::run("python3 -B /tmp/json_values.py" + arguments + " >/tmp/json.out 2>&1");
  std::vector<std::string> answers;
  std::istringstream lines(harness::readFile("/tmp/json.out"));
  for (std::string line; std::getline(lines, line);) {
    answers.push_back(line);
  }
  answers.resize(questions.size());  // a parser that could not run answers nothing
  return answers;
}

// The values at `paths` of the JSON the tool printed, or the parser's complaint.
std::string jsonValues(const ToolRun& run, const std::string& paths) {
  return jsonValues({{run.out, paths}}).front();
}

struct JsonCase {
  const char* file;  // written with `bytes` first, when not null
  std::string bytes;
  const char* arguments;
  std::string environment;
  const char* paths;
  const char* values;  // as Python's ascii() shows them
};

TEST_F(ToolOutput, JsonIsValidAndTypedWhateverTheFilesHold) {
  links::set("wlan0", links::State::CONNECTED);
  const std::string hostileEssid = R"sh("$(printf 'Kavo\377\001\042')")sh";
  const std::string serialXml =
      "<response><devSerial>S\"\\&#9;&#10;\xc3\xa9</devSerial></response>";
  const JsonCase cases[] = {
      {paths::COUNTRY, "\xff\xfe\x80", "--json country", "", ".",
       R"([{'country': {'ok': True, 'status': 0, 'code': '\xff\xfe\x80'}}])"},
      {paths::COUNTRY, "\"\\\x01", "--json country", "", "country.code", R"(['"\\\x01'])"},
      {paths::COUNTRY, "\xed\xa0\x80", "--json country", "", "country.code",
       R"(['\xed\xa0\x80'])"},  // a surrogate's encoding is not UTF-8
      {paths::COUNTRY, "\xc0\xafx", "--json country", "", "country.code",
       R"(['\xc0\xafx'])"},  // nor is an overlong form
      {paths::COUNTRY, "\xc3\xa9x", "--json country", "", "country.code",
       R"(['\xe9x'])"},  // a well-formed character stays one
      {paths::LANGUAGE,
       "\xe2\x82"
       "A",
       "--json lang", "", "lang.code", R"(['\xe2\x82A'])"},  // a sequence cut short
      {paths::MAC_ADDRESS,
       "\x7f"
       "A\tB\xf4\x90\x80\x80",
       "--json mac", "", ".",
       R"([{'mac': {'ok': True, 'status': 0, 'address': '\x7fa\tb\xf4\x90\x80\x80'}}])"},
      {paths::RESPONSE, serialXml, "--json serial", "", "serial.serial", R"(['S"\\\t\n\xe9'])"},
      {paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>",
       "--json device-serial-id", R"sh(HW_FEATURE_CODE="$(printf 'F\377')")sh", ".",
       R"([{'device-serial-id': {'ok': True, 'status': 0, 'id': 'F\xffSN1', 'length': 5}}])"},
      {nullptr, "", "--json ssid", wirelessCard("-70", hostileEssid), ".",
       R"([{'ssid': {'ok': True, 'status': 0, 'interface': 'wlan0', 'ssid': 'Kavo\xff\x01"'}}])"},
      {nullptr, "", R"sh(--json ssid "$(printf 'w\377')")sh", "", ".",
       R"([{'ssid': {'ok': False, 'status': -1}}])"},
      {nullptr, "", R"sh(--json guid "$(printf 'http://\377/\042')")sh", "", "guid.url",
       R"(['http://\xff/"'])"},
      {nullptr, "", "--json net", wirelessCard("-70", "KavoHome"), ".",
       R"([{'net': {'ok': True, 'status': 0, 'code': '12', 'kind': 'wireless', 'bucket': 2, )"
       R"('source': 'wext'}}])"},
      {nullptr, "", "--json usb", "", ".",
       R"([{'usb': {'ok': True, 'status': 0, 'mounted': False}}])"},
      {nullptr, "", "--json online", "", ".",
       R"([{'online': {'ok': True, 'status': 0, 'online': False}}])"},
      {nullptr, "", "--json sync-time 1", "-u http_proxy -u all_proxy -u ALL_PROXY", ".",
       R"([{'sync-time': {'ok': False, 'status': 7}}])"},
  };
  std::vector<JsonQuestion> questions;
  for (const JsonCase& c : cases) {
    if (c.file != nullptr) {
      harness::writeFile(c.file, c.bytes);
    }
    questions.push_back({tool(c.arguments, c.environment).out, c.paths});
  }
  const std::vector<std::string> values = jsonValues(questions);
  for (size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(cases[i].values, values[i]) << cases[i].arguments << "\n" << questions[i].out;
  }
}

TEST_F(ToolOutput, JsonClockGivesTheTimeTwice) {
  const ToolRun run = tool("clock --json");
  const std::string values = jsonValues(run, "clock.ok clock.valid clock.time clock.epoch");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(
      values, fields, std::regex(R"(\[True, True, '(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)', (\d+)\])")))
      << values;
  tm utc{};
  ASSERT_NE(nullptr, strptime(fields[1].str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc));
  EXPECT_EQ(std::stoll(fields[2].str()), static_cast<long long>(timegm(&utc)));
}

// Every file that the tool's questions read holds bytes that are neither text nor UTF-8: all
// still prints one document, with every question in table order.
TEST_F(ToolOutput, JsonAllStaysValidWithHostileBytesInEveryFile) {
  static const char HOSTILE[] = "\xff\"\\\x01\x7f\xc0\n\0\xe2\x82";
  const std::string hostile(HOSTILE, sizeof HOSTILE - 1);
  for (const char* file : {paths::COUNTRY, paths::LANGUAGE, paths::MAC_ADDRESS, paths::MODEL_NAME,
                           paths::DEVICE_ID, paths::SEED_TIME}) {
    harness::writeFile(file, hostile + hostile);
  }
  harness::writeFile(paths::RESPONSE,
                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                     "<response><devSerial>\xff\"\\&#9;</devSerial></response>");
  // A USB stick mounted under a name of such bytes, as /proc/mounts then shows it.
  harness::mustRun(
      "dir=\"/tmp/mnt/usb/$(printf '\\377\\\\')\" && mkdir -p \"$dir\" && "
      "mount -t tmpfs -o size=64k usb \"$dir\"");
  const ToolRun all = tool("--json all", R"sh(HW_FEATURE_CODE="$(printf '\377\001')")sh");
  harness::run("umount /tmp/mnt/usb/*");
  EXPECT_EQ(1, all.exitCode) << "ssid has no wireless card";
  EXPECT_EQ(
      "[['country', 'lang', 'usb', 'mac', 'net', 'online', 'ssid', 'device-id', 'clock', "
      "'serial', 'device-serial-id'], "
      R"('\xff"\\', '\xff"\\', True, '\xff"\\\x01\x7f\xc0\n', )"
      R"('\xff"\\\t', '\xff\x01\xff"\\\t', 7, False, -1, 0])",
      jsonValues(all,
                 "'*' country.code lang.code usb.mounted mac.address serial.serial "
                 "device-serial-id.id device-serial-id.length ssid.ok ssid.status "
                 "device-id.status"))
      << all.out;
}

}  // namespace

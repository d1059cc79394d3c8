// SPDX-License-Identifier: MIT
// The kavoplex tool as its users meet it: command-line conventions, JSON that a real parser
// accepts whatever the files hold, the manual pages, the installed tree moved elsewhere, the
// README's API table and the command for the simulated set that docs/HACKING.md gives.
#include <fcntl.h>
#include <kavoplex.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

using harness::changesSeen;
using harness::tool;
using harness::ToolRun;
using harness::wirelessCard;

class Tool : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::writeFile(paths::COUNTRY, "USA");
  }
};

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

// What --version prints: the version, the clock window's upper bound of this build and the
// clock's floor, as UTC dates.
std::string versionText() {
  return std::string("kavoplex " KAVOPLEX_VERSION "\nclock valid until ") +
         utc(KAVOPLEX_CLOCK_VALID_UNTIL, false) + "\nclock floor " +
         utc(KAVOPLEX_CLOCK_FLOOR, false) + "\n";
}

// What --json --version prints: the same as one JSON document, with the SONAME.
std::string versionJson() {
  const auto bound = [](time_t seconds) {
    return R"({"epoch":)" + std::to_string(seconds) + R"(,"time":")" + utc(seconds, true) + "\"}";
  };
  return std::string(R"({"version":")" KAVOPLEX_VERSION R"(","soname":"libkavoplex.so.)") +
         std::to_string(KAVOPLEX_VERSION_MAJOR) + R"(","clock_valid_until":)" +
         bound(KAVOPLEX_CLOCK_VALID_UNTIL) + R"(,"clock_floor":)" + bound(KAVOPLEX_CLOCK_FLOOR) +
         "}\n";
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

TEST_F(Tool, FollowsTheCommandLineConventions) {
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

// In a set where some questions fail, all still asks every one, and says which failed.
TEST_F(Tool, AllExitsWithOneWhenAnyQuestionFailed) {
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
TEST_F(Tool, AppIdsStayTheSameUntilAResetChangesThem) {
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

// ---- Text lines ----

// A text line shows control bytes, DEL among them, and bytes that are not UTF-8 as \xNN (a line
// end as \n), and keeps well-formed characters; JSON shows the same bytes as \u00NN.
TEST_F(Tool, TextLinesKeepControlAndForeignBytesFromTheTerminal) {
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

TEST_F(Tool, JsonIsValidAndTypedWhateverTheFilesHold) {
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

TEST_F(Tool, JsonClockGivesTheTimeTwice) {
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
TEST_F(Tool, JsonAllStaysValidWithHostileBytesInEveryFile) {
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

// ---- Watching ----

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
TEST_F(Tool, WatchShowsEachChangeAsItHappens) {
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
TEST_F(Tool, WatchAsksAgainOnlyWhatNoEventTellsOf) {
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
TEST_F(Tool, WatchPollsTheFilesItCannotWatch) {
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
TEST_F(Tool, WatchEndsWithOneWhenItsReaderHasGone) {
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
TEST_F(Tool, WatchEndsOnItsSignalsHoweverItWasStarted) {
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
TEST_F(Tool, WatchEndsOnItsSignalsWhileItsReaderHasStopped) {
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
TEST_F(Tool, WatchAsksAtEveryIntervalWithoutDrift) {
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
TEST_F(Tool, WatchSleepsWhileNothingIsDue) {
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

// ---- The installed tree and its manual pages ----

// man's own complaints about a page, rendered at a fixed width, and mandoc's, to its style checks
// (a missing date, a malformed header, an input line over 80 bytes); empty when there are none.
std::string manWarnings(const std::string& page) {
  const int status = harness::run("MANWIDTH=80 man --warnings -l '" + page +
                                  "' >/tmp/man.out 2>/tmp/man.err && "
                                  "mandoc -T lint -W style '" +
                                  page + "' >>/tmp/man.err 2>&1");
  return (status == 0 ? "" : "exit " + std::to_string(status) + ": ") +
         harness::readFile("/tmp/man.err");
}

// The names the library exports, as its version script lists them in every version node (the
// local pattern "*" is no name).
std::vector<std::string> exportedNames() {
  std::ifstream script(std::string(KAVOPLEX_SOURCE_DIR) + "/src/kavoplex.map");
  const std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  std::vector<std::string> names;
  const std::regex name(R"(\n\s*([A-Za-z_][A-Za-z0-9_]*);)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// Installed, then moved: the tool finds its library, and the library the platform libraries,
// from where they now are, with no search path from the environment.
TEST_F(Tool, InstalledTreeWorksAfterItIsMoved) {
  harness::removePath("/tmp/installed");
  harness::removePath("/tmp/moved");
  harness::mustRun(std::string("cmake --install ") + KAVOPLEX_BUILD_DIR +
                   " --prefix /tmp/installed >/dev/null && mv /tmp/installed /tmp/moved");
  const std::string moved =
      std::string("env -u LD_LIBRARY_PATH ") + KAVOPLEX_TEST_EMULATOR + " /tmp/moved/bin/kavoplex";
  EXPECT_EQ(0, harness::run(moved + " country >/tmp/moved.out 2>&1"));
  EXPECT_EQ("USA\n", harness::readFile("/tmp/moved.out"));

  for (const char* page :
       {"/tmp/moved/share/man/man1/kavoplex.1.gz", "/tmp/moved/share/man/man3/kavoplex.3.gz",
        "/tmp/moved/share/man/man3/kavoplex_monitor.3.gz",
        "/tmp/moved/share/man/man1/kavoplex-sim.1.gz"}) {
    EXPECT_EQ("", manWarnings(page)) << page;
  }
  // man 3 NAME finds its page for every name of the interface: kavoplex(3), or the change
  // monitor's own.
  for (const std::string& name : exportedNames()) {
    EXPECT_EQ(0, harness::run("MANWIDTH=80 man -M /tmp/moved/share/man 3 " + name +
                              " 2>&1 | grep -Eq '^KAVOPLEX(_MONITOR)?\\(3\\)'"))
        << "man 3 " << name;
  }
  harness::removePath("/tmp/moved");
}

// Bash completion as an installed tree gives it: bash-completion loads each command's file when
// it is first completed, and the file asks the installed command's --help for the words.
TEST_F(Tool, BashCompletionOffersTheHelpsWords) {
  harness::removePath("/tmp/completed");
  harness::mustRun(
      std::string("cmake --install ") + KAVOPLEX_BUILD_DIR +
      " --prefix /tmp/completed >/dev/null && mkdir /tmp/completed/wrapped && "
      "printf '#!/bin/sh\\nexec %s /tmp/completed/bin/kavoplex \"$@\"\\n' '" +
      KAVOPLEX_TEST_EMULATOR +
      "' >/tmp/completed/wrapped/kavoplex && chmod +x /tmp/completed/wrapped/kavoplex");
  // Completes the last word of the line given as $1, as bash does at a TAB.
  harness::writeFile("/tmp/complete.sh", R"sh(
source /usr/share/bash-completion/bash_completion
COMP_LINE=$1 COMP_POINT=${#1}
read -r -a COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
__load_completion "${COMP_WORDS[0]}" || exit 1
$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
)sh");
  struct Case {
    const char* line;
    const char* words;
  };
  const Case cases[] = {
      {"kavoplex ",
       "all app-id clock country device-id device-serial-id fetch-serial guid lang mac net "
       "new-seed online reset-app-ids serial ssid sync-time usb watch"},
      {"kavoplex --j", "--json"},
      {"kavoplex lang --", "-- --count --help --interval --json --version"},
      {"kavoplex ssid ", "eth0 eth0-peer lo wlan0 wlan0-peer"},
      {"kavoplex --json watch --interval 200 ",
       "app-id clock country device-id device-serial-id guid lang mac net online serial ssid usb"},
      {"kavoplex-sim --eth ", "down no-carrier none up"},
      {"kavoplex-sim --wifi ", "no-level none"},
      {"kavoplex-sim --ti", "--time-date --time-server --time-status --timeline --timeline-loop"},
      {"kavoplex-sim --country DEU -- kavoplex watch n", "net"},
      {"kavoplex-sim --eth none kavoplex --j", "--json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(0, harness::run(std::string("env XDG_DATA_DIRS=/tmp/completed/share "
                                          "PATH=/tmp/completed/wrapped:/tmp/completed/bin:$PATH "
                                          "bash /tmp/complete.sh '") +
                              c.line + "' >/tmp/completed.out 2>&1"));
    EXPECT_EQ(std::string(c.words) + "\n", harness::readFile("/tmp/completed.out"));
  }
  harness::removePath("/tmp/completed");
}

// The manual pages say what the tool and the library offer: every subcommand and option, and a
// section for each function.
TEST_F(Tool, ManualPagesCoverTheToolAndTheLibrary) {
  const std::string pages = std::string(KAVOPLEX_BUILD_DIR) + "/man/kavoplex.";
  ASSERT_EQ("", manWarnings(pages + "1"));
  const std::string tool = harness::readFile("/tmp/man.out");
  // An entry's tag starts the line, indented by seven columns (groff 1.24: five).
  for (const char* name : {"country",
                           "lang",
                           "usb",
                           "mac",
                           "net",
                           "online",
                           "ssid",
                           "device-id",
                           "guid",
                           "new-seed",
                           "app-id",
                           "reset-app-ids",
                           "clock",
                           "sync-time",
                           "serial",
                           "fetch-serial",
                           "device-serial-id",
                           "all",
                           "watch",
                           "--json",
                           "--interval",
                           "--count",
                           "--help",
                           "--version"}) {
    EXPECT_TRUE(
        std::regex_search(tool, std::regex("\n {5,7}([^ \n]+, )?" + std::string(name) + "\\b")))
        << name << " has no entry of its own";
  }
  const std::vector<std::string> names = exportedNames();
  ASSERT_FALSE(names.empty()) << "src/kavoplex.map lists no names";
  // Each name on its page: the change monitor's on kavoplex_monitor(3), the others on
  // kavoplex(3).
  for (const char* pageName : {"kavoplex", "kavoplex_monitor"}) {
    const std::string page = pageName;
    const std::string path = std::string(KAVOPLEX_BUILD_DIR) + "/man/" + page + ".3";
    ASSERT_EQ("", manWarnings(path));
    const std::string library = harness::readFile("/tmp/man.out");
    // The page's own NAME section, up to the next heading (the rendered one is hyphenated where
    // it wraps).
    const std::string source = harness::readFile(path);
    const size_t nameAt = source.find(".SH NAME\n") + std::strlen(".SH NAME\n");
    const std::string nameSection = source.substr(nameAt, source.find("\n.SH", nameAt) - nameAt);
    for (const std::string& name : names) {
      if ((name.rfind("kavoplexMonitor", 0) == 0) != (page == "kavoplex_monitor")) {
        continue;
      }
      EXPECT_TRUE(std::regex_search(nameSection, std::regex("\\b" + name + "\\b")))
          << name << " is not in the NAME section of " << page;
      EXPECT_TRUE(
          std::regex_search(library, std::regex("\n   (?=[^ ])[^\n]*\\b" + name + "\\b[^\n]*\n")))
          << name << " has no section of its own in " << page;
    }
  }
}

// ---- The documents' API table and their command for the simulated set ----

std::string sourceFile(const std::string& path) {
  std::ifstream file(std::string(KAVOPLEX_SOURCE_DIR) + "/" + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first cells of the rows of every table in a Markdown text whose first column is headed
// `heading`, as a renderer takes them: a table is a row of cells, a delimiter row under it, and
// the rows that follow up to a line that is no row (a blank line ends the table; the rows after
// it are a paragraph of pipes).
std::vector<std::string> tableFirstCells(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  const std::regex delimiterRow(R"(\|(\s*:?-+:?\s*\|)+\s*)");
  std::vector<std::string> cells;
  for (size_t at = 0; at + 1 < lines.size(); ++at) {
    if (lines[at].rfind("| " + heading + " |", 0) != 0 ||
        !std::regex_match(lines[at + 1], delimiterRow)) {
      continue;
    }
    for (at += 2; at < lines.size() && lines[at].rfind('|', 0) == 0; ++at) {
      cells.push_back(lines[at].substr(1, lines[at].find('|', 1) - 1));
    }
  }
  return cells;
}

// Every exported name has a row of its own in the README's API tables (the library's and the
// change monitor's), as they render.
TEST_F(Tool, ReadmeApiTableHasARowForEveryExportedName) {
  const std::vector<std::string> cells = tableFirstCells(sourceFile("README.md"), "Function");
  const std::vector<std::string> names = exportedNames();
  ASSERT_FALSE(names.empty()) << "src/kavoplex.map lists no names";
  for (const std::string& name : names) {
    const std::regex row("^ *`" + name + "[(`]");
    EXPECT_TRUE(std::any_of(cells.begin(), cells.end(),
                            [&](const std::string& cell) { return std::regex_search(cell, row); }))
        << name << " has no row in an API table of README.md that renders";
  }
}

// The command docs/HACKING.md gives for running this build's tool by hand in the simulated set:
// its ARM command in the ARM build; in the native build the same with the native tool.
std::string documentedSetCommand() {
  const std::string text = sourceFile("docs/HACKING.md");
  std::smatch found;
  if (!std::regex_search(text, found,
                         std::regex("`(scripts/sandbox --set [^`]*) qemu-arm -L / "
                                    "build/armhf/cli/kavoplex all`"))) {
    return "";
  }
  const bool arm = !std::string(KAVOPLEX_TEST_EMULATOR).empty();
  return found[1].str() +
         (arm ? " qemu-arm -L / build/armhf/cli/kavoplex" : std::string(" ") + KAVOPLEX_CLI);
}

// Run from the top of the tree as the document says; inside this test's sandbox the set is
// prepared in it directly. Everything the set added is taken away again afterwards (its time
// server ends with the command).
TEST_F(Tool, HackingCommandRunsTheSimulatedSet) {
  const std::string command = documentedSetCommand();
  ASSERT_NE("", command)
      << "docs/HACKING.md gives no command for the ARM tool in the simulated set";
  if (!std::string(KAVOPLEX_TEST_EMULATOR).empty() &&
      std::string(KAVOPLEX_BUILD_DIR) != std::string(KAVOPLEX_SOURCE_DIR) + "/build/armhf") {
    GTEST_SKIP() << "the documented command runs the build in build/armhf, not this one";
  }
  // The set adds these addresses itself; earlier tests may have left them, and later ones do
  // not expect them.
  const std::string clearAddresses =
      "ip address flush dev eth0; ip address flush dev wlan0; ip address flush dev lo; "
      "ip address add 127.0.0.1/8 dev lo; ";
  const auto inSet = [&](const std::string& arguments) {
    harness::run(clearAddresses + "cd " + KAVOPLEX_SOURCE_DIR +
                 " && ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 " + command + " " +
                 arguments + " >/tmp/set.out 2>/tmp/set.err; echo $? >/tmp/set.status; " +
                 "umount /tmp/mnt/usb/sda1; " + clearAddresses);
    return ToolRun{std::stoi(harness::readFile("/tmp/set.status")),
                   harness::readFile("/tmp/set.out"), harness::readFile("/tmp/set.err")};
  };
  const ToolRun all = inSet("all");
  EXPECT_EQ(0, all.exitCode) << all.err;
  EXPECT_THAT(all.out, HasSubstr("net                13 (wireless, bucket 3)\n"));
  EXPECT_THAT(all.out, HasSubstr("ssid               KavoHome\n"));
  EXPECT_THAT(all.out,
              HasSubstr("device-serial-id   KVX55Q9FC0001KVX2026A0001B7F3 (29 characters)\n"));
  EXPECT_EQ("", all.err);
  const ToolRun sync = inSet("sync-time");
  EXPECT_EQ("kavoplex sync-time: failed, status 101\n", sync.err)
      << "the time server of this build answers, and the sandbox may not set the clock";
}

}  // namespace

// SPDX-License-Identifier: MIT
// The questions that the tool asks the library, each as a text line and as JSON members, and
// their table.

#include "questions.h"

#include <kavoplex.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <iterator>

#include "shared.h"

namespace tool {

// ---- The questions ----

namespace {

Answer failed(int status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// The common case: the answer is one text, under one JSON name.
Answer textAnswer(int status, const char* jsonName, const char* buffer) {
  if (status != 0) {
    return failed(status);
  }
  Answer answer;
  answer.text = buffer;
  answer.json.text(jsonName, buffer);
  return answer;
}

Answer askCountry(const Arguments& /*arguments*/) {
  char code[KAVOPLEX_COUNTRY_SIZE] = {};
  return textAnswer(getCountryID(code, sizeof code), "code", code);
}

Answer askLanguage(const Arguments& /*arguments*/) {
  char code[KAVOPLEX_LANGUAGE_SIZE] = {};
  return textAnswer(getLanguage(code, sizeof code), "code", code);
}

Answer askUsb(const Arguments& /*arguments*/) {
  char present[KAVOPLEX_STORE_STATUS_SIZE] = {};
  const int status = getStoreStatus(present, sizeof present);
  if (status != KAVOPLEX_STORE_STATUS_OK) {
    return failed(status);
  }
  Answer answer;
  const bool mounted = present[0] == '1';
  answer.text = mounted ? "mounted" : "none";
  answer.json.boolean("mounted", mounted);
  return answer;
}

Answer askMac(const Arguments& /*arguments*/) {
  char mac[KAVOPLEX_MAC_SIZE] = {};
  return textAnswer(HW_GetFullHWMac(mac, sizeof mac), "address", mac);
}

// Which of the kernel's wireless interfaces the library took wlan0's signal from, as the library
// kept it: "wext" for the wireless extensions, "nl80211" where they refused; null if none.
const char* sourceNameOfWlan0() {
  switch (getWirelessSource("wlan0")) {
    case KAVOPLEX_WIRELESS_SOURCE_WEXT:
      return "wext";
    case KAVOPLEX_WIRELESS_SOURCE_NL80211:
      return "nl80211";
    default:
      return nullptr;
  }
}

// The status text with what it means: none ("0"), wired ("1"), or wireless with its signal
// bucket ("10".."13"; "10" stands for bucket 0, and also for a level of -9 dBm or stronger).
Answer askNet(const Arguments& /*arguments*/) {
  char text[KAVOPLEX_NET_STATUS_SIZE] = {};
  const int status = getNetStatus(text, sizeof text);
  if (status != KAVOPLEX_NET_STATUS_OK) {
    return failed(status);
  }
  const std::string code = text;
  Answer answer;
  answer.json.text("code", code);
  if (code == "0" || code == "1") {
    const char* kind = code == "0" ? "none" : "wired";
    answer.text = code + " (" + kind + ")";
    answer.json.text("kind", kind).null("bucket").null("source");
    return answer;
  }
  const int bucket = code.back() - '0';
  answer.text = code + (bucket == 0 ? " (wireless, bucket 0 or 4)"
                                    : " (wireless, bucket " + std::to_string(bucket) + ")");
  answer.json.text("kind", "wireless").number("bucket", bucket);
  const char* source = sourceNameOfWlan0();
  if (source != nullptr) {
    answer.json.text("source", source);
  } else {
    answer.json.null("source");
  }
  return answer;
}

Answer askOnline(const Arguments& /*arguments*/) {
  Answer answer;
  const bool online = NetworkOk() == KAVOPLEX_NETWORK_ONLINE;
  answer.text = online ? "yes" : "no";
  answer.json.boolean("online", online);
  return answer;
}

Answer askSsid(const Arguments& arguments) {
  const std::string interfaceName = arguments.empty() ? "wlan0" : arguments.front();
  char name[KAVOPLEX_SSID_SIZE] = {};
  const int status = GetSSID(interfaceName.c_str(), name, sizeof name);
  if (status != KAVOPLEX_SSID_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = name;
  answer.json.text("interface", interfaceName).text("ssid", name);
  return answer;
}

Answer askDeviceId(const Arguments& /*arguments*/) {
  char guid[KAVOPLEX_GUID_SIZE] = {};
  return textAnswer(GetDeviceGuid(guid, sizeof guid), "guid", guid);
}

Answer askUrlGuid(const Arguments& arguments) {
  const std::string& url = arguments.front();
  char guid[KAVOPLEX_URL_GUID_SIZE] = {};
  const int status =
      GetDeviceGuidwithUrl(url.c_str(), static_cast<int>(url.size()), guid, sizeof guid);
  if (status != KAVOPLEX_URL_GUID_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = guid;
  answer.json.text("url", url).text("guid", guid);
  return answer;
}

// Makes a new seed time and shows the text now stored.
Answer askNewSeed(const Arguments& /*arguments*/) {
  const int status = GenerateSystemTime();
  char seed[KAVOPLEX_SEED_SIZE + 1] = {};
  if (status == KAVOPLEX_SEED_OK) {
    readStrFromFile(KAVOPLEX_SEED_PATH, seed, KAVOPLEX_SEED_SIZE);
  }
  return textAnswer(status, "seed", seed);
}

Answer askAppId(const Arguments& arguments) {
  const std::string& key = arguments.front();
  char id[KAVOPLEX_APP_ID_SIZE] = {};
  const int status = kavoplexAppId(key.c_str(), id, sizeof id);
  if (status != KAVOPLEX_APP_ID_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = id;
  answer.json.text("key", key).text("app_id", id);
  return answer;
}

// Replaces the secret of the application identifiers, which is never shown.
Answer askResetAppIds(const Arguments& /*arguments*/) {
  const int status = kavoplexResetAppIds();
  if (status != KAVOPLEX_APP_RESET_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = "reset";
  answer.json.boolean("reset", true);
  return answer;
}

Answer askClock(const Arguments& /*arguments*/) {
  const bool valid = SysTimeInvalid() == KAVOPLEX_CLOCK_VALID;
  const time_t now = std::time(nullptr);
  Answer answer;
  answer.text = std::string(valid ? "valid, " : "invalid, ") + utcTime(now, UtcForm::TEXT);
  answer.json.boolean("valid", valid).text("time", utcTime(now, UtcForm::ISO)).number("epoch", now);
  return answer;
}

// Of the clock only whether it is valid ("valid, ..." or "invalid, ...").
bool sameValidity(const Answer& before, const Answer& now) {
  return (before.text.rfind("valid", 0) == 0) == (now.text.rfind("valid", 0) == 0);
}

// The seconds that sync-time waits, at most.
int wholeSeconds(const std::string& text) {
  const auto seconds = wholeNumber(text, INT_MIN, INT_MAX);
  if (!seconds) {
    throw UsageError{"SECONDS must be a whole number, not '" + text + "'"};
  }
  return static_cast<int>(*seconds);
}

constexpr int DEFAULT_SYNC_SECONDS = 5;

Answer askSyncTime(const Arguments& arguments) {
  const int timeout = arguments.empty() ? DEFAULT_SYNC_SECONDS : wholeSeconds(arguments.front());
  const int status = SyncTime(timeout);
  if (status != KAVOPLEX_SYNC_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = "clock set to " + utcTime(std::time(nullptr), UtcForm::TEXT);
  return answer;
}

Answer askSerial(const Arguments& /*arguments*/) {
  char serial[KAVOPLEX_SERIAL_SIZE] = {};
  return textAnswer(voplex_getDeviceSerial(serial, sizeof serial), "serial", serial);
}

Answer askFetchSerial(const Arguments& /*arguments*/) {
  char serial[KAVOPLEX_SERIAL_SIZE] = {};
  return textAnswer(getDeviceSerialFromQuenMedia(serial, sizeof serial), "serial", serial);
}

Answer askDeviceSerialId(const Arguments& /*arguments*/) {
  CompositeDeviceId record{};
  const int status = QN_DEVICE_GET_DEVICEID(&record);
  if (status != KAVOPLEX_COMPOSITE_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = std::string(record.s8DeviceID) + " (" + std::to_string(record.u32DeviceIDLen) +
                " characters)";
  answer.json.text("id", record.s8DeviceID).number("length", record.u32DeviceIDLen);
  return answer;
}

// Every value of the answers.
bool sameValues(const Answer& before, const Answer& now) { return before.json == now.json; }

// ---- The table ----

constexpr char DEVICE_ID_MEANING[] =
    "device GUID from the eth0 MAC (creates " KAVOPLEX_DEVICE_ID_PATH " if missing)";
constexpr char ALL_MEANING[] =
    "the questions above but those not in all, IFACE left at its default; exits 1 when any failed";
constexpr char WATCH_MEANING[] =
    "ask the questions (default: all's but device-serial-id) whenever the kernel tells of a "
    "change, the wireless ones every interval, and print a line with the time whenever an answer "
    "changes; ends on SIGINT or SIGTERM";

// A row a subcommand: its name and parameters, its fewest and most arguments, what it runs, its
// flags, how it asks, how a watch compares its answers, the monitor's topics and its meaning.
// app-id makes the secret when it is missing; the clock's time moves on by itself, so a watch
// tells only when it turns valid or invalid; device-serial-id is not watched by default, as it
// may wait seconds for a missing answer file.
// clang-format off
constexpr Question QUESTIONS[] = {
    {"country",          "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askCountry,        sameValues,   KAVOPLEX_TOPIC_COUNTRY,      "country code kept by the TV middleware"},
    {"lang",             "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askLanguage,       sameValues,   KAVOPLEX_TOPIC_LANGUAGE,     "language code kept by the TV middleware"},
    {"usb",              "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askUsb,            sameValues,   KAVOPLEX_TOPIC_STORAGE,      "whether USB storage is mounted"},
    {"mac",              "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askMac,            sameValues,   KAVOPLEX_TOPIC_MAC,          "hardware MAC address"},
    {"net",              "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askNet,            sameValues,   KAVOPLEX_TOPIC_NETWORK,      "network status: none, wired, or wireless with its signal bucket"},
    {"online",           "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askOnline,         sameValues,   KAVOPLEX_TOPIC_NETWORK,      "whether the set is connected (wired, or wireless with usable signal)"},
    {"ssid",             " [IFACE]",       0, 1,        Runs::QUESTION, IN_ALL | WATCHED, askSsid,           sameValues,   KAVOPLEX_TOPIC_SSID,         "wireless network name of IFACE (default wlan0)"},
    {"device-id",        "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askDeviceId,       sameValues,   KAVOPLEX_TOPIC_DEVICE_ID,    DEVICE_ID_MEANING},
    {"guid",             " URL",           1, 1,        Runs::QUESTION, 0,                askUrlGuid,        sameValues,   KAVOPLEX_TOPIC_URL_GUID,     "device GUID of its own for URL"},
    {"new-seed",         "",               0, 0,        Runs::QUESTION, CHANGES_SET,      askNewSeed,        sameValues,   0,                           "replace the seed time of the URL GUIDs and show it"},
    {"app-id",           " KEY",           1, 1,        Runs::QUESTION, 0,                askAppId,          sameValues,   KAVOPLEX_TOPIC_APP_ID,       "identifier of the application KEY (makes the device's secret if missing)"},
    {"reset-app-ids",    "",               0, 0,        Runs::QUESTION, CHANGES_SET,      askResetAppIds,    sameValues,   0,                           "replace the device's secret: new identifiers for every application"},
    {"clock",            "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askClock,          sameValidity, KAVOPLEX_TOPIC_CLOCK,        "whether the clock is plausible, and the time now"},
    {"sync-time",        " [SECONDS]",     0, 1,        Runs::QUESTION, CHANGES_SET,      askSyncTime,       sameValues,   0,                           "set the clock from the time server's Date: header (default 5 s)"},
    {"serial",           "",               0, 0,        Runs::QUESTION, IN_ALL | WATCHED, askSerial,         sameValues,   KAVOPLEX_TOPIC_SERIAL,       "device serial stored by the last fetch"},
    {"fetch-serial",     "",               0, 0,        Runs::QUESTION, CHANGES_SET,      askFetchSerial,    sameValues,   0,                           "fetch the device serial from the device service"},
    {"device-serial-id", "",               0, 0,        Runs::QUESTION, IN_ALL,           askDeviceSerialId, sameValues,   KAVOPLEX_TOPIC_COMPOSITE_ID, "composite device ID (feature code and serial) and its length"},
    {"all",              "",               0, 0,        Runs::ALL,      0,                nullptr,           nullptr,      0,                           ALL_MEANING},
    {"watch",            " [QUESTION...]", 0, SIZE_MAX, Runs::WATCH,    0,                nullptr,           nullptr,      0,                           WATCH_MEANING},
};
// clang-format on

// Every question row asks, and the others do not; a question that changes the set is never
// watched, by default or when named; every question that a watch may ask has its topics.
constexpr bool rowsAgree() {
  // Not std::all_of, which C++17 cannot run at compile time.
  for (size_t row = 0; row < std::size(QUESTIONS); ++row) {
    const Question& question = QUESTIONS[row];
    const bool watchable = question.runs == Runs::QUESTION && !question.has(CHANGES_SET);
    if ((question.runs == Runs::QUESTION) !=
            (question.ask != nullptr && question.same != nullptr) ||
        (question.has(CHANGES_SET) && question.has(WATCHED)) ||
        watchable != (question.topics != 0)) {
      return false;
    }
  }
  return true;
}
static_assert(rowsAgree(), "a row of QUESTIONS contradicts itself");

}  // namespace

QuestionRows questionRows() { return {std::begin(QUESTIONS), std::end(QUESTIONS)}; }

const Question* findSubcommand(const std::string& name) {
  for (const Question& question : QUESTIONS) {
    if (name == question.name) {
      return &question;
    }
  }
  return nullptr;
}

const Question* findQuestion(const std::string& name) {
  const Question* question = findSubcommand(name);
  return question != nullptr && question->runs == Runs::QUESTION ? question : nullptr;
}

}  // namespace tool

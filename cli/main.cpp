// SPDX-License-Identifier: MIT
// kavoplex: asks the library one question per subcommand and prints the answer as text or as
// JSON, or every question that only reads at once as a table or as one JSON object.

#include <fcntl.h>
#include <kavoplex.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- Text and JSON strings ----

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// sequence cut short).
size_t utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80;   // the bounds of the second byte, which rule out overlong forms,
  unsigned char high = 0xbf;  // surrogates and code points beyond U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

// Walks text, handing each byte that is a control character, not part of a well-formed
// character, or one of `alsoEscaped` to `escape`, and keeping the other characters as they are.
template <class Escape>
std::string escaped(const std::string& text, const char* alsoEscaped, Escape escape) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = utf8SequenceLength(text, at);
    if (length == 0 || byte < 0x20 || byte == 0x7f ||
        (byte != 0 && std::strchr(alsoEscaped, byte) != nullptr)) {
      out += escape(byte);
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// A byte as `prefix` and two lower-case hexadecimal digits.
std::string byteEscape(const char* prefix, unsigned char byte) {
  static const char DIGITS[] = "0123456789abcdef";
  return std::string(prefix) + DIGITS[byte >> 4] + DIGITS[byte & 0xf];
}

// Answers come from files and drivers: a text line shows control bytes and bytes that are not
// UTF-8 as \xNN instead of sending them to the terminal.
std::string printable(const std::string& text) {
  return escaped(text, "", [](unsigned char byte) {
    return byte == '\n' ? std::string("\\n") : byteEscape("\\x", byte);
  });
}

// A JSON string that is always valid: control characters and bytes that are not UTF-8 become
// \u00NN, the latter standing for the byte's own value.
std::string jsonString(const std::string& text) {
  return "\"" +
         escaped(text, "\"\\",
                 [](unsigned char byte) {
                   return byte == '"' || byte == '\\' ? std::string("\\") + static_cast<char>(byte)
                                                      : byteEscape("\\u00", byte);
                 }) +
         "\"";
}

// The members of one JSON object, in the order they are added. They keep the answer's own values
// and become JSON text only when printed: a watch compares them sample after sample and prints
// few.
class JsonMembers {
 public:
  JsonMembers& text(const char* name, const std::string& value) {
    return add(name, Kind::TEXT, value, 0);
  }
  JsonMembers& number(const char* name, long long value) {
    return add(name, Kind::NUMBER, {}, value);
  }
  JsonMembers& boolean(const char* name, bool value) {
    return add(name, Kind::BOOLEAN, {}, value ? 1 : 0);
  }
  JsonMembers& null(const char* name) { return add(name, Kind::NULL_VALUE, {}, 0); }
  JsonMembers& object(const char* name, const JsonMembers& inner) {
    const std::string json = inner.members();
    return add(name, Kind::OBJECT, "{" + json.substr(json.empty() ? 0 : 1) + "}", 0);
  }

  // As JSON: each member after a comma.
  std::string members() const {
    std::string json;
    for (const Member& member : members_) {
      json += ",";
      json += jsonString(member.name) + ":" + member.json();
    }
    return json;
  }

  bool operator==(const JsonMembers& other) const { return members_ == other.members_; }

 private:
  enum class Kind { TEXT, NUMBER, BOOLEAN, NULL_VALUE, OBJECT };
  struct Member {
    const char* name;
    Kind kind;
    std::string text;
    long long number;

    std::string json() const {
      switch (kind) {
        case Kind::TEXT:
          return jsonString(text);
        case Kind::NUMBER:
          return std::to_string(number);
        case Kind::BOOLEAN:
          return number != 0 ? "true" : "false";
        case Kind::OBJECT:
          return text;
        case Kind::NULL_VALUE:
          break;
      }
      return "null";
    }
    bool operator==(const Member& other) const {
      return kind == other.kind && number == other.number && text == other.text &&
             std::strcmp(name, other.name) == 0;
    }
  };

  JsonMembers& add(const char* name, Kind kind, const std::string& text, long long number) {
    members_.push_back({name, kind, text, number});
    return *this;
  }
  std::vector<Member> members_;
};

// ---- The questions ----

// What one question gave: the library's status, and on success the answer as a text line and as
// JSON members.
struct Answer {
  int status = 0;
  std::string text;
  JsonMembers json;
};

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

// Arguments after the subcommand's name, already counted against the question's bounds.
using Arguments = std::vector<std::string>;

// An argument that the question cannot take; the tool exits with 2, as for a wrong count.
struct UsageError {
  std::string message;
};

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
const char* wirelessSource() {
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
  const char* source = wirelessSource();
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

// The time as ISO 8601 UTC ("2026-12-24T03:00:00Z"), or "" when it cannot be shown.
std::string isoTime(time_t seconds) {
  tm fields = {};
  char text[64] = {};
  if (gmtime_r(&seconds, &fields) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0) {
    return {};
  }
  return text;
}

// The time as the text line shows it ("2026-12-24 03:00:00 UTC").
std::string utcText(time_t seconds) {
  std::string text = isoTime(seconds);
  if (text.empty()) {
    return std::to_string(static_cast<long long>(seconds)) + " s";
  }
  text[10] = ' ';
  text.back() = ' ';
  return text + "UTC";
}

Answer askClock(const Arguments& /*arguments*/) {
  const bool valid = SysTimeInvalid() == KAVOPLEX_CLOCK_VALID;
  const time_t now = std::time(nullptr);
  Answer answer;
  answer.text = std::string(valid ? "valid, " : "invalid, ") + utcText(now);
  answer.json.boolean("valid", valid).text("time", isoTime(now)).number("epoch", now);
  return answer;
}

// Of the clock only whether it is valid ("valid, ..." or "invalid, ...").
bool sameValidity(const Answer& before, const Answer& now) {
  return (before.text.rfind("valid", 0) == 0) == (now.text.rfind("valid", 0) == 0);
}

int wholeSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
    throw UsageError{"SECONDS must be a whole number, not '" + text + "'"};
  }
  return static_cast<int>(value);
}

constexpr int DEFAULT_SYNC_SECONDS = 5;

Answer askSyncTime(const Arguments& arguments) {
  const int timeout = arguments.empty() ? DEFAULT_SYNC_SECONDS : wholeSeconds(arguments.front());
  const int status = SyncTime(timeout);
  if (status != KAVOPLEX_SYNC_OK) {
    return failed(status);
  }
  Answer answer;
  answer.text = "clock set to " + utcText(std::time(nullptr));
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

// What tells a watch that an answer may have changed, besides a change of the files it reads:
// the kernel's events about the links, the mount table and the clock; for the wireless driver,
// which sends none for its signal level, one request of the driver's own answer made by the
// watch every interval; or, for what tells nothing (the hardware library), asking the question
// again every interval.
enum Events : unsigned {
  NO_EVENTS = 0,
  LINK_EVENTS = 1U << 0,   // a link or an IPv4 address changed
  MOUNT_EVENTS = 1U << 1,  // the mount table changed
  CLOCK_EVENTS = 1U << 2,  // the clock crossed a bound of the plausible window, or was set
  // The driver's statistics (signal level) or network name of the interface that the question
  // names, or of wlan0 for a question that names none, changed since the last interval.
  WIRELESS_STATISTICS = 1U << 3,
  WIRELESS_NAME = 1U << 4,
  INTERVAL = 1U << 5,  // nothing tells: asked again every interval
};

// The files the questions read.
constexpr char COUNTRY_FILE[] = "/tmp/am_tv_country";
constexpr char LANGUAGE_FILE[] = "/tmp/am_tv_lang";
constexpr char MAC_FILE[] = "/tmp/am_tv_mac_address";
constexpr char MODEL_FILE[] = "/tmp/am_tv_model_name";
constexpr char RESPONSE_FILE[] = "/data/device_serial.xml";

// What a question reads, as a watch learns of its changes.
struct Reads {
  unsigned events;
  std::array<const char*, 2> files;  // null when fewer
};

// What a subcommand does with its words: asks its question, asks every question of `all` at
// once, or watches the questions it names.
enum class Runs { QUESTION, ALL, WATCH };

// Whether two answers of a question that a watch compares are the same: their statuses, and then
// what the question's row says counts.
using SameAnswer = bool (*)(const Answer& before, const Answer& now);

// Every value of the answers.
bool sameValues(const Answer& before, const Answer& now) { return before.json == now.json; }

// One row of the tool: a subcommand, what it asks, and how `all` and `watch` treat it.
struct Question {
  const char* name;
  const char* parameters;  // as the usage line shows them
  size_t fewestArguments;
  size_t mostArguments;
  const char* meaning;
  Runs runs;
  bool inAll;
  bool changesSet;        // asking it changes the set's state: watch never asks it
  bool watchedByDefault;  // asked by a watch that names no question
  Answer (*ask)(const Arguments& arguments);
  SameAnswer same;  // how a watch judges that its answer stayed the same
  Reads reads;      // what tells a watch of a change: none for the questions that change the set
};

constexpr Question QUESTIONS[] = {
    {"country",
     "",
     0,
     0,
     "country code kept by the TV middleware",
     Runs::QUESTION,
     true,
     false,
     true,
     askCountry,
     sameValues,
     {NO_EVENTS, {COUNTRY_FILE}}},
    {"lang",
     "",
     0,
     0,
     "language code kept by the TV middleware",
     Runs::QUESTION,
     true,
     false,
     true,
     askLanguage,
     sameValues,
     {NO_EVENTS, {LANGUAGE_FILE}}},
    {"usb",
     "",
     0,
     0,
     "whether USB storage is mounted",
     Runs::QUESTION,
     true,
     false,
     true,
     askUsb,
     sameValues,
     {MOUNT_EVENTS, {}}},
    {"mac",
     "",
     0,
     0,
     "hardware MAC address",
     Runs::QUESTION,
     true,
     false,
     true,
     askMac,
     sameValues,
     {NO_EVENTS, {MAC_FILE}}},
    {"net",
     "",
     0,
     0,
     "network status: none, wired, or wireless with its signal bucket",
     Runs::QUESTION,
     true,
     false,
     true,
     askNet,
     sameValues,
     {LINK_EVENTS | WIRELESS_STATISTICS, {}}},
    {"online",
     "",
     0,
     0,
     "whether the set is connected (wired, or wireless with usable signal)",
     Runs::QUESTION,
     true,
     false,
     true,
     askOnline,
     sameValues,
     {LINK_EVENTS | WIRELESS_STATISTICS, {}}},
    {"ssid",
     " [IFACE]",
     0,
     1,
     "wireless network name of IFACE (default wlan0)",
     Runs::QUESTION,
     true,
     false,
     true,
     askSsid,
     sameValues,
     {LINK_EVENTS | WIRELESS_NAME, {}}},
    // The record, and the MAC address of eth0 when it is missing.
    {"device-id",
     "",
     0,
     0,
     "device GUID from the eth0 MAC (creates " KAVOPLEX_DEVICE_ID_PATH " if missing)",
     Runs::QUESTION,
     true,
     false,
     true,
     askDeviceId,
     sameValues,
     {LINK_EVENTS, {KAVOPLEX_DEVICE_ID_PATH}}},
    {"guid",
     " URL",
     1,
     1,
     "device GUID of its own for URL",
     Runs::QUESTION,
     false,
     false,
     false,
     askUrlGuid,
     sameValues,
     {LINK_EVENTS, {MODEL_FILE, KAVOPLEX_SEED_PATH}}},
    {"new-seed",
     "",
     0,
     0,
     "replace the seed time of the URL GUIDs and show it",
     Runs::QUESTION,
     false,
     true,
     false,
     askNewSeed,
     sameValues,
     {NO_EVENTS, {}}},
    // The secret, made when missing.
    {"app-id",
     " KEY",
     1,
     1,
     "identifier of the application KEY (makes the device's secret if missing)",
     Runs::QUESTION,
     false,
     false,
     false,
     askAppId,
     sameValues,
     {NO_EVENTS, {KAVOPLEX_APP_SECRET_PATH}}},
    {"reset-app-ids",
     "",
     0,
     0,
     "replace the device's secret: new identifiers for every application",
     Runs::QUESTION,
     false,
     true,
     false,
     askResetAppIds,
     sameValues,
     {NO_EVENTS, {}}},
    // Its time moves on by itself: a watch tells only when it turns valid or invalid.
    {"clock",
     "",
     0,
     0,
     "whether the clock is plausible, and the time now",
     Runs::QUESTION,
     true,
     false,
     true,
     askClock,
     sameValidity,
     {CLOCK_EVENTS, {}}},
    {"sync-time",
     " [SECONDS]",
     0,
     1,
     "set the clock from the time server's Date: header (default 5 s)",
     Runs::QUESTION,
     false,
     true,
     false,
     askSyncTime,
     sameValues,
     {NO_EVENTS, {}}},
    {"serial",
     "",
     0,
     0,
     "device serial stored by the last fetch",
     Runs::QUESTION,
     true,
     false,
     true,
     askSerial,
     sameValues,
     {NO_EVENTS, {RESPONSE_FILE}}},
    {"fetch-serial",
     "",
     0,
     0,
     "fetch the device serial from the device service",
     Runs::QUESTION,
     false,
     true,
     false,
     askFetchSerial,
     sameValues,
     {NO_EVENTS, {}}},
    // The stored answer, and the hardware library's feature code, of which nothing tells. Not
    // watched by default: it may wait seconds for a missing answer file.
    {"device-serial-id",
     "",
     0,
     0,
     "composite device ID (feature code and serial) and its length",
     Runs::QUESTION,
     true,
     false,
     false,
     askDeviceSerialId,
     sameValues,
     {INTERVAL, {RESPONSE_FILE}}},
    {"all",
     "",
     0,
     0,
     "the questions above but those not in all, IFACE left at its default; exits 1 when any "
     "failed",
     Runs::ALL,
     false,
     false,
     false,
     nullptr,
     nullptr,
     {NO_EVENTS, {}}},
    {"watch",
     " [QUESTION...]",
     0,
     SIZE_MAX,
     "ask the questions (default: all's but device-serial-id) whenever the kernel tells of a "
     "change, the wireless ones every interval, and print a line with the time whenever an "
     "answer changes; ends on SIGINT or SIGTERM",
     Runs::WATCH,
     false,
     false,
     false,
     nullptr,
     nullptr,
     {NO_EVENTS, {}}},
};

// Every question row asks, and the others do not; a question that changes the set is never
// watched, by default or when named; a question has at most one wireless probe.
constexpr bool rowsAgree() {
  // Not std::all_of, which C++17 cannot run at compile time.
  for (size_t row = 0; row < std::size(QUESTIONS); ++row) {
    const Question& question = QUESTIONS[row];
    const unsigned probes = question.reads.events & (WIRELESS_STATISTICS | WIRELESS_NAME);
    if ((question.runs == Runs::QUESTION) !=
            (question.ask != nullptr && question.same != nullptr) ||
        (question.changesSet && question.watchedByDefault) ||
        probes == (WIRELESS_STATISTICS | WIRELESS_NAME)) {
      return false;
    }
  }
  return true;
}
static_assert(rowsAgree(), "a row of QUESTIONS contradicts itself");

// The row of a subcommand, or null.
const Question* findSubcommand(const std::string& name) {
  for (const Question& question : QUESTIONS) {
    if (name == question.name) {
      return &question;
    }
  }
  return nullptr;
}

// The row of a question, as `watch` names them, or null.
const Question* findQuestion(const std::string& name) {
  const Question* question = findSubcommand(name);
  return question != nullptr && question->runs == Runs::QUESTION ? question : nullptr;
}

std::string jsonAnswer(const Answer& answer) {
  return std::string("{\"ok\":") + (answer.status == 0 ? "true" : "false") +
         ",\"status\":" + std::to_string(answer.status) + answer.json.members() + "}";
}

// ---- Watching ----

// Exit statuses.
constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_FAILED = 1;  // a question failed, or the output could not be written
constexpr int EXIT_USAGE = 2;

// A question to watch, its arguments and what it last answered.
struct Watched {
  explicit Watched(const Question* asked) : question(asked) {}

  const Question* question;
  Arguments arguments;
  Answer last;
  bool answered = false;  // asked at least once
  bool due = false;       // to be asked at the next sample
  bool polled = false;    // asked every interval, since no event tells of all its changes
  size_t probe = 0;       // of WirelessProbes, when `probed`
  bool probed = false;    // asked when its wireless probe has changed (or cannot tell)
};

constexpr int DEFAULT_WATCH_INTERVAL_MS = 1000;

struct WatchPlan {
  int intervalMs = DEFAULT_WATCH_INTERVAL_MS;
  long long lines = 0;  // lines to print before ending; 0 for no end
  std::vector<Watched> questions;
};

const char* const WATCH_PARAMETERS = " [--interval MS] [--count N] [QUESTION...]";

// A whole number from 1 to `most`, or a usage error naming `what`.
long long positiveNumber(const std::string& text, const char* what, long long most) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > most) {
    throw UsageError{std::string(what) + " must be a whole number from 1 to " +
                     std::to_string(most) + ", not '" + text + "'"};
  }
  return value;
}

// The questions named on the command line, each followed by its arguments (a word that names no
// question), or the default ones.
std::vector<Watched> watchedQuestions(const Arguments& words) {
  std::vector<Watched> watched;
  for (const std::string& word : words) {
    const Question* question = findQuestion(word);
    if (question == nullptr && !watched.empty() &&
        watched.back().arguments.size() < watched.back().question->mostArguments) {
      watched.back().arguments.push_back(word);
      continue;
    }
    if (question == nullptr) {
      throw UsageError{"unknown question '" + word + "'"};
    }
    if (question->changesSet) {
      throw UsageError{"'" + word + "' changes the set's state and cannot be watched"};
    }
    for (const Watched& earlier : watched) {
      if (earlier.question == question) {
        throw UsageError{"'" + word + "' is named twice"};
      }
    }
    watched.emplace_back(question);
  }
  for (const Watched& each : watched) {
    if (each.arguments.size() < each.question->fewestArguments) {
      throw UsageError{std::string(each.question->name) + " needs its argument" +
                       each.question->parameters};
    }
  }
  if (watched.empty()) {
    for (const Question& question : QUESTIONS) {
      if (question.watchedByDefault) {
        watched.emplace_back(&question);
      }
    }
  }
  return watched;
}

// Whether an answer differs from the one before: its status, or what the question's row judges.
bool changed(const Question& question, const Answer& before, const Answer& now) {
  return before.status != now.status || !question.same(before, now);
}

constexpr long long MS_PER_S = 1000;
constexpr long NS_PER_MS = 1000000;
constexpr size_t MILLISECONDS_TEXT_SIZE = 24;  // ".NNN", and room for any long

// The time now as ISO 8601 UTC with milliseconds ("2026-12-24T03:00:00.250Z").
std::string isoTimeNow() {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string text = isoTime(now.tv_sec);
  char milliseconds[MILLISECONDS_TEXT_SIZE] = {};
  std::snprintf(milliseconds, sizeof milliseconds, ".%03ld", now.tv_nsec / NS_PER_MS);
  return text.empty() ? text : text.insert(text.size() - 1, milliseconds);
}

// Asks the watched questions that are due and prints a line of those whose answers changed (all
// of them the first time). Whether a line was printed.
bool printChanges(std::vector<Watched>& questions, bool json) {
  std::string changes;
  for (Watched& watched : questions) {
    if (!watched.due) {
      continue;
    }
    watched.due = false;
    Answer answer = watched.question->ask(watched.arguments);
    if (watched.answered && !changed(*watched.question, watched.last, answer)) {
      continue;
    }
    if (json) {
      changes += changes.empty() ? "" : ",";
      changes += jsonString(watched.question->name) + ":" + jsonAnswer(answer);
    } else {
      changes += changes.empty() ? " " : "; ";
      changes += std::string(watched.question->name) + ": " +
                 (answer.status == 0 ? printable(answer.text)
                                     : "failed, status " + std::to_string(answer.status));
    }
    watched.last = std::move(answer);
    watched.answered = true;
  }
  if (changes.empty()) {
    return false;
  }
  if (json) {
    std::printf("{\"time\":%s,\"answers\":{%s}}\n", jsonString(isoTimeNow()).c_str(),
                changes.c_str());
  } else {
    std::printf("%s%s\n", isoTimeNow().c_str(), changes.c_str());
  }
  return true;
}

// Set by SIGINT and SIGTERM, which end a watch.
volatile sig_atomic_t stopRequested = 0;

void requestStop(int /*signal*/) { stopRequested = 1; }

// The monotonic clock in milliseconds.
long long monotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * MS_PER_S + now.tv_nsec / NS_PER_MS;
}

// ---- What tells a watch of changes ----

// A file descriptor, closed when its owner goes; it moves, so ownership passes by value.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) noexcept : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) {
      close(descriptor_);
    }
  }
  int get() const noexcept { return descriptor_; }
  explicit operator bool() const noexcept { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

// What makes a directory's files count as changed: a file replaced by rename, created, written
// and closed, removed or given other rights; and the directory itself removed or moved away.
constexpr uint32_t DIRECTORY_EVENTS = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                      IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR;
// Placing a directory's watch again while it comes and goes: a bound on the rounds.
constexpr int PLACING_ROUNDS = 8;

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The files that the watched questions read, through inotify watches of their directories: the
// files are replaced whole by rename, which a watch of the file itself would not outlive. A
// directory that is not there yet is watched through the nearest one above it that is, until
// it appears.
class FileEvents {
 public:
  void add(const char* file) {
    const std::string path = parentOf(file);
    for (Directory& directory : directories_) {
      if (directory.path == path) {
        directory.files.push_back(file);
        return;
      }
    }
    directories_.push_back({path, {file}, {}, -1});
  }

  // False when there is nothing to watch or inotify cannot be had.
  bool start() {
    if (directories_.empty()) {
      return false;
    }
    inotify_ = Descriptor(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    place();
    return static_cast<bool>(inotify_);
  }

  int descriptor() const { return inotify_.get(); }

  // Whether a change of the file comes as an event (else it must be asked for at the interval).
  bool tellsOf(const char* file) const {
    return std::any_of(directories_.begin(), directories_.end(), [&](const Directory& directory) {
      return directory.watch >= 0 && std::find(directory.files.begin(), directory.files.end(),
                                               file) != directory.files.end();
    });
  }

  // The files that may have changed, from the events that wait.
  std::vector<const char*> read() {
    std::vector<const char*> files;
    bool placeAgain = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got = 0; (got = ::read(inotify_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        // The kernel writes the records one after another, each aligned for the next.
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        note(*event, files, placeAgain);
      }
    }
    if (placeAgain) {
      place();
    }
    return files;
  }

  // Every directory watched again where it now is (a mount may have covered one), and all
  // their files.
  std::vector<const char*> placeAgain() {
    place();
    std::vector<const char*> files;
    for (const Directory& directory : directories_) {
      files.insert(files.end(), directory.files.begin(), directory.files.end());
    }
    return files;
  }

 private:
  struct Directory {
    std::string path;
    std::vector<const char*> files;
    std::string watchedAt;  // the directory itself, or the nearest one above it that is there
    int watch;              // -1: not watched
  };

  // Notes the files that an event concerns, and whether a directory came or went.
  void note(const inotify_event& event, std::vector<const char*>& files, bool& placeAgain) {
    const bool lost = (event.mask & IN_Q_OVERFLOW) != 0;
    const bool self = lost || (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    const std::string name = event.len != 0 ? event.name : "";
    for (const Directory& directory : directories_) {
      if (!lost && event.wd != directory.watch) {
        continue;
      }
      const bool waiting = directory.watchedAt != directory.path;
      if (self || (waiting && name == nextName(directory))) {
        placeAgain = true;
        files.insert(files.end(), directory.files.begin(), directory.files.end());
        continue;
      }
      for (const char* file : directory.files) {
        if (!waiting && name == std::strrchr(file, '/') + 1) {
          files.push_back(file);
        }
      }
    }
  }

  // The name in `watchedAt` of the directory, or of the one above it, that is awaited there.
  static std::string nextName(const Directory& directory) {
    const size_t from = directory.watchedAt == "/" ? 1 : directory.watchedAt.size() + 1;
    return directory.path.substr(from, directory.path.find('/', from) - from);
  }

  void place() {
    std::vector<int> before;
    for (Directory& directory : directories_) {
      before.push_back(directory.watch);
      placeWatch(directory);
    }
    for (const int watch : before) {
      const bool kept =
          std::any_of(directories_.begin(), directories_.end(),
                      [&](const Directory& directory) { return directory.watch == watch; });
      if (watch >= 0 && !kept) {
        inotify_rm_watch(inotify_.get(), watch);
      }
    }
  }

  // Watches the directory, or the nearest one above it that is there; looks again when the
  // one awaited appeared meanwhile, since that would tell no event.
  void placeWatch(Directory& directory) const {
    directory.watch = -1;
    for (int round = 0; inotify_ && round < PLACING_ROUNDS; ++round) {
      directory.watchedAt = directory.path;
      int watch = -1;
      while ((watch = inotify_add_watch(inotify_.get(), directory.watchedAt.c_str(),
                                        DIRECTORY_EVENTS)) == -1 &&
             (errno == ENOENT || errno == ENOTDIR) && directory.watchedAt != "/") {
        directory.watchedAt = parentOf(directory.watchedAt);
      }
      directory.watch = watch;
      if (watch == -1 || directory.watchedAt == directory.path) {
        return;
      }
      struct stat status = {};
      const std::string awaited =
          (directory.watchedAt == "/" ? "" : directory.watchedAt) + "/" + nextName(directory);
      if (stat(awaited.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
      }
    }
  }

  Descriptor inotify_;
  std::vector<Directory> directories_;
};

// Link and IPv4 address changes from the kernel's routing socket, or none.
Descriptor openLinkEvents() {
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (socket &&
      bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Descriptor();
  }
  return socket;
}

// Reads every message that waits: any of them, or messages lost for want of room, may mean a
// changed link.
void drainLinkEvents(int socket) {
  char buffer[8192];
  while (recv(socket, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS || errno == EINTR) {
  }
}

// The mount table, which a change of it marks as an exceptional condition for poll.
Descriptor openMountEvents() { return Descriptor(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC)); }

// The library's bounds of a plausible clock: from 2014-01-01 00:00:00 UTC up to and including
// the build's upper bound.
constexpr time_t CLOCK_VALID_FROM = 1388534400;
constexpr time_t CLOCK_VALID_UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;

// A timer on the wall clock, or none.
Descriptor openClockEvents() {
  return Descriptor(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
}

// Sets the timer to the next moment at which the clock turns plausible or implausible, or, past
// both, as far off as it goes: set or not, it ends early when the clock is set. Whether it is set.
bool armClockEvents(int timer) {
  const time_t now = std::time(nullptr);
  itimerspec when = {};
  when.it_value.tv_sec = now < CLOCK_VALID_FROM     ? CLOCK_VALID_FROM
                         : now <= CLOCK_VALID_UNTIL ? CLOCK_VALID_UNTIL + 1
                                                    : std::numeric_limits<time_t>::max();
  return timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

// The wireless driver's own answers that a watch asks for every interval, as the cheapest sign
// that a wireless question's answer may have changed: the driver tells of no change of its signal
// level, so each interval makes one request per probe, all on one socket kept for the whole
// watch, into the probe's own record, and compares the answer byte for byte with the one before.
// Only a probe whose answer changed, or one that cannot tell, makes its questions due; their
// answers still come from the library. The requests are the wireless extensions' statistics and
// network name, which the library also asks first; a card that refuses them (one the library
// reaches through nl80211) cannot be followed this way, so its questions are asked every interval.
class WirelessProbes {
 public:
  // The probe of `what` (WIRELESS_STATISTICS or WIRELESS_NAME) of the interface, shared by every
  // question that reads the same, as `index`; false for a name that no interface can have.
  bool add(const std::string& interfaceName, Events what, size_t& index) {
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) {
      return false;
    }
    for (index = 0; index < probes_.size(); ++index) {
      if (probes_[index].what == what && interfaceName == probes_[index].name) {
        return true;
      }
    }
    Probe probe{};
    probe.what = what;
    std::memcpy(probe.name, interfaceName.c_str(), interfaceName.size());
    probes_.push_back(probe);
    return true;
  }

  // Opens the socket and asks each probe once, the answers that the later ones are compared
  // with; false when there is nothing to probe or no socket.
  bool start() {
    if (probes_.empty()) {
      return false;
    }
    socket_ = Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    askAll();
    return static_cast<bool>(socket_);
  }

  void askAll() {
    for (Probe& probe : probes_) {
      ask(probe);
    }
  }

  // Whether the probe's last answer differs from the one before, or tells nothing: a request
  // that was not answered (a card that the library reaches through nl80211, or no such link).
  bool mayHaveChanged(size_t index) const {
    const Probe& probe = probes_[index];
    return probe.changed || probe.error != 0;
  }

 private:
  // Room for either answer: the statistics record, or a network name and its NUL.
  static constexpr size_t REPLY_SIZE =
      std::max<size_t>(sizeof(iw_statistics), IW_ESSID_MAX_SIZE + 1);

  struct Probe {
    char name[IFNAMSIZ];
    Events what;
    int error;  // of the last request: 0 when it was answered
    uint16_t length;
    uint16_t flags;
    std::array<unsigned char, REPLY_SIZE> reply;
    bool changed;
  };

  void ask(Probe& probe) const {
    std::array<unsigned char, REPLY_SIZE> reply{};
    iwreq request{};
    std::memcpy(request.ifr_name, probe.name, sizeof request.ifr_name);
    request.u.data.pointer = reply.data();
    request.u.data.length =
        probe.what == WIRELESS_STATISTICS ? sizeof(iw_statistics) : IW_ESSID_MAX_SIZE + 1;
    const int error =
        ioctl(socket_.get(), probe.what == WIRELESS_STATISTICS ? SIOCGIWSTATS : SIOCGIWESSID,
              &request) == 0
            ? 0
            : errno;
    probe.changed = error != probe.error || request.u.data.length != probe.length ||
                    request.u.data.flags != probe.flags || reply != probe.reply;
    if (probe.changed) {
      probe.error = error;
      probe.length = request.u.data.length;
      probe.flags = request.u.data.flags;
      probe.reply = reply;
    }
  }

  Descriptor socket_;
  std::vector<Probe> probes_;
};

enum class Wake { CHANGES, STOP, OUTPUT_CLOSED };

constexpr long long NO_LIMIT = -1;
// Events that come within this many milliseconds of the one before count as one change, up to
// the most milliseconds after the first.
constexpr long long SETTLE_QUIET_MS = 10;
constexpr long long SETTLE_MOST_MS = 50;

// The event sources that the watched questions need, each opened once, and the wait for them in
// one poll with the interval's deadline for the questions that are polled.
class SetEvents {
 public:
  SetEvents(std::vector<Watched>& questions, int intervalMs)
      : questions_(questions), intervalMs_(intervalMs), deadline_(monotonicMs() + intervalMs) {
    unsigned needed = NO_EVENTS;
    for (const Watched& watched : questions_) {
      needed |= watched.question->reads.events;
      for (const char* file : watched.question->reads.files) {
        if (file != nullptr) {
          files_.add(file);
        }
      }
    }
    watchingFiles_ = files_.start();
    if ((needed & LINK_EVENTS) != 0) {
      links_ = openLinkEvents();
    }
    if ((needed & MOUNT_EVENTS) != 0 || watchingFiles_) {
      mounts_ = openMountEvents();
    }
    if ((needed & CLOCK_EVENTS) != 0) {
      clock_ = openClockEvents();
      if (clock_ && !armClockEvents(clock_.get())) {
        clock_ = Descriptor();
      }
    }
    for (Watched& watched : questions_) {
      addProbe(watched);
    }
    probing_ = probes_.start();
    choosePolled();
  }

  // Waits with SIGINT and SIGTERM let through (they are blocked everywhere else, so none is lost
  // between a check and the wait) until a question is due. A reader that goes away from
  // standard output ends the wait too, so a watch that has nothing to print still notices.
  Wake wait(const sigset_t& waitMask) {
    while (stopRequested == 0) {
      if (dueAtDeadline()) {
        return Wake::CHANGES;
      }
      if (waitOnce(waitMask, timed_ ? std::max(deadline_ - monotonicMs(), 0LL) : NO_LIMIT)) {
        settle(waitMask);
        return Wake::CHANGES;
      }
      if (outputClosed_) {
        return Wake::OUTPUT_CLOSED;
      }
    }
    return Wake::STOP;
  }

 private:
  enum Slot { OUTPUT, FILES, LINKS, MOUNTS, CLOCK, SLOTS };

  // Whether the interval is over and made a question due: every polled one, and each probed one
  // whose probe may have changed.
  bool dueAtDeadline() {
    const long long now = monotonicMs();
    if (!timed_ || now < deadline_) {
      return false;
    }
    deadline_ = std::max(deadline_ + intervalMs_, now);
    if (probing_) {
      probes_.askAll();
    }
    bool due = false;
    for (Watched& watched : questions_) {
      if (watched.polled || (watched.probed && probes_.mayHaveChanged(watched.probe))) {
        watched.due = due = true;
      }
    }
    return due;
  }

  // The wireless probe of what the question reads of the driver: of the interface it names, or of
  // wlan0 (the one wireless interface of ETH_DEV) for a question that names none.
  void addProbe(Watched& watched) {
    const unsigned events = watched.question->reads.events;
    for (const Events what : {WIRELESS_STATISTICS, WIRELESS_NAME}) {
      if ((events & what) != 0) {
        watched.probed = probes_.add(
            watched.arguments.empty() ? "wlan0" : watched.arguments.front(), what, watched.probe);
      }
    }
  }

  // Changes made together (files put in place one after another, a link and its address) come
  // as several events: those that follow one another closely are taken in before the questions
  // are asked, so that they show in one line.
  void settle(const sigset_t& waitMask) {
    const long long until = monotonicMs() + SETTLE_MOST_MS;
    while (stopRequested == 0 && !outputClosed_ && monotonicMs() < until &&
           waitOnce(waitMask, SETTLE_QUIET_MS)) {
    }
  }

  // One poll of at most `waitMs` milliseconds (NO_LIMIT: until something comes); whether an
  // event made a question due.
  bool waitOnce(const sigset_t& waitMask, long long waitMs) {
    std::array<pollfd, SLOTS> watched = {{{STDOUT_FILENO, 0, 0},
                                          {files_.descriptor(), POLLIN, 0},
                                          {links_.get(), POLLIN, 0},
                                          {mounts_.get(), POLLPRI, 0},
                                          {clock_.get(), POLLIN, 0}}};
    timespec timeout = {};
    timeout.tv_sec = static_cast<time_t>(waitMs / MS_PER_S);
    timeout.tv_nsec = static_cast<long>(waitMs % MS_PER_S * NS_PER_MS);
    if (ppoll(watched.data(), watched.size(), waitMs == NO_LIMIT ? nullptr : &timeout, &waitMask) <=
        0) {
      return false;
    }
    outputClosed_ = (watched[OUTPUT].revents & (POLLERR | POLLHUP)) != 0;
    bool due = false;
    if (watched[FILES].revents != 0) {
      due |= markFiles(files_.read());
    }
    if (watched[LINKS].revents != 0) {
      drainLinkEvents(links_.get());
      due |= mark(LINK_EVENTS);
    }
    if (watched[MOUNTS].revents != 0) {
      due |= mark(MOUNT_EVENTS);
      if (watchingFiles_) {
        due |= markFiles(files_.placeAgain());
      }
    }
    if (watched[CLOCK].revents != 0) {
      uint64_t expirations = 0;
      // Ended (or cancelled by a clock that was set): either way the clock is asked again.
      (void)!::read(clock_.get(), &expirations, sizeof expirations);
      if (!armClockEvents(clock_.get())) {
        clock_ = Descriptor();
        choosePolled();
      }
      due |= mark(CLOCK_EVENTS);
    }
    return due;
  }

  bool mark(Events events) {
    bool due = false;
    for (Watched& watched : questions_) {
      if ((watched.question->reads.events & events) != 0) {
        watched.due = due = true;
      }
    }
    return due;
  }

  bool markFiles(const std::vector<const char*>& files) {
    bool due = false;
    for (Watched& watched : questions_) {
      for (const char* file : watched.question->reads.files) {
        if (file != nullptr && std::find(files.begin(), files.end(), file) != files.end()) {
          watched.due = due = true;
        }
      }
    }
    choosePolled();  // a directory may have become one that cannot be watched
    return due;
  }

  // Whether every change of what the question reads comes as an event or shows in its probe.
  bool toldOfEveryChange(const Watched& watched) const {
    const Question& question = *watched.question;
    const unsigned events = question.reads.events;
    const bool probes = (events & (WIRELESS_STATISTICS | WIRELESS_NAME)) != 0;
    if ((events & INTERVAL) != 0 || (probes && !(probing_ && watched.probed)) ||
        ((events & LINK_EVENTS) != 0 && !links_) || ((events & MOUNT_EVENTS) != 0 && !mounts_) ||
        ((events & CLOCK_EVENTS) != 0 && !clock_)) {
      return false;
    }
    return std::all_of(question.reads.files.begin(), question.reads.files.end(),
                       [&](const char* file) {
                         return file == nullptr || (watchingFiles_ && files_.tellsOf(file));
                       });
  }

  void choosePolled() {
    timed_ = false;
    for (Watched& watched : questions_) {
      watched.polled = !toldOfEveryChange(watched);
      timed_ = timed_ || watched.polled || (watched.probed && probing_);
    }
  }

  std::vector<Watched>& questions_;
  long long intervalMs_;
  long long deadline_;
  bool timed_ = false;  // something is asked at the interval: a polled question or a probe
  bool outputClosed_ = false;
  FileEvents files_;
  bool watchingFiles_ = false;
  Descriptor links_;
  Descriptor mounts_;
  Descriptor clock_;
  WirelessProbes probes_;
  bool probing_ = false;
};

// Asks the questions at the start, and then those that an event or the interval makes due, and
// prints each change, until a signal, the last line or a closed output.
int watch(WatchPlan plan, bool json) {
  struct sigaction stop = {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // A reader gone from a pipe shows as a failed write, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigset_t waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);

  // The sources are open before the first answers, so that no change after them goes untold.
  SetEvents events(plan.questions, plan.intervalMs);
  for (Watched& watched : plan.questions) {
    watched.due = true;
  }
  long long printed = 0;
  while (true) {
    if (printChanges(plan.questions, json)) {
      if (std::fflush(stdout) != 0) {
        return EXIT_FAILED;  // the error is told once the tool ends
      }
      if (++printed == plan.lines) {
        return EXIT_ANSWERED;
      }
    }
    switch (events.wait(waitMask)) {
      case Wake::CHANGES:
        break;
      case Wake::STOP:
        return EXIT_ANSWERED;
      case Wake::OUTPUT_CLOSED:
        std::fprintf(stderr, "kavoplex: cannot write standard output: %s\n", std::strerror(EPIPE));
        return EXIT_FAILED;
    }
  }
}

// ---- The command line ----

struct CommandLine {
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> interval;  // watch's options as given (at most one value each)
  std::vector<std::string> count;
  std::vector<std::string> words;  // the subcommand and its arguments
};

// The value of an option that takes one: "--name=VALUE" or "--name VALUE".
std::string optionValue(const std::string& word, const char* name, int argc, char** argv, int& i) {
  const std::string prefix = std::string(name) + "=";
  if (word.rfind(prefix, 0) == 0) {
    return word.substr(prefix.size());
  }
  if (i + 1 >= argc) {
    throw UsageError{"option '" + word + "' needs a value"};
  }
  return argv[++i];
}

bool isOption(const std::string& word, const char* name) {
  return word == name || word.rfind(std::string(name) + "=", 0) == 0;
}

// Options may stand before or after the subcommand; "--" ends them.
CommandLine parse(int argc, char** argv) {
  CommandLine line;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      line.words.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else if (word == "--json") {
      line.json = true;
    } else if (word == "--help" || word == "-h") {
      line.help = true;
    } else if (word == "--version") {
      line.version = true;
    } else if (isOption(word, "--interval")) {
      line.interval.push_back(optionValue(word, "--interval", argc, argv, i));
    } else if (isOption(word, "--count")) {
      line.count.push_back(optionValue(word, "--count", argc, argv, i));
    } else {
      throw UsageError{"unknown option '" + word + "'"};
    }
  }
  return line;
}

void printHelp() {
  std::printf(
      "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT]\n"
      "       kavoplex --help | --version\n"
      "Asks the device one question and prints the answer. Exit status: 0 answered; 1 the\n"
      "question failed (its status on standard error) or the output could not be written;\n"
      "2 wrong usage. Options may also follow the subcommand.\n\n"
      "subcommands:\n");
  for (const Question& question : QUESTIONS) {
    const std::string usage = std::string(question.name) + question.parameters;
    std::printf("  %-22s %s%s\n", usage.c_str(), question.meaning,
                question.runs == Runs::QUESTION && !question.inAll ? " (not in all)" : "");
  }
  std::printf(
      "\n"
      "options:\n"
      "  --json         print one JSON object keyed by subcommand, for example\n"
      "                 {\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}}\n"
      "                 (watch: one such object of the changed answers a line)\n"
      "  --interval MS  watch: ask what no event tells of every MS milliseconds\n"
      "                 (default 1000)\n"
      "  --count N      watch: end after N lines\n"
      "  --help         print this help\n"
      "  --version      print the library's version\n"
      "See kavoplex(1).\n");
}

// Refuses a subcommand's arguments with the reason and the subcommand's usage line.
int refuse(const std::string& name, const std::string& reason, const std::string& parameters) {
  std::fprintf(stderr, "kavoplex %s: %s\nusage: kavoplex [--json] %s%s\n", name.c_str(),
               reason.c_str(), name.c_str(), parameters.c_str());
  return EXIT_USAGE;
}

int askAll(bool json) {
  std::string failedNames;
  const char* separator = "{";
  for (const Question& question : QUESTIONS) {
    if (!question.inAll) {
      continue;
    }
    const Answer answer = question.ask({});
    if (json) {
      std::printf("%s%s:%s", separator, jsonString(question.name).c_str(),
                  jsonAnswer(answer).c_str());
      separator = ",";
    } else if (answer.status == 0) {
      std::printf("%-18s %s\n", question.name, printable(answer.text).c_str());
    } else {
      std::printf("%-18s (failed, status %d)\n", question.name, answer.status);
    }
    if (answer.status != 0) {
      failedNames += failedNames.empty() ? "" : ", ";
      failedNames += question.name;
    }
  }
  if (json) {
    std::printf("}\n");
  }
  if (!failedNames.empty()) {
    std::fprintf(stderr, "kavoplex all: failed: %s\n", failedNames.c_str());
    return EXIT_FAILED;
  }
  return EXIT_ANSWERED;
}

int askOne(const Question& question, const Arguments& arguments, bool json) {
  const Answer answer = question.ask(arguments);
  if (json) {
    std::printf("{%s:%s}\n", jsonString(question.name).c_str(), jsonAnswer(answer).c_str());
  } else if (answer.status == 0) {
    std::printf("%s\n", printable(answer.text).c_str());
  }
  if (answer.status != 0) {
    std::fprintf(stderr, "kavoplex %s: failed, status %d\n", question.name, answer.status);
    return EXIT_FAILED;
  }
  return EXIT_ANSWERED;
}

// One of the build's clock settings as a UTC date.
std::string utcDate(time_t seconds) {
  tm date = {};
  char text[sizeof "9999-12-31 23:59:59 UTC"] = {};
  if (gmtime_r(&seconds, &date) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &date) == 0) {
    return std::to_string(seconds) + " s since 1970";
  }
  return text;
}

// The library's version, the clock window's upper bound (SysTimeInvalid) and the earliest time
// that SyncTime sets; with --json also the SONAME that programs built against this version load,
// for scripts that check a set's install.
void printVersion(bool json) {
  constexpr time_t UNTIL = KAVOPLEX_CLOCK_VALID_UNTIL;
  constexpr time_t FLOOR = KAVOPLEX_CLOCK_FLOOR;
  const std::string version = std::to_string(KAVOPLEX_VERSION_MAJOR) + "." +
                              std::to_string(KAVOPLEX_VERSION_MINOR) + "." +
                              std::to_string(KAVOPLEX_VERSION_PATCH);
  if (!json) {
    std::printf("kavoplex %s\nclock valid until %s\nclock floor %s\n", version.c_str(),
                utcDate(UNTIL).c_str(), utcDate(FLOOR).c_str());
    return;
  }
  JsonMembers until;
  until.number("epoch", UNTIL).text("time", isoTime(UNTIL));
  JsonMembers earliest;
  earliest.number("epoch", FLOOR).text("time", isoTime(FLOOR));
  JsonMembers members;
  members.text("version", version)
      .text("soname", "libkavoplex.so." + std::to_string(KAVOPLEX_VERSION_MAJOR))
      .object("clock_valid_until", until)
      .object("clock_floor", earliest);
  std::printf("{%s}\n", members.members().substr(1).c_str());
}

int startWatch(const CommandLine& line, const Arguments& arguments) {
  WatchPlan plan;
  try {
    if (line.interval.size() > 1 || line.count.size() > 1) {
      throw UsageError{"an option is given twice"};
    }
    if (!line.interval.empty()) {
      plan.intervalMs = static_cast<int>(positiveNumber(line.interval.front(), "MS", INT_MAX));
    }
    if (!line.count.empty()) {
      plan.lines = positiveNumber(line.count.front(), "N", LLONG_MAX);
    }
    plan.questions = watchedQuestions(arguments);
  } catch (const UsageError& error) {
    return refuse("watch", error.message, WATCH_PARAMETERS);
  }
  return watch(std::move(plan), line.json);
}

int run(const CommandLine& line) {
  if (line.help) {
    printHelp();
    return EXIT_ANSWERED;
  }
  if (line.version) {
    printVersion(line.json);
    return EXIT_ANSWERED;
  }
  if (line.words.empty()) {
    throw UsageError{"no subcommand given"};
  }
  const std::string& name = line.words.front();
  const Arguments arguments(line.words.begin() + 1, line.words.end());
  const Question* question = findSubcommand(name);
  if ((question == nullptr || question->runs != Runs::WATCH) &&
      (!line.interval.empty() || !line.count.empty())) {
    throw UsageError{std::string("option '") + (line.interval.empty() ? "--count" : "--interval") +
                     "' is for watch only"};
  }
  if (question == nullptr) {
    throw UsageError{"unknown subcommand '" + name + "'"};
  }
  if (question->runs == Runs::WATCH) {
    return startWatch(line, arguments);
  }
  if (arguments.size() < question->fewestArguments) {
    return refuse(name, std::string("missing argument") + question->parameters,
                  question->parameters);
  }
  if (arguments.size() > question->mostArguments) {
    return refuse(name, "unexpected argument '" + arguments[question->mostArguments] + "'",
                  question->parameters);
  }
  if (question->runs == Runs::ALL) {
    return askAll(line.json);
  }
  try {
    return askOne(*question, arguments, line.json);
  } catch (const UsageError& error) {
    return refuse(name, error.message, question->parameters);
  }
}

// Everything is printed through stdout's buffer; whether it all arrived shows only at the flush.
int flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kavoplex: cannot write standard output: %s\n", std::strerror(errno));
    return EXIT_FAILED;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // With descriptor 1 closed, a file the library opens would take its place.
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    std::fprintf(stderr, "kavoplex: standard output is closed\n");
    return EXIT_FAILED;
  }
  try {
    return flushed(run(parse(argc, argv)));
  } catch (const UsageError& error) {
    std::fprintf(
        stderr,
        "kavoplex: %s\nusage: kavoplex [--json] SUBCOMMAND [ARGUMENT] (see kavoplex --help)\n",
        error.message.c_str());
    return EXIT_USAGE;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavoplex: %s\n", error.what());
    return flushed(EXIT_FAILED);
  }
}

// SPDX-License-Identifier: MIT
// kavoplex: asks the library one question per subcommand and prints the answer as text or as
// JSON, or every question that only reads at once as a table or as one JSON object.

#include <fcntl.h>
#include <kavoplex.h>
#include <linux/wireless.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
#include <memory>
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
  // The library's change monitor's topics of what the answer reads: none for the questions
  // that change the set.
  unsigned topics;
};

constexpr Question QUESTIONS[] = {
    {"country", "", 0, 0, "country code kept by the TV middleware", Runs::QUESTION, true, false,
     true, askCountry, sameValues, KAVOPLEX_TOPIC_COUNTRY},
    {"lang", "", 0, 0, "language code kept by the TV middleware", Runs::QUESTION, true, false, true,
     askLanguage, sameValues, KAVOPLEX_TOPIC_LANGUAGE},
    {"usb", "", 0, 0, "whether USB storage is mounted", Runs::QUESTION, true, false, true, askUsb,
     sameValues, KAVOPLEX_TOPIC_STORAGE},
    {"mac", "", 0, 0, "hardware MAC address", Runs::QUESTION, true, false, true, askMac, sameValues,
     KAVOPLEX_TOPIC_MAC},
    {"net", "", 0, 0, "network status: none, wired, or wireless with its signal bucket",
     Runs::QUESTION, true, false, true, askNet, sameValues, KAVOPLEX_TOPIC_NETWORK},
    {"online", "", 0, 0, "whether the set is connected (wired, or wireless with usable signal)",
     Runs::QUESTION, true, false, true, askOnline, sameValues, KAVOPLEX_TOPIC_NETWORK},
    {"ssid", " [IFACE]", 0, 1, "wireless network name of IFACE (default wlan0)", Runs::QUESTION,
     true, false, true, askSsid, sameValues, KAVOPLEX_TOPIC_SSID},
    {"device-id", "", 0, 0,
     "device GUID from the eth0 MAC (creates " KAVOPLEX_DEVICE_ID_PATH " if missing)",
     Runs::QUESTION, true, false, true, askDeviceId, sameValues, KAVOPLEX_TOPIC_DEVICE_ID},
    {"guid", " URL", 1, 1, "device GUID of its own for URL", Runs::QUESTION, false, false, false,
     askUrlGuid, sameValues, KAVOPLEX_TOPIC_URL_GUID},
    {"new-seed", "", 0, 0, "replace the seed time of the URL GUIDs and show it", Runs::QUESTION,
     false, true, false, askNewSeed, sameValues, 0},
    // The secret, made when missing.
    {"app-id", " KEY", 1, 1,
     "identifier of the application KEY (makes the device's secret if missing)", Runs::QUESTION,
     false, false, false, askAppId, sameValues, KAVOPLEX_TOPIC_APP_ID},
    {"reset-app-ids", "", 0, 0,
     "replace the device's secret: new identifiers for every application", Runs::QUESTION, false,
     true, false, askResetAppIds, sameValues, 0},
    // Its time moves on by itself: a watch tells only when it turns valid or invalid.
    {"clock", "", 0, 0, "whether the clock is plausible, and the time now", Runs::QUESTION, true,
     false, true, askClock, sameValidity, KAVOPLEX_TOPIC_CLOCK},
    {"sync-time", " [SECONDS]", 0, 1,
     "set the clock from the time server's Date: header (default 5 s)", Runs::QUESTION, false, true,
     false, askSyncTime, sameValues, 0},
    {"serial", "", 0, 0, "device serial stored by the last fetch", Runs::QUESTION, true, false,
     true, askSerial, sameValues, KAVOPLEX_TOPIC_SERIAL},
    {"fetch-serial", "", 0, 0, "fetch the device serial from the device service", Runs::QUESTION,
     false, true, false, askFetchSerial, sameValues, 0},
    // Not watched by default: it may wait seconds for a missing answer file.
    {"device-serial-id", "", 0, 0, "composite device ID (feature code and serial) and its length",
     Runs::QUESTION, true, false, false, askDeviceSerialId, sameValues,
     KAVOPLEX_TOPIC_COMPOSITE_ID},
    {"all", "", 0, 0,
     "the questions above but those not in all, IFACE left at its default; exits 1 when any "
     "failed",
     Runs::ALL, false, false, false, nullptr, nullptr, 0},
    {"watch", " [QUESTION...]", 0, SIZE_MAX,
     "ask the questions (default: all's but device-serial-id) whenever the kernel tells of a "
     "change, the wireless ones every interval, and print a line with the time whenever an "
     "answer changes; ends on SIGINT or SIGTERM",
     Runs::WATCH, false, false, false, nullptr, nullptr, 0},
};

// Every question row asks, and the others do not; a question that changes the set is never
// watched, by default or when named; every question that a watch may ask has its topics.
constexpr bool rowsAgree() {
  // Not std::all_of, which C++17 cannot run at compile time.
  for (size_t row = 0; row < std::size(QUESTIONS); ++row) {
    const Question& question = QUESTIONS[row];
    const bool watchable = question.runs == Runs::QUESTION && !question.changesSet;
    if ((question.runs == Runs::QUESTION) !=
            (question.ask != nullptr && question.same != nullptr) ||
        (question.changesSet && question.watchedByDefault) || watchable != (question.topics != 0)) {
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
// Set while a line is being written: a reader that stopped reading holds the write, which only
// ending the tool can end.
volatile sig_atomic_t writing = 0;
// The pipe whose other end a stop signal writes to, which the wait polls with the monitor's
// descriptor: a signal that comes between the check of stopRequested and the wait still ends it.
int stopPipe[2] = {-1, -1};

void requestStop(int /*signal*/) {
  stopRequested = 1;
  if (writing != 0) {
    _exit(EXIT_ANSWERED);  // the line that could not be written is given up
  }
  const int savedErrno = errno;
  (void)!write(stopPipe[1], "", 1);
  errno = savedErrno;
}

struct MonitorDeleter {
  void operator()(KavoplexMonitor* monitor) const noexcept { kavoplexMonitorFree(monitor); }
};
using Monitor = std::unique_ptr<KavoplexMonitor, MonitorDeleter>;

// The library's monitor of every topic that the questions read; the wireless network name of
// the interface that `ssid` names.
Monitor monitorOf(const std::vector<Watched>& questions, int intervalMs, int& status) {
  unsigned topics = 0;
  const char* interfaceName = nullptr;
  for (const Watched& watched : questions) {
    topics |= watched.question->topics;
    if ((watched.question->topics & KAVOPLEX_TOPIC_SSID) != 0 && !watched.arguments.empty()) {
      interfaceName = watched.arguments.front().c_str();
    }
  }
  KavoplexMonitor* monitor = nullptr;
  status = kavoplexMonitorNew(topics, interfaceName, intervalMs, &monitor);
  return Monitor(monitor);
}

enum class Wake { CHANGES, STOP, OUTPUT_CLOSED };

// Waits until the monitor has something to say or its timeout is over, or a stop signal came,
// and marks the questions whose topics changed. A reader that goes away from standard output
// ends the wait too, so a watch that has nothing to print still notices.
Wake waitForChanges(KavoplexMonitor* monitor, std::vector<Watched>& questions) {
  int descriptor = -1;
  kavoplexMonitorDescriptor(monitor, &descriptor);
  while (stopRequested == 0) {
    int timeoutMs = -1;
    kavoplexMonitorTimeout(monitor, &timeoutMs);
    std::array<pollfd, 3> watched = {
        {{STDOUT_FILENO, 0, 0}, {descriptor, POLLIN, 0}, {stopPipe[0], POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), timeoutMs) < 0 || stopRequested != 0) {
      continue;
    }
    if ((watched[0].revents & (POLLERR | POLLHUP)) != 0) {
      return Wake::OUTPUT_CLOSED;
    }
    unsigned changed = 0;
    kavoplexMonitorDrain(monitor, &changed);
    bool due = false;
    for (Watched& question : questions) {
      if ((question.question->topics & changed) != 0) {
        question.due = due = true;
      }
    }
    if (due) {
      return Wake::CHANGES;
    }
  }
  return Wake::STOP;
}

// Writes what stdout holds: a stop signal that comes meanwhile, as while a reader holds the
// write, ends the tool at once, and one that came before ends it here. False when the output
// failed.
bool flushLine() {
  writing = 1;
  if (stopRequested != 0) {
    _exit(EXIT_ANSWERED);
  }
  const bool written = std::fflush(stdout) == 0;
  writing = 0;
  return written;
}

// Asks the questions at the start, and then those whose topics the monitor reports changed,
// and prints each change, until a signal, the last line or a closed output.
int watch(WatchPlan plan, bool json) {
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "kavoplex watch: cannot watch: %s\n", std::strerror(errno));
    return EXIT_FAILED;
  }
  struct sigaction stop = {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // A reader gone from a pipe shows as a failed write, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Let through whatever mask the tool inherited (a service manager or a shell may block them).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);

  // The monitor is made before the first answers, so that no change after them goes untold.
  int status = 0;
  const Monitor monitor = monitorOf(plan.questions, plan.intervalMs, status);
  if (!monitor) {
    std::fprintf(stderr, "kavoplex watch: cannot watch, status %d\n", status);
    return EXIT_FAILED;
  }
  for (Watched& watched : plan.questions) {
    watched.due = true;
  }
  long long printed = 0;
  while (true) {
    if (printChanges(plan.questions, json)) {
      if (!flushLine()) {
        return EXIT_FAILED;  // the error is told once the tool ends
      }
      if (++printed == plan.lines) {
        return EXIT_ANSWERED;
      }
    }
    switch (waitForChanges(monitor.get(), plan.questions)) {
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

// SPDX-License-Identifier: MIT
// kavoplex: asks the library one question per subcommand and prints the answer, or every
// question at once as a table or as JSON.

#include <kavoplex.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What one question gave: the library's status, and on success the answer as text.
struct Answer {
  int status = 0;
  std::string text;
};

// Arguments after the subcommand's name.
using Arguments = std::vector<std::string>;

// An argument that the subcommand cannot take; the tool exits with 2, as for a wrong name.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Question {
  const char* name;
  const char* usage;
  const char* meaning;
  bool inAll;
  Answer (*ask)(const Arguments& arguments);
};

Answer textFrom(int status, const char* buffer) {
  return status == 0 ? Answer{status, buffer} : Answer{status, {}};
}

Answer askCountry(const Arguments& /*arguments*/) {
  char code[4] = {};
  const int status = getCountryID(code, sizeof code);
  return textFrom(status, code);
}

Answer askLanguage(const Arguments& /*arguments*/) {
  char code[4] = {};
  const int status = getLanguage(code, sizeof code);
  return textFrom(status, code);
}

Answer askUsb(const Arguments& /*arguments*/) {
  char present[2] = {};
  const int status = getStoreStatus(present, sizeof present);
  if (status != 0) {
    return {status, {}};
  }
  return {status, present[0] == '1' ? "mounted" : "none"};
}

Answer askMac(const Arguments& /*arguments*/) {
  char mac[18] = {};
  const int status = HW_GetFullHWMac(mac, sizeof mac);
  return textFrom(status, mac);
}

Answer askDeviceId(const Arguments& /*arguments*/) {
  char guid[37] = {};
  const int status = GetDeviceGuid(guid, sizeof guid);
  return textFrom(status, guid);
}

Answer askUrlGuid(const Arguments& arguments) {
  if (arguments.size() != 1) {
    throw UsageError("takes one URL (kavoplex guid URL)");
  }
  const std::string& url = arguments.front();
  char guid[37] = {};
  const int status =
      GetDeviceGuidwithUrl(url.c_str(), static_cast<int>(url.size()), guid, sizeof guid);
  return textFrom(status, guid);
}

// Makes a new seed time and shows the text now stored.
Answer askNewSeed(const Arguments& /*arguments*/) {
  const int status = GenerateSystemTime();
  char seed[17] = {};
  if (status == 0) {
    readStrFromFile("/3rd_rw/opera4x/deviceid_system_time", seed, 16);
  }
  return textFrom(status, seed);
}

// The status text with what it means: none, wired, or wireless with its signal bucket.
Answer askNet(const Arguments& /*arguments*/) {
  char text[3] = {};
  const int status = getNetStatus(text, sizeof text);
  if (status != 0) {
    return {status, {}};
  }
  const std::string code = text;
  if (code == "0") {
    return {status, "0 (none)"};
  }
  if (code == "1") {
    return {status, "1 (wired)"};
  }
  if (code == "10") {
    return {status, "10 (wireless, bucket 0 or 4)"};
  }
  return {status, code + " (wireless, bucket " + code.substr(1) + ")"};
}

Answer askOnline(const Arguments& /*arguments*/) { return {0, NetworkOk() == 1 ? "yes" : "no"}; }

Answer askSsid(const Arguments& arguments) {
  const std::string interfaceName = arguments.empty() ? "wlan0" : arguments.front();
  char name[32] = {};
  const int status = GetSSID(interfaceName.c_str(), name, sizeof name);
  return textFrom(status, name);
}

std::string utcText(time_t seconds) {
  tm fields = {};
  char text[64] = {};
  if (gmtime_r(&seconds, &fields) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &fields) == 0) {
    return std::to_string(static_cast<long long>(seconds)) + " s";
  }
  return text;
}

Answer askClock(const Arguments& /*arguments*/) {
  const int invalid = SysTimeInvalid();
  return {0, std::string(invalid == 0 ? "valid, " : "invalid, ") + utcText(std::time(nullptr))};
}

int wholeSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
    throw UsageError("SECONDS must be a whole number, not '" + text + "'");
  }
  return static_cast<int>(value);
}

Answer askSyncTime(const Arguments& arguments) {
  const int timeout = arguments.empty() ? 5 : wholeSeconds(arguments.front());
  const int status = SyncTime(timeout);
  if (status != 0) {
    return {status, {}};
  }
  return {status, "clock set to " + utcText(std::time(nullptr))};
}

// A serial buffer as the library's own callers size it.
constexpr int SERIAL_BUFFER_SIZE = 41;

Answer askSerial(const Arguments& /*arguments*/) {
  char serial[SERIAL_BUFFER_SIZE] = {};
  const int status = voplex_getDeviceSerial(serial, sizeof serial);
  return textFrom(status, serial);
}

Answer askFetchSerial(const Arguments& /*arguments*/) {
  char serial[SERIAL_BUFFER_SIZE] = {};
  const int status = getDeviceSerialFromQuenMedia(serial, sizeof serial);
  return textFrom(status, serial);
}

Answer askDeviceSerialId(const Arguments& /*arguments*/) {
  CompositeDeviceId record{};
  const int status = QN_DEVICE_GET_DEVICEID(&record);
  if (status != 0) {
    return {status, {}};
  }
  return {status, std::string(record.s8DeviceID) + " (" + std::to_string(record.u32DeviceIDLen) +
                      " characters)"};
}

const Question QUESTIONS[] = {
    {"country", "country", "country code kept by the TV middleware", true, askCountry},
    {"lang", "lang", "language code kept by the TV middleware", true, askLanguage},
    {"usb", "usb", "whether USB storage is mounted", true, askUsb},
    {"mac", "mac", "hardware MAC address", true, askMac},
    {"net", "net", "network status: none, wired, or wireless with its signal bucket", true, askNet},
    {"online", "online", "whether the set is connected (wired, or wireless with usable signal)",
     true, askOnline},
    {"ssid", "ssid [IFACE]", "wireless network name of IFACE (default wlan0)", true, askSsid},
    {"device-id", "device-id", "device GUID from the eth0 MAC (/tmp/device_id)", true, askDeviceId},
    {"guid", "guid URL", "device GUID of its own for URL", false, askUrlGuid},
    {"new-seed", "new-seed", "replace the seed time of the URL GUIDs and show it", false,
     askNewSeed},
    {"clock", "clock", "whether the clock is plausible, and the time now", true, askClock},
    {"sync-time", "sync-time [SECONDS]",
     "set the clock from the time server's Date: header (default 5 s)", false, askSyncTime},
    {"serial", "serial", "device serial stored by the last fetch", true, askSerial},
    {"fetch-serial", "fetch-serial", "fetch the device serial from the device service", false,
     askFetchSerial},
    {"device-serial-id", "device-serial-id",
     "composite device ID (feature code and serial) and its length", true, askDeviceSerialId},
};

const Question* findQuestion(const std::string& name) {
  for (const Question& question : QUESTIONS) {
    if (name == question.name) {
      return &question;
    }
  }
  return nullptr;
}

// Answers come from files and drivers: show control bytes instead of printing them raw.
std::string printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      shown += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string jsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string jsonAnswer(const Answer& answer) {
  std::string json = "{\"status\": " + std::to_string(answer.status);
  if (answer.status == 0) {
    json += ", \"value\": " + jsonString(answer.text);
  }
  return json + "}";
}

void printHelp(std::FILE* out) {
  std::fprintf(out,
               "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT]\n"
               "Asks the device one question and prints the answer; on failure prints the\n"
               "library's status on standard error and exits with 1.\n\n"
               "subcommands:\n");
  for (const Question& question : QUESTIONS) {
    std::fprintf(out, "  %-22s %s%s\n", question.usage, question.meaning,
                 question.inAll ? "" : " (not in all)");
  }
  std::fprintf(out, "  %-22s %s\n", "all",
               "the questions above but those not in all, IFACE left at its default");
  std::fprintf(out, "\n--json prints the answer as JSON: {\"status\": N, \"value\": TEXT}.\n");
}

int askAll(bool json) {
  bool first = true;
  if (json) {
    std::printf("{");
  }
  for (const Question& question : QUESTIONS) {
    if (!question.inAll) {
      continue;
    }
    const Answer answer = question.ask({});
    if (json) {
      std::printf("%s\n  %s: %s", first ? "" : ",", jsonString(question.name).c_str(),
                  jsonAnswer(answer).c_str());
    } else if (answer.status == 0) {
      std::printf("%-18s %s\n", question.name, printable(answer.text).c_str());
    } else {
      std::printf("%-18s (failed, status %d)\n", question.name, answer.status);
    }
    first = false;
  }
  if (json) {
    std::printf("\n}\n");
  }
  return 0;
}

int askOne(const Question& question, const Arguments& arguments, bool json) {
  const Answer answer = question.ask(arguments);
  if (json) {
    std::printf("%s\n", jsonAnswer(answer).c_str());
  } else if (answer.status == 0) {
    std::printf("%s\n", printable(answer.text).c_str());
  }
  if (answer.status != 0) {
    std::fprintf(stderr, "kavoplex %s: failed, status %d\n", question.name, answer.status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool json = false;
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words.front() == "--json") {
      json = true;
      words.erase(words.begin());
    }
    if (words.empty() || words.front() == "--help" || words.front() == "-h") {
      printHelp(words.empty() ? stderr : stdout);
      return words.empty() ? 2 : 0;
    }
    const std::string name = words.front();
    const Arguments arguments(words.begin() + 1, words.end());
    if (name == "all") {
      return askAll(json);
    }
    const Question* question = findQuestion(name);
    if (question == nullptr) {
      std::fprintf(stderr, "kavoplex: unknown subcommand '%s' (see kavoplex --help)\n",
                   name.c_str());
      return 2;
    }
    try {
      return askOne(*question, arguments, json);
    } catch (const UsageError& error) {
      std::fprintf(stderr, "kavoplex %s: %s\n", question->name, error.what());
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavoplex: %s\n", error.what());
    return 1;
  }
}

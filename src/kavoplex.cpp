// kavoplex: answers, for the other processes on the set, what the device is and what state it
// is in. Every exported function runs to completion on the caller's thread, works on the
// caller's buffers, releases everything it opened before it returns and never throws.

#include "kavoplex.h"

#include <logLevel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

// ---- Diagnostics: whether a statement may write its line, and the line it writes ----

namespace {

// A level's number is both its ANSI colour and its threshold: a line is written when the
// logging library's level, taken unsigned, is at least that number.
constexpr unsigned LOG_LEVEL_ERROR = 31;
constexpr unsigned LOG_LEVEL_INFO = 33;
constexpr unsigned LOG_LEVEL_DEBUG = 37;

constexpr int LOG_MODULE_SYS = 1;

constexpr const char* levelLetter(unsigned level) {
  return level == LOG_LEVEL_ERROR ? "E" : level == LOG_LEVEL_INFO ? "I" : "D";
}

// Asks the logging library afresh for every statement. The level is asked first, and the module
// permission only when the level lets the line through. errno is kept for the messages that show
// the failing call's error text.
bool logGateOpen(unsigned level) {
  const int savedErrno = errno;
  const bool open = getLogLevel() > level - 1 && checkModulePermitionByID(LOG_MODULE_SYS) != 0;
  errno = savedErrno;
  return open;
}

}  // namespace

// One coloured line on standard error; the message's arguments are evaluated only when the line
// is written. The build maps __FILE__ to the path relative to the project.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): the line needs the statement's own position
#define logLine(level, format, ...)                                                        \
  do {                                                                                     \
    if (logGateOpen(level)) {                                                              \
      std::fprintf(stderr, "\x1b[40;%dm[%s][%s][%s:%d] " format "\n\x1b[0m",               \
                   static_cast<int>(level), "SYS", levelLetter(level), __FILE__, __LINE__, \
                   ##__VA_ARGS__);                                                         \
    }                                                                                      \
  } while (false)

// ---- Resources owned for the length of one call ----

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const char* path, const char* mode) { return File(std::fopen(path, mode)); }

}  // namespace

// ---- Local settings: country and language codes kept by the TV middleware ----

namespace {

constexpr int SETTING_CODE_LENGTH = 3;

// The first three bytes of a middleware file, as they stand, into the first four bytes of the
// caller's buffer. `setting` names the file in the messages: "country" or "lang".
int readSettingCode(const char* path, const char* setting, char* code, int size) {
  if (code == nullptr || size <= SETTING_CODE_LENGTH) {
    logLine(LOG_LEVEL_ERROR, "%s_info buffer is too short", setting);
    return -1;
  }
  File file = openFile(path, "r");
  if (!file) {
    logLine(LOG_LEVEL_ERROR, "Fail to open %s file: %s", setting, std::strerror(errno));
    return -1;
  }
  char working[SETTING_CODE_LENGTH + 1] = {};
  if (std::fread(working, 1, SETTING_CODE_LENGTH, file.get()) < SETTING_CODE_LENGTH) {
    logLine(LOG_LEVEL_ERROR, "Fail to read data from %s file: %s", setting, std::strerror(errno));
    return -1;
  }
  file.reset();
  std::strncpy(code, working, SETTING_CODE_LENGTH + 1);
  return 0;
}

}  // namespace

int getCountryID(char* country_info, int size) noexcept {
  return readSettingCode("/tmp/am_tv_country", "country", country_info, size);
}

int getLanguage(char* lang_info, int size) noexcept {
  return readSettingCode("/tmp/am_tv_lang", "lang", lang_info, size);
}

// ---- Storage: whether USB storage is mounted ----

int getStoreStatus(char* status, int size) noexcept {
  char word[512] = {};
  if (status == nullptr || size <= 1) {
    logLine(LOG_LEVEL_ERROR, "usb disk status buffer is too short");
    return -1;
  }
  File mounts = openFile("/proc/mounts", "r");
  if (!mounts) {
    logLine(LOG_LEVEL_ERROR, "Can't open /proc/mounts");
    return -1;
  }
  // Every white-space separated word counts, whichever column it stands in.
  while (std::fscanf(mounts.get(), "%511s", word) == 1) {
    if (std::strstr(word, "/tmp/mnt/usb") != nullptr) {
      logLine(LOG_LEVEL_INFO, "Have usb storage");
      mounts.reset();
      std::memcpy(status, "1", 2);
      return 0;
    }
  }
  mounts.reset();
  std::memcpy(status, "0", 2);
  return 0;
}

// ---- Hardware MAC address, as the TV middleware reports it ----

int HW_GetFullHWMac(char* mac, int macLen) noexcept {
  constexpr int MAC_TEXT_LENGTH = 17;
  if (macLen <= MAC_TEXT_LENGTH || mac == nullptr) {
    logLine(LOG_LEVEL_ERROR, "input error, macLen = %d", macLen);
    return -1;
  }
  File file = openFile("/tmp/am_tv_mac_address", "r");
  if (!file) {
    logLine(LOG_LEVEL_ERROR, "Failed to open files for MAC address.");
    return -1;
  }
  char acMac[MAC_TEXT_LENGTH + 1] = {};
  if (std::fgets(acMac, sizeof acMac, file.get()) == nullptr) {
    return -1;
  }
  file.reset();
  const size_t length = std::strlen(acMac);
  if (length == 0) {
    // A line that starts with a NUL byte holds no address: refused, the buffer kept as it was.
    logLine(LOG_LEVEL_ERROR, "Mac is wrong, mac = %s, strlen(acMac) = %d", acMac,
            static_cast<int>(length));
    return -1;
  }
  for (size_t i = 0; i < length; ++i) {
    if (acMac[i] >= 'A' && acMac[i] <= 'Z') {
      acMac[i] = static_cast<char>(acMac[i] + ('a' - 'A'));
    }
  }
  std::memset(mac, 0, static_cast<size_t>(macLen));
  std::memcpy(mac, acMac, length + 1);
  logLine(LOG_LEVEL_ERROR, "mac is %s", mac);
  return 0;
}

// ---- Network status: interface probes, connection status and wireless network name ----

// ---- Device identity: the device ID record, its GUID text and the URL-scoped GUID ----

// ---- System clock: clock validity and HTTP time synchronisation ----

// ---- Device serial: response file, service fetch, cached serial and composite device ID ----

// kavoplex: answers, for the other processes on the set, what the device is and what state it
// is in. Every exported function runs to completion on the caller's thread, works on the
// caller's buffers, releases everything it opened before it returns and never throws.

#include "kavoplex.h"

#include <curl/curl.h>
#include <logLevel.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

namespace {

// Times outside [2014-01-01, 2032-01-01] UTC, bounds included, cannot be the set's real time.
constexpr time_t PLAUSIBLE_TIME_FROM = 1388534400;
constexpr time_t PLAUSIBLE_TIME_UNTIL = 1956528000;

// Built in at configuration time: a literal IPv4 address, so no name is ever looked up.
constexpr char TIME_SERVER_URL[] = KAVOPLEX_TIME_SERVER_URL;

// The longest `Date:` line taken, its line end included.
constexpr size_t DATE_LINE_LIMIT = 50;

constexpr char DATE_NAME[] = "Date:";
constexpr char CACHE_HIT[] = "X-Cache: HIT";

// What the header lines of the response now being received have said: the last `Date:` line's
// seconds, and whether that time still stands. Shared with the header callback, which libcurl
// calls without user data.
timeval stHeaderTime = {};
int iHeaderTimeValid = 0;

struct CurlCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

bool beginsWith(const char* line, size_t length, const char* prefix, size_t prefixLength) {
  return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

// The seconds of an HTTP date line ("Date: Sun, 06 Nov 1994 08:49:37 GMT" and its line end),
// converted as UTC whatever the process's time zone. 0 parsed; -1 longer than 50 bytes (seconds
// untouched); -2 not that form; -3 not representable as time_t (seconds set to -1).
int parseDateHeader(const char* line, size_t size, size_t count, time_t* seconds) {
  const size_t length = size * count;
  if (length > DATE_LINE_LIMIT) {
    logLine(LOG_LEVEL_ERROR, "the length of time str in http header is too long");
    return -1;
  }
  char text[DATE_LINE_LIMIT + 1] = {};
  std::memcpy(text, line, length);
  tm fields = {};
  if (strptime(text, "Date: %a, %d %b %Y %H:%M:%S GMT", &fields) == nullptr) {
    logLine(LOG_LEVEL_ERROR, "strptime failed");
    return -2;
  }
  *seconds = timegm(&fields);
  if (*seconds == -1) {
    logLine(LOG_LEVEL_ERROR, "mktime failed");
    return -3;
  }
  return 0;
}

// libcurl's header callback: the last `Date:` or "X-Cache: HIT" line of the response decides.
size_t onTimeHeader(char* line, size_t size, size_t count, void* /*unused*/) {
  const size_t length = size * count;
  if (beginsWith(line, length, DATE_NAME, sizeof DATE_NAME - 1)) {
    stHeaderTime = {};
    const int parsed = parseDateHeader(line, size, count, &stHeaderTime.tv_sec);
    iHeaderTimeValid = parsed == 0 ? 1 : 0;
  } else if (beginsWith(line, length, CACHE_HIT, sizeof CACHE_HIT - 1)) {
    // A cache's copy carries the time it was stored, not the time now.
    logLine(LOG_LEVEL_ERROR, "http server data is cached");
    iHeaderTimeValid = 0;
  }
  return length;
}

}  // namespace

int SysTimeInvalid() noexcept {
  timeval now = {};
  if (gettimeofday(&now, nullptr) == -1) {
    logLine(LOG_LEVEL_ERROR, "SysTimeInvalid, gettimeofday");
    return 1;
  }
  return now.tv_sec < PLAUSIBLE_TIME_FROM || now.tv_sec > PLAUSIBLE_TIME_UNTIL ? 1 : 0;
}

int SyncTime(int timeout) noexcept {
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    logLine(LOG_LEVEL_ERROR, "curl_easy_init failed");
    return 2;
  }
  curl_easy_setopt(handle.get(), CURLOPT_URL, TIME_SERVER_URL);
  curl_easy_setopt(handle.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, onTimeHeader);
  iHeaderTimeValid = 0;
  const CURLcode result = curl_easy_perform(handle.get());
  // The handle goes before anything is logged.
  handle.reset();
  if (result != CURLE_OK) {
    logLine(LOG_LEVEL_ERROR, "curl_easy_perform failed, result=%d", static_cast<int>(result));
    return static_cast<int>(result);
  }
  if (iHeaderTimeValid == 0) {
    logLine(LOG_LEVEL_ERROR, "no valid time available");
    return 100;
  }
  if (settimeofday(&stHeaderTime, nullptr) == -1) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]SyncTime, settimeofday.");
    return 101;
  }
  return 0;
}

// ---- Device serial: response file, service fetch, cached serial and composite device ID ----

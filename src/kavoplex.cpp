// kavoplex: answers, for the other processes on the set, what the device is and what state it
// is in. Every exported function runs to completion on the caller's thread, works on the
// caller's buffers, releases everything it opened before it returns and never throws.

#include "kavoplex.h"

#include <linux/wireless.h>
#include <logLevel.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The interface table: the wireless interface first, so that the status walk examines it
// before the wired one. Hosts may store other names into it; the walk reads it at every call.
const char* ETH_DEV[2] = {"wlan0", "eth0"};

namespace {

// A datagram socket that serves only as a handle for interface requests.
class ProbeSocket {
 public:
  ProbeSocket() noexcept : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~ProbeSocket() { close(); }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ProbeSocket(ProbeSocket&&) = delete;
  ProbeSocket& operator=(ProbeSocket&&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  int request(unsigned long code, void* record) const noexcept {
    return ::ioctl(fd_, code, record);
  }
  void close() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// At most IFNAMSIZ - 1 characters of the name, always NUL-terminated.
void copyInterfaceName(char (&field)[IFNAMSIZ], const char* name) {
  std::strncpy(field, name, IFNAMSIZ - 1);
  field[IFNAMSIZ - 1] = '\0';
}

ifreq interfaceRequest(const char* name) {
  ifreq request{};
  copyInterfaceName(request.ifr_name, name);
  request.ifr_addr.sa_family = AF_INET;
  return request;
}

// A host may store a null pointer into ETH_DEV: such an entry names no interface.
int interfaceHasAddress(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  ProbeSocket probe;
  if (!probe.isOpen()) {
    return 0;
  }
  ifreq request = interfaceRequest(name);
  const int result = probe.request(SIOCGIFADDR, &request);
  probe.close();
  return result != -1 ? 1 : 0;
}

int interfaceIsRunning(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  ProbeSocket probe;
  if (!probe.isOpen()) {
    return 0;
  }
  ifreq request = interfaceRequest(name);
  const int result = probe.request(SIOCGIFFLAGS, &request);
  probe.close();
  if (result == -1) {
    return 0;
  }
  const auto flags = static_cast<uint16_t>(request.ifr_flags);
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 0;
}

static_assert(sizeof(iw_statistics) == 32, "the driver fills a 32-byte statistics record");
static_assert(sizeof(iw_quality) == 4, "the quality record is 4 bytes");

// Fills `quality` only when the driver gives its levels in dBm, so that a filled record always
// holds a signed dBm signal level.
int getWirelessStats(const char* name, iw_quality* quality) {
  if (quality == nullptr) {
    return EINVAL;
  }
  ProbeSocket probe;
  if (!probe.isOpen()) {
    return -1;
  }
  iw_statistics statistics{};
  iwreq request{};
  copyInterfaceName(request.ifr_name, name);
  request.u.data.pointer = &statistics;
  request.u.data.length = sizeof statistics;
  const int result = probe.request(SIOCGIWSTATS, &request);
  probe.close();
  if (result == -1 || (statistics.qual.updated & IW_QUAL_DBM) == 0) {
    return -1;
  }
  *quality = statistics.qual;
  return 0;
}

int8_t signalLevel(const iw_quality& quality) { return static_cast<int8_t>(quality.level); }

// 0 to 3 from weak to strong; 4 for a level of -9 dBm or stronger, or none to be had.
int getWifiSignalBucket(const char* name) {
  constexpr int NO_LEVEL_BUCKET = 4;
  iw_quality quality{};
  if (getWirelessStats(name, &quality) != 0) {
    logLine(LOG_LEVEL_ERROR, "failed to get quality, result=%d", NO_LEVEL_BUCKET);
    return NO_LEVEL_BUCKET;
  }
  const int8_t level = signalLevel(quality);
  if (level < -83) {
    return 0;
  }
  if (level < -75) {
    return 1;
  }
  if (level < -67) {
    return 2;
  }
  if (level < -9) {
    return 3;
  }
  return NO_LEVEL_BUCKET;
}

// Usable: from -83 to -10 dBm, the levels of buckets 1 to 3.
int wifiSignalUsable(const char* name) {
  iw_quality quality{};
  if (getWirelessStats(name, &quality) != 0) {
    return 0;
  }
  const int8_t level = signalLevel(quality);
  return level >= -83 && level < -9 ? 1 : 0;
}

const char* wirelessStatusText(int bucket) {
  switch (bucket) {
    case 1:
      return "11";
    case 2:
      return "12";
    case 3:
      return "13";
    default:
      return "10";
  }
}

// The first table entry that has an IPv4 address and is up and running, or null.
const char* firstConnectedInterface() {
  for (const char* name : ETH_DEV) {
    if (interfaceHasAddress(name) != 0 && interfaceIsRunning(name) != 0) {
      return name;
    }
  }
  return nullptr;
}

void writeStatusText(char* status, const char* text) {
  std::memcpy(status, text, std::strlen(text) + 1);
}

}  // namespace

int getNetStatus(char* status, int size) noexcept {
  if (status == nullptr || size <= 2) {
    logLine(LOG_LEVEL_ERROR, "network status buffer is too short");
    return -1;
  }
  const char* connected = firstConnectedInterface();
  if (connected != nullptr && std::strcmp(connected, "eth0") == 0) {
    writeStatusText(status, "1");
  } else if (connected != nullptr && std::strcmp(connected, "wlan0") == 0) {
    writeStatusText(status, wirelessStatusText(getWifiSignalBucket("wlan0")));
  } else {
    logLine(LOG_LEVEL_ERROR, "no interface has ip!");
    writeStatusText(status, "0");
  }
  return 0;
}

int NetworkOk() noexcept {
  if (interfaceIsRunning("eth0") != 0 && interfaceHasAddress("eth0") != 0) {
    return 1;
  }
  return interfaceIsRunning("wlan0") != 0 && interfaceHasAddress("wlan0") != 0 &&
                 wifiSignalUsable("wlan0") != 0
             ? 1
             : 0;
}

int GetSSID(const char* ifname, char* ssid, unsigned int size) noexcept {
  constexpr unsigned int SSID_BUFFER_SIZE = IW_ESSID_MAX_SIZE;
  if (ifname == nullptr || ssid == nullptr || size < SSID_BUFFER_SIZE) {
    logLine(LOG_LEVEL_ERROR, "ssid is null or not large enough");
    return EINVAL;
  }
  ProbeSocket probe;
  if (!probe.isOpen()) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]GetSSID,socket: %s", std::strerror(errno));
    return -1;
  }
  char essid[SSID_BUFFER_SIZE] = {};
  iwreq request{};
  copyInterfaceName(request.ifr_name, ifname);
  request.u.essid.pointer = essid;
  request.u.essid.length = sizeof essid;
  if (probe.request(SIOCGIWESSID, &request) == -1) {
    logLine(LOG_LEVEL_ERROR, "[kavoplex]GetSSID,ioctl: %s", std::strerror(errno));
    probe.close();
    return -1;
  }
  probe.close();
  // The name ends at its first NUL or after 31 bytes, whatever length the driver reports.
  char copied[SSID_BUFFER_SIZE] = {};
  std::memcpy(copied, essid, strnlen(essid, SSID_BUFFER_SIZE - 1));
  std::memcpy(ssid, copied, sizeof copied);
  return 0;
}

// ---- Device identity: the device ID record, its GUID text and the URL-scoped GUID ----

// ---- System clock: clock validity and HTTP time synchronisation ----

// ---- Device serial: response file, service fetch, cached serial and composite device ID ----

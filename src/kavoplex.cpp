// kavoplex: answers, for the other processes on the set, what the device is and what state it
// is in. Every exported function runs to completion on the caller's thread, works on the
// caller's buffers, releases everything it opened before it returns and never throws.

#include "kavoplex.h"

#include <fcntl.h>
#include <hw.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <logLevel.h>
#include <qnsdk.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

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

namespace {

constexpr const char* RESPONSE_FILE = "/data/device_serial.xml";
constexpr const char* USER_RESET_FLAG_FILE = "/data/userResetFlag.txt";

constexpr int PARSE_FAILED = 3;
constexpr int SERIAL_BAD_PARAMETER = 2;
constexpr int SERIAL_NO_FILE = 1;
constexpr int SERIAL_NOT_FOUND = 3;

constexpr size_t CDN_BUFFER_SIZE = 17;
constexpr size_t DOMAIN_BUFFER_SIZE = 26;
constexpr size_t FEATURE_CODE_BUFFER_SIZE = 25;
constexpr size_t RESET_FLAG_BUFFER_SIZE = 25;
constexpr size_t SERIAL_BUFFER_SIZE = 41;
constexpr int SMALLEST_REFUSED_SERIAL_CAPACITY = 32;

constexpr int SERIAL_ATTEMPTS = 5;
constexpr useconds_t SERIAL_RETRY_PAUSE_US = 500000;

// The record callers share with the set's other software, and the SDK's request as the 32-bit
// set lays it out.
static_assert(sizeof(CompositeDeviceId) == 72, "CompositeDeviceId is 72 bytes");
static_assert(offsetof(CompositeDeviceId, s8DeviceID) == 4, "s8DeviceID follows the length");
static_assert(sizeof(void*) != 4 || (sizeof(DevSerialReqData) == 20 &&
                                     offsetof(DevSerialReqData, pcFeatureCode) == 4 &&
                                     offsetof(DevSerialReqData, pcResetFlag) == 8),
              "a serial request is five 4-byte words on a 32-bit set");

struct XmlDocFreer {
  void operator()(xmlDoc* document) const noexcept { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocFreer>;

struct XmlFreer {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFreer>;

const char* textOf(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

bool isNamed(const xmlNode* node, const char* name) {
  return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

const char* nameOf(const xmlNode* node) { return node->name != nullptr ? textOf(node->name) : ""; }

// The joined text of an element's children, entity references replaced.
XmlText elementText(xmlDoc* document, const xmlNode* element) {
  return XmlText(xmlNodeListGetString(document, element->children, 1));
}

// The answer is a local file, but one written from what the network sent: the parser may never
// go to the network for it, and its complaints stay out of the caller's standard error.
XmlDocument readResponseFile() {
  return XmlDocument(xmlReadFile(RESPONSE_FILE, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// What one child of the root tells about the serial: found, not found, or the serial is too
// long for the caller's buffer (which ends the parse).
enum class ChildVerdict { KEEP, FOUND, NOT_FOUND, TOO_LONG };

ChildVerdict takeDevSerial(xmlDoc* document, const xmlNode* node, char* pcDevSerial,
                           int iDevSeralLen) {
  const XmlText text = elementText(document, node);
  if (!text) {
    return ChildVerdict::KEEP;
  }
  const size_t length = std::strlen(textOf(text.get()));
  // Compared signed and wide: a negative capacity holds nothing.
  if (static_cast<long long>(length) + 1 > static_cast<long long>(iDevSeralLen)) {
    logLine(LOG_LEVEL_ERROR, "device serial is too long! device serial is %s, len is %d",
            textOf(text.get()), static_cast<int>(length));
    return ChildVerdict::TOO_LONG;
  }
  std::memcpy(pcDevSerial, text.get(), length + 1);
  return ChildVerdict::FOUND;
}

ChildVerdict readChild(xmlDoc* document, const xmlNode* node, char* pcDevSerial, int iDevSeralLen) {
  logLine(LOG_LEVEL_DEBUG, "parse_authentication_doc name is %s.", nameOf(node));
  if (isNamed(node, "devSerial")) {
    return takeDevSerial(document, node, pcDevSerial, iDevSeralLen);
  }
  if (isNamed(node, "resultCode")) {
    const XmlText text = elementText(document, node);
    if (text) {
      logLine(LOG_LEVEL_INFO, "parse_DevSerial_File resultCode = %s", textOf(text.get()));
    }
    return ChildVerdict::KEEP;
  }
  if (isNamed(node, "errorCode")) {
    const XmlText text = elementText(document, node);
    if (text) {
      logLine(LOG_LEVEL_INFO, "parse_DevSerial_File errorCode = %s", textOf(text.get()));
    }
    return ChildVerdict::NOT_FOUND;
  }
  return ChildVerdict::KEEP;
}

}  // namespace

int getParseFileSize(const char* pcFilePath) noexcept {
  struct stat status {};
  if (pcFilePath == nullptr || stat(pcFilePath, &status) != 0) {
    return 0;
  }
  return static_cast<int>(static_cast<uint32_t>(status.st_size));
}

int parse_DevSerial_File(char* pcDevSerial, int iDevSeralLen) noexcept {
  if (getParseFileSize(RESPONSE_FILE) == 0) {
    logLine(LOG_LEVEL_ERROR, "File [%s] is Empty, Parse Failed.", RESPONSE_FILE);
    return PARSE_FAILED;
  }
  const XmlDocument document = readResponseFile();
  if (!document) {
    logLine(LOG_LEVEL_ERROR, "Parse %s failed.", RESPONSE_FILE);
    return PARSE_FAILED;
  }
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Get root failed.");
    return PARSE_FAILED;
  }
  if (!isNamed(root, "response")) {
    logLine(LOG_LEVEL_ERROR, "Current xml is %s, not response.", nameOf(root));
    return PARSE_FAILED;
  }
  logLine(LOG_LEVEL_INFO, "parse_DevSerial_File file is %s.", RESPONSE_FILE);
  bool found = false;
  for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
    switch (readChild(document.get(), node, pcDevSerial, iDevSeralLen)) {
      case ChildVerdict::TOO_LONG:
        return PARSE_FAILED;
      case ChildVerdict::FOUND:
        found = true;
        break;
      case ChildVerdict::NOT_FOUND:
        found = false;
        break;
      case ChildVerdict::KEEP:
        break;
    }
  }
  if (!found) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial, device_serial is null");
    return PARSE_FAILED;
  }
  logLine(LOG_LEVEL_ERROR, "device serial is %s.", pcDevSerial);
  return 0;
}

int voplex_getDomainName(char* pcCDN) noexcept {
  if (pcCDN == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Input param(pcCDN) is null");
    return SERIAL_BAD_PARAMETER;
  }
  char acCDN[CDN_BUFFER_SIZE] = {};
  std::memset(pcCDN, 0, DOMAIN_BUFFER_SIZE);
  const int ret = HW_GetCDNInfo(acCDN, static_cast<int>(sizeof acCDN));
  if (ret != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get CDN info, ret = %d", ret);
    return ret;
  }
  // The precision keeps the read inside the CDN buffer even if the library left no NUL there.
  std::snprintf(pcCDN, DOMAIN_BUFFER_SIZE, "%s%.16s", "auth-", acCDN);
  logLine(LOG_LEVEL_INFO, "CDN is %s", pcCDN);
  return 0;
}

namespace {

// The SDK's answer is written into a fresh file beside the response file and takes its place
// only once it is complete, so a failed or cut-short fetch never costs the stored serial and a
// reader never meets a half-written answer.
class ResponseDraft {
 public:
  ResponseDraft() = default;
  ResponseDraft(const ResponseDraft&) = delete;
  ResponseDraft& operator=(const ResponseDraft&) = delete;
  ~ResponseDraft() { discard(); }

  // Creates the file exclusively, read and write, with the process's default mode.
  bool create() {
    constexpr int ATTEMPTS = 100;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
      std::snprintf(path_, sizeof path_, "%s.%08x", RESPONSE_FILE, randomWord(attempt));
      const int fd = open(path_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) {
          continue;
        }
        path_[0] = '\0';
        return false;
      }
      stream_ = fdopen(fd, "w+");
      if (stream_ == nullptr) {
        close(fd);
        discard();
        return false;
      }
      return true;
    }
    path_[0] = '\0';
    return false;
  }

  std::FILE* stream() const { return stream_; }

  // Flushes the answer to the disk and closes the stream; false if any of it was lost, also
  // by a write of the SDK's that failed.
  bool finish() {
    std::FILE* stream = std::exchange(stream_, nullptr);
    const bool flushed =
        std::fflush(stream) == 0 && std::ferror(stream) == 0 && fsync(fileno(stream)) == 0;
    return std::fclose(stream) == 0 && flushed;
  }

  // Puts the closed file in the response file's place.
  bool commit() {
    if (std::rename(path_, RESPONSE_FILE) != 0) {
      return false;
    }
    path_[0] = '\0';
    return true;
  }

  // Closes the stream if still open and removes the file.
  void discard() {
    if (stream_ != nullptr) {
      std::fclose(std::exchange(stream_, nullptr));
    }
    if (path_[0] != '\0') {
      unlink(path_);
      path_[0] = '\0';
    }
  }

 private:
  // A name no other draft is likely to hold; O_EXCL settles the rare clash.
  static unsigned randomWord(int attempt) {
    unsigned word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word)) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      word = static_cast<unsigned>(getpid()) * 2654435761U ^ static_cast<unsigned>(now.tv_nsec) ^
             static_cast<unsigned>(attempt);
    }
    return word;
  }

  char path_[64] = {};
  std::FILE* stream_ = nullptr;
};

}  // namespace

int getDeviceSerialFromQuenMedia(char* pcDevSerial, int iDevSeralLen) noexcept {
  if (pcDevSerial == nullptr || iDevSeralLen <= SMALLEST_REFUSED_SERIAL_CAPACITY) {
    logLine(LOG_LEVEL_ERROR, "Input param error, iDevSeralLen = %d", iDevSeralLen);
    return SERIAL_BAD_PARAMETER;
  }
  char acDomain[DOMAIN_BUFFER_SIZE] = {};
  int iRet = voplex_getDomainName(acDomain);
  if (iRet != 0) {
    logLine(LOG_LEVEL_ERROR, "voplex_getDomainName failed, ret = %d", iRet);
    return iRet;
  }
  iRet = QN_GLOBAL_INIT(acDomain);
  if (iRet != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to QN_GLOBAL_INIT, iRet = %d", iRet);
    return iRet;
  }
  DevSerialRetData stDevSerialRetData{};
  DevSerialReqData stDevSerialReqData{};
  char acFeatureCode[FEATURE_CODE_BUFFER_SIZE] = {};
  char acResetFlag[RESET_FLAG_BUFFER_SIZE] = {};
  std::memset(pcDevSerial, 0, static_cast<size_t>(iDevSeralLen));

  HW_GetFeatureCode(acFeatureCode, static_cast<int>(sizeof acFeatureCode));
  stDevSerialReqData.pcFeatureCode = acFeatureCode;
  acResetFlag[0] = access(USER_RESET_FLAG_FILE, F_OK) == 0 ? '3' : '1';
  stDevSerialReqData.pcResetFlag = acResetFlag;

  ResponseDraft draft;
  if (!draft.create()) {
    QN_GLOBAL_DEINIT();
    logLine(LOG_LEVEL_ERROR, "stDevSerialRetData.pXmlFile == NULL");
    return SERIAL_NO_FILE;
  }
  stDevSerialRetData.pXmlFile = draft.stream();
  if (QN_GET_DEV_SERIAL(&stDevSerialReqData, acDomain, &stDevSerialRetData) != 0) {
    // The SDK is shut down while the stream it was given is still open.
    QN_GLOBAL_DEINIT();
    draft.discard();
    logLine(LOG_LEVEL_ERROR, "Failed to QN_GET_DEV_SERIAL");
    return SERIAL_NOT_FOUND;
  }
  const bool complete = draft.finish();
  QN_GLOBAL_DEINIT();
  if (!complete || !draft.commit()) {
    draft.discard();
    logLine(LOG_LEVEL_ERROR, "Failed to store the answer as %s", RESPONSE_FILE);
    return SERIAL_NOT_FOUND;
  }
  if (parse_DevSerial_File(pcDevSerial, iDevSeralLen) != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to parse file %s", RESPONSE_FILE);
    return SERIAL_NOT_FOUND;
  }
  return 0;
}

int voplex_getDeviceSerial(char* pcDevSerial, int iDevSeralLen) noexcept {
  if (pcDevSerial == nullptr || iDevSeralLen <= SMALLEST_REFUSED_SERIAL_CAPACITY) {
    logLine(LOG_LEVEL_ERROR, "Input param error, iDevSeralLen = %d", iDevSeralLen);
    return SERIAL_BAD_PARAMETER;
  }
  std::memset(pcDevSerial, 0, static_cast<size_t>(iDevSeralLen));
  if (access(RESPONSE_FILE, F_OK) != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial, file %s not exist", RESPONSE_FILE);
    return SERIAL_NO_FILE;
  }
  if (parse_DevSerial_File(pcDevSerial, iDevSeralLen) != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to parse_DevSerial_File %s", RESPONSE_FILE);
    return SERIAL_NOT_FOUND;
  }
  return 0;
}

int QN_DEVICE_GET_DEVICEID(CompositeDeviceId* psDeviceId) noexcept {
  if (psDeviceId == nullptr) {
    logLine(LOG_LEVEL_ERROR, "Input param error");
    return SERIAL_BAD_PARAMETER;
  }
  char acFeatureCode[FEATURE_CODE_BUFFER_SIZE] = {};
  char acDevSerial[SERIAL_BUFFER_SIZE] = {};
  std::memset(psDeviceId, 0, sizeof *psDeviceId);

  size_t serialLength = 0;
  for (int iRetryNum = 0; iRetryNum < SERIAL_ATTEMPTS; ++iRetryNum) {
    const int iRet = voplex_getDeviceSerial(acDevSerial, static_cast<int>(sizeof acDevSerial));
    if (iRet == 0) {
      logLine(LOG_LEVEL_INFO, "Get device serial success, device_serial is %s", acDevSerial);
      serialLength = std::strlen(acDevSerial);
      break;
    }
    if (iRet != SERIAL_NO_FILE) {
      logLine(LOG_LEVEL_ERROR, "Failed to get device serial, iRet = %d", iRet);
      return iRet;
    }
    logLine(LOG_LEVEL_ERROR, "Failed to open device_serial file, sleep 500ms, iRetryNum = %d",
            iRetryNum);
    usleep(SERIAL_RETRY_PAUSE_US);
  }
  if (serialLength == 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get device serial");
    return SERIAL_NOT_FOUND;
  }
  const int ret = HW_GetFeatureCode(acFeatureCode, static_cast<int>(sizeof acFeatureCode));
  if (ret != 0) {
    logLine(LOG_LEVEL_ERROR, "Failed to get feature code, ret = %d", ret);
    return SERIAL_NOT_FOUND;
  }
  if (acFeatureCode[0] == '\0') {
    logLine(LOG_LEVEL_ERROR, "Failed to get feature code");
    return SERIAL_NOT_FOUND;
  }
  // The precision keeps the read inside the feature-code buffer whatever the library left there.
  const int length = std::snprintf(psDeviceId->s8DeviceID, sizeof psDeviceId->s8DeviceID, "%.24s%s",
                                   acFeatureCode, acDevSerial);
  psDeviceId->u32DeviceIDLen = static_cast<uint32_t>(length);
  logLine(LOG_LEVEL_INFO, "psDeviceId->s8DeviceID is %s", psDeviceId->s8DeviceID);
  return 0;
}

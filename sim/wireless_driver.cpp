// SPDX-License-Identifier: MIT
// The fake wireless driver as a preloadable library, for the simulated set's processes: at most
// one card answers the wireless requests, and every generic netlink socket is the fake kernel's
// (nl80211_driver.h); every other request goes to the kernel unchanged. The
// card is described by the file that KAVOPLEX_FAKE_WIRELESS_STATE names, read afresh at every
// request, so that the set can change what the driver reports while its programs run (it
// replaces the file whole, so a request sees the old card or the new one). No file, an empty
// one, or a card whose link does not exist, means no card. One "name=value" setting a line:
//   card=NAME       the card's interface name (no card without it)
//   level=DBM       signal level in dBm        (default -60); "none": no level in dBm
//   noise=DBM       noise level in dBm         (default -95)
//   quality=N       link quality               (default 60)
//   api=WHICH       what answers for the card: wext (the wireless extensions; the default),
//                   nl80211 (generic netlink only: the wireless extensions refuse it), both
//   links=DBM,...   a multi-link station's links, each with its signal level in dBm or "none"
//                   (no signal); nl80211 shows them beside the station's own level (default:
//                   none, a station of one link)
//   essid=BYTES     network name (default empty); the last setting, running to the end of the
//                   file, so that the name may hold any byte
#include "wireless_driver.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "netlink_calls.h"

namespace {

// A state file is a few short lines; a longer one is cut here.
constexpr size_t STATE_SIZE_LIMIT = 4096;

std::string stateFileText() {
  const char* path = std::getenv("KAVOPLEX_FAKE_WIRELESS_STATE");
  if (path == nullptr || *path == '\0') {
    return {};
  }
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) {
    return {};
  }
  std::string text(STATE_SIZE_LIMIT, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = read(descriptor, &text[length], text.size() - length);
    if (got <= 0) {
      break;
    }
    length += static_cast<size_t>(got);
  }
  close(descriptor);
  text.resize(length);
  return text;
}

int number(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

std::vector<fakes::WirelessLink> linksFrom(const std::string& list) {
  std::vector<fakes::WirelessLink> links;
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string level = list.substr(at, end - at);
    links.push_back(level == "none"
                        ? fakes::WirelessLink{false, 0}
                        : fakes::WirelessLink{true, static_cast<int8_t>(number(level))});
    at = end + 1;
  }
  return links;
}

std::vector<fakes::WirelessCard> cardsFromState(const std::string& text) {
  fakes::WirelessCard card;
  for (size_t at = 0; at < text.size();) {
    const size_t equals = text.find('=', at);
    if (equals == std::string::npos) {
      break;
    }
    const std::string name = text.substr(at, equals - at);
    if (name == "essid") {
      card.essid = text.substr(equals + 1);
      break;
    }
    const size_t end = std::min(text.find('\n', equals), text.size());
    const std::string value = text.substr(equals + 1, end - equals - 1);
    at = end + 1;
    if (name == "card") {
      card.name = value;
    } else if (name == "level" && value == "none") {
      card.updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_INVALID | IW_QUAL_NOISE_UPDATED;
    } else if (name == "level") {
      card.level = static_cast<int8_t>(number(value));
    } else if (name == "noise") {
      card.noise = static_cast<int8_t>(number(value));
    } else if (name == "quality") {
      card.quality = static_cast<uint8_t>(number(value));
    } else if (name == "links" && !value.empty()) {
      card.links = linksFrom(value);
    } else if (name == "api") {
      card.api = value == "nl80211" ? fakes::WirelessApi::NL80211
                 : value == "both"  ? fakes::WirelessApi::BOTH
                                    : fakes::WirelessApi::WEXT;
    }
  }
  // A card is there only while its link is: the set makes the card before the link and
  // removes the link before the card, and in between no request may see one without the other.
  if (card.name.empty() || access(("/sys/class/net/" + card.name).c_str(), F_OK) != 0) {
    return {};
  }
  return {card};
}

std::vector<fakes::WirelessCard> currentCards() { return cardsFromState(stateFileText()); }

using Socket = int (*)(int, int, int);
using Ioctl = int (*)(int, unsigned long, ...);

// The C library's definition of `name`, which a request that is not the driver's goes to.
template <class Function>
Function nextDefinition(const char* name) noexcept {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Looked up, and the sockets' table made, as the program loads, before any thread starts.
const auto NEXT_SOCKET = nextDefinition<Socket>("socket");
const auto NEXT_IOCTL = nextDefinition<Ioctl>("ioctl");
#if defined(__GLIBC__) && __TIMESIZE == 32
const auto NEXT_IOCTL_TIME64 = nextDefinition<Ioctl>("__ioctl_time64");
#endif
[[maybe_unused]] const bool SOCKETS_MADE = (fakes::netlinkSockets(), true);

int requested(Ioctl next, int fd, unsigned long request, void* record) {
  const uint32_t value = fakes::requestValue(request);
  if (fakes::isWirelessRequest(value) && record != nullptr) {
    return fakes::answerWirelessRequest(currentCards(), value, record);
  }
  return next(fd, request, record);
}

}  // namespace

fakes::NetlinkSockets& fakes::netlinkSockets() noexcept {
  static NetlinkSockets sockets(currentCards);
  return sockets;
}

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type,
                                                             int protocol) noexcept {
  return fakes::isGenericNetlinkSocket(domain, protocol)
             ? fakes::netlinkSockets().open(type, NEXT_SOCKET)
             : NEXT_SOCKET(domain, type, protocol);
}

// ioctl under every name that the C library exports it as, each handing on to its own: a program
// built with a 64-bit time_t on a 32-bit target calls __ioctl_time64, any other one ioctl. This
// file's own build decides which of them `ioctl` means in C, so the entries are named by their
// assembler labels.
extern "C" int driverIoctl(int fd, unsigned long request, ...) noexcept __asm__("ioctl");
extern "C" __attribute__((visibility("default"))) int driverIoctl(int fd, unsigned long request,
                                                                  ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* record = va_arg(arguments, void*);
  va_end(arguments);
  return requested(NEXT_IOCTL, fd, request, record);
}

#if defined(__GLIBC__) && __TIMESIZE == 32
extern "C" int driverIoctlTime64(int fd, unsigned long request, ...) noexcept
    __asm__("__ioctl_time64");
extern "C" __attribute__((visibility("default"))) int driverIoctlTime64(int fd,
                                                                        unsigned long request,
                                                                        ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* record = va_arg(arguments, void*);
  va_end(arguments);
  return requested(NEXT_IOCTL_TIME64, fd, request, record);
}
#endif

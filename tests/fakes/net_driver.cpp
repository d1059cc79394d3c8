// SPDX-License-Identifier: MIT
// Interposes socket and ioctl: records what the process asks of the network, refuses sockets
// when a test says so, answers wireless requests from fakes::netDriver.cards and hands every
// other request to the kernel unchanged.
#include "net_driver.h"

#include <linux/sockios.h>

#include <cerrno>
#include <cstdarg>

#include "fakes.h"

namespace fakes {

NetDriver netDriver;

namespace {

[[maybe_unused]] const bool registered = onReset([] { netDriver = NetDriver{}; });

InterfaceRequest recorded(uint32_t request, const void* record) {
  const auto& interfaceRecord = *static_cast<const ifreq*>(record);
  InterfaceRequest entry{request, std::string(interfaceRecord.ifr_name, IFNAMSIZ), -1, -1};
  if (isWirelessRequest(request)) {
    entry.dataLength = static_cast<const iwreq*>(record)->u.data.length;
  } else {
    entry.family = interfaceRecord.ifr_addr.sa_family;
  }
  return entry;
}

bool isRecordedRequest(uint32_t request) {
  return request == SIOCGIFADDR || request == SIOCGIFFLAGS || isWirelessRequest(request);
}

}  // namespace
}  // namespace fakes

extern "C" int socket(int domain, int type, int protocol) noexcept {
  using Socket = int (*)(int, int, int);
  static const auto next = fakes::nextDefinition<Socket>("socket");
  const int call = fakes::netDriver.socketCalls++;
  if (fakes::netDriver.refuseSocketsFrom >= 0 && call >= fakes::netDriver.refuseSocketsFrom) {
    errno = EMFILE;
    return -1;
  }
  return next(domain, type, protocol);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = fakes::nextDefinition<Ioctl>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* record = va_arg(arguments, void*);
  va_end(arguments);
  const uint32_t value = fakes::requestValue(request);
  if (fakes::isRecordedRequest(value) && record != nullptr) {
    fakes::netDriver.requests.push_back(fakes::recorded(value, record));
  }
  if (fakes::isWirelessRequest(value) && record != nullptr) {
    return fakes::answerWirelessRequest(fakes::netDriver.cards, value, record);
  }
  return next(fd, request, record);
}

// SPDX-License-Identifier: MIT
// Interposes socket and ioctl (under every name the C library gives it): records what the
// process asks of the network, refuses sockets and requests when a test says so, answers wireless
// requests and generic netlink (netlink_calls.h) from fakes::netDriver.cards and hands every other
// request to the kernel unchanged.
#include "net_driver.h"

#include <linux/sockios.h>

#include <cerrno>

#include "fakes.h"
#include "interpose.h"
#include "netlink_calls.h"

namespace fakes {

NetDriver netDriver;

NetlinkSockets& netlinkSockets() noexcept {
  static NetlinkSockets sockets([] { return netDriver.cards; });
  return sockets;
}

namespace {

[[maybe_unused]] const bool registered = onReset([] {
  netDriver = NetDriver{};
  netlinkSockets().forget();
});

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
  return request == SIOCGIFADDR || request == SIOCGIFFLAGS || request == SIOCGIFINDEX ||
         isWirelessRequest(request);
}

template <class Pass>
int interfaceRequest(const void* /*caller*/, unsigned long request, void* record, Pass pass) {
  const uint32_t value = requestValue(request);
  if (isRecordedRequest(value) && record != nullptr) {
    netDriver.requests.push_back(recorded(value, record));
  }
  if (value == netDriver.vanishedAtRequest) {
    errno = ENODEV;
    return -1;
  }
  if (isWirelessRequest(value) && record != nullptr) {
    return answerWirelessRequest(netDriver.cards, value, record);
  }
  return pass();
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
  if (fakes::isGenericNetlinkSocket(domain, protocol)) {
    fakes::netDriver.netlinkSocketCalls += 1;
    return fakes::netlinkSockets().open(type, next);
  }
  return next(domain, type, protocol);
}

KAVOPLEX_INTERPOSE_IOCTL(fakes::interfaceRequest)

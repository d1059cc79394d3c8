// SPDX-License-Identifier: MIT
// The network side of the kernel as the test executables see it: real links, real sockets and
// real interface requests, with a fake wireless driver in front (wireless_driver.h) and a fake
// kernel behind every generic netlink socket (nl80211_driver.h). Every socket and interface
// request of the process passes through here and is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nl80211_driver.h"

namespace fakes {

// One interface request as the caller issued it.
struct InterfaceRequest {
  uint32_t request;
  std::string nameField;  // all IFNAMSIZ bytes of the name field
  int family;             // address family of an address or flags request, else -1
  int dataLength;         // data length of a wireless request, else -1

  std::string name() const { return nameField.substr(0, nameField.find('\0')); }
};

struct NetDriver {
  std::vector<WirelessCard> cards;         // the links that have a wireless driver
  std::vector<InterfaceRequest> requests;  // address, flags, statistics, network-name requests
  int socketCalls = 0;                     // socket() calls since the reset
  int netlinkSocketCalls = 0;              // of which for generic netlink
  int refuseSocketsFrom = -1;              // from this call on (0 = the first), EMFILE
  // An interface request refused with ENODEV (0: none), as when the link goes away between
  // the call's requests.
  uint32_t vanishedAtRequest = 0;
};
extern NetDriver netDriver;

// The fake kernel's generic netlink sockets, which answer from netDriver.cards.
NetlinkSockets& netlinkSockets() noexcept;

}  // namespace fakes

// SPDX-License-Identifier: MIT
// The sandbox's veth links, eth0 and wlan0, set to the states the network status tells apart.
// A link counts as running only once the kernel has taken its carrier into the operational
// state, which happens shortly after `ip link set up`: each setting waits for that state.
#pragma once

#include <unistd.h>

#include <string>

#include "harness.h"
#include "link_addresses.h"

namespace links {

enum class State {
  CONNECTED,   // IPv4 address, up, peer up: running
  NO_CARRIER,  // IPv4 address, up, peer down: IFF_UP without IFF_RUNNING
  IPV6_ONLY,   // IPv6 address only, up and running
  NO_ADDRESS,  // up and running, no address at all
  DOWN,        // IPv4 address, link down
  MISSING,     // no such link
};

// The addresses that the simulated set gives the link (sim/links).
inline const Addresses& addressesOf(const std::string& link) {
  for (const Addresses& addresses : ADDRESSES) {
    if (link == addresses.link) {
      return addresses;
    }
  }
  ADD_FAILURE() << "no addresses of " << link << " in sim/links";
  return ADDRESSES[0];
}

// Waits until the kernel reports `operstate` for the link; false after about ten seconds.
inline bool reachesOperstate(const std::string& link, const std::string& operstate) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (harness::readFile("/sys/class/net/" + link + "/operstate") == operstate + "\n") {
      return true;
    }
    usleep(10 * 1000);
  }
  return false;
}

// Brings a link back to its start: present, down, no address, its peer up. It returns once the
// kernel reports the peer's new state (as the sandbox waits for its links): the kernel tells of
// a carrier change at most once a second, over all namespaces, so the event of a peer that a
// test took down and brings up again can come late, and a watch started in between would see it.
inline void reset(const std::string& link) {
  const std::string peer = link + "-peer";
  harness::mustRun("ip link show " + link + " >/dev/null 2>&1 || ip link add " + link +
                   " type veth peer name " + peer);
  harness::mustRun("ip link set " + link + " down && ip address flush dev " + link +
                   " && ip link set " + peer + " up");
  EXPECT_TRUE(reachesOperstate(peer, "lowerlayerdown")) << peer;
}

inline void set(const std::string& link, State state) {
  reset(link);
  const std::string peer = link + "-peer";
  const std::string ipv4 = addressesOf(link).ipv4;
  switch (state) {
    case State::CONNECTED:
      harness::mustRun("ip address add " + ipv4 + " dev " + link + " && ip link set " + link +
                       " up");
      EXPECT_TRUE(reachesOperstate(link, "up")) << link;
      break;
    case State::NO_CARRIER:
      harness::mustRun("ip address add " + ipv4 + " dev " + link + " && ip link set " + peer +
                       " down && ip link set " + link + " up");
      EXPECT_TRUE(reachesOperstate(link, "lowerlayerdown")) << link;
      break;
    case State::IPV6_ONLY:
      harness::mustRun("ip -6 address add " + std::string(addressesOf(link).ipv6) + " dev " + link +
                       " nodad && ip link set " + link + " up");
      EXPECT_TRUE(reachesOperstate(link, "up")) << link;
      break;
    case State::NO_ADDRESS:
      harness::mustRun("ip link set " + link + " up");
      EXPECT_TRUE(reachesOperstate(link, "up")) << link;
      break;
    case State::DOWN:
      harness::mustRun("ip address add " + ipv4 + " dev " + link);
      break;
    case State::MISSING:
      harness::mustRun("ip link delete " + link);
      break;
  }
}

}  // namespace links

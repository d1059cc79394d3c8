// SPDX-License-Identifier: MIT
// A wireless driver as a kernel with wireless extensions shows it: the answers to the statistics
// and network-name requests for the cards it has, EOPNOTSUPP for any other existing link and
// ENODEV for a name that no link has. A card may instead (or also) answer through nl80211, as a
// multi-link card does on a kernel that refuses it the wireless extensions (nl80211_driver.h),
// with the signal of each of its links.
// Shared by the test executables' ioctl fake and the preloadable driver of the simulated set, so
// both answer alike.
#pragma once

#include <linux/wireless.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fakes {

// Which of the kernel's wireless interfaces answer for a card: the wireless extensions only (an
// older kernel's nl80211 does not know it), nl80211 only (the wireless extensions refuse it with
// EOPNOTSUPP), or both.
enum class WirelessApi { WEXT, NL80211, BOTH };

// One link of a multi-link (Wi-Fi 7) station and its signal, as nl80211 reports it.
struct WirelessLink {
  bool measured = true;  // whether the link carries a signal
  int8_t level = -60;    // dBm
};

// How a test breaks a multi-link station's list of links: the last link's entry claims more
// bytes than the list holds (the message ends with the list), two bytes that make no entry
// follow the last one, the last link has no link ID, or its address is five bytes long.
enum class LinkListFault { NONE, LAST_CUT_SHORT, BYTES_LEFT_OVER, NO_LINK_ID, SHORT_ADDRESS };

// How a test breaks nl80211's answers about the card: they name another interface index, come
// as messages of another family, or a station dump overruns the socket's receive buffer (its
// stations come, then the receive that would read its end fails with ENOBUFS).
enum class AnswerFault { NONE, OTHER_INTERFACE_INDEX, OTHER_FAMILY, DUMP_OVERRUN };

// One wireless card and what its driver reports.
struct WirelessCard {
  std::string name;
  uint8_t quality = 60;
  int8_t level = -60;  // dBm when `updated` has IW_QUAL_DBM
  int8_t noise = -95;
  uint8_t updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
  std::string essid;  // the bytes the driver writes, at most IW_ESSID_MAX_SIZE
  WirelessApi api = WirelessApi::WEXT;
  // A multi-link station's links (none: a station of one link). Its own signal, at the top of
  // nl80211's station information, is `level` while `updated` has IW_QUAL_DBM, else none.
  std::vector<WirelessLink> links;
  // The signals, in dBm, of the stations that nl80211's dump lists after the access point: the
  // devices the card links with directly (as TDLS peers), none by default.
  std::vector<int8_t> peers;
  LinkListFault linkListFault = LinkListFault::NONE;
  AnswerFault answerFault = AnswerFault::NONE;

  bool answersWext() const { return api != WirelessApi::NL80211; }
  bool answersNl80211() const { return api != WirelessApi::WEXT; }
};

// The request's value in the width the kernel uses, whichever prototype the caller saw.
inline uint32_t requestValue(unsigned long request) { return static_cast<uint32_t>(request); }

inline bool isWirelessRequest(uint32_t request) {
  return request == SIOCGIWSTATS || request == SIOCGIWESSID;
}

// The interface name of a request record: its name field up to the first NUL.
inline std::string requestedName(const void* record) {
  const char* field = static_cast<const ifreq*>(record)->ifr_name;
  return std::string(field, strnlen(field, IFNAMSIZ));
}

namespace wireless_detail {

inline int failWith(int error) {
  errno = error;
  return -1;
}

inline int fillPoint(iw_point& point, const void* bytes, size_t size) {
  if (point.length < size) {
    return failWith(E2BIG);
  }
  std::memcpy(point.pointer, bytes, size);
  point.length = static_cast<uint16_t>(size);
  return 0;
}

inline int answerStatistics(const WirelessCard& card, iwreq& request) {
  iw_statistics statistics{};
  statistics.qual.qual = card.quality;
  statistics.qual.level = static_cast<uint8_t>(card.level);
  statistics.qual.noise = static_cast<uint8_t>(card.noise);
  statistics.qual.updated = card.updated;
  return fillPoint(request.u.data, &statistics, sizeof statistics);
}

inline int answerNetworkName(const WirelessCard& card, iwreq& request) {
  const size_t size = std::min<size_t>(card.essid.size(), IW_ESSID_MAX_SIZE);
  request.u.essid.flags = size != 0 ? 1 : 0;
  return fillPoint(request.u.essid, card.essid.data(), size);
}

}  // namespace wireless_detail

// Answers a statistics or network-name request; the result is what ioctl returns, with errno
// set on failure.
inline int answerWirelessRequest(const std::vector<WirelessCard>& cards, uint32_t request,
                                 void* record) {
  auto& wirelessRequest = *static_cast<iwreq*>(record);
  const std::string name = requestedName(record);
  for (const WirelessCard& card : cards) {
    if (card.name == name && !card.answersWext()) {
      return wireless_detail::failWith(EOPNOTSUPP);
    }
    if (card.name == name) {
      return request == SIOCGIWSTATS ? wireless_detail::answerStatistics(card, wirelessRequest)
                                     : wireless_detail::answerNetworkName(card, wirelessRequest);
    }
  }
  const bool linkExists = access(("/sys/class/net/" + name).c_str(), F_OK) == 0;
  return wireless_detail::failWith(linkExists ? EOPNOTSUPP : ENODEV);
}

}  // namespace fakes

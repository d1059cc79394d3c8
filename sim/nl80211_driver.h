// SPDX-License-Identifier: MIT
// The generic netlink side of the fake wireless driver: nl80211 as the kernel answers it for
// the cards of wireless_driver.h, on sockets that the fake makes itself. A generic netlink
// socket of the process is a local datagram socket here (a real descriptor, so that closing it,
// close-on-exec and the descriptor table behave as the kernel's), whose netlink traffic this
// file answers: bind and getsockname with the port, sendmsg and sendto carry requests,
// recvmsg and recvfrom hand out the answers, a datagram at a time, with MSG_PEEK and MSG_TRUNC
// as the kernel has them. Answered: the controller's CTRL_CMD_GETFAMILY for "nl80211" (while
// the wireless interface in use offers it), NL80211_CMD_GET_STATION as a dump (a multi-link
// station with its links in NL80211_ATTR_MLO_LINKS, each with its link ID, address and station
// information) and NL80211_CMD_GET_INTERFACE. Errors are the kernel's: -ENOENT for a family it
// does not have (nl80211 under a number it no longer has, as after its module was reloaded),
// -ENODEV for an interface index that belongs to no wireless device (a wired link or none),
// -EINVAL for a request without one, -EOPNOTSUPP for any other command. A socket with nothing to
// read waits as the kernel's does, for as long as its receive timeout says; one that overran
// (a card's fault) fails its next receive with ENOBUFS, as the kernel's does.
#pragma once

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wireless_driver.h"

namespace fakes {

// The family number that the fake kernel gives nl80211 at first; the kernel hands them out as the
// families register, above the controller's.
constexpr uint16_t NL80211_FAMILY_ID = 0x1c;
constexpr uint32_t NL80211_FAMILY_VERSION = 1;
// Far more than any request libnl sends here; a longer length is taken for a broken message.
constexpr uint32_t LARGEST_REQUEST = 65536;

inline bool isGenericNetlinkSocket(int domain, int protocol) {
  return domain == AF_NETLINK && protocol == NETLINK_GENERIC;
}

namespace netlink_detail {

using Bytes = std::string;

inline void align(Bytes& bytes) { bytes.resize(NLMSG_ALIGN(bytes.size()), '\0'); }

inline void putAttribute(Bytes& bytes, uint16_t type, const void* data, size_t size) {
  nlattr header{static_cast<uint16_t>(NLA_HDRLEN + size), type};
  bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(static_cast<const char*>(data), size);
  align(bytes);
}

template <class Value>
void putValue(Bytes& bytes, uint16_t type, Value value) {
  putAttribute(bytes, type, &value, sizeof value);
}

inline void putText(Bytes& bytes, uint16_t type, const std::string& text) {
  putAttribute(bytes, type, text.c_str(), text.size() + 1);
}

// A message: the header, the generic netlink header for `command` and the attributes.
inline Bytes message(uint16_t type, uint16_t flags, const nlmsghdr& request, uint8_t command,
                     const Bytes& attributes) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = request.nlmsg_seq;
  header.nlmsg_pid = request.nlmsg_pid;
  genlmsghdr generic{command, static_cast<uint8_t>(NL80211_FAMILY_VERSION), 0};
  Bytes bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&generic), sizeof generic);
  bytes += attributes;
  reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<uint32_t>(bytes.size());
  return bytes;
}

// NLMSG_ERROR with `error` (0: the acknowledgement), quoting the request's header.
inline Bytes errorMessage(const nlmsghdr& request, int error) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  header.nlmsg_type = NLMSG_ERROR;
  header.nlmsg_flags = NLM_F_CAPPED;
  header.nlmsg_seq = request.nlmsg_seq;
  header.nlmsg_pid = request.nlmsg_pid;
  nlmsgerr body{error, request};
  Bytes bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&body), sizeof body);
  return bytes;
}

// The end of a dump, carrying its error (0 when it went through).
inline Bytes doneMessage(const nlmsghdr& request, int error) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof error);
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = request.nlmsg_seq;
  header.nlmsg_pid = request.nlmsg_pid;
  Bytes bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&error), sizeof error);
  return bytes;
}

// The request's top-level attributes by type (the last of each type counts).
inline std::map<uint16_t, Bytes> attributesOf(const nlmsghdr& request) {
  std::map<uint16_t, Bytes> found;
  const char* at = reinterpret_cast<const char*>(&request) + NLMSG_HDRLEN + GENL_HDRLEN;
  const char* const end = reinterpret_cast<const char*>(&request) + request.nlmsg_len;
  while (at + NLA_HDRLEN <= end) {
    const auto* attribute = reinterpret_cast<const nlattr*>(at);
    if (attribute->nla_len < NLA_HDRLEN || at + attribute->nla_len > end) {
      break;
    }
    found[attribute->nla_type & NLA_TYPE_MASK] =
        Bytes(at + NLA_HDRLEN, attribute->nla_len - NLA_HDRLEN);
    at += NLA_ALIGN(attribute->nla_len);
  }
  return found;
}

// Read without stdio, which would allocate in the C library on the fake's behalf: the tests
// count the C library's allocations as the code's under test.
inline int interfaceIndexOf(const std::string& name) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/ifindex", name.c_str());
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file == -1) {
    return 0;
  }
  char text[16] = {};
  const ssize_t got = ::read(file, text, sizeof text - 1);
  ::close(file);
  return got > 0 ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

// The card that answers nl80211 for the request's interface index, or null.
inline const WirelessCard* cardOf(const std::vector<WirelessCard>& cards,
                                  const std::map<uint16_t, Bytes>& attributes) {
  const auto index = attributes.find(NL80211_ATTR_IFINDEX);
  if (index == attributes.end() || index->second.size() != sizeof(uint32_t)) {
    return nullptr;
  }
  uint32_t wanted = 0;
  std::memcpy(&wanted, index->second.data(), sizeof wanted);
  for (const WirelessCard& card : cards) {
    if (card.answersNl80211() && static_cast<uint32_t>(interfaceIndexOf(card.name)) == wanted) {
      return &card;
    }
  }
  return nullptr;
}

inline Bytes familyAnswer(const nlmsghdr& request, uint16_t family) {
  Bytes attributes;
  putText(attributes, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
  putValue<uint16_t>(attributes, CTRL_ATTR_FAMILY_ID, family);
  putValue<uint32_t>(attributes, CTRL_ATTR_VERSION, NL80211_FAMILY_VERSION);
  putValue<uint32_t>(attributes, CTRL_ATTR_HDRSIZE, 0);
  putValue<uint32_t>(attributes, CTRL_ATTR_MAXATTR, NL80211_ATTR_MAX);
  return message(GENL_ID_CTRL, 0, request, CTRL_CMD_NEWFAMILY, attributes);
}

// The interface index and the family that the answers about the card name, as its fault says.
inline uint32_t answeredIndex(const WirelessCard& card) {
  const auto index = static_cast<uint32_t>(interfaceIndexOf(card.name));
  return card.answerFault == AnswerFault::OTHER_INTERFACE_INDEX ? index + 1 : index;
}
inline uint16_t answeredFamily(const WirelessCard& card, uint16_t family) {
  return card.answerFault == AnswerFault::OTHER_FAMILY ? static_cast<uint16_t>(family + 1) : family;
}

// Station information, with the signal where one is measured.
inline Bytes stationInformation(bool measured, int8_t level) {
  Bytes information;
  putValue<uint32_t>(information, NL80211_STA_INFO_INACTIVE_TIME, 40);
  if (measured) {
    putValue<uint8_t>(information, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(level));
    // The average lags a little behind the last frame's level, as the kernel's does.
    const int average = level > INT8_MIN ? level - 1 : level;
    putValue<uint8_t>(information, NL80211_STA_INFO_SIGNAL_AVG, static_cast<uint8_t>(average));
  }
  return information;
}

// One link of a multi-link station, as an entry of NL80211_ATTR_MLO_LINKS: its link ID, the
// access point's address on it and its own station information.
inline Bytes linkEntry(const WirelessLink& link, uint8_t id, bool withId, size_t addressBytes) {
  Bytes entry;
  if (withId) {
    putValue<uint8_t>(entry, NL80211_ATTR_MLO_LINK_ID, id);
  }
  const uint8_t address[6] = {0x02, 0x4b, 0x56, 0x58, 0x01, id};
  putAttribute(entry, NL80211_ATTR_MAC, address, addressBytes);
  const Bytes information = stationInformation(link.measured, link.level);
  putAttribute(entry, NLA_F_NESTED | NL80211_ATTR_STA_INFO, information.data(), information.size());
  return entry;
}

// The list of a multi-link station's links, as the card's fault breaks it. It comes last in the
// message, so that a list cut short ends the message too.
inline void putLinks(Bytes& attributes, const WirelessCard& card) {
  Bytes links;
  for (size_t i = 0; i < card.links.size(); ++i) {
    const bool last = i + 1 == card.links.size();
    const LinkListFault fault = last ? card.linkListFault : LinkListFault::NONE;
    const Bytes entry =
        linkEntry(card.links[i], static_cast<uint8_t>(i), fault != LinkListFault::NO_LINK_ID,
                  fault == LinkListFault::SHORT_ADDRESS ? 5 : 6);
    Bytes nested;
    putAttribute(nested, static_cast<uint16_t>(NLA_F_NESTED | (i + 1)), entry.data(), entry.size());
    if (fault == LinkListFault::LAST_CUT_SHORT) {
      nested.resize(nested.size() / 2);
    }
    links += nested;
  }
  if (card.linkListFault == LinkListFault::BYTES_LEFT_OVER) {
    links += std::string("\x05\x00", 2);
  }
  putAttribute(attributes, NLA_F_NESTED | NL80211_ATTR_MLO_LINKS, links.data(), links.size());
}

// One station of the card's dump: its address (the last byte told), its station information
// and, for the access point of a multi-link card, its links.
inline Bytes stationMessage(const WirelessCard& card, const nlmsghdr& request, uint16_t family,
                            uint8_t addressEnd, const Bytes& information, bool withLinks) {
  Bytes attributes;
  putValue<uint32_t>(attributes, NL80211_ATTR_IFINDEX, answeredIndex(card));
  const uint8_t address[6] = {0x02, 0x4b, 0x56, 0x58, 0x00, addressEnd};
  putAttribute(attributes, NL80211_ATTR_MAC, address, sizeof address);
  putValue<uint32_t>(attributes, NL80211_ATTR_GENERATION, 1);
  putAttribute(attributes, NLA_F_NESTED | NL80211_ATTR_STA_INFO, information.data(),
               information.size());
  if (withLinks && !card.links.empty()) {
    putLinks(attributes, card);
  }
  return message(answeredFamily(card, family), NLM_F_MULTI, request, NL80211_CMD_NEW_STATION,
                 attributes);
}

// The stations that an associated card's interface lists, the access point first: a card with
// a network name is associated with it. Its signal is there when the driver measures it in dBm;
// a multi-link station's links follow, each with its own. The card's peers come after it.
inline Bytes stationAnswers(const WirelessCard& card, const nlmsghdr& request, uint16_t family) {
  const Bytes information = stationInformation((card.updated & IW_QUAL_DBM) != 0, card.level);
  Bytes stations = stationMessage(card, request, family, 1, information, true);
  for (size_t i = 0; i < card.peers.size(); ++i) {
    stations += stationMessage(card, request, family, static_cast<uint8_t>(i + 2),
                               stationInformation(true, card.peers[i]), false);
  }
  return stations;
}

// An empty datagram in a socket's queue stands for a receive that fails with ENOBUFS, as the
// kernel's does once answers were dropped for want of room: no answer is empty.
inline Bytes receiveOverrun() { return {}; }
inline bool isReceiveOverrun(const Bytes& datagram) { return datagram.empty(); }

inline Bytes interfaceAnswer(const WirelessCard& card, const nlmsghdr& request, uint16_t family) {
  Bytes attributes;
  putValue<uint32_t>(attributes, NL80211_ATTR_IFINDEX, answeredIndex(card));
  putText(attributes, NL80211_ATTR_IFNAME, card.name);
  putValue<uint32_t>(attributes, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
  putValue<uint32_t>(attributes, NL80211_ATTR_WIPHY, 0);
  putValue<uint64_t>(attributes, NL80211_ATTR_WDEV, 1);
  if (!card.essid.empty()) {
    putAttribute(attributes, NL80211_ATTR_SSID, card.essid.data(),
                 std::min<size_t>(card.essid.size(), IW_ESSID_MAX_SIZE));
  }
  return message(answeredFamily(card, family), 0, request, NL80211_CMD_NEW_INTERFACE, attributes);
}

// The datagrams that answer one request of nl80211.
inline std::vector<Bytes> nl80211Answers(const std::vector<WirelessCard>& cards,
                                         const nlmsghdr& request, uint8_t command,
                                         uint16_t family) {
  const std::map<uint16_t, Bytes> attributes = attributesOf(request);
  const bool dump = (request.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (command != NL80211_CMD_GET_STATION && command != NL80211_CMD_GET_INTERFACE) {
    return {errorMessage(request, -EOPNOTSUPP)};
  }
  if (attributes.count(NL80211_ATTR_IFINDEX) == 0) {
    return {dump ? doneMessage(request, -EINVAL) : errorMessage(request, -EINVAL)};
  }
  const WirelessCard* card = cardOf(cards, attributes);
  if (command == NL80211_CMD_GET_STATION && dump) {
    // A dump's error travels in the message that ends it.
    if (card == nullptr) {
      return {doneMessage(request, -ENODEV)};
    }
    Bytes datagram = card->essid.empty() ? Bytes() : stationAnswers(*card, request, family);
    if (card->answerFault == AnswerFault::DUMP_OVERRUN) {
      return {datagram, receiveOverrun()};
    }
    return {datagram + doneMessage(request, 0)};
  }
  if (command == NL80211_CMD_GET_STATION) {
    return {errorMessage(request, card == nullptr ? -ENODEV : -EINVAL)};
  }
  if (card == nullptr) {
    return {errorMessage(request, -ENODEV)};
  }
  std::vector<Bytes> answers = {interfaceAnswer(*card, request, family)};
  if ((request.nlmsg_flags & NLM_F_ACK) != 0) {
    answers.push_back(errorMessage(request, 0));
  }
  return answers;
}

inline bool offersNl80211(const std::vector<WirelessCard>& cards) {
  return std::any_of(cards.begin(), cards.end(),
                     [](const WirelessCard& card) { return card.answersNl80211(); });
}

inline std::vector<Bytes> controllerAnswers(const std::vector<WirelessCard>& cards,
                                            const nlmsghdr& request, uint8_t command,
                                            uint16_t family) {
  const std::map<uint16_t, Bytes> attributes = attributesOf(request);
  const auto name = attributes.find(CTRL_ATTR_FAMILY_NAME);
  if (command != CTRL_CMD_GETFAMILY || name == attributes.end()) {
    return {errorMessage(request, -EINVAL)};
  }
  if (std::strcmp(name->second.c_str(), NL80211_GENL_NAME) != 0 || !offersNl80211(cards)) {
    return {errorMessage(request, -ENOENT)};
  }
  std::vector<Bytes> answers = {familyAnswer(request, family)};
  if ((request.nlmsg_flags & NLM_F_ACK) != 0) {
    answers.push_back(errorMessage(request, 0));
  }
  return answers;
}

}  // namespace netlink_detail

// The datagrams that answer one datagram of requests, each request in turn, with nl80211 under
// the number `family`.
inline std::vector<std::string> answerNetlinkDatagram(const std::vector<WirelessCard>& cards,
                                                      const std::string& datagram,
                                                      uint16_t family = NL80211_FAMILY_ID) {
  using namespace netlink_detail;
  std::vector<std::string> answers;
  size_t at = 0;
  while (at + NLMSG_HDRLEN <= datagram.size()) {
    nlmsghdr header{};
    std::memcpy(&header, &datagram[at], sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > LARGEST_REQUEST ||
        at + header.nlmsg_len > datagram.size()) {
      break;
    }
    // The request's own bytes, aligned for reading its header and attributes in place.
    std::vector<nlmsghdr> aligned((header.nlmsg_len + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
    std::memcpy(aligned.data(), &datagram[at], header.nlmsg_len);
    const nlmsghdr& request = aligned.front();
    const uint8_t command = header.nlmsg_len >= NLMSG_HDRLEN + GENL_HDRLEN
                                ? static_cast<uint8_t>(datagram[at + NLMSG_HDRLEN])
                                : 0;
    std::vector<Bytes> more;
    if (header.nlmsg_type == GENL_ID_CTRL) {
      more = controllerAnswers(cards, request, command, family);
    } else if (header.nlmsg_type == family && offersNl80211(cards)) {
      more = nl80211Answers(cards, request, command, family);
    } else {
      more = {errorMessage(request, -ENOENT)};
    }
    answers.insert(answers.end(), more.begin(), more.end());
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return answers;
}

// The process's generic netlink sockets and what the fake kernel has for each to read.
class NetlinkSockets {
 public:
  using CardSource = std::vector<WirelessCard> (*)();
  explicit NetlinkSockets(CardSource cards) noexcept : cards_(cards) {}

  // Makes the stand-in descriptor for socket(AF_NETLINK, type, NETLINK_GENERIC) with `local`,
  // which creates a local datagram socket as socket() would.
  template <class Socket>
  int open(int type, Socket local) {
    const int descriptor = local(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
    if (descriptor >= 0) {
      const std::lock_guard<std::mutex> guard(lock_);
      sockets_[descriptor] = OpenSocket{inodeOf(descriptor), 0, {}};
    }
    return descriptor;
  }

  // How many datagrams were sent since the last forget(), and how many of them on a socket that
  // would stay open in a program that the process executes.
  int sends() {
    const std::lock_guard<std::mutex> guard(lock_);
    return sends_;
  }
  int sendsOpenOnExec() {
    const std::lock_guard<std::mutex> guard(lock_);
    return sendsOpenOnExec_;
  }
  // The requests sent since the last forget(), each as "family command", for example
  // "nlctrl 3" or "nl80211 17 dump".
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  void forget() {
    const std::lock_guard<std::mutex> guard(lock_);
    sends_ = 0;
    sendsOpenOnExec_ = 0;
    commands_.clear();
    silent_ = false;
  }

  // nl80211 registered again under another number, as after its module was reloaded: the old
  // number is no family's any more.
  void renumberNl80211(uint16_t family) {
    const std::lock_guard<std::mutex> guard(lock_);
    family_ = family;
  }
  // A kernel that takes every request and answers none, until the next forget().
  void silence() {
    const std::lock_guard<std::mutex> guard(lock_);
    silent_ = true;
  }

  bool owns(int descriptor) {
    const std::lock_guard<std::mutex> guard(lock_);
    return find(descriptor) != nullptr;
  }

  int bind(int descriptor, const sockaddr* address, socklen_t length) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (address == nullptr || length < sizeof(sockaddr_nl) || address->sa_family != AF_NETLINK) {
      return failWith(EINVAL);
    }
    OpenSocket* socket = find(descriptor);
    if (socket == nullptr) {
      return failWith(EBADF);
    }
    const auto* netlink = reinterpret_cast<const sockaddr_nl*>(address);
    socket->port = netlink->nl_pid != 0 ? netlink->nl_pid : static_cast<uint32_t>(getpid());
    return 0;
  }

  int name(int descriptor, sockaddr* address, socklen_t* length) {
    const std::lock_guard<std::mutex> guard(lock_);
    const OpenSocket* socket = find(descriptor);
    if (socket == nullptr) {
      return failWith(EBADF);
    }
    sockaddr_nl netlink{};
    netlink.nl_family = AF_NETLINK;
    netlink.nl_pid = socket->port;
    fillAddress(netlink, address, length);
    return 0;
  }

  ssize_t send(int descriptor, const msghdr& message) {
    const bool closedOnExec = (fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0;
    std::string datagram;
    for (size_t i = 0; i < message.msg_iovlen; ++i) {
      datagram.append(static_cast<const char*>(message.msg_iov[i].iov_base),
                      message.msg_iov[i].iov_len);
    }
    const std::vector<WirelessCard> cards = cards_();
    const std::lock_guard<std::mutex> guard(lock_);
    OpenSocket* socket = find(descriptor);
    if (socket == nullptr) {
      return failWith(EBADF);
    }
    if (!silent_) {
      const std::vector<std::string> answers = answerNetlinkDatagram(cards, datagram, family_);
      socket->unread.insert(socket->unread.end(), answers.begin(), answers.end());
    }
    sends_ += 1;
    sendsOpenOnExec_ += closedOnExec ? 0 : 1;
    for (const std::string& request : requestsIn(datagram, family_)) {
      commands_.push_back(request);
    }
    return static_cast<ssize_t>(datagram.size());
  }

  // Hands out the next answer; with none, `wait` (the C library's receive on the local socket,
  // which nothing is sent to) waits as the socket's options say and fails with EAGAIN.
  template <class Wait>
  ssize_t receive(int descriptor, msghdr& message, int flags, Wait wait) {
    std::unique_lock<std::mutex> guard(lock_);
    OpenSocket* socket = find(descriptor);
    if (socket == nullptr) {
      return failWith(EBADF);
    }
    if (socket->unread.empty()) {
      guard.unlock();
      return wait();
    }
    const std::string datagram = socket->unread.front();
    if ((flags & MSG_PEEK) == 0 || netlink_detail::isReceiveOverrun(datagram)) {
      socket->unread.pop_front();
    }
    if (netlink_detail::isReceiveOverrun(datagram)) {
      return failWith(ENOBUFS);
    }
    size_t copied = 0;
    for (size_t i = 0; i < message.msg_iovlen && copied < datagram.size(); ++i) {
      const size_t part = std::min(message.msg_iov[i].iov_len, datagram.size() - copied);
      std::memcpy(message.msg_iov[i].iov_base, datagram.data() + copied, part);
      copied += part;
    }
    message.msg_flags = copied < datagram.size() ? MSG_TRUNC : 0;
    message.msg_controllen = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    socklen_t nameLength = message.msg_namelen;
    fillAddress(kernel, static_cast<sockaddr*>(message.msg_name), &nameLength);
    message.msg_namelen = message.msg_name != nullptr ? nameLength : 0;
    return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? datagram.size() : copied);
  }

 private:
  struct OpenSocket {
    ino_t inode;
    uint32_t port;
    std::deque<std::string> unread;
  };

  static int failWith(int error) {
    errno = error;
    return -1;
  }

  static ino_t inodeOf(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 ? status.st_ino : 0;
  }

  static void fillAddress(const sockaddr_nl& netlink, sockaddr* address, socklen_t* length) {
    if (address != nullptr && length != nullptr) {
      std::memcpy(address, &netlink, std::min<size_t>(*length, sizeof netlink));
      *length = sizeof netlink;
    }
  }

  // The socket behind the descriptor while it is still the one made here (a descriptor that
  // was closed and opened again is another file).
  OpenSocket* find(int descriptor) {
    const auto found = sockets_.find(descriptor);
    if (found == sockets_.end()) {
      return nullptr;
    }
    if (found->second.inode != inodeOf(descriptor)) {
      sockets_.erase(found);
      return nullptr;
    }
    return &found->second;
  }

  static std::vector<std::string> requestsIn(const std::string& datagram, uint16_t nl80211) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at + NLMSG_HDRLEN + GENL_HDRLEN <= datagram.size()) {
      nlmsghdr header{};
      std::memcpy(&header, &datagram[at], sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN) {
        break;
      }
      std::string family = header.nlmsg_type == GENL_ID_CTRL ? "nlctrl"
                           : header.nlmsg_type == nl80211
                               ? "nl80211"
                               : "family " + std::to_string(header.nlmsg_type);
      family += " " + std::to_string(static_cast<unsigned char>(datagram[at + NLMSG_HDRLEN]));
      if ((header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        family += " dump";
      }
      found.push_back(family);
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return found;
  }

  CardSource cards_;
  std::mutex lock_;
  int sends_ = 0;
  int sendsOpenOnExec_ = 0;
  uint16_t family_ = NL80211_FAMILY_ID;
  bool silent_ = false;
  std::vector<std::string> commands_;
  std::map<int, OpenSocket> sockets_;
};

}  // namespace fakes

// SPDX-License-Identifier: MIT
// Network status and wireless network name against the sandbox's real veth links, with a fake
// wireless driver (fakes/net_driver.cpp) in front of the kernel, which has no wireless
// extensions here.
#include <kavoplex.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "links.h"
#include "net_driver.h"

namespace {

using harness::E;
using harness::logIs;
using harness::observe;
using links::State;

using harness::MARK;

// One request that a call made: the interface's name and the request.
struct Probe {
  std::string name;
  uint32_t request;
  bool operator==(const Probe& other) const {
    return name == other.name && request == other.request;
  }
};

std::ostream& operator<<(std::ostream& out, const Probe& probe) {
  const char* request = probe.request == SIOCGIFADDR    ? "address"
                        : probe.request == SIOCGIFFLAGS ? "flags"
                        : probe.request == SIOCGIFINDEX ? "index"
                        : probe.request == SIOCGIWSTATS ? "statistics"
                                                        : "network name";
  return out << probe.name << " " << request;
}

Probe address(const char* name) { return {name, SIOCGIFADDR}; }
Probe flags(const char* name) { return {name, SIOCGIFFLAGS}; }
Probe statistics(const char* name) { return {name, SIOCGIWSTATS}; }
Probe networkName(const char* name) { return {name, SIOCGIWESSID}; }
Probe index(const char* name) { return {name, SIOCGIFINDEX}; }

// What the call since the last reset asked of the kernel through interface requests, and that
// it made all of them on one socket (the interface index of the nl80211 fallback too; the
// netlink socket is its own) and each request carried the family or data length that the
// request needs.
std::vector<Probe> probesMade() {
  std::vector<Probe> made;
  for (const fakes::InterfaceRequest& request : fakes::netDriver.requests) {
    made.push_back({request.name(), request.request});
    if (request.request == SIOCGIWSTATS) {
      EXPECT_EQ(static_cast<int>(sizeof(iw_statistics)), request.dataLength);
    } else if (request.request == SIOCGIWESSID) {
      EXPECT_EQ(IW_ESSID_MAX_SIZE, request.dataLength);
    } else {
      EXPECT_EQ(AF_INET, request.family);
    }
  }
  EXPECT_EQ(1, fakes::netDriver.socketCalls - fakes::netDriver.netlinkSocketCalls)
      << "one socket for all the call's interface requests";
  return made;
}

// The generic netlink requests that the calls since the last reset sent.
std::vector<std::string> netlinkRequests() { return fakes::netlinkSockets().requests(); }

// The same without the controller's look-ups of nl80211's number, which the library makes once
// per process (Network.Nl80211FamilyIsKeptPerProcessAndFoundAgain).
std::vector<std::string> nl80211Requests() {
  std::vector<std::string> requests = netlinkRequests();
  requests.erase(std::remove(requests.begin(), requests.end(), "nlctrl 3"), requests.end());
  return requests;
}

// nl80211's station dump, or its interface request.
const std::vector<std::string> STATION_REQUEST = {"nl80211 17 dump"};
const std::vector<std::string> INTERFACE_REQUEST = {"nl80211 5"};

void forgetProbes() {
  fakes::netDriver.requests.clear();
  fakes::netDriver.socketCalls = 0;
  fakes::netDriver.netlinkSocketCalls = 0;
  fakes::netlinkSockets().forget();
}

fakes::WirelessCard wirelessCard(const char* name, int level, bool dbm = true,
                                 fakes::WirelessApi api = fakes::WirelessApi::WEXT) {
  fakes::WirelessCard card;
  card.api = api;
  card.name = name;
  card.level = static_cast<int8_t>(level);
  card.quality = 41;
  card.noise = -92;
  card.updated = static_cast<uint8_t>(IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED |
                                      IW_QUAL_NOISE_UPDATED | (dbm ? IW_QUAL_DBM : 0));
  return card;
}

class Network : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    ETH_DEV[0] = TABLE[0];
    ETH_DEV[1] = TABLE[1];
    links::reset("eth0");
    links::reset("wlan0");
  }
  void TearDown() override {
    ETH_DEV[0] = TABLE[0];
    ETH_DEV[1] = TABLE[1];
  }

  // Sets both links, gives wlan0 the card when asked, and forgets what the setting asked.
  static void prepare(State wlan0, State eth0, const std::vector<fakes::WirelessCard>& cards) {
    links::set("wlan0", wlan0);
    links::set("eth0", eth0);
    fakes::netDriver.cards = cards;
    forgetProbes();
  }

  // Asks with a 16-byte buffer full of markers, announcing 3 bytes.
  static harness::BufferCall askStatus() {
    return harness::callWithBuffer(16, [](char* buffer) { return getNetStatus(buffer, 3); });
  }

  // The buffer after a status text: the text, its NUL, then the markers left alone.
  static std::string statusBuffer(const std::string& text) {
    return text + '\0' + std::string(16 - text.size() - 1, MARK);
  }

 private:
  static inline const char* const TABLE[2] = {ETH_DEV[0], ETH_DEV[1]};
};

TEST_F(Network, TableNamesWirelessThenWired) {
  ASSERT_NE(nullptr, ETH_DEV[0]);
  ASSERT_NE(nullptr, ETH_DEV[1]);
  EXPECT_STREQ("wlan0", ETH_DEV[0]);
  EXPECT_STREQ("eth0", ETH_DEV[1]);
}

// Which link decides, in table order, and which probes it takes to find out.
TEST_F(Network, StatusWalksTheTableInOrder) {
  struct Case {
    const char* what;
    State wlan0;
    State eth0;
    std::vector<fakes::WirelessCard> cards;
    std::string text;
    bool noInterfaceLogged;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"neither link up",
       State::DOWN,
       State::DOWN,
       {},
       "0",
       true,
       {address("wlan0"), flags("wlan0"), address("eth0"), flags("eth0")}},
      {"only eth0 connected",
       State::DOWN,
       State::CONNECTED,
       {wirelessCard("wlan0", -60)},
       "1",
       false,
       {address("wlan0"), flags("wlan0"), address("eth0"), flags("eth0")}},
      {"eth0 up without carrier",
       State::NO_ADDRESS,
       State::NO_CARRIER,
       {},
       "0",
       true,
       {address("wlan0"), address("eth0"), flags("eth0")}},
      {"wlan0 running without IPv4, eth0 down",
       State::NO_ADDRESS,
       State::DOWN,
       {wirelessCard("wlan0", -60)},
       "0",
       true,
       {address("wlan0"), address("eth0"), flags("eth0")}},
      {"wlan0 with IPv6 only, eth0 missing",
       State::IPV6_ONLY,
       State::MISSING,
       {wirelessCard("wlan0", -60)},
       "0",
       true,
       {address("wlan0"), address("eth0")}},
      {"both missing",
       State::MISSING,
       State::MISSING,
       {},
       "0",
       true,
       {address("wlan0"), address("eth0")}},
      {"both connected: wlan0 decides, eth0 is not probed",
       State::CONNECTED,
       State::CONNECTED,
       {wirelessCard("wlan0", -70)},
       "12",
       false,
       {address("wlan0"), flags("wlan0"), statistics("wlan0")}},
      {"wlan0 connected without carrier, eth0 connected",
       State::NO_CARRIER,
       State::CONNECTED,
       {wirelessCard("wlan0", -70)},
       "1",
       false,
       {address("wlan0"), flags("wlan0"), address("eth0"), flags("eth0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(c.wlan0, c.eth0, c.cards);
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(0, status.status);
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    if (c.noInterfaceLogged) {
      EXPECT_TRUE(logIs(status.log, {E("no interface has ip!")}));
    } else {
      EXPECT_EQ("", status.log);
    }
    EXPECT_EQ(c.probes, probesMade());
  }
}

// The signal level as a signed byte: the status text's bucket and NetworkOk's usable window.
TEST_F(Network, SignalLevelGivesBucketAndUsableWindow) {
  const std::string noQuality = "failed to get quality, result=4";
  struct Case {
    int level;
    bool dbm;
    std::string text;
    int online;
  };
  const Case cases[] = {
      {-128, true, "10", 0}, {-84, true, "10", 0}, {-83, true, "11", 1}, {-80, true, "11", 1},
      {-76, true, "11", 1},  {-75, true, "12", 1}, {-68, true, "12", 1}, {-67, true, "13", 1},
      {-10, true, "13", 1},  {-9, true, "10", 0},  {0, true, "10", 0},   {127, true, "10", 0},
      {-60, false, "10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.dbm ? " dBm" : ", not in dBm"));
    prepare(State::CONNECTED, State::DOWN, {wirelessCard("wlan0", c.level, c.dbm)});
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(0, status.status);
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    if (c.dbm) {
      EXPECT_EQ("", status.log);
    } else {
      EXPECT_TRUE(logIs(status.log, {E("failed to get quality, result=%d", 4)}));
    }
    forgetProbes();
    auto online = observe([] { return NetworkOk(); });
    EXPECT_EQ(c.online, online.result);
    EXPECT_EQ("", online.log);
    EXPECT_EQ(
        (std::vector<Probe>{flags("eth0"), flags("wlan0"), address("wlan0"), statistics("wlan0")}),
        probesMade());
  }
}

TEST_F(Network, WirelessWithoutStatisticsReportsTheWeakestText) {
  // wlan0 is a plain veth here: the driver refuses the statistics request.
  prepare(State::CONNECTED, State::DOWN, {});
  const harness::BufferCall status = askStatus();
  EXPECT_EQ(0, status.status);
  EXPECT_EQ(statusBuffer("10"), status.buffer);
  EXPECT_TRUE(logIs(status.log, {E("failed to get quality, result=%d", 4)}));
  EXPECT_EQ(KAVOPLEX_NETWORK_OFFLINE, observe([] { return NetworkOk(); }).result);
}

TEST_F(Network, OnlineAsksRunningBeforeAddressAndWiredFirst) {
  struct Case {
    const char* what;
    State wlan0;
    State eth0;
    int online;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"eth0 connected, wlan0 weak: wlan0 is not probed",
       State::CONNECTED,
       State::CONNECTED,
       1,
       {flags("eth0"), address("eth0")}},
      {"neither connected", State::DOWN, State::DOWN, 0, {flags("eth0"), flags("wlan0")}},
      {"eth0 without carrier",
       State::MISSING,
       State::NO_CARRIER,
       0,
       {flags("eth0"), flags("wlan0")}},
      {"eth0 running with IPv6 only, wlan0 without IPv4",
       State::NO_ADDRESS,
       State::IPV6_ONLY,
       0,
       {flags("eth0"), address("eth0"), flags("wlan0"), address("wlan0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(c.wlan0, c.eth0, {wirelessCard("wlan0", -90)});
    auto online = observe([] { return NetworkOk(); });
    EXPECT_EQ(c.online, online.result);
    EXPECT_EQ("", online.log);
    EXPECT_EQ(c.probes, probesMade());
  }
}

// The call's one socket: refused, every probe counts as a no; a second socket, were one asked
// for, would be refused, and the call answers as if nothing were refused.
TEST_F(Network, RefusedSocketCountsAsNotConnected) {
  struct Case {
    const char* what;
    int refuseFrom;
    std::string text;
    const char* message;
    int online;
    std::vector<Probe> statusProbes;
    std::vector<Probe> onlineProbes;
  };
  const std::vector<Case> cases = {
      {"the call's socket", 0, "0", "no interface has ip!", KAVOPLEX_NETWORK_OFFLINE, {}, {}},
      {"any socket after the call's first",
       1,
       "13",
       nullptr,
       KAVOPLEX_NETWORK_ONLINE,
       {address("wlan0"), flags("wlan0"), statistics("wlan0")},
       {flags("eth0"), flags("wlan0"), address("wlan0"), statistics("wlan0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(State::CONNECTED, State::DOWN, {wirelessCard("wlan0", -60)});
    fakes::netDriver.refuseSocketsFrom = c.refuseFrom;
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(0, status.status);
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    if (c.message != nullptr) {
      EXPECT_TRUE(logIs(status.log, {E("%s", c.message)}));
    } else {
      EXPECT_EQ("", status.log);
    }
    EXPECT_EQ(c.statusProbes, probesMade());

    forgetProbes();
    auto online = observe([] { return NetworkOk(); });
    EXPECT_EQ(c.online, online.result);
    EXPECT_EQ("", online.log);
    EXPECT_EQ(c.onlineProbes, probesMade());
  }
}

// A host may store its own names into the table: the walk probes them, and a connected one
// that is neither wlan0 nor eth0 decides "no connection".
TEST_F(Network, HostRewritesTheTable) {
  harness::mustRun(
      "ip link add abcdefghijklmno type veth peer name abc-peer &&"
      " ip link set abc-peer up && ip address add 10.9.8.7/24 dev abcdefghijklmno"
      " && ip link set abcdefghijklmno up");
  ASSERT_TRUE(links::reachesOperstate("abcdefghijklmno", "up"));
  prepare(State::MISSING, State::CONNECTED, {});
  ETH_DEV[0] = "abcdefghijklmnopqrstuvwxyz";
  const harness::BufferCall status = askStatus();
  EXPECT_EQ(0, status.status);
  EXPECT_EQ(statusBuffer("0"), status.buffer);
  EXPECT_TRUE(logIs(status.log, {E("no interface has ip!")}));
  const std::string cutName("abcdefghijklmno\0", IFNAMSIZ);
  ASSERT_EQ(2U, fakes::netDriver.requests.size());
  EXPECT_EQ(cutName, fakes::netDriver.requests[0].nameField);
  EXPECT_EQ(cutName, fakes::netDriver.requests[1].nameField);
  EXPECT_EQ((std::vector<Probe>{address("abcdefghijklmno"), flags("abcdefghijklmno")}),
            probesMade());

  forgetProbes();
  EXPECT_EQ(KAVOPLEX_NETWORK_ONLINE, observe([] { return NetworkOk(); }).result);
  EXPECT_EQ((std::vector<Probe>{flags("eth0"), address("eth0")}), probesMade());

  forgetProbes();
  ETH_DEV[0] = nullptr;
  const harness::BufferCall withoutFirst = askStatus();
  EXPECT_EQ(statusBuffer("1"), withoutFirst.buffer);
  EXPECT_EQ((std::vector<Probe>{address("eth0"), flags("eth0")}), probesMade());
  harness::mustRun("ip link delete abcdefghijklmno");
}

// ---- Wireless network name ----

class NetworkName : public Network {
 protected:
  static harness::BufferCall ask(const char* ifname, unsigned int size = 64) {
    return harness::callWithBuffer(64, [&](char* buffer) { return GetSSID(ifname, buffer, size); });
  }
  static fakes::WirelessCard namedCard(const char* ifname, const std::string& essid) {
    fakes::WirelessCard card = wirelessCard(ifname, -60);
    card.essid = essid;
    return card;
  }
};

TEST_F(NetworkName, CutsTheInterfaceNameTo15Characters) {
  fakes::netDriver.cards = {namedCard("wlan0-and-more-", "Guest")};
  const harness::BufferCall name = ask("wlan0-and-more-characters");
  EXPECT_EQ(0, name.status);
  EXPECT_EQ("Guest" + std::string(27, '\0') + std::string(32, MARK), name.buffer);
  ASSERT_EQ(1U, fakes::netDriver.requests.size());
  EXPECT_EQ(std::string("wlan0-and-more-\0", IFNAMSIZ), fakes::netDriver.requests[0].nameField);
}

TEST_F(NetworkName, FailsWithTheRequestsErrorText) {
  fakes::netDriver.cards = {namedCard("wlan0", "KavoHome")};
  // The logging library leaves errno changed: the line still shows the request's error.
  fakes::logGate.errnoLeftBehind = EACCES;
  struct Case {
    const char* ifname;
    const char* message;
  };
  for (const Case c : {Case{"eth0", "[kavoplex]GetSSID,ioctl: Operation not supported"},
                       Case{"nosuch0", "[kavoplex]GetSSID,ioctl: No such device"}}) {
    SCOPED_TRACE(c.ifname);
    const harness::BufferCall name = ask(c.ifname);
    EXPECT_EQ(-1, name.status);
    EXPECT_TRUE(logIs(name.log, {E("%s", c.message)}));
    EXPECT_EQ(std::string(64, MARK), name.buffer);
  }
  fakes::netDriver.refuseSocketsFrom = 0;
  const harness::BufferCall noSocket = ask("wlan0");
  EXPECT_EQ(-1, noSocket.status);
  EXPECT_TRUE(logIs(noSocket.log, {E("[kavoplex]GetSSID,socket: Too many open files")}));
  EXPECT_EQ(std::string(64, MARK), noSocket.buffer);
}

// ---- Through nl80211, where the wireless extensions are refused ----

// A card of a multi-link set (or a kernel without the wireless extensions): the wireless
// extensions refuse it, nl80211 answers. Associated with "KavoHome" unless told otherwise.
fakes::WirelessCard nl80211Card(int level, fakes::WirelessApi api = fakes::WirelessApi::NL80211,
                                const std::string& essid = "KavoHome", bool dbm = true) {
  fakes::WirelessCard card = wirelessCard("wlan0", level, dbm, api);
  card.essid = essid;
  return card;
}

// A multi-link station whose own signal is `top` with these links' signals (NO_SIGNAL: none).
constexpr int NO_SIGNAL = 1000;
fakes::WirelessCard multiLinkCard(int top, const std::vector<int>& links) {
  fakes::WirelessCard card = nl80211Card(top == NO_SIGNAL ? -60 : top, fakes::WirelessApi::NL80211,
                                         "KavoHome", top != NO_SIGNAL);
  for (const int level : links) {
    card.links.push_back(level == NO_SIGNAL
                             ? fakes::WirelessLink{false, 0}
                             : fakes::WirelessLink{true, static_cast<int8_t>(level)});
  }
  return card;
}

// The station's signal from nl80211 fills the record as a driver's dBm level would: the same
// buckets and usable window, and no line.
TEST_F(Network, Nl80211SignalGivesBucketAndUsableWindow) {
  struct Case {
    int level;
    std::string text;
    int online;
  };
  const Case cases[] = {
      {-128, "10", 0}, {-84, "10", 0}, {-83, "11", 1}, {-80, "11", 1}, {-76, "11", 1},
      {-75, "12", 1},  {-68, "12", 1}, {-67, "13", 1}, {-58, "13", 1}, {-10, "13", 1},
      {-9, "10", 0},   {0, "10", 0},   {127, "10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " dBm");
    prepare(State::CONNECTED, State::DOWN, {nl80211Card(c.level)});
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(0, status.status);
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    EXPECT_EQ("", status.log);
    EXPECT_EQ(
        (std::vector<Probe>{address("wlan0"), flags("wlan0"), statistics("wlan0"), index("wlan0")}),
        probesMade());
    EXPECT_EQ(STATION_REQUEST, nl80211Requests());
    forgetProbes();
    auto online = observe([] { return NetworkOk(); });
    EXPECT_EQ(c.online, online.result);
    EXPECT_EQ("", online.log);
    EXPECT_EQ(STATION_REQUEST, nl80211Requests());
  }
}

// A multi-link station's own signal where nl80211 gives one, else its strongest link's: every
// bucket edge through the links, in any order, beside links without a signal.
TEST_F(Network, MultiLinkStationTakesItsOwnSignalElseTheStrongestLinks) {
  struct Case {
    const char* what;
    fakes::WirelessCard card;
    std::string text;
    int online;
  };
  std::vector<Case> cases;
  const std::pair<int, const char*> edges[] = {{-84, "10"}, {-83, "11"}, {-76, "11"}, {-75, "12"},
                                               {-68, "12"}, {-67, "13"}, {-10, "13"}, {-9, "10"}};
  for (const auto& [level, text] : edges) {
    const int online = std::string(text) != "10" ? 1 : 0;
    cases.push_back(
        {"two links, the stronger second", multiLinkCard(NO_SIGNAL, {-100, level}), text, online});
    cases.push_back({"three links, the strongest first, one unmeasured",
                     multiLinkCard(NO_SIGNAL, {level, NO_SIGNAL, -110}), text, online});
  }
  cases.push_back(
      {"the station's own signal, weaker than a link's", multiLinkCard(-80, {-50, -60}), "11", 1});
  cases.push_back({"the station's own signal, stronger than the links'",
                   multiLinkCard(-60, {-90, -88, -85}), "13", 1});
  cases.push_back({"-72 and -58 dBm", multiLinkCard(NO_SIGNAL, {-72, -58}), "13", 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.card.links.front().level));
    prepare(State::CONNECTED, State::DOWN, {c.card});
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    EXPECT_EQ("", status.log);
    EXPECT_EQ(c.online, observe([] { return NetworkOk(); }).result);
    EXPECT_EQ(
        "KavoHome" + std::string(24, '\0') + std::string(32, MARK),
        harness::callWithBuffer(64, [](char* name) { return GetSSID("wlan0", name, 64); }).buffer);
  }
}

// The signal is the access point's, which a station interface's dump lists first: the stations
// after it (devices the card links with directly) are not what the set is connected through,
// whether they are stronger or weaker.
TEST_F(Network, Nl80211SignalIsTheAccessPointsListedFirst) {
  struct Case {
    int accessPoint;
    std::vector<int8_t> peers;
    std::string text;
    int online;
  };
  const Case cases[] = {
      {-80, {-50}, "11", 1},
      {-58, {-90, -85}, "13", 1},
      {-88, {-70, -60}, "10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("access point at " + std::to_string(c.accessPoint) + " dBm");
    fakes::WirelessCard card = nl80211Card(c.accessPoint);
    card.peers = c.peers;
    prepare(State::CONNECTED, State::DOWN, {card});
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(statusBuffer(c.text), status.buffer);
    EXPECT_EQ(STATION_REQUEST, nl80211Requests());
    EXPECT_EQ(c.online, observe([] { return NetworkOk(); }).result);
  }
}

// Where nl80211 has no signal either, answers what was not asked or loses the end of its
// answers, the probe fails as the refused request did: no link's signal is taken from a list that
// is broken anywhere.
TEST_F(Network, Nl80211WithoutSignalFailsAsBefore) {
  const auto faulty = [](fakes::LinkListFault fault) {
    fakes::WirelessCard card = multiLinkCard(NO_SIGNAL, {-72, -40});
    card.linkListFault = fault;
    return card;
  };
  const auto answering = [](fakes::AnswerFault fault) {
    fakes::WirelessCard card = nl80211Card(-60);
    card.answerFault = fault;
    return card;
  };
  struct Case {
    const char* what;
    fakes::WirelessCard card;
  };
  const Case cases[] = {
      {"no association", nl80211Card(-60, fakes::WirelessApi::NL80211, "")},
      {"no level in dBm", nl80211Card(-60, fakes::WirelessApi::NL80211, "KavoHome", false)},
      {"a multi-link station whose links carry no signal",
       multiLinkCard(NO_SIGNAL, {NO_SIGNAL, NO_SIGNAL})},
      {"the last link's entry cut short", faulty(fakes::LinkListFault::LAST_CUT_SHORT)},
      {"bytes left over after the links", faulty(fakes::LinkListFault::BYTES_LEFT_OVER)},
      {"a link without its ID", faulty(fakes::LinkListFault::NO_LINK_ID)},
      {"a link address of five bytes", faulty(fakes::LinkListFault::SHORT_ADDRESS)},
      {"the answer names another interface", answering(fakes::AnswerFault::OTHER_INTERFACE_INDEX)},
      {"the answer is of another family", answering(fakes::AnswerFault::OTHER_FAMILY)},
      {"the dump's end lost in an overrun", answering(fakes::AnswerFault::DUMP_OVERRUN)},
      {"nl80211 knows only another card",
       [] {
         fakes::WirelessCard other = nl80211Card(-60);
         other.name = "eth0";
         return other;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(State::CONNECTED, State::DOWN, {c.card});
    const harness::BufferCall status = askStatus();
    EXPECT_EQ(statusBuffer("10"), status.buffer);
    EXPECT_TRUE(logIs(status.log, {E("failed to get quality, result=%d", 4)}));
    EXPECT_EQ(STATION_REQUEST, nl80211Requests());
    EXPECT_EQ(KAVOPLEX_NETWORK_OFFLINE, observe([] { return NetworkOk(); }).result);
  }
}

// nl80211's family number is asked of the controller once per process, and again when the
// kernel says that the family is gone; while it has none, the next call asks first.
TEST_F(Network, Nl80211FamilyIsKeptPerProcessAndFoundAgain) {
  const fakes::WirelessCard card = nl80211Card(-58);
  prepare(State::CONNECTED, State::DOWN, {card});
  EXPECT_EQ(statusBuffer("13"), askStatus().buffer);
  forgetProbes();
  EXPECT_EQ(statusBuffer("13"), askStatus().buffer);
  EXPECT_EQ((std::vector<std::string>{"nl80211 17 dump"}), netlinkRequests());
  EXPECT_EQ(1, fakes::netDriver.netlinkSocketCalls);

  // The driver's module reloaded: nl80211 under another number.
  fakes::netlinkSockets().renumberNl80211(fakes::NL80211_FAMILY_ID + 1);
  forgetProbes();
  const harness::BufferCall renumbered = askStatus();
  EXPECT_EQ(statusBuffer("13"), renumbered.buffer);
  EXPECT_EQ("", renumbered.log);
  EXPECT_EQ((std::vector<std::string>{"family 28 17 dump", "nlctrl 3", "nl80211 17 dump"}),
            netlinkRequests());
  EXPECT_EQ(1, fakes::netDriver.netlinkSocketCalls) << "all on the call's one socket";
  forgetProbes();
  EXPECT_EQ(KAVOPLEX_NETWORK_ONLINE, NetworkOk());
  EXPECT_EQ((std::vector<std::string>{"nl80211 17 dump"}), netlinkRequests());

  // nl80211 gone altogether: the number is forgotten, so the next call asks the controller.
  fakes::netDriver.cards = {};
  forgetProbes();
  EXPECT_EQ(statusBuffer("10"), askStatus().buffer);
  EXPECT_EQ((std::vector<std::string>{"nl80211 17 dump", "nlctrl 3"}), netlinkRequests());
  forgetProbes();
  EXPECT_EQ(statusBuffer("10"), askStatus().buffer);
  EXPECT_EQ((std::vector<std::string>{"nlctrl 3"}), netlinkRequests());
  fakes::netlinkSockets().renumberNl80211(fakes::NL80211_FAMILY_ID);
}

// A kernel that never answers holds no call for longer than the wait for an answer (a second),
// and the call fails as the refused request did.
TEST_F(Network, Nl80211WaitForAnAnswerIsBounded) {
  constexpr double ANSWER_WAIT_SECONDS = 1.0;
  prepare(State::CONNECTED, State::DOWN, {nl80211Card(-58)});
  EXPECT_EQ(statusBuffer("13"), askStatus().buffer);  // the family number known
  forgetProbes();
  fakes::netlinkSockets().silence();
  const auto started = std::chrono::steady_clock::now();
  const harness::BufferCall status = askStatus();
  const harness::BufferCall name =
      harness::callWithBuffer(64, [](char* buffer) { return GetSSID("wlan0", buffer, 64); });
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(statusBuffer("10"), status.buffer);
  EXPECT_TRUE(logIs(status.log, {E("failed to get quality, result=%d", 4)}));
  EXPECT_EQ(-1, name.status);
  EXPECT_TRUE(logIs(name.log, {E("[kavoplex]GetSSID,ioctl: Operation not supported")}));
  EXPECT_EQ((std::vector<std::string>{"nl80211 17 dump", "nl80211 5"}), netlinkRequests());
  // One wait each, and room above them for a loaded machine.
  EXPECT_GE(waited.count(), 2 * ANSWER_WAIT_SECONDS * 0.95);
  EXPECT_LT(waited.count(), 2 * ANSWER_WAIT_SECONDS + 2 * harness::timeFactor());
}

// A card that answers both ways is asked only through the wireless extensions, and a card of
// the wireless extensions never leads to a netlink socket: no call more than before.
TEST_F(Network, WirelessExtensionsThatAnswerAreAllThatIsAsked) {
  for (const fakes::WirelessApi api : {fakes::WirelessApi::BOTH, fakes::WirelessApi::WEXT}) {
    SCOPED_TRACE(api == fakes::WirelessApi::BOTH ? "both" : "wireless extensions only");
    prepare(State::CONNECTED, State::DOWN, {nl80211Card(-70, api, "Home5")});
    const auto onlyWirelessExtensions = [](const std::vector<Probe>& expected) {
      EXPECT_EQ(expected, probesMade());
      EXPECT_EQ(0, fakes::netDriver.netlinkSocketCalls);
      EXPECT_EQ(std::vector<std::string>{}, netlinkRequests());
      forgetProbes();
    };
    EXPECT_EQ(statusBuffer("12"), askStatus().buffer);
    onlyWirelessExtensions({address("wlan0"), flags("wlan0"), statistics("wlan0")});
    EXPECT_EQ(KAVOPLEX_NETWORK_ONLINE, observe([] { return NetworkOk(); }).result);
    onlyWirelessExtensions({flags("eth0"), flags("wlan0"), address("wlan0"), statistics("wlan0")});
    const harness::BufferCall name =
        harness::callWithBuffer(64, [](char* buffer) { return GetSSID("wlan0", buffer, 64); });
    EXPECT_EQ("Home5" + std::string(27, '\0') + std::string(32, MARK), name.buffer);
    onlyWirelessExtensions({networkName("wlan0")});
  }
}

// An interface gone before its index was asked has none that nl80211 could be asked about: the
// call fails as the refused request did, with its error text, and asks nl80211 nothing.
TEST_F(Network, Nl80211IsNotAskedWithoutTheInterfacesIndex) {
  prepare(State::CONNECTED, State::DOWN, {nl80211Card(-60)});
  fakes::netDriver.vanishedAtRequest = SIOCGIFINDEX;
  const harness::BufferCall status = askStatus();
  EXPECT_EQ(statusBuffer("10"), status.buffer);
  EXPECT_TRUE(logIs(status.log, {E("failed to get quality, result=%d", 4)}));
  EXPECT_EQ(KAVOPLEX_NETWORK_OFFLINE, observe([] { return NetworkOk(); }).result);
  const harness::BufferCall name =
      harness::callWithBuffer(64, [](char* buffer) { return GetSSID("wlan0", buffer, 64); });
  EXPECT_EQ(-1, name.status);
  EXPECT_TRUE(logIs(name.log, {E("[kavoplex]GetSSID,ioctl: Operation not supported")}));
  EXPECT_EQ(std::vector<std::string>{}, nl80211Requests());
}

// Every socket of the fallback is closed before the call returns, and closed on exec while it
// is open: one a call, one request on it.
TEST_F(Network, Nl80211SocketsAreClosedOnExecAndClosed) {
  prepare(State::CONNECTED, State::DOWN, {nl80211Card(-60)});
  EXPECT_EQ(statusBuffer("13"), askStatus().buffer);  // the family number known
  forgetProbes();
  const std::set<int> before = harness::openDescriptors();
  EXPECT_EQ(statusBuffer("13"), askStatus().buffer);
  EXPECT_EQ(KAVOPLEX_NETWORK_ONLINE, NetworkOk());
  char name[32];
  EXPECT_EQ(0, GetSSID("wlan0", name, sizeof name));
  EXPECT_EQ(0, GetSSID("eth0", name, sizeof name) + 1);
  EXPECT_EQ(before, harness::openDescriptors());
  EXPECT_EQ(4, fakes::netDriver.netlinkSocketCalls);
  EXPECT_EQ(4, fakes::netlinkSockets().sends());
  EXPECT_EQ(0, fakes::netlinkSockets().sendsOpenOnExec());
}

// The library keeps, for each interface, which of the kernel's wireless interfaces gave its last
// answer about it: the wireless extensions where they answered, nl80211 where they refused,
// whatever nl80211 then answered.
TEST_F(Network, WirelessSourceIsThePathOfTheLastAnswer) {
  EXPECT_EQ(KAVOPLEX_WIRELESS_SOURCE_NONE, getWirelessSource("never-asked0"));
  EXPECT_EQ(KAVOPLEX_WIRELESS_SOURCE_NONE, getWirelessSource(nullptr));
  struct Case {
    const char* what;
    fakes::WirelessCard card;
    int source;
  };
  const Case cases[] = {
      {"wireless extensions", nl80211Card(-60, fakes::WirelessApi::WEXT), 1},
      {"nl80211 only", nl80211Card(-60), 2},
      {"both: the wireless extensions answer", nl80211Card(-60, fakes::WirelessApi::BOTH), 1},
      {"nl80211 without a signal", nl80211Card(-60, fakes::WirelessApi::NL80211, "", false), 2},
      {"no level in dBm from the wireless extensions",
       nl80211Card(-60, fakes::WirelessApi::WEXT, "KavoHome", false), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(State::CONNECTED, State::DOWN, {c.card});
    askStatus();
    EXPECT_EQ(c.source, getWirelessSource("wlan0"));
    NetworkOk();
    EXPECT_EQ(c.source, getWirelessSource("wlan0"));
  }
  // Each interface its own: GetSSID's name, as the kernel takes it (15 characters).
  prepare(State::CONNECTED, State::DOWN, {nl80211Card(-60, fakes::WirelessApi::WEXT)});
  char name[32];
  EXPECT_EQ(0, GetSSID("wlan0", name, sizeof name));
  EXPECT_EQ(-1, GetSSID("eth0", name, sizeof name));
  EXPECT_EQ(-1, GetSSID("interface-named-long", name, sizeof name));
  EXPECT_EQ(KAVOPLEX_WIRELESS_SOURCE_WEXT, getWirelessSource("wlan0"));
  EXPECT_EQ(KAVOPLEX_WIRELESS_SOURCE_NL80211, getWirelessSource("eth0"));
  EXPECT_EQ(KAVOPLEX_WIRELESS_SOURCE_NL80211, getWirelessSource("interface-named"));
}

// Whichever interface gives the name, the caller gets at most its first 31 bytes, NUL-filled to 32.
TEST_F(NetworkName, CopiesAtMost31BytesAndFillsTo32) {
  const std::string longest = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes, no NUL
  struct Case {
    std::string essid;
    std::string first32;
  };
  const Case cases[] = {
      {"Home5", "Home5" + std::string(27, '\0')},
      {longest, longest.substr(0, 31) + '\0'},
      {"", std::string(32, '\0')},  // associated with no network: no name
      {std::string("ab\0cd", 5), "ab" + std::string(30, '\0')},
  };
  struct Way {
    const char* name;
    fakes::WirelessApi api;
    std::vector<Probe> probes;
    std::vector<std::string> netlink;
  };
  const Way ways[] = {
      {"wireless extensions", fakes::WirelessApi::WEXT, {networkName("wlan0")}, {}},
      {"nl80211",
       fakes::WirelessApi::NL80211,
       {networkName("wlan0"), index("wlan0")},
       INTERFACE_REQUEST},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": network name '" + c.essid + "'");
      fakes::netDriver.cards = {nl80211Card(-60, way.api, c.essid)};
      forgetProbes();
      const harness::BufferCall name = ask("wlan0", 32);
      EXPECT_EQ(0, name.status);
      EXPECT_EQ("", name.log);
      EXPECT_EQ(c.first32 + std::string(32, MARK), name.buffer);
      EXPECT_EQ(way.probes, probesMade());
      EXPECT_EQ(way.netlink, nl80211Requests());
    }
  }
}

// An interface that nl80211 does not know as a wireless one fails with the refused request's
// error text, whatever nl80211 answered.
TEST_F(NetworkName, Nl80211FailsWithTheRequestsErrorText) {
  fakes::netDriver.cards = {nl80211Card(-60)};
  fakes::logGate.errnoLeftBehind = EACCES;
  struct Case {
    const char* ifname;
    const char* message;
    std::vector<std::string> requests;
  };
  for (const Case& c :
       {Case{"eth0", "[kavoplex]GetSSID,ioctl: Operation not supported", INTERFACE_REQUEST},
        Case{"nosuch0", "[kavoplex]GetSSID,ioctl: No such device", {}}}) {
    SCOPED_TRACE(c.ifname);
    forgetProbes();
    const harness::BufferCall name = ask(c.ifname);
    EXPECT_EQ(-1, name.status);
    EXPECT_TRUE(logIs(name.log, {E("%s", c.message)}));
    EXPECT_EQ(std::string(64, MARK), name.buffer);
    EXPECT_EQ(c.requests, nl80211Requests());
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The calls that the exported functions make of the C library, counted by the fault interposer
// (interposers/faults.cpp, linked into this executable): each reader makes the fewest its answer
// needs, a parse takes no lock of libxml2's, and warm calls allocate nothing. The platform
// libraries are the stand-ins, fed from the environment.
#include <kavoplex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "harness.h"
#include "paths.h"
#include "prepared_set.h"

namespace {

using prepared::connectWlan0;
using prepared::prepareReaders;
using prepared::prepareRecordAndSeed;

// ---- The fewest system calls ----

// The calls of each kind that one call of a function makes, counted through the fault
// interposer once the libraries it needs are loaded: each reader opens its file, checks that it is
// a regular file, reads it once and closes it, and looks at nothing else.
class SystemCalls : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    faults::noteCodeRanges();
    unsetenv("LOGLEVEL_LEVEL");
    setenv("HW_FEATURE_CODE", "FC", 1);
  }

  // What one call of `call` made, by kind, after a first call has loaded what it needs.
  static std::map<std::string, long> callsOf(const std::function<void()>& call) {
    call();
    std::fill(std::begin(faults::counted), std::end(faults::counted), 0);
    faults::counting = true;
    call();
    faults::counting = false;
    std::map<std::string, long> made;
    for (int kind = 0; kind < faults::COUNTED_KINDS; ++kind) {
      if (!faults::isAllocation(kind) && faults::counted[kind] != 0) {
        made[faults::kindName(kind)] = faults::counted[kind];
      }
    }
    return made;
  }
};

// Parses from several threads at once must not queue behind a lock of libxml2's: a parse takes
// none once the thread has parsed before.
TEST_F(SystemCalls, ParseTakesNoLockOfLibxml2) {
  if (!LOCKS_COUNTED) {
    GTEST_SKIP() << "ThreadSanitizer keeps the mutexes to itself";
  }
  prepareReaders();
  char serial[48];
  ASSERT_EQ(0, parse_DevSerial_File(serial, 41));
  foreignLocks = 0;
  faults::counting = true;
  for (int parse = 0; parse < 3; ++parse) {
    EXPECT_EQ(0, parse_DevSerial_File(serial, 41));
  }
  faults::counting = false;
  EXPECT_EQ(0, foreignLocks.load());
}

TEST_F(SystemCalls, EachReaderMakesTheFewestItsAnswerNeeds) {
  using Calls = std::map<std::string, long>;
  const Calls oneFile = {{"open", 1}, {"fstat", 1}, {"read", 1}, {"close", 1}};
  Calls serial = oneFile;
  serial["stat"] = 1;  // the size taken before the parse
  Calls cachedSerial = serial;
  cachedSerial["access"] = 1;  // the existence test
  Calls guid = oneFile;
  guid["lstat"] = 1;  // whether the record is there
  const Calls urlGuid = {{"access", 1}, {"open", 3}, {"fstat", 3}, {"read", 3}, {"close", 3}};
  // /proc/mounts shows no size: only a read that gives nothing tells its end.
  Calls wholeMountTable = oneFile;
  wholeMountTable["read"] = 2;
  char buffer[48];
  struct Case {
    const char* name;
    std::function<void()> call;
    Calls expected;
  };
  const std::vector<Case> cases = {
      {"getCountryID", [&] { getCountryID(buffer, 4); }, oneFile},
      {"getLanguage", [&] { getLanguage(buffer, 4); }, oneFile},
      {"HW_GetFullHWMac", [&] { HW_GetFullHWMac(buffer, 18); }, oneFile},
      {"getStoreStatus, nothing mounted", [&] { getStoreStatus(buffer, 2); }, wholeMountTable},
      {"parse_DevSerial_File", [&] { parse_DevSerial_File(buffer, 41); }, serial},
      {"voplex_getDeviceSerial", [&] { voplex_getDeviceSerial(buffer, 41); }, cachedSerial},
      {"QN_DEVICE_GET_DEVICEID",
       [] {
         CompositeDeviceId id;
         QN_DEVICE_GET_DEVICEID(&id);
       },
       cachedSerial},
      {"GetDeviceGuid", [&] { GetDeviceGuid(buffer, 37); }, guid},
      {"GetDeviceGuidwithUrl", [&] { GetDeviceGuidwithUrl("u", 1, buffer, 37); }, urlGuid},
      {"getParseFileSize", [] { getParseFileSize(paths::RESPONSE); }, {{"stat", 1}}},
      // A secret met before costs its read alone: its directory was synced at the first call.
      {"kavoplexAppId", [&] { kavoplexAppId("com.example.news", buffer, 37); }, oneFile},
      {"kavoplexLimitTracking, asked", [] { kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK); },
       oneFile},
      // One socket for all the requests of a call: wlan0's address, flags and statistics.
      {"getNetStatus, wlan0 connected",
       [&] { getNetStatus(buffer, 8); },
       {{"socket", 1}, {"ioctl", 3}, {"close", 1}}},
      // eth0's flags, then wlan0's flags, address and statistics.
      {"NetworkOk, wlan0 connected",
       [] { NetworkOk(); },
       {{"socket", 1}, {"ioctl", 4}, {"close", 1}}},
  };
  prepareRecordAndSeed();
  connectWlan0();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, callsOf(c.call));
  }
  // Where the wireless extensions are refused, the interface's index on the same socket, then
  // one request to nl80211 on a netlink socket of the call's own, its wait bounded, one read of
  // the answer: no controller round trip once nl80211's number is known, no acknowledgement.
  const Calls nl80211 = {{"setsockopt", 1}, {"sendmsg", 1}, {"recvmsg", 1}};
  const auto withNl80211 = [&](Calls calls) {
    calls.insert(nl80211.begin(), nl80211.end());
    return calls;
  };
  const std::vector<Case> nl80211Cases = {
      {"getNetStatus through nl80211", [&] { getNetStatus(buffer, 8); },
       withNl80211({{"socket", 2}, {"ioctl", 4}, {"close", 2}})},
      {"NetworkOk through nl80211", [] { NetworkOk(); },
       withNl80211({{"socket", 2}, {"ioctl", 5}, {"close", 2}})},
      {"GetSSID through nl80211", [&] { GetSSID("wlan0", buffer, 32); },
       withNl80211({{"socket", 2}, {"ioctl", 2}, {"close", 2}})},
  };
  prepared::wirelessCard("nl80211");
  for (const Case& c : nl80211Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, callsOf(c.call));
  }
  connectWlan0();
  // A mount table that holds the marker in its first read's bytes is read no further.
  harness::mustRun("mkdir -p /tmp/mnt/usb/sda1 && mount -t tmpfs usb /tmp/mnt/usb/sda1");
  EXPECT_EQ(oneFile, callsOf([&] { getStoreStatus(buffer, 2); }));
}

// ---- Allocations ----

// Once a first call has loaded and set up what it needs, a getter, and a write of the record or
// the seed, the secret or the choice, allocates nothing: no malloc, calloc or realloc of the
// library's or of the libraries it calls (libcrypto's digests and HMAC included), nor of the C++
// runtime's operator new.
TEST_F(SystemCalls, WarmCallsAllocateNothing) {
  if (!MALLOC_FAILS) {
    GTEST_SKIP() << "the sanitizers' allocator is not stood in front of";
  }
  constexpr int CALLS = 20;
  char buffer[48];
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"getCountryID", [&] { getCountryID(buffer, 4); }},
      {"getLanguage", [&] { getLanguage(buffer, 4); }},
      {"getStoreStatus", [&] { getStoreStatus(buffer, 2); }},
      {"HW_GetFullHWMac", [&] { HW_GetFullHWMac(buffer, 18); }},
      {"getNetStatus", [&] { getNetStatus(buffer, 8); }},
      {"NetworkOk", [] { NetworkOk(); }},
      {"GetSSID", [&] { GetSSID("wlan0", buffer, 32); }},
      {"getWirelessSource", [] { getWirelessSource("wlan0"); }},
      {"GetDeviceGuid", [&] { GetDeviceGuid(buffer, 37); }},
      {"GetDeviceGuidwithUrl", [&] { GetDeviceGuidwithUrl("u", 1, buffer, 37); }},
      {"readStrFromFile", [&] { readStrFromFile(paths::MODEL_NAME, buffer, 8); }},
      {"SysTimeInvalid", [] { SysTimeInvalid(); }},
      {"getParseFileSize", [] { getParseFileSize(paths::RESPONSE); }},
      {"GenerateDeviceId, no record",
       [] {
         unlink(paths::DEVICE_ID);
         GenerateDeviceId();
       }},
      {"GenerateSystemTime", [] { GenerateSystemTime(); }},
      {"kavoplexAppId", [&] { kavoplexAppId("com.example.news", buffer, 37); }},
      {"kavoplexResetAppIds", [] { kavoplexResetAppIds(); }},
      {"kavoplexLimitTracking, asked", [] { kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK); }},
      {"kavoplexLimitTracking, set", [] { kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON); }},
  };
  // Where the wireless extensions are refused, the same through nl80211: its answers are read
  // on the stack.
  const std::vector<std::pair<const char*, std::function<void()>>> nl80211Cases = {
      {"getNetStatus through nl80211", [&] { getNetStatus(buffer, 8); }},
      {"NetworkOk through nl80211", [] { NetworkOk(); }},
      {"GetSSID through nl80211", [&] { GetSSID("wlan0", buffer, 32); }},
  };
  const auto allocateNothing = [&](const char* name, const std::function<void()>& call) {
    SCOPED_TRACE(name);
    call();
    std::fill(std::begin(faults::counted), std::end(faults::counted), 0);
    faults::counting = true;
    for (int n = 0; n < CALLS; ++n) {
      call();
    }
    faults::counting = false;
    for (const int kind :
         {int{faults::MALLOC}, int{faults::CALLOC}, int{faults::REALLOC}, int{faults::NEW}}) {
      EXPECT_EQ(0, faults::counted[kind]) << faults::kindName(kind);
    }
  };
  prepareRecordAndSeed();
  connectWlan0();
  for (const auto& [name, call] : cases) {
    allocateNothing(name, call);
  }
  prepared::wirelessCard("nl80211");
  for (const auto& [name, call] : nl80211Cases) {
    allocateNothing(name, call);
  }
  connectWlan0();
}

}  // namespace

// SPDX-License-Identifier: MIT
// What lies at the fixed paths, on the links and in the platform's answers before a call, for the
// tests of the writers and those that stand behind the fault interposer.
#pragma once

#include <kavoplex.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes.h"
#include "harness.h"
#include "links.h"
#include "paths.h"

namespace prepared {

using harness::writeFile;

inline constexpr char MAC[] = "00:1a:2b:3c:4d:5e";
inline constexpr char URL[] = "http://portal.example/app";
inline const std::string OLD_SEED = std::string("160000000012345") + '\0';
inline const std::string OLD_SECRET(KAVOPLEX_APP_SECRET_SIZE, '\x5e');
inline const std::string OLD_ANSWER =
    "<response><resultCode>0</resultCode><devSerial>SN-OLD</devSerial></response>";

// The clock at a fixed moment, no log line, and the platform libraries' answers.
inline void preparePlatform() {
  fakes::clock.enabled = true;
  fakes::clock.now = {1700000000, 123456};
  unsetenv("LOGLEVEL_LEVEL");  // the stand-in logging library writes no line
  setenv("HW_FEATURE_CODE", "FC", 1);
  setenv("HW_CDN_INFO", "xy", 1);
  setenv("QNSDK_DEV_SERIAL", "SN42", 1);
}

// The key's application identifier, which the call must give.
inline std::string appIdFor(const char* key) {
  char id[KAVOPLEX_APP_ID_SIZE] = {};
  EXPECT_EQ(KAVOPLEX_APP_ID_OK, kavoplexAppId(key, id, sizeof id));
  return std::string(id, strnlen(id, sizeof id));
}

// The URL's GUID, which the call must give.
inline std::string guidFor(const char* url) {
  char guid[KAVOPLEX_GUID_SIZE] = {};
  EXPECT_EQ(KAVOPLEX_URL_GUID_OK,
            GetDeviceGuidwithUrl(url, static_cast<int>(std::strlen(url)), guid, sizeof guid));
  return std::string(guid, strnlen(guid, sizeof guid));
}

inline void prepareReaders() {
  writeFile(paths::COUNTRY, "USA");
  writeFile(paths::LANGUAGE, "deu");
  writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  writeFile(paths::MODEL_NAME, "M1\n");
  writeFile(paths::RESPONSE, OLD_ANSWER);
}

inline void prepareRecordAndSeed() {
  prepareReaders();
  writeFile(paths::DEVICE_ID, "0123456789abcdef001a");
  writeFile(paths::SEED_TIME, std::string("170000000012345\0", 16));
  writeFile(paths::APP_SECRET, OLD_SECRET);
  writeFile(paths::LIMIT_TRACKING, "1");
}

// wlan0's card, answered through `api` (wext, nl80211 or both); written before every run, since
// the scenarios of one test take turns.
inline void wirelessCard(const char* api) {
  writeFile("/tmp/wireless-state",
            std::string("card=wlan0\nlevel=-58\napi=") + api + "\nessid=KavoHome");
  setenv("KAVOPLEX_FAKE_WIRELESS_STATE", "/tmp/wireless-state", 1);
}

// wlan0 connected and eth0 up without a carrier, set once: the links stay as they are. The card
// answers the wireless extensions.
inline void connectWlan0() {
  static bool connected = false;
  if (!connected) {
    links::set("wlan0", links::State::CONNECTED);
    links::set("eth0", links::State::NO_CARRIER);
    connected = true;
  }
  wirelessCard("wext");
}

}  // namespace prepared

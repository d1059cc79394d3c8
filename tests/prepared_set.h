// SPDX-License-Identifier: MIT
// What lies at the fixed paths and on the links before a call, for the tests that stand behind
// the fault interposer.
#pragma once

#include <cstdlib>
#include <string>

#include "harness.h"
#include "links.h"
#include "paths.h"

namespace prepared {

using harness::writeFile;

inline const std::string ANSWER =
    "<response><resultCode>0</resultCode><devSerial>SN-OLD</devSerial></response>";

inline void prepareReaders() {
  writeFile(paths::COUNTRY, "USA");
  writeFile(paths::LANGUAGE, "deu");
  writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  writeFile(paths::MODEL_NAME, "M1\n");
  writeFile(paths::RESPONSE, ANSWER);
}

inline void prepareRecordAndSeed() {
  prepareReaders();
  writeFile(paths::DEVICE_ID, "0123456789abcdef001a");
  writeFile(paths::SEED_TIME, std::string("170000000012345\0", 16));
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

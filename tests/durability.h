// SPDX-License-Identifier: MIT
// What the durability tests share: the set they start from, and how they look at a file and what
// lies beside it.
#pragma once

#include <kavoplex.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "fakes.h"
#include "file_calls.h"
#include "harness.h"
#include "paths.h"

namespace durability {

using harness::readFile;
using harness::writeFile;

inline constexpr char MAC[] = "00:1a:2b:3c:4d:5e";
inline constexpr char URL[] = "http://portal.example/app";
inline const std::string OLD_SEED = std::string("160000000012345") + '\0';
inline const std::string OLD_ANSWER =
    "<response><resultCode>0</resultCode><devSerial>SN-OLD</devSerial></response>";

using harness::namesBeside;

inline void removeBeside(const std::string& target) {
  const std::string directory = target.substr(0, target.rfind('/'));
  for (const std::string& name : namesBeside(target)) {
    ::unlink((directory + "/" + name).c_str());
  }
}

// The target's bytes, or none when no file is there.
inline std::optional<std::string> contentOf(const std::string& target) {
  struct stat status {};
  if (lstat(target.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return readFile(target);
}

inline std::string guidFor(const char* url) {
  char guid[KAVOPLEX_GUID_SIZE] = {};
  EXPECT_EQ(KAVOPLEX_URL_GUID_OK,
            GetDeviceGuidwithUrl(url, static_cast<int>(std::strlen(url)), guid, sizeof guid));
  return std::string(guid, strnlen(guid, sizeof guid));
}

class Durability : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::mustRun(std::string("ip link set eth0 address ") + MAC);
    writeFile(paths::MODEL_NAME, "M1\n");
    fakes::clock.enabled = true;
    fakes::clock.now = {1700000000, 123456};
    unsetenv("LOGLEVEL_LEVEL");  // the stand-in logging library writes no line
    setenv("HW_FEATURE_CODE", "FC", 1);
    setenv("HW_CDN_INFO", "xy", 1);
    setenv("QNSDK_DEV_SERIAL", "SN42", 1);
    calls::renameat2Refused = false;
    calls::linkRefused = false;
    calls::unknownTypes = false;
    calls::beforeRandom = nullptr;
    calls::afterLstat = nullptr;
  }
};

}  // namespace durability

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
#include "prepared_set.h"

namespace durability {

using harness::readFile;
using harness::writeFile;

using harness::namesBeside;
using prepared::appIdFor;
using prepared::guidFor;
using prepared::MAC;
using prepared::OLD_ANSWER;
using prepared::OLD_SECRET;
using prepared::OLD_SEED;
using prepared::URL;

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

class Durability : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::mustRun(std::string("ip link set eth0 address ") + MAC);
    writeFile(paths::MODEL_NAME, "M1\n");
    prepared::preparePlatform();
    calls::renameat2Refusal = 0;
    calls::linkRefused = false;
    calls::unknownTypes = false;
    calls::beforeRandom = nullptr;
    calls::predictableRandom = false;
    calls::afterLstat = nullptr;
  }
};

}  // namespace durability

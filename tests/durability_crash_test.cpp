// SPDX-License-Identifier: MIT
// The files that hold the set's identity under crashes: a writer killed at each of its calls in
// turn leaves the old file or the new one, and the next write clears away what it left.
//
// The interposer is interposers/file_calls.cpp, linked into this executable. The platform
// libraries are the stand-ins; only the clock is faked, and only where a test fixes it.
#include <kavoplex.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "durability.h"
#include "file_calls.h"
#include "harness.h"
#include "paths.h"

namespace {

using durability::contentOf;
using durability::Durability;
using durability::namesBeside;
using durability::OLD_ANSWER;
using durability::OLD_SECRET;
using durability::OLD_SEED;
using durability::removeBeside;
using durability::URL;
using harness::startChild;
using harness::waitFor;
using harness::writeFile;

// ---- A writer killed at each of its calls ----

// One writer, what lies at its target before it runs, and what must be true after a kill.
struct Writer {
  const char* name;
  const char* target;
  std::optional<std::string> before;  // none: the target is missing
  std::function<int()> write;
  // A later write, of another process, that must clear away whatever a killed writer left
  // beside the target; 0 when it succeeded.
  std::function<int()> writeAgain;
  // What the writer's file system or system-call filter refuses: renameat2's error with a flag
  // (0: none), and whether links are refused.
  int renameat2Refusal = 0;
  bool linkRefused = false;
};

std::vector<Writer> writers() {
  const auto fetch = [] {
    char serial[48];
    return getDeviceSerialFromQuenMedia(serial, 41);
  };
  const auto seedAgain = [] { return GenerateSystemTime(); };
  const auto firstSeed = [] {
    char guid[KAVOPLEX_GUID_SIZE];
    return GetDeviceGuidwithUrl(URL, 5, guid, sizeof guid);
  };
  // The secret's bytes are the same in every child (calls::predictableRandom), so that a child
  // killed after its write leaves exactly the secret that an undisturbed one puts in place.
  const auto firstSecret = [] {
    char id[KAVOPLEX_APP_ID_SIZE];
    return kavoplexAppId("com.example.news", id, sizeof id);
  };
  const auto reset = [] { return kavoplexResetAppIds(); };
  const auto limitTracking = [] {
    return kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON) == KAVOPLEX_LIMIT_TRACKING_ON ? 0 : 1;
  };
  return {
      {"GenerateDeviceId, no record", paths::DEVICE_ID, std::nullopt,
       [] { return GenerateDeviceId(); },
       [] {
         ::unlink(paths::DEVICE_ID);
         return GenerateDeviceId();
       }},
      {"GenerateSystemTime over a seed", paths::SEED_TIME, OLD_SEED,
       [] { return GenerateSystemTime(); }, seedAgain},
      {"GetDeviceGuidwithUrl, first seed", paths::SEED_TIME, std::nullopt, firstSeed, seedAgain},
      // The link, then the look and the rename under the directory's lock.
      {"GetDeviceGuidwithUrl, first seed, renameat2 refused by a filter", paths::SEED_TIME,
       std::nullopt, firstSeed, seedAgain, EPERM},
      {"GetDeviceGuidwithUrl, first seed, renameat2 and links refused", paths::SEED_TIME,
       std::nullopt, firstSeed, seedAgain, EPERM, true},
      {"kavoplexAppId, first secret", paths::APP_SECRET, std::nullopt, firstSecret, reset},
      {"kavoplexAppId, first secret, renameat2 refused by a filter", paths::APP_SECRET,
       std::nullopt, firstSecret, reset, EPERM},
      {"kavoplexAppId, first secret, renameat2 and links refused", paths::APP_SECRET, std::nullopt,
       firstSecret, reset, EPERM, true},
      {"kavoplexResetAppIds over a secret", paths::APP_SECRET, OLD_SECRET, reset, reset},
      {"kavoplexLimitTracking over a choice", paths::LIMIT_TRACKING, std::string("0"),
       limitTracking, limitTracking},
      {"getDeviceSerialFromQuenMedia over an answer", paths::RESPONSE, OLD_ANSWER, fetch, fetch},
      {"getDeviceSerialFromQuenMedia, no answer", paths::RESPONSE, std::nullopt, fetch, fetch},
  };
}

void prepare(const Writer& writer) {
  removeBeside(writer.target);
  if (writer.before) {
    writeFile(writer.target, *writer.before);
  }
}

// Runs the writer in a child that dies just before its call number `killAt` (0: never);
// whether it died.
bool runKilledAt(const Writer& writer, long killAt) {
  const pid_t child = startChild([&] {
    calls::renameat2Refusal = writer.renameat2Refusal;
    calls::linkRefused = writer.linkRefused;
    calls::predictableRandom = true;
    calls::counted = 0;
    calls::killAt = killAt;
    calls::armed = true;
    writer.write();
    calls::armed = false;
    return 0;
  });
  const int status = waitFor(child);
  EXPECT_TRUE(status == 0 || status == calls::KILLED) << "exit status " << status;
  return status == calls::KILLED;
}

TEST_F(Durability, AWriterKilledAtAnyOfItsCallsLeavesTheOldFileOrTheNew) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    // Undisturbed first: what the writer puts in place, and every library loaded before the
    // children start.
    prepare(writer);
    ASSERT_EQ(0, writer.write());
    prepare(writer);
    ASSERT_FALSE(runKilledAt(writer, 0));
    const std::optional<std::string> after = contentOf(writer.target);
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(writer.before, after);

    long killPoints = 0;
    for (long killAt = 1; killAt < 1000; ++killAt) {
      prepare(writer);
      if (!runKilledAt(writer, killAt)) {
        break;
      }
      ++killPoints;
      SCOPED_TRACE("killed before call " + std::to_string(killAt));
      const std::optional<std::string> left = contentOf(writer.target);
      EXPECT_TRUE(left == writer.before || left == after)
          << (left ? "partial or foreign: " + *left : std::string("lost"));
      // A process clears away what killed writers left at its first write of the target.
      EXPECT_EQ(0, harness::inNewProcess(writer.writeAgain));
      EXPECT_EQ(std::set<std::string>{std::strrchr(writer.target, '/') + 1},
                namesBeside(writer.target))
          << "the next process's write clears away what the killed one left";
    }
    EXPECT_LT(10, killPoints);
    std::printf("crash: %s: killed at each of %ld calls\n", writer.name, killPoints);
  }
}

}  // namespace

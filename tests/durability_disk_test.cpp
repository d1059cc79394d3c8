// SPDX-License-Identifier: MIT
// The files that hold the set's identity under power cuts and swapped names: on flash, every new
// file is synced before it takes its place and its directory after; the sweep of what killed
// writers left looks only at files and links and reads the directory once a file; and a record
// swapped for a symlink between its check and its read is not read through it.
//
// The interposer is interposers/file_calls.cpp, linked into this executable. The platform
// libraries are the stand-ins; only the clock is faked, and only where a test fixes it.
#include <kavoplex.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "durability.h"
#include "file_calls.h"
#include "harness.h"
#include "hostile.h"
#include "other_build.h"
#include "paths.h"

namespace {

using durability::contentOf;
using durability::Durability;
using durability::guidFor;
using durability::namesBeside;
using durability::OLD_ANSWER;
using durability::OLD_SECRET;
using durability::OLD_SEED;
using durability::removeBeside;
using durability::URL;
using harness::readFile;
using harness::writeFile;

// ---- What reaches the disk, and in which order ----

// The recorded steps that touched `target`, a new file beside it or its directory, each shown as
// "call what [to what]", repeats in a row shown once.
std::vector<std::string> stepsAround(const std::string& target) {
  const std::string directory = target.substr(0, target.rfind('/'));
  const auto shown = [&](const std::string& path) -> std::string {
    if (path == target) {
      return "target";
    }
    if (path.rfind(target + ".", 0) == 0 && path.size() == target.size() + 9) {
      return "new file";
    }
    return path == directory ? "directory" : "";
  };
  std::vector<std::string> steps;
  for (const calls::Event& event : calls::events) {
    const std::string what = shown(event.path);
    if (what.empty()) {
      continue;
    }
    const std::string step =
        event.call + " " + what + (event.to.empty() ? "" : " to " + shown(event.to));
    if (steps.empty() || steps.back() != step) {
      steps.push_back(step);
    }
  }
  return steps;
}

// On flash the new file's bytes are synced before it takes the target's place, and the
// directory after, so that a power cut leaves the old file or the new one, never an empty one; in
// /tmp, which a power cut empties anyway, nothing is synced. The first seed is put in place only
// where no other appeared meanwhile, by whichever means the file system allows; a caller that
// finds one there takes it and removes its own.
TEST_F(Durability, NewFilesOnFlashAreSyncedBeforeTheRenameAndTheirDirectoryAfter) {
  const std::string winner = std::string("1555555555123") + std::string(3, '\0');
  writeFile(paths::SEED_TIME, winner);
  const std::string winnersGuid = guidFor(URL);
  const auto firstSeed = [] {
    char guid[KAVOPLEX_GUID_SIZE];
    return GetDeviceGuidwithUrl(URL, 5, guid, sizeof guid);
  };
  const auto fetch = [] {
    char serial[48];
    return getDeviceSerialFromQuenMedia(serial, 41);
  };
  const std::vector<std::string> replaced = {"write new file", "fsync new file",
                                             "rename new file to target", "fsync directory"};
  struct Case {
    const char* name;
    const char* target;
    std::optional<std::string> before;
    std::function<int()> write;
    int renameat2Refusal;  // renameat2's error with a flag; 0: none
    bool refuseLink;
    bool otherSeedAppears;  // another caller's seed is put in place while this one writes
    std::vector<std::string> steps;
  };
  const std::vector<std::string> linked = {"write new file", "fsync new file",
                                           "link new file to target", "fsync directory"};
  const std::vector<std::string> leftForTheOther = {"write new file", "fsync new file"};
  const Case cases[] = {
      {"seed replaced", paths::SEED_TIME, OLD_SEED, [] { return GenerateSystemTime(); }, 0, false,
       false, replaced},
      {"answer replaced", paths::RESPONSE, OLD_ANSWER, fetch, 0, false, false, replaced},
      {"record in /tmp",
       paths::DEVICE_ID,
       std::nullopt,
       [] { return GenerateDeviceId(); },
       0,
       false,
       false,
       {"write new file", "rename new file to target"}},
      {"first seed", paths::SEED_TIME, std::nullopt, firstSeed, 0, false, false, replaced},
      {"first seed, no renameat2 flag", paths::SEED_TIME, std::nullopt, firstSeed, EINVAL, false,
       false, linked},
      {"first seed, renameat2 refused by a filter", paths::SEED_TIME, std::nullopt, firstSeed,
       EPERM, false, false, linked},
      {"first seed, neither renameat2 flag nor links", paths::SEED_TIME, std::nullopt, firstSeed,
       EINVAL, true, false, replaced},
      {"first seed, renameat2 and links refused by a filter", paths::SEED_TIME, std::nullopt,
       firstSeed, EPERM, true, false, replaced},
      {"first seed taken meanwhile", paths::SEED_TIME, std::nullopt, firstSeed, 0, false, true,
       leftForTheOther},
      {"first seed taken meanwhile, no renameat2 flag", paths::SEED_TIME, std::nullopt, firstSeed,
       EINVAL, false, true, leftForTheOther},
      {"first seed taken meanwhile, neither renameat2 flag nor links", paths::SEED_TIME,
       std::nullopt, firstSeed, EINVAL, true, true, leftForTheOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeBeside(c.target);
    if (c.before) {
      writeFile(c.target, *c.before);
    }
    calls::renameat2Refusal = c.renameat2Refusal;
    calls::linkRefused = c.refuseLink;
    calls::beforeRandom = [&](unsigned) {
      if (c.otherSeedAppears) {
        calls::recording = false;  // another process's write
        writeFile(paths::SEED_TIME, winner);
        calls::recording = true;
      }
    };
    calls::events.clear();
    calls::recording = true;
    const int status = c.write();
    calls::recording = false;
    calls::beforeRandom = nullptr;
    calls::renameat2Refusal = 0;
    calls::linkRefused = false;
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.steps, stepsAround(c.target));
    EXPECT_EQ(std::set<std::string>{std::strrchr(c.target, '/') + 1}, namesBeside(c.target));
    if (c.otherSeedAppears) {
      EXPECT_EQ(winner, readFile(paths::SEED_TIME)) << "the seed that came first stays";
      EXPECT_EQ(winnersGuid, guidFor(URL));
    } else {
      EXPECT_NE(c.before, contentOf(c.target));
    }
  }
}

// The secret and the limit tracking choice reach the disk as the seed does. A caller also syncs
// the secret's directory itself when it meets a secret file it has not met before (one another
// caller put in place, whose own sync may still be to come), before it gives an identifier from
// it; a secret it has met costs no sync. The steps run one after another in this process.
TEST_F(Durability, TheSecretReachesTheDiskBeforeAnyIdentifierComesFromIt) {
  const auto appId = [] {
    char id[KAVOPLEX_APP_ID_SIZE];
    return kavoplexAppId("com.example.news", id, sizeof id);
  };
  const auto reset = [] { return kavoplexResetAppIds(); };
  const auto limitTracking = [] {
    return kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON) == KAVOPLEX_LIMIT_TRACKING_ON ? 0 : 1;
  };
  const std::vector<std::string> replaced = {"write new file", "fsync new file",
                                             "rename new file to target", "fsync directory"};
  struct Step {
    const char* name;
    const char* target;
    std::optional<std::string> before;  // none: as the step before left it
    bool otherAppears;  // another caller's secret is put in place while this one writes
    std::function<int()> call;
    std::vector<std::string> steps;
  };
  const Step steps[] = {
      {"first secret", paths::APP_SECRET, std::string(), false, appId, replaced},
      {"first secret taken meanwhile",
       paths::APP_SECRET,
       std::string(),
       true,
       appId,
       {"write new file", "fsync new file", "fsync directory"}},
      {"a secret met again", paths::APP_SECRET, std::nullopt, false, appId, {}},
      {"secret replaced", paths::APP_SECRET, std::nullopt, false, reset, replaced},
      {"the new secret met", paths::APP_SECRET, std::nullopt, false, appId, {"fsync directory"}},
      {"a secret put in place by another",
       paths::APP_SECRET,
       OLD_SECRET,
       false,
       appId,
       {"fsync directory"}},
      {"and met again", paths::APP_SECRET, std::nullopt, false, appId, {}},
      {"limit tracking set", paths::LIMIT_TRACKING, std::nullopt, false, limitTracking, replaced},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) {
      removeBeside(step.target);
      if (!step.before->empty()) {
        writeFile(step.target, *step.before);
      }
    }
    calls::beforeRandom = [&](unsigned) {
      if (step.otherAppears) {
        calls::recording = false;  // another process's write
        writeFile(paths::APP_SECRET, OLD_SECRET);
        calls::recording = true;
      }
    };
    calls::events.clear();
    calls::recording = true;
    const int status = step.call();
    calls::recording = false;
    calls::beforeRandom = nullptr;
    EXPECT_EQ(0, status);
    EXPECT_EQ(step.steps, stepsAround(step.target));
    EXPECT_EQ(std::set<std::string>{std::strrchr(step.target, '/') + 1}, namesBeside(step.target));
    if (step.otherAppears) {
      EXPECT_EQ(OLD_SECRET, readFile(paths::APP_SECRET)) << "the secret that came first stays";
    }
  }
}

// Code built with the other choice of time_t and file offsets than this executable reaches the C
// library's other names for the file calls: the interposer counts each, and each still reaches
// the C library.
TEST_F(Durability, InterposerCountsTheFileCallsOfCodeBuiltTheOtherWay) {
  writeFile("/tmp/looked-at", "x");
  calls::counted = 0;
  calls::killAt = 0;
  calls::armed = true;
  const int succeeded = otherBuild::lookAtFile("/tmp/looked-at");
  calls::armed = false;
  EXPECT_EQ(7, succeeded);
  // open, fstat, fcntl, close, stat, lstat, openat, close, fstatat
  EXPECT_EQ(9, calls::counted);
}

// A file system that gives no entry types: the sweep asks for each candidate's type itself.
TEST_F(Durability, WithoutEntryTypesTheSweepStillLooksOnlyAtFilesAndLinks) {
  const std::string stale = std::string(paths::DEVICE_ID) + ".0badf00d";
  const std::string staleLink = std::string(paths::DEVICE_ID) + ".5eed5eed";
  const std::string directory = std::string(paths::DEVICE_ID) + ".0d0d0d0d";
  const std::string fifo = std::string(paths::DEVICE_ID) + ".f1f0f1f0";
  writeFile(stale, "half");
  harness::mustRun("ln -s /tmp/planted " + staleLink + " && mkdir " + directory);
  hostile::plantFifo(fifo);
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_LE(0, watcher);
  for (const std::string& path : {directory, fifo}) {
    ASSERT_LE(0, inotify_add_watch(watcher, path.c_str(), IN_OPEN | IN_DELETE_SELF)) << path;
  }
  calls::unknownTypes = true;
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, harness::inNewProcess([] { return GenerateDeviceId(); }));
  calls::unknownTypes = false;
  char events[4096];
  EXPECT_EQ(-1, ::read(watcher, events, sizeof events)) << "a planted file was opened or removed";
  ::close(watcher);
  EXPECT_EQ((std::set<std::string>{"device_id", "device_id.0d0d0d0d", "device_id.f1f0f1f0"}),
            namesBeside(paths::DEVICE_ID));
}

// A write costs the same whatever else lies in its directory (in /tmp, every process's sockets,
// locks and caches): a process reads the directory, to clear away what killed writers left, at
// its first write of each file only. A child answers with the directories read at its first
// write, times ten, plus those read at its later ones.
TEST_F(Durability, AProcessReadsTheDirectoryAtItsFirstWriteOfEachFileOnly) {
  constexpr int LATER_WRITES = 3;
  struct Case {
    const char* name;
    std::function<int()> write;
  };
  const Case cases[] = {
      {"record",
       [] {
         ::unlink(paths::DEVICE_ID);
         return GenerateDeviceId();
       }},
      {"seed", [] { return GenerateSystemTime(); }},
      {"answer",
       [] {
         char serial[48];
         return getDeviceSerialFromQuenMedia(serial, 41);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto readsOf = [&] {
      calls::directoriesRead = 0;
      if (c.write() != 0) {
        return -1;
      }
      const long first = calls::directoriesRead;
      for (int write = 0; write < LATER_WRITES; ++write) {
        if (c.write() != 0) {
          return -1;
        }
      }
      return static_cast<int>(first * 10 + calls::directoriesRead - first);
    };
    EXPECT_EQ(10, harness::inNewProcess(readsOf)) << "once at the first write, never after";
    EXPECT_EQ(10, harness::inNewProcess(readsOf)) << "once again in another process";
  }
}

// Another process swaps the record for a symlink to a file of its own once the record has been
// found to be a regular file, before it is read: the GUID never comes from where the link leads.
TEST_F(Durability, ARecordSwappedForASymlinkAfterItsCheckIsNotReadThroughIt) {
  ASSERT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  writeFile("/tmp/secret", std::string(20, '\x11'));
  bool swapped = false;
  calls::afterLstat = [&](const char* path) {
    if (!swapped && std::strcmp(path, paths::DEVICE_ID) == 0) {
      swapped = true;
      harness::mustRun("ln -s /tmp/secret /tmp/swap && mv -T /tmp/swap " +
                       std::string(paths::DEVICE_ID));
    }
  };
  char guid[KAVOPLEX_GUID_SIZE];
  std::memset(guid, harness::MARK, sizeof guid);
  EXPECT_EQ(KAVOPLEX_GUID_RECORD_UNOPENABLE, GetDeviceGuid(guid, sizeof guid));
  calls::afterLstat = nullptr;
  EXPECT_TRUE(swapped);
  EXPECT_EQ(std::string(sizeof guid, harness::MARK), std::string(guid, sizeof guid));
}

}  // namespace

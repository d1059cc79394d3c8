// SPDX-License-Identifier: MIT
// The files that hold the set's identity under crashes, power cuts and meeting processes: a
// writer killed at each of its calls in turn leaves the old file or the new one; on flash, every
// new file is synced before it takes its place and its directory after; readers meanwhile never
// compute a GUID without a seed; first callers at first boot agree on one seed; and a record
// swapped for a symlink between its check and its read is not read through it.
//
// The interposer is interposers/file_calls.cpp, linked into this executable. The platform
// libraries are the stand-ins; only the clock is faked, and only where a test fixes it.
#include <dirent.h>
#include <fcntl.h>
#include <kavoplex.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "file_calls.h"
#include "harness.h"
#include "hostile.h"
#include "other_build.h"
#include "paths.h"

// ---- Tests ----

namespace {

using harness::readFile;
using harness::writeFile;

constexpr char MAC[] = "00:1a:2b:3c:4d:5e";
constexpr char URL[] = "http://portal.example/app";
const std::string OLD_SEED = std::string("160000000012345") + '\0';
const std::string OLD_ANSWER =
    "<response><resultCode>0</resultCode><devSerial>SN-OLD</devSerial></response>";

using harness::startChild;
using harness::waitFor;

// The names in `target`'s directory that begin with `target`'s own name: the file and whatever
// lies beside it.
std::set<std::string> namesBeside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string base = target.substr(slash + 1);
  std::set<std::string> names;
  for (const std::string& name : harness::entriesOf(target.substr(0, slash))) {
    if (name.rfind(base, 0) == 0) {
      names.insert(name);
    }
  }
  return names;
}

void removeBeside(const std::string& target) {
  const std::string directory = target.substr(0, target.rfind('/'));
  for (const std::string& name : namesBeside(target)) {
    ::unlink((directory + "/" + name).c_str());
  }
}

// The target's bytes, or none when no file is there.
std::optional<std::string> contentOf(const std::string& target) {
  struct stat status {};
  if (lstat(target.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return readFile(target);
}

std::string guidFor(const char* url) {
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
};

std::vector<Writer> writers() {
  const auto fetch = [] {
    char serial[48];
    return getDeviceSerialFromQuenMedia(serial, 41);
  };
  const auto seedAgain = [] { return GenerateSystemTime(); };
  return {
      {"GenerateDeviceId, no record", paths::DEVICE_ID, std::nullopt,
       [] { return GenerateDeviceId(); },
       [] {
         ::unlink(paths::DEVICE_ID);
         return GenerateDeviceId();
       }},
      {"GenerateSystemTime over a seed", paths::SEED_TIME, OLD_SEED,
       [] { return GenerateSystemTime(); }, seedAgain},
      {"GetDeviceGuidwithUrl, first seed", paths::SEED_TIME, std::nullopt,
       [] {
         char guid[KAVOPLEX_GUID_SIZE];
         return GetDeviceGuidwithUrl(URL, 5, guid, sizeof guid);
       },
       seedAgain},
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
    bool refuseRenameat2;
    bool refuseLink;
    bool otherSeedAppears;  // another caller's seed is put in place while this one writes
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"seed replaced", paths::SEED_TIME, OLD_SEED, [] { return GenerateSystemTime(); }, false,
       false, false, replaced},
      {"answer replaced", paths::RESPONSE, OLD_ANSWER, fetch, false, false, false, replaced},
      {"record in /tmp",
       paths::DEVICE_ID,
       std::nullopt,
       [] { return GenerateDeviceId(); },
       false,
       false,
       false,
       {"write new file", "rename new file to target"}},
      {"first seed", paths::SEED_TIME, std::nullopt, firstSeed, false, false, false, replaced},
      {"first seed, no renameat2 flag",
       paths::SEED_TIME,
       std::nullopt,
       firstSeed,
       true,
       false,
       false,
       {"write new file", "fsync new file", "link new file to target", "fsync directory"}},
      {"first seed, neither renameat2 flag nor links", paths::SEED_TIME, std::nullopt, firstSeed,
       true, true, false, replaced},
      {"first seed taken meanwhile",
       paths::SEED_TIME,
       std::nullopt,
       firstSeed,
       false,
       false,
       true,
       {"write new file", "fsync new file"}},
      {"first seed taken meanwhile, no renameat2 flag",
       paths::SEED_TIME,
       std::nullopt,
       firstSeed,
       true,
       false,
       true,
       {"write new file", "fsync new file"}},
      {"first seed taken meanwhile, neither renameat2 flag nor links",
       paths::SEED_TIME,
       std::nullopt,
       firstSeed,
       true,
       true,
       true,
       {"write new file", "fsync new file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeBeside(c.target);
    if (c.before) {
      writeFile(c.target, *c.before);
    }
    calls::renameat2Refused = c.refuseRenameat2;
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
    calls::renameat2Refused = false;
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

// ---- Processes that meet ----

// Starts `children` processes that each run `work(index)` once all of them have started. A
// child answers by writing lines (each shorter than PIPE_BUF, so lines of different children
// never mix) to `out`; returns every line once all children have ended.
std::vector<std::string> linesFromChildren(int children,
                                           const std::function<void(int index, int out)>& work) {
  int start[2];
  int lines[2];
  EXPECT_EQ(0, pipe2(start, O_CLOEXEC));
  EXPECT_EQ(0, pipe2(lines, O_CLOEXEC));
  std::vector<pid_t> pids;
  for (int index = 0; index < children; ++index) {
    pids.push_back(startChild([&] {
      ::close(start[1]);
      ::close(lines[0]);
      char go = 0;
      while (::read(start[0], &go, 1) < 0 && errno == EINTR) {
      }
      work(index, lines[1]);
      return 0;
    }));
  }
  ::close(start[0]);
  ::close(lines[1]);
  ::close(start[1]);  // every child starts now
  std::string all;
  char chunk[4096];
  for (ssize_t got; (got = ::read(lines[0], chunk, sizeof chunk)) != 0;) {
    if (got > 0) {
      all.append(chunk, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(lines[0]);
  for (const pid_t pid : pids) {
    EXPECT_EQ(0, waitFor(pid));
  }
  std::vector<std::string> split;
  for (size_t begin = 0, end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    split.push_back(all.substr(begin, end - begin));
  }
  return split;
}

void writeLine(int out, const std::string& line) {
  const std::string bytes = line + "\n";
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(out, bytes.data(), bytes.size()));
}

// At first boot several processes ask for a URL's GUID at once, each finding no seed: they all
// answer with the GUID of the one seed that stays.
TEST_F(Durability, FirstCallersAtFirstBootAllGetTheGuidOfTheSeedThatStays) {
  constexpr int ROUNDS = 25;
  constexpr int CALLERS = 8;
  fakes::clock.enabled = false;  // every caller makes a seed of its own time
  int forkedRounds = 0;
  int lostAnswers = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    removeBeside(paths::SEED_TIME);
    const std::vector<std::string> answers =
        linesFromChildren(CALLERS, [](int, int out) { writeLine(out, guidFor(URL)); });
    ASSERT_EQ(static_cast<size_t>(CALLERS), answers.size());
    const std::string kept = guidFor(URL);
    const std::set<std::string> distinct(answers.begin(), answers.end());
    forkedRounds += distinct.size() > 1 ? 1 : 0;
    for (const std::string& answer : answers) {
      lostAnswers += answer != kept ? 1 : 0;
    }
    EXPECT_EQ(std::set<std::string>{kept}, distinct);
    EXPECT_EQ(std::set<std::string>{"deviceid_system_time"}, namesBeside(paths::SEED_TIME));
  }
  std::printf(
      "first boot: %d rounds of %d callers: %d rounds with more than one GUID, %d of %d "
      "answers not from the seed that stayed\n",
      ROUNDS, CALLERS, forkedRounds, lostAnswers, ROUNDS * CALLERS);
}

// While one process keeps replacing the seed, the others' URL GUIDs each come from a whole seed
// that was there: the old one or one of the new ones, never from none or a part of one.
TEST_F(Durability, ReadersBesideASeedRewriterAlwaysHashAWholeSeed) {
  constexpr int READERS = 6;
  constexpr int CALLS = 300;
  constexpr int REWRITES = 300;
  fakes::clock.enabled = false;
  writeFile(paths::SEED_TIME, OLD_SEED);
  const std::vector<std::string> lines = linesFromChildren(READERS + 1, [](int index, int out) {
    for (int call = 0; call < (index == 0 ? REWRITES : CALLS); ++call) {
      if (index != 0) {
        writeLine(out, "G" + guidFor(URL));
      } else if (GenerateSystemTime() == 0) {
        writeLine(out, "S" + readFile(paths::SEED_TIME));
      }
    }
  });
  std::set<std::string> seeds = {OLD_SEED};
  std::vector<std::string> answers;
  for (const std::string& line : lines) {
    if (line[0] == 'S') {
      seeds.insert(line.substr(1));
    } else {
      answers.push_back(line.substr(1));
    }
  }
  std::set<std::string> seeded;
  for (const std::string& seed : seeds) {
    writeFile(paths::SEED_TIME, seed);
    seeded.insert(guidFor(URL));
  }
  harness::removePath(paths::SEED_DIRECTORY);
  const std::string seedless = guidFor(URL);
  int withoutSeed = 0;
  int fromNoWrittenSeed = 0;
  for (const std::string& answer : answers) {
    withoutSeed += answer == seedless ? 1 : 0;
    fromNoWrittenSeed += seeded.count(answer) == 0 ? 1 : 0;
  }
  EXPECT_EQ(static_cast<size_t>(READERS * CALLS), answers.size());
  EXPECT_LT(REWRITES / 2, static_cast<int>(seeds.size())) << "the seed was replaced meanwhile";
  EXPECT_EQ(0, withoutSeed);
  EXPECT_EQ(0, fromNoWrittenSeed);
  std::printf(
      "rewrite and read: %zu answers from %d readers beside %zu seeds written: %d without "
      "a seed, %d from no seed written\n",
      answers.size(), READERS, seeds.size() - 1, withoutSeed, fromNoWrittenSeed);
}

}  // namespace

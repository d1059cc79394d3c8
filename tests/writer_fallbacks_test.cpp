// SPDX-License-Identifier: MIT
// The writers' last fallbacks, where the file system refuses what they would rather use: first
// callers that can neither rename without replacing nor link still agree on one seed; a refusal
// of links that means "not here" leads to that fallback and any other error fails the write; a
// failed sync on flash fails the write. The refusals are faked at the C library's entries that
// the library calls (this executable exports them, so the library's calls come here); the
// platform libraries are the fakes, the files the sandbox's real ones.
//
// Every test here takes locks (each writer locks its new file, the last fallback the directory):
// a lock that waits for ever, or a loop that never ends, fails the test within its time limit
// instead of stalling the suite until ctest's.
#include <fcntl.h>
#include <kavoplex.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "interpose.h"
#include "paths.h"
#include "prepared_set.h"

// ---- Refusals at the C library's entries ----

namespace refusals {

int renameat2WithFlags = 0;  // when non-zero, renameat2 with a flag fails with this errno
int linkat = 0;              // when non-zero, linkat fails with this errno
long renameatPause = 0;      // nanoseconds that renameat waits before it renames
int renameatCalls = 0;
int linkatCalls = 0;

// fsync of a directory, or of a regular file, fails with this errno when non-zero.
int directorySync = 0;
int fileSync = 0;
int failedSyncs = 0;

void reset() {
  renameat2WithFlags = 0;
  linkat = 0;
  renameatPause = 0;
  renameatCalls = 0;
  linkatCalls = 0;
  directorySync = 0;
  fileSync = 0;
  failedSyncs = 0;
}

template <class Next>
int renamedAt2(const void* /*caller*/, Next next, int fromDirectory, const char* from,
               int toDirectory, const char* to, unsigned int flags) {
  if (flags != 0 && renameat2WithFlags != 0) {
    errno = renameat2WithFlags;
    return -1;
  }
  return next(fromDirectory, from, toDirectory, to, flags);
}

template <class Next>
int renamedAt(const void* /*caller*/, Next next, int fromDirectory, const char* from,
              int toDirectory, const char* to) {
  ++renameatCalls;
  if (renameatPause > 0) {
    const timespec pause = {0, renameatPause};
    nanosleep(&pause, nullptr);
  }
  return next(fromDirectory, from, toDirectory, to);
}

template <class Next>
int linkedAt(const void* /*caller*/, Next next, int fromDirectory, const char* from,
             int toDirectory, const char* to, int flags) {
  ++linkatCalls;
  if (linkat != 0) {
    errno = linkat;
    return -1;
  }
  return next(fromDirectory, from, toDirectory, to, flags);
}

template <class Next>
int synced(const void* /*caller*/, Next next, int descriptor) {
  struct stat status {};
  const int refusal = fstat(descriptor, &status) != 0 ? 0
                      : S_ISDIR(status.st_mode)       ? directorySync
                                                      : fileSync;
  if (refusal != 0) {
    ++failedSyncs;
    errno = refusal;
    return -1;
  }
  return next(descriptor);
}

}  // namespace refusals

// The C library names these parameters with reserved identifiers.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
KAVOPLEX_INTERPOSE_RENAMEAT2(refusals::renamedAt2)
KAVOPLEX_INTERPOSE_RENAMEAT(refusals::renamedAt)
KAVOPLEX_INTERPOSE_LINKAT(refusals::linkedAt)
KAVOPLEX_INTERPOSE_FSYNC(refusals::synced)
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// ---- Tests ----

namespace {

using harness::E;
using harness::exists;
using harness::hexOf;
using harness::logIs;
using harness::namesBeside;
using harness::observe;
using harness::readFile;
using harness::writeFile;

using prepared::guidFor;
using prepared::MAC;
using prepared::OLD_ANSWER;
using prepared::OLD_SECRET;
using prepared::OLD_SEED;
using prepared::URL;

// The name of a path within its directory.
const char* nameOf(const char* path) { return std::strrchr(path, '/') + 1; }

std::set<std::string> onlyTheTarget(const char* target) { return {nameOf(target)}; }

class WriterFallbacks : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::mustRun(std::string("ip link set eth0 address ") + MAC);
    writeFile(paths::MODEL_NAME, "M1\n");
    refusals::reset();
  }

  void TearDown() override { refusals::reset(); }
};

// ---- The first seed, whatever the file system refuses ----

// Starts `children` processes that each run `work(child)` once all of them have started, and
// returns their answers, in no order (an empty one from a child that could not answer). An answer
// is one line shorter than PIPE_BUF, so the answers of different children never mix.
std::vector<std::string> answersOfChildren(int children,
                                           const std::function<std::string(int child)>& work) {
  int start[2];
  int answers[2];
  EXPECT_EQ(0, pipe2(start, O_CLOEXEC));
  EXPECT_EQ(0, pipe2(answers, O_CLOEXEC));
  std::vector<pid_t> pids;
  for (int child = 0; child < children; ++child) {
    pids.push_back(harness::startChild([&] {
      close(start[1]);
      char go = 0;
      while (read(start[0], &go, 1) < 0 && errno == EINTR) {
      }
      const std::string line = work(child) + "\n";
      return write(answers[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                              : 1;
    }));
  }
  close(start[0]);
  close(answers[1]);
  close(start[1]);  // every child starts now
  std::string all;
  char chunk[4096];
  for (ssize_t got; (got = read(answers[0], chunk, sizeof chunk)) != 0;) {
    if (got > 0) {
      all.append(chunk, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(answers[0]);
  for (const pid_t pid : pids) {
    EXPECT_EQ(0, harness::waitFor(pid));
  }
  std::vector<std::string> lines;
  for (size_t begin = 0, end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(all.substr(begin, end - begin));
  }
  return lines;
}

// The URL's GUID, or an empty text where the call failed.
std::string guidOrNothing() {
  char guid[KAVOPLEX_GUID_SIZE] = {};
  return GetDeviceGuidwithUrl(URL, sizeof URL - 1, guid, sizeof guid) == KAVOPLEX_URL_GUID_OK
             ? std::string(guid)
             : std::string();
}

// At first boot processes ask for a URL's GUID at once, each finding no seed: they all answer with
// the GUID of the one seed that stays, also where some or all of them can neither rename without
// replacing nor link and so look and then rename: every process on a file system without either
// (an old kernel, a file system without hard links), or half of them under a system-call filter
// that refuses both with EPERM (a sandboxed browser) beside ordinary ones. A rename that takes a
// while (slow flash) leaves others time to look, or to place theirs, meanwhile.
TEST_F(WriterFallbacks, FirstCallersAgreeOnOneSeedWhateverEachCanUse) {
  struct Case {
    const char* name;
    int boots;
    int callers;
    int renameat2Error;
    int everyNth;  // the callers refused: every one (1), every other one (2)
  };
  const Case cases[] = {
      {"without no-replace or links", 20, 30, EINVAL, 1},
      {"half under a filter", 40, 20, EPERM, 2},
  };
  for (const Case& c : cases) {
    int forkedBoots = 0;
    for (int boot = 0; boot < c.boots; ++boot) {
      SCOPED_TRACE(std::string(c.name) + ", boot " + std::to_string(boot));
      harness::removePath(paths::SEED_TIME);
      const std::vector<std::string> answers = answersOfChildren(c.callers, [&](int child) {
        if (child % c.everyNth == 0) {
          refusals::renameat2WithFlags = c.renameat2Error;
          refusals::linkat = EPERM;
          refusals::renameatPause = 2000000;
        }
        return guidOrNothing();
      });
      ASSERT_EQ(static_cast<size_t>(c.callers), answers.size());
      const std::set<std::string> distinct(answers.begin(), answers.end());
      forkedBoots += distinct.size() > 1 ? 1 : 0;
      EXPECT_EQ(std::set<std::string>{guidFor(URL)}, distinct);
      EXPECT_EQ(onlyTheTarget(paths::SEED_TIME), namesBeside(paths::SEED_TIME));
    }
    std::printf("first boot, %s: %d of %d boots of %d callers gave more than one GUID\n", c.name,
                forkedBoots, c.boots, c.callers);
  }
}

// GenerateSystemTime replaces the seed on purpose while first callers make the first one, half
// of them under a system-call filter that refuses renameat2 and link with EPERM, so that they look
// and then rename; a rename that takes a while (slow flash) leaves time for the reseed to come
// between. A seed that GenerateSystemTime reports made is the one that stays: no first caller
// replaces a seed that came after its look.
TEST_F(WriterFallbacks, ASeedThatGenerateSystemTimeReportsMadeStaysBesideFirstCallers) {
  constexpr int BOOTS = 40;
  constexpr int CALLERS = 10;
  int lostSeeds = 0;
  int reportedFailures = 0;
  for (int boot = 0; boot < BOOTS; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    harness::removePath(paths::SEED_TIME);
    const std::vector<std::string> answers = answersOfChildren(CALLERS + 1, [](int child) {
      if (child == 0) {
        return GenerateSystemTime() == KAVOPLEX_SEED_OK ? "S" + hexOf(readFile(paths::SEED_TIME))
                                                        : std::string("F");
      }
      if (child % 2 == 1) {
        refusals::renameat2WithFlags = EPERM;
        refusals::linkat = EPERM;
        refusals::renameatPause = 2000000;
      }
      return "G" + guidOrNothing();
    });
    ASSERT_EQ(static_cast<size_t>(CALLERS + 1), answers.size());
    for (const std::string& answer : answers) {
      if (answer[0] == 'S') {
        const bool stayed = answer.substr(1) == hexOf(readFile(paths::SEED_TIME));
        lostSeeds += stayed ? 0 : 1;
        EXPECT_TRUE(stayed) << "the seed it reported made was replaced";
      }
      reportedFailures += answer == "F" ? 1 : 0;
    }
    EXPECT_EQ(onlyTheTarget(paths::SEED_TIME), namesBeside(paths::SEED_TIME));
  }
  std::printf(
      "reseed beside first callers: %d of %d seeds reported made replaced, %d failures "
      "reported\n",
      lostSeeds, BOOTS - reportedFailures, reportedFailures);
}

// The first seed where renameat2 refuses its no-replace flag, or fails, and then a link is
// refused or fails. A refusal that means the file system cannot do it leads on to the next way;
// any other error fails the write (the URL's GUID is then computed without a seed, as when the
// seed's directory is missing) and leaves no file beside the seed's name, nor a seed.
TEST_F(WriterFallbacks, FirstSeedIsMadeUnlessAnErrorOtherThanARefusalCame) {
  struct Case {
    const char* name;
    int renameat2Error;  // 0: renameat2's no-replace flag works
    int linkError;       // 0: links work
    bool seedMade;
    int linksTried;
    int renamesTried;  // plain renames, which only the last fallback makes
  };
  const Case cases[] = {
      {"no-replace rename", 0, 0, true, 0, 0},
      {"no flag (EINVAL), then a link", EINVAL, 0, true, 1, 0},
      {"no renameat2 (ENOSYS), then a link", ENOSYS, 0, true, 1, 0},
      {"renameat2 fails (EIO)", EIO, 0, false, 0, 0},
      {"renameat2 fails (ENOSPC)", ENOSPC, 0, false, 0, 0},
      {"renameat2 fails (EACCES)", EACCES, 0, false, 0, 0},
      // A system-call filter answers EPERM for a call it refuses.
      {"renameat2 refused by a filter (EPERM), then a link", EPERM, 0, true, 1, 0},
      {"renameat2 and links refused by a filter (EPERM)", EPERM, EPERM, true, 1, 1},
      {"no links (EPERM)", EINVAL, EPERM, true, 1, 1},
      {"no links within the mount (EXDEV)", EINVAL, EXDEV, true, 1, 1},
      {"links not supported (EOPNOTSUPP)", EINVAL, EOPNOTSUPP, true, 1, 1},
      {"no link operation (ENOSYS)", EINVAL, ENOSYS, true, 1, 1},
      {"link fails (EIO)", EINVAL, EIO, false, 1, 0},
      {"link fails (ENOSPC)", EINVAL, ENOSPC, false, 1, 0},
      {"link fails (EMLINK)", EINVAL, EMLINK, false, 1, 0},
  };
  harness::removePath(paths::SEED_DIRECTORY);
  const std::string seedless = guidFor(URL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::mustRun(std::string("rm -rf ") + paths::SEED_DIRECTORY + " && mkdir -p " +
                     paths::SEED_DIRECTORY);
    refusals::reset();
    refusals::renameat2WithFlags = c.renameat2Error;
    refusals::linkat = c.linkError;
    const std::string answered = guidFor(URL);
    EXPECT_EQ(c.linksTried, refusals::linkatCalls);
    EXPECT_EQ(c.renamesTried, refusals::renameatCalls);
    refusals::reset();
    if (c.seedMade) {
      EXPECT_EQ(onlyTheTarget(paths::SEED_TIME), namesBeside(paths::SEED_TIME));
      EXPECT_EQ(KAVOPLEX_SEED_SIZE, readFile(paths::SEED_TIME).size());
      EXPECT_EQ(guidFor(URL), answered) << "the seed it made";
      EXPECT_NE(seedless, answered);
    } else {
      EXPECT_EQ(std::set<std::string>{}, namesBeside(paths::SEED_TIME))
          << "neither a seed nor a file beside its name";
      EXPECT_EQ(seedless, answered);
    }
  }
}

// ---- The directory's lock, which every writer of the seed holds to place it ----

// Another process holds the lock of the seed's directory (any process that can open it can): a
// writer of the seed waits for it a while, never without end, and places nothing without it. A
// seed it could not place leaves the old one as it was, or none: the first callers' GUID is then
// computed without a seed, as when the directory is missing. A lock let go within the wait is
// taken.
TEST_F(WriterFallbacks, AWriterOfTheSeedPlacesItOnlyUnderTheDirectorysLock) {
  constexpr auto LET_GO_AFTER = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    bool seedBefore;  // GenerateSystemTime replaces one, the first callers find none
    int renameat2Error;
    int linkError;
    bool letGo;  // the other process lets the lock go during the wait
  };
  const Case cases[] = {
      {"GenerateSystemTime, lock held", true, 0, 0, false},
      {"first seed, lock held", false, 0, 0, false},
      {"first seed without no-replace or links, lock held", false, EINVAL, EPERM, false},
      {"GenerateSystemTime, lock let go", true, 0, 0, true},
      {"first seed, lock let go", false, 0, 0, true},
      {"first seed without no-replace or links, lock let go", false, EINVAL, EPERM, true},
  };
  harness::removePath(paths::SEED_DIRECTORY);
  const std::string seedless = guidFor(URL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::mustRun(std::string("rm -rf ") + paths::SEED_DIRECTORY + " && mkdir -p " +
                     paths::SEED_DIRECTORY);
    if (c.seedBefore) {
      writeFile(paths::SEED_TIME, OLD_SEED);
    }
    // A lock of an open directory of its own, as another process's would be.
    const int held = open(paths::SEED_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
    std::thread other([&] {
      if (c.letGo) {
        std::this_thread::sleep_for(LET_GO_AFTER);
        flock(held, LOCK_UN);
      }
    });
    refusals::renameat2WithFlags = c.renameat2Error;
    refusals::linkat = c.linkError;
    int status = 0;
    std::string answered;
    if (c.seedBefore) {
      status = GenerateSystemTime();
    } else {
      answered = guidFor(URL);
    }
    refusals::reset();
    other.join();
    close(held);
    if (c.letGo) {
      EXPECT_EQ(onlyTheTarget(paths::SEED_TIME), namesBeside(paths::SEED_TIME));
      EXPECT_NE(OLD_SEED, readFile(paths::SEED_TIME));
      EXPECT_EQ(KAVOPLEX_SEED_OK, status);
      if (!c.seedBefore) {
        EXPECT_EQ(guidFor(URL), answered) << "the seed it made";
      }
    } else if (c.seedBefore) {
      EXPECT_EQ(KAVOPLEX_SEED_NOT_WRITTEN, status);
      EXPECT_EQ(onlyTheTarget(paths::SEED_TIME), namesBeside(paths::SEED_TIME));
      EXPECT_EQ(OLD_SEED, readFile(paths::SEED_TIME)) << "the old seed stays as it was";
    } else {
      EXPECT_EQ(std::set<std::string>{}, namesBeside(paths::SEED_TIME))
          << "neither a seed nor a file beside its name";
      EXPECT_EQ(seedless, answered);
    }
  }
}

// ---- A new file that cannot be created ----

// Where the file system refuses to create any file (none of its inodes left, or mounted
// read-only), a writer tries one name and fails as a write whose file cannot be created: only a
// name that is taken is worth another draw. The old seed stays; first callers compute the GUID
// without a seed.
TEST_F(WriterFallbacks, ANewFileTheFileSystemRefusesIsTriedOnce) {
  struct Case {
    const char* name;
    const char* options;  // of the tmpfs mounted over the seed's directory
    bool seedBefore;      // GenerateSystemTime replaces one, the first callers find none
    bool readOnly;        // remounted read-only once the old seed is there
  };
  const Case cases[] = {
      {"GenerateSystemTime, no inode left (ENOSPC)", "nr_inodes=2", true, false},
      {"GenerateSystemTime, read-only (EROFS)", "size=64k", true, true},
      {"first seed, no inode left (ENOSPC)", "nr_inodes=1", false, false},
      {"first seed, read-only (EROFS)", "size=64k", false, true},
  };
  harness::removePath(paths::SEED_DIRECTORY);
  const std::string seedless = guidFor(URL);
  const std::string directory = paths::SEED_DIRECTORY;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::mustRun("mkdir -p " + directory + " && mount -t tmpfs -o " + c.options + " none " +
                     directory);
    if (c.seedBefore) {
      writeFile(paths::SEED_TIME, OLD_SEED);
    }
    if (c.readOnly) {
      harness::mustRun("mount -o remount,ro " + directory);
    }
    fakes::randomness.predictable = true;
    fakes::randomness.calls = 0;
    int status = KAVOPLEX_SEED_NOT_CREATED;
    std::string answered;
    if (c.seedBefore) {
      status = GenerateSystemTime();
    } else {
      answered = guidFor(URL);
    }
    const unsigned draws = fakes::randomness.calls;
    fakes::randomness.predictable = false;
    EXPECT_EQ(1U, draws) << "names drawn";
    EXPECT_EQ(KAVOPLEX_SEED_NOT_CREATED, status);
    if (c.seedBefore) {
      EXPECT_EQ(OLD_SEED, readFile(paths::SEED_TIME));
    } else {
      EXPECT_EQ(seedless, answered);
    }
    harness::mustRun("umount " + directory);
  }
}

// ---- Syncs on flash ----

int fetch() {
  char serial[48];
  return getDeviceSerialFromQuenMedia(serial, KAVOPLEX_SERIAL_SIZE);
}

// On flash a new file lasts only once its bytes and then its directory are synced, so a sync
// that fails is the write's failure, with the status and line of a failed write; when the
// file's own sync failed, the old file stays as it was. Only a file system that cannot sync
// directories at all (EINVAL) is taken at its word. In /tmp nothing is synced.
TEST_F(WriterFallbacks, AFailedSyncOnFlashFailsTheWrite) {
  enum Left { OLD, NEW };
  struct Case {
    const char* name;
    const char* target;
    std::function<int()> write;
    int directorySync;
    int fileSync;
    int status;
    std::vector<harness::Line> log;
    Left left;
  };
  // Error lines only: the fetch's answer is one, at error level.
  const std::vector<harness::Line> noLine;
  const std::vector<harness::Line> answerStored = {E("device serial is %s.", "SN42")};
  const std::vector<harness::Line> answerNotStored = {
      E("device serial is %s.", "SN42"), E("Failed to store the answer as %s", paths::RESPONSE)};
  const auto seed = [] { return GenerateSystemTime(); };
  const auto record = [] {
    unlink(paths::DEVICE_ID);
    return GenerateDeviceId();
  };
  const Case cases[] = {
      {"seed, directory EIO", paths::SEED_TIME, seed, EIO, 0, KAVOPLEX_SEED_NOT_WRITTEN, noLine,
       NEW},
      {"seed, directory EINVAL", paths::SEED_TIME, seed, EINVAL, 0, KAVOPLEX_SEED_OK, noLine, NEW},
      {"seed, file EIO", paths::SEED_TIME, seed, 0, EIO, KAVOPLEX_SEED_NOT_WRITTEN, noLine, OLD},
      {"seed, file EINVAL", paths::SEED_TIME, seed, 0, EINVAL, KAVOPLEX_SEED_NOT_WRITTEN, noLine,
       OLD},
      {"answer, directory EIO", paths::RESPONSE, fetch, EIO, 0, KAVOPLEX_FETCH_FAILED,
       answerNotStored, NEW},
      {"answer, directory EINVAL", paths::RESPONSE, fetch, EINVAL, 0, KAVOPLEX_FETCH_OK,
       answerStored, NEW},
      {"answer, file EIO", paths::RESPONSE, fetch, 0, EIO, KAVOPLEX_FETCH_FAILED, answerNotStored,
       OLD},
      {"record in /tmp, nothing synced", paths::DEVICE_ID, record, EIO, EIO, KAVOPLEX_DEVICE_ID_OK,
       noLine, NEW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::resetAll();
    fakes::logGate.level = 31;
    const std::string before = c.target == paths::SEED_TIME ? OLD_SEED : OLD_ANSWER;
    writeFile(c.target, before);
    refusals::reset();
    refusals::directorySync = c.directorySync;
    refusals::fileSync = c.fileSync;
    auto written = observe(c.write);
    const int failedSyncs = refusals::failedSyncs;
    refusals::reset();
    EXPECT_EQ(c.status, written.result);
    EXPECT_TRUE(logIs(written.log, c.log));
    EXPECT_EQ(c.target == paths::DEVICE_ID ? 0 : 1, failedSyncs);
    EXPECT_EQ(onlyTheTarget(c.target), namesBeside(c.target));
    if (c.left == OLD) {
      EXPECT_EQ(before, readFile(c.target)) << "the old file stays as it was";
    } else {
      EXPECT_NE(before, readFile(c.target));
    }
  }
}

// The secret on flash: a failed sync fails the reset or the first secret's making with its line,
// and the old secret stays where the new file's own sync failed. A caller also syncs the
// secret's directory itself before it gives an identifier from a secret it has not met: where
// that sync fails, no identifier is given. The limit tracking choice is written as the seed is.
TEST_F(WriterFallbacks, AFailedSyncOfTheSecretFailsTheCallAndGivesNoIdentifier) {
  enum Left { OLD, NEW, NONE };
  struct Case {
    const char* name;
    const char* target;
    std::optional<std::string> before;
    std::function<int()> call;
    int directorySync;
    int fileSync;
    int status;
    std::vector<harness::Line> log;
    Left left;
  };
  const auto appId = [] {
    char id[KAVOPLEX_APP_ID_SIZE];
    return kavoplexAppId("com.example.news", id, sizeof id);
  };
  const auto reset = [] { return kavoplexResetAppIds(); };
  const auto limitTracking = [] { return kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON); };
  const harness::Line notWritten = E("failed to write %s", paths::APP_SECRET);
  const harness::Line notMade = E("failed to make %s", paths::APP_SECRET);
  const Case cases[] = {
      {"reset, directory EIO",
       paths::APP_SECRET,
       OLD_SECRET,
       reset,
       EIO,
       0,
       KAVOPLEX_APP_RESET_NOT_WRITTEN,
       {notWritten},
       NEW},
      {"reset, directory EINVAL",
       paths::APP_SECRET,
       OLD_SECRET,
       reset,
       EINVAL,
       0,
       KAVOPLEX_APP_RESET_OK,
       {},
       NEW},
      {"reset, file EIO",
       paths::APP_SECRET,
       OLD_SECRET,
       reset,
       0,
       EIO,
       KAVOPLEX_APP_RESET_NOT_WRITTEN,
       {notWritten},
       OLD},
      {"first secret, directory EIO",
       paths::APP_SECRET,
       std::nullopt,
       appId,
       EIO,
       0,
       KAVOPLEX_APP_ID_NO_SECRET,
       {notMade},
       NEW},
      {"first secret, file EIO",
       paths::APP_SECRET,
       std::nullopt,
       appId,
       0,
       EIO,
       KAVOPLEX_APP_ID_NO_SECRET,
       {notMade},
       NONE},
      {"a secret met, directory EIO",
       paths::APP_SECRET,
       OLD_SECRET,
       appId,
       EIO,
       0,
       KAVOPLEX_APP_ID_SECRET_UNREADABLE,
       {E("failed to sync %s", paths::APP_SECRET)},
       OLD},
      {"a secret met, directory EINVAL",
       paths::APP_SECRET,
       OLD_SECRET,
       appId,
       EINVAL,
       0,
       KAVOPLEX_APP_ID_OK,
       {},
       OLD},
      {"limit tracking, directory EIO",
       paths::LIMIT_TRACKING,
       std::string("0"),
       limitTracking,
       EIO,
       0,
       KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN,
       {E("failed to write %s", paths::LIMIT_TRACKING)},
       NEW},
      {"limit tracking, file EIO",
       paths::LIMIT_TRACKING,
       std::string("0"),
       limitTracking,
       0,
       EIO,
       KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN,
       {E("failed to write %s", paths::LIMIT_TRACKING)},
       OLD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::resetAll();
    fakes::logGate.level = 31;
    harness::removePath(c.target);
    if (c.before) {
      writeFile(c.target, *c.before);
    }
    refusals::reset();
    refusals::directorySync = c.directorySync;
    refusals::fileSync = c.fileSync;
    auto called = observe(c.call);
    const int failedSyncs = refusals::failedSyncs;
    refusals::reset();
    EXPECT_EQ(c.status, called.result);
    EXPECT_TRUE(logIs(called.log, c.log));
    EXPECT_EQ(1, failedSyncs);
    if (c.left == NONE) {
      EXPECT_EQ(std::set<std::string>{}, namesBeside(c.target));
      continue;
    }
    EXPECT_EQ(onlyTheTarget(c.target), namesBeside(c.target));
    if (c.left == OLD) {
      EXPECT_EQ(*c.before, readFile(c.target)) << "the old file stays as it was";
    } else {
      EXPECT_NE(c.before, std::optional<std::string>(readFile(c.target)));
    }
  }
}

// Another process holds the lock of the secret's directory (the seed's too): a reset waits for it
// a while and then fails with the old secret as it was; a first secret is not made, and no
// identifier is given.
TEST_F(WriterFallbacks, TheSecretIsPlacedOnlyUnderTheDirectorysLock) {
  fakes::logGate.level = 31;
  const int held = open(paths::SEED_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  writeFile(paths::APP_SECRET, OLD_SECRET);
  const auto reset = observe([] { return kavoplexResetAppIds(); });
  EXPECT_EQ(KAVOPLEX_APP_RESET_NOT_WRITTEN, reset.result);
  EXPECT_TRUE(logIs(reset.log, {E("failed to write %s", paths::APP_SECRET)}));
  EXPECT_EQ(OLD_SECRET, readFile(paths::APP_SECRET));
  harness::removePath(paths::APP_SECRET);
  char id[KAVOPLEX_APP_ID_SIZE];
  const auto first = observe([&] { return kavoplexAppId("com.example.news", id, sizeof id); });
  EXPECT_EQ(KAVOPLEX_APP_ID_NO_SECRET, first.result);
  EXPECT_TRUE(logIs(first.log, {E("failed to make %s", paths::APP_SECRET)}));
  EXPECT_EQ(std::set<std::string>{}, namesBeside(paths::APP_SECRET));
  close(held);
  EXPECT_EQ(KAVOPLEX_APP_ID_OK, kavoplexAppId("com.example.news", id, sizeof id));
}

// ---- What a new file is, and which names it takes ----

// A new file's mode is 0666 less the process's umask, as for any file the process creates, since
// other processes read what it becomes (the suite itself runs under umask 027).
TEST_F(WriterFallbacks, NewFilesTakeTheirModeFromTheUmask) {
  struct Writer {
    const char* name;
    const char* target;
    std::function<int()> write;
  };
  const Writer writers[] = {
      {"record", paths::DEVICE_ID, [] { return GenerateDeviceId(); }},
      {"seed", paths::SEED_TIME, [] { return GenerateSystemTime(); }},
      {"first seed", paths::SEED_TIME,
       [] { return guidFor(URL).size() == KAVOPLEX_GUID_SIZE - 1 ? 0 : 1; }},
      {"answer", paths::RESPONSE, fetch},
  };
  const std::pair<mode_t, mode_t> masks[] = {{002, 0664}, {022, 0644}, {027, 0640}, {077, 0600}};
  fakes::logGate.level = 0;  // the fetch's lines are not the point here
  for (const Writer& writer : writers) {
    for (const auto& [mask, mode] : masks) {
      SCOPED_TRACE(std::string(writer.name) + ", umask 0" + std::to_string(mask / 8) +
                   std::to_string(mask % 8));
      unlink(writer.target);
      const mode_t saved = umask(mask);
      const int status = writer.write();
      umask(saved);
      EXPECT_EQ(0, status);
      struct stat made {};
      ASSERT_EQ(0, lstat(writer.target, &made));
      EXPECT_EQ(mode, made.st_mode & 07777U);
    }
  }
}

// The name of draw `call` of the predictable getrandom (fakes.h): four bytes, the first two
// 0x11 * (call + 1), read as a little-endian word. 256 draws give 256 names, then they come
// round again.
std::string drawnName(const char* target, unsigned call) {
  const unsigned byte = 0x11U * (call + 1) & 0xffU;
  char name[64];
  std::snprintf(name, sizeof name, "%s.%08x", target, byte | byte << 8);
  return name;
}

// Every name a writer can draw is held by a live writer: the write fails as one whose file cannot
// be created, and every one of those files stays as it was, the last name tried too.
TEST_F(WriterFallbacks, AWriterThatFindsEveryNameTakenLeavesThemAll) {
  constexpr unsigned NAMES = 256;
  struct Case {
    const char* target;
    std::function<int()> write;
    int status;
    std::vector<harness::Line> log;
  };
  const Case cases[] = {
      {paths::DEVICE_ID,
       [] { return GenerateDeviceId(); },
       KAVOPLEX_DEVICE_ID_NOT_CREATED,
       {E("failed to open %s for writing", paths::DEVICE_ID)}},
      {paths::SEED_TIME, [] { return GenerateSystemTime(); }, KAVOPLEX_SEED_NOT_CREATED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::unique_ptr<harness::LiveWriterFile>> live;
    std::set<std::string> taken;
    for (unsigned call = 0; call < NAMES; ++call) {
      const std::string name = drawnName(c.target, call);
      live.push_back(std::make_unique<harness::LiveWriterFile>(name, "busy"));
      taken.insert(nameOf(name.c_str()));
    }
    ASSERT_EQ(NAMES, taken.size());
    // In a process of its own, as its first write there: it clears away what lies beside the
    // target first, and must leave every live writer's file.
    fakes::randomness.predictable = true;
    fakes::randomness.calls = 0;
    auto failed = observe([&] {
      return harness::inNewProcess([&] {
        const int status = c.write();
        return status != c.status ? 1 : fakes::randomness.calls < 2 ? 2 : 0;
      });
    });
    fakes::randomness.predictable = false;
    EXPECT_EQ(0, failed.result) << "1: another status; 2: no second name tried";
    EXPECT_TRUE(logIs(failed.log, c.log));
    EXPECT_EQ(taken, namesBeside(c.target)) << "no target, and every live writer's file";
    const std::string directory =
        std::string(c.target).substr(0, std::strlen(c.target) - 1 - std::strlen(nameOf(c.target)));
    for (const std::string& name : taken) {
      EXPECT_EQ("busy", readFile(directory + "/" + name)) << name;
    }
  }
}

}  // namespace

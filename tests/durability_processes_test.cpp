// SPDX-License-Identifier: MIT
// The files that hold the set's identity among meeting processes: readers never compute a GUID
// without a seed, and first callers at first boot agree on one seed.
//
// The interposer is interposers/file_calls.cpp, linked into this executable. The platform
// libraries are the stand-ins; only the clock is faked, and only where a test fixes it.
#include <fcntl.h>
#include <kavoplex.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "durability.h"
#include "fakes.h"
#include "harness.h"
#include "paths.h"

namespace {

using durability::appIdFor;
using durability::Durability;
using durability::guidFor;
using durability::namesBeside;
using durability::OLD_SECRET;
using durability::OLD_SEED;
using durability::removeBeside;
using durability::URL;
using harness::readFile;
using harness::startChild;
using harness::waitFor;
using harness::writeFile;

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

// At first boot many processes ask for an application identifier at once, each finding no
// secret: they all answer with the identifier of the one secret that stays, boot after boot.
TEST_F(Durability, FirstCallersAtFirstBootAllTakeTheOneSecretThatStays) {
  constexpr int BOOTS = 20;
  constexpr int CALLERS = 50;
  constexpr char KEY[] = "com.example.news";
  harness::allowTestSeconds(180);
  int forkedBoots = 0;
  std::set<std::string> secrets;
  for (int boot = 0; boot < BOOTS; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    removeBeside(paths::APP_SECRET);
    const std::vector<std::string> answers =
        linesFromChildren(CALLERS, [&](int, int out) { writeLine(out, appIdFor(KEY)); });
    ASSERT_EQ(static_cast<size_t>(CALLERS), answers.size());
    const std::set<std::string> distinct(answers.begin(), answers.end());
    forkedBoots += distinct.size() > 1 ? 1 : 0;
    EXPECT_EQ(std::set<std::string>{appIdFor(KEY)}, distinct);
    EXPECT_EQ(std::set<std::string>{"app_id_secret"}, namesBeside(paths::APP_SECRET));
    secrets.insert(readFile(paths::APP_SECRET));
  }
  EXPECT_EQ(static_cast<size_t>(BOOTS), secrets.size()) << "every boot drew a secret of its own";
  std::printf("first boot: %d boots of %d callers: %d boots with more than one identifier\n", BOOTS,
              CALLERS, forkedBoots);
}

// While one process keeps resetting the identifiers, the others' identifiers each come from a
// whole secret that was there: the old one or one of the new ones, never a part of one or none.
TEST_F(Durability, ReadersBesideResetsAlwaysGetTheIdentifierOfAWholeSecret) {
  constexpr int READERS = 6;
  constexpr int CALLS = 200;
  constexpr int RESETS = 200;
  constexpr char KEY[] = "com.example.weather";
  writeFile(paths::APP_SECRET, OLD_SECRET);
  const std::vector<std::string> lines = linesFromChildren(READERS + 1, [&](int index, int out) {
    for (int call = 0; call < (index == 0 ? RESETS : CALLS); ++call) {
      if (index != 0) {
        char id[KAVOPLEX_APP_ID_SIZE] = {};
        const int status = kavoplexAppId(KEY, id, sizeof id);
        writeLine(out, "I" + std::to_string(status) + " " + id);
      } else if (kavoplexResetAppIds() == KAVOPLEX_APP_RESET_OK) {
        std::string hex;
        for (const unsigned char byte : readFile(paths::APP_SECRET)) {
          hex += "0123456789abcdef"[byte >> 4];
          hex += "0123456789abcdef"[byte & 15];
        }
        writeLine(out, "S" + hex);
      }
    }
  });
  std::set<std::string> placed = {OLD_SECRET};
  std::vector<std::string> answers;
  for (const std::string& line : lines) {
    if (line[0] == 'S') {
      std::string bytes;
      for (size_t i = 1; i + 1 < line.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      placed.insert(bytes);
    } else {
      answers.push_back(line.substr(1));
    }
  }
  std::set<std::string> fromWholeSecrets;
  for (const std::string& secret : placed) {
    writeFile(paths::APP_SECRET, secret);
    fromWholeSecrets.insert("0 " + appIdFor(KEY));
  }
  int failed = 0;
  int fromNoSecretPlaced = 0;
  for (const std::string& answer : answers) {
    failed += answer[0] != '0' ? 1 : 0;
    fromNoSecretPlaced += answer[0] == '0' && fromWholeSecrets.count(answer) == 0 ? 1 : 0;
  }
  EXPECT_EQ(static_cast<size_t>(READERS * CALLS), answers.size());
  EXPECT_LT(RESETS / 2, static_cast<int>(placed.size())) << "the secret was replaced meanwhile";
  EXPECT_EQ(0, failed);
  EXPECT_EQ(0, fromNoSecretPlaced);
  std::printf(
      "reset and read: %zu answers from %d readers beside %zu secrets placed: %d failed, %d "
      "from no secret placed\n",
      answers.size(), READERS, placed.size() - 1, failed, fromNoSecretPlaced);
}

}  // namespace

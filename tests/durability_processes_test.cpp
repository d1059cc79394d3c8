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

using durability::Durability;
using durability::guidFor;
using durability::namesBeside;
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

}  // namespace

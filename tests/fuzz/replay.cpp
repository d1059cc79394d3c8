// SPDX-License-Identifier: MIT
// Every saved input of one fuzz target, replayed as an ordinary test (built without libFuzzer,
// on every target of the suite), so that an input that once failed keeps passing.
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FuzzCorpus, EverySavedInputRunsCleanly) {
  const std::string corpus = KAVOPLEX_FUZZ_CORPUS;
  DIR* directory = opendir(corpus.c_str());
  ASSERT_NE(nullptr, directory) << corpus;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(directory);
  ASSERT_FALSE(names.empty()) << "no saved inputs in " << corpus;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(corpus + "/" + name, std::ios::binary);
    const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // An input that breaks a property aborts the run, which fails the test.
    EXPECT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
  }
}

}  // namespace

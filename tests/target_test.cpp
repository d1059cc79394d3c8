// SPDX-License-Identifier: MIT
// What the suite runs as, and the layouts that callers and the platform depend on. The
// static_asserts are checked by the compiler of every build of the suite, the set's cross build
// included, so a layout that drifts on the set's 32-bit ABI stops that build.
#include <elf.h>
#include <kavoplex.h>
#include <linux/wireless.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <type_traits>

#include "harness.h"

namespace {

// ---- The set's ABI ----

#if defined(__arm__)
static_assert(sizeof(void*) == 4 && sizeof(long) == 4, "the set's addresses and long are 32-bit");
static_assert(!std::is_signed_v<char>, "plain char is unsigned on the set");
#endif
static_assert(sizeof(int) == 4, "statuses and buffer sizes are 32-bit on every target");

// time_t is no part of the ABI: it is as wide as the build chose. -D_TIME_BITS=64 (given, or the
// default of newer tool chains for 32-bit ARM) makes it 64-bit; without it, it is as wide as
// long, 32 bits on the set. The configuration measured it with the same compiler and flags, and
// bounds the clock's window by it.
#if defined(_TIME_BITS) && _TIME_BITS == 64
constexpr size_t CHOSEN_TIME_T_SIZE = 8;
#else
constexpr size_t CHOSEN_TIME_T_SIZE = sizeof(long);
#endif
static_assert(sizeof(time_t) == CHOSEN_TIME_T_SIZE, "time_t is not as wide as the build chose");
static_assert(sizeof(time_t) == KAVOPLEX_TIME_T_SIZE,
              "the configuration measured another time_t than the build compiles with");

// ---- Records shared with callers and the platform, the same on every target ----

// The composite device ID record that callers allocate themselves.
static_assert(sizeof(CompositeDeviceId) == 72, "CompositeDeviceId is 72 bytes");
static_assert(offsetof(CompositeDeviceId, s8DeviceID) == 4, "s8DeviceID follows the length");

// The wireless driver's quality record: four bytes, the signal level a signed dBm value carried
// in an unsigned byte.
static_assert(sizeof(iw_quality) == 4, "the quality record is four bytes");
static_assert(offsetof(iw_quality, level) == 1, "the signal level is the second byte");

// ---- Running as the target's code ----

struct ElfIdentity {
  unsigned char elfClass;
  std::uint16_t machine;
};

ElfIdentity identityOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto machine =
      static_cast<std::uint16_t>(header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8);
  return {header[EI_CLASS], machine};
}

// The executable and the library it loaded are built for the processor that the build was
// configured for: a cross build's tests run as the set's code, not the build machine's.
TEST(Target, ExecutableAndLibraryAreTheConfiguredTargetsCode) {
  const std::string processor = KAVOPLEX_TARGET_PROCESSOR;
  ElfIdentity expected{};
  if (processor == "arm") {
    expected = {ELFCLASS32, EM_ARM};
  } else if (processor == "x86_64") {
    expected = {ELFCLASS64, EM_X86_64};
  } else {
    GTEST_SKIP() << "no identity known for " << processor;
  }
  for (const std::string& path :
       {std::string("/proc/self/exe"),
        harness::libraryPathOf(reinterpret_cast<const void*>(&getCountryID))}) {
    SCOPED_TRACE(path);
    const ElfIdentity found = identityOf(path);
    EXPECT_EQ(expected.elfClass, found.elfClass);
    EXPECT_EQ(expected.machine, found.machine);
  }
}

}  // namespace

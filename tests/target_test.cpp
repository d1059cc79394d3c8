// SPDX-License-Identifier: MIT
// What the suite runs as, and the layouts that callers and the platform depend on. The
// static_asserts are checked by the compiler of every build of the suite, the set's cross build
// included, so a layout that drifts on the set's 32-bit ABI stops that build.
#include <elf.h>
#include <kavoplex.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <type_traits>

#include "fakes.h"
#include "harness.h"
#include "net_driver.h"
#include "other_build.h"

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

// ---- Callers built with the other time_t ----

class OtherBuild : public harness::SandboxTest {};

// A caller built with the other choice of time_t and file offsets reaches the C library's other
// names for the clock and for ioctl; the fakes answer it as they answer the suite's own code,
// with times past 2038 only where its time_t holds them.
TEST_F(OtherBuild, FakeClockAnswersItWithinWhatItsTimeTHolds) {
  fakes::clock.enabled = true;
  // Its time_t is 32 bits wide where the suite's is wider than an address.
  const bool callersTimeIs32Bit = sizeof(time_t) > sizeof(void*);
  for (const long long seconds : {1704067200LL, 2208988800LL}) {
    SCOPED_TRACE(seconds);
    fakes::clock.now = {seconds, 250000};
    long long read = 0;
    long long microseconds = 0;
    errno = 0;
    const int result = otherBuild::readClock(read, microseconds);
    if (seconds <= 2147483647LL || !callersTimeIs32Bit) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(seconds, read);
      EXPECT_EQ(250000, microseconds);
    } else {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(EOVERFLOW, errno);
    }
  }
  EXPECT_EQ(0, otherBuild::setClock(1704067200LL));
  ASSERT_EQ(1U, fakes::clock.set.size());
  EXPECT_EQ(1704067200LL, fakes::clock.set[0].tv_sec);
}

TEST_F(OtherBuild, FakeDriverSeesItsInterfaceRequests) {
  const int descriptor = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_LE(0, descriptor);
  EXPECT_EQ(0, otherBuild::interfaceFlags(descriptor, "lo"));
  close(descriptor);
  ASSERT_EQ(1U, fakes::netDriver.requests.size());
  EXPECT_EQ(static_cast<uint32_t>(SIOCGIFFLAGS), fakes::netDriver.requests[0].request);
  EXPECT_EQ("lo", fakes::netDriver.requests[0].name());
}

}  // namespace

// SPDX-License-Identifier: MIT
// Every function that only reads, called from eight threads at once, the process's first calls
// among them: each thread must get exactly the answers that one thread alone gets, and the
// libraries loaded at first use are opened, and libxml2 set up, once; writers of a missing device
// ID record meeting in eight threads must all put it in place; first callers of a URL GUID meeting
// there must all take the one seed that stays; and change monitors made and used in eight threads
// at once must each tell of a change. Built without the test fakes (which
// record calls unguarded): the platform libraries are the stand-ins, fed from the environment, and
// wlan0's card is the simulator's fake driver's, answered only through nl80211, so the threads
// meet in libnl too.
// Run as it is, under ThreadSanitizer (scripts/test --tsan) and under helgrind (the
// concurrency_helgrind test).
#include <dlfcn.h>
#include <fcntl.h>
#include <kavoplex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "paths.h"

// ---- The libraries loaded at first use, counted as they are opened and set up ----

namespace {

// The SONAMEs of the libraries that the build found.
constexpr const char* LOADED_AT_FIRST_USE[] = {KAVOPLEX_OPTIONAL_SONAMES};
std::atomic<int> opened[std::size(LOADED_AT_FIRST_USE)] = {};
std::atomic<int> xmlSetUps{0};

template <class Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// How often the process opened the library of this SONAME.
int timesOpened(const char* soname) {
  for (size_t i = 0; i < std::size(LOADED_AT_FIRST_USE); ++i) {
    if (std::strcmp(soname, LOADED_AT_FIRST_USE[i]) == 0) {
      return opened[i].load();
    }
  }
  return -1;
}

// Looked up before any thread starts.
using Open = void* (*)(const char*, int);
const Open realDlopen = nextDefinition<Open>("dlopen");
using Lock = int (*)(int, int);
const Lock realFlock = nextDefinition<Lock>("flock");

// Whether code at this address is the library's own.
bool inTheLibrary(const void* address) {
  Dl_info caller{};
  Dl_info library{};
  return dladdr(address, &caller) != 0 &&
         dladdr(reinterpret_cast<void*>(&getCountryID), &library) != 0 &&
         caller.dli_fbase == library.dli_fbase;
}

// How long a writer pauses between creating its temporary file and locking it.
constexpr std::chrono::milliseconds LOCK_PAUSE{1};

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* dlopen(const char* file, int mode) noexcept {
  for (size_t i = 0; file != nullptr && i < std::size(LOADED_AT_FIRST_USE); ++i) {
    if (std::strcmp(file, LOADED_AT_FIRST_USE[i]) == 0) {
      ++opened[i];
    }
  }
  return realDlopen(file, mode);
}

// A writer that has just created its temporary file pauses before it locks it, so that the other
// writers' sweeps of abandoned files meet it still unlocked, as they may on a busy set. Only the
// writers lock a file open for writing.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int flock(int descriptor, int operation) noexcept {
  const int flags = fcntl(descriptor, F_GETFL);
  if ((operation & LOCK_EX) != 0 && flags != -1 && (flags & O_ACCMODE) != O_RDONLY) {
    std::this_thread::sleep_for(LOCK_PAUSE);
  }
  return realFlock(descriptor, operation);
}

// libxml2's global set-up, which the library takes from this executable ahead of libxml2's own.
// Counted as the library calls it: libxml2 from 2.14 on makes its own calls through the same
// name, and so reaches this definition too.
extern "C" void xmlInitParser() {
  if (inTheLibrary(__builtin_return_address(0))) {
    ++xmlSetUps;
  }
  nextDefinition<void (*)()>("xmlInitParser")();
}

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 4;

// One call's status and the bytes it left in its buffer.
std::string answer(int status, const char* bytes = "", size_t length = 0) {
  return std::to_string(status) + ":" + std::string(bytes, length);
}

template <size_t Size, class Call>
std::string withBuffer(Call&& call) {
  char buffer[Size];
  std::memset(buffer, harness::MARK, sizeof buffer);
  const int status = call(buffer);
  return answer(status, buffer, sizeof buffer);
}

struct NamedCall {
  const char* name;
  std::function<std::string()> call;
};

std::vector<NamedCall> readOnlyCalls() {
  return {
      {"getCountryID", [] { return withBuffer<4>([](char* b) { return getCountryID(b, 4); }); }},
      {"getLanguage", [] { return withBuffer<4>([](char* b) { return getLanguage(b, 4); }); }},
      {"getStoreStatus",
       [] { return withBuffer<2>([](char* b) { return getStoreStatus(b, 2); }); }},
      {"HW_GetFullHWMac",
       [] { return withBuffer<32>([](char* b) { return HW_GetFullHWMac(b, 32); }); }},
      {"getNetStatus", [] { return withBuffer<8>([](char* b) { return getNetStatus(b, 8); }); }},
      {"NetworkOk", [] { return answer(NetworkOk()); }},
      {"GetSSID", [] { return withBuffer<32>([](char* b) { return GetSSID("wlan0", b, 32); }); }},
      {"getWirelessSource", [] { return answer(getWirelessSource("wlan0")); }},
      // With the record in place, GenerateDeviceId only looks.
      {"GenerateDeviceId", [] { return answer(GenerateDeviceId()); }},
      {"GetDeviceGuid",
       [] { return withBuffer<37>([](char* b) { return GetDeviceGuid(b, 37); }); }},
      // With the seed in place, the URL-scoped GUID only reads.
      {"GetDeviceGuidwithUrl",
       [] {
         return withBuffer<37>(
             [](char* b) { return GetDeviceGuidwithUrl("http://example.test/", 20, b, 37); });
       }},
      {"readStrFromFile",
       [] {
         return withBuffer<8>([](char* b) { return readStrFromFile(paths::MODEL_NAME, b, 8); });
       }},
      {"SysTimeInvalid", [] { return answer(SysTimeInvalid()); }},
      {"getParseFileSize", [] { return answer(getParseFileSize(paths::RESPONSE)); }},
      {"parse_DevSerial_File",
       [] { return withBuffer<41>([](char* b) { return parse_DevSerial_File(b, 41); }); }},
      {"voplex_getDeviceSerial",
       [] { return withBuffer<41>([](char* b) { return voplex_getDeviceSerial(b, 41); }); }},
      {"QN_DEVICE_GET_DEVICEID",
       [] {
         CompositeDeviceId id;
         std::memset(&id, harness::MARK, sizeof id);
         const int status = QN_DEVICE_GET_DEVICEID(&id);
         return answer(status, reinterpret_cast<const char*>(&id), sizeof id);
       }},
      {"voplex_getDomainName",
       [] { return withBuffer<26>([](char* b) { return voplex_getDomainName(b); }); }},
      // With the secret in place, an application identifier only reads.
      {"kavoplexAppId",
       [] {
         return withBuffer<37>([](char* b) { return kavoplexAppId("com.example.news", b, 37); });
       }},
      {"kavoplexLimitTracking",
       [] { return answer(kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK)); }},
  };
}

void prepareTheSet() {
  harness::writeFile(paths::COUNTRY, "USA");
  harness::writeFile(paths::LANGUAGE, "deu");
  harness::writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  harness::writeFile(paths::MODEL_NAME, "M1\n");
  harness::writeFile(paths::DEVICE_ID, "0123456789abcdef001a");
  harness::writeFile(paths::SEED_TIME, std::string("170000000012345\0", 16));
  harness::writeFile(paths::APP_SECRET, std::string(KAVOPLEX_APP_SECRET_SIZE, '\x5e'));
  harness::writeFile(paths::RESPONSE,
                     "<response><resultCode>0</resultCode><devSerial>SN42</devSerial></response>");
  setenv("HW_FEATURE_CODE", "FC", 1);
  setenv("HW_CDN_INFO", "xy", 1);
  setenv("LOGLEVEL_LEVEL", "37", 1);  // every line written, so the log's path runs too
  harness::writeFile("/tmp/wireless-state", "card=wlan0\nlevel=-70\napi=nl80211\nessid=KavoHome");
  setenv("KAVOPLEX_FAKE_WIRELESS_STATE", "/tmp/wireless-state", 1);
}

// Standard error goes nowhere while the threads log.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Runs `work(index)` on THREADS threads that all start at the same moment, with standard error
// quiet, and returns once every thread has finished.
template <class Work>
void runTogether(Work work) {
  pthread_barrier_t start;
  pthread_barrier_init(&start, nullptr, THREADS);
  {
    const QuietStderr quiet;
    std::vector<std::thread> threads;
    for (int index = 0; index < THREADS; ++index) {
      threads.emplace_back([&, index] {
        pthread_barrier_wait(&start);
        work(index);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  pthread_barrier_destroy(&start);
}

TEST(Concurrency, ReadOnlyFunctionsFromEightThreadsAtOnceAnswerAsOneThreadAlone) {
  prepareTheSet();
  const std::vector<NamedCall> calls = readOnlyCalls();
  std::vector<std::vector<std::string>> answers(THREADS);
  runTogether([&](int index) {
    // Each thread starts at another function, so that different first calls meet.
    for (size_t n = 0; n < calls.size() * ROUNDS; ++n) {
      const size_t which = (n + static_cast<size_t>(index) * 2) % calls.size();
      answers[static_cast<size_t>(index)].push_back(calls[which].call());
    }
  });

  std::vector<std::string> alone;
  {
    const QuietStderr quiet;
    for (const NamedCall& call : calls) {
      alone.push_back(call.call());
    }
  }
  // The set is prepared as the test means it: the answers are the successful ones.
  for (size_t which = 0; which < calls.size(); ++which) {
    const std::string name = calls[which].name;
    if (name != "GetSSID" && name != "NetworkOk" && name != "SysTimeInvalid" &&
        name != "getParseFileSize" && name != "getWirelessSource") {
      EXPECT_EQ("0:", alone[which].substr(0, 2)) << name;
    }
  }
  EXPECT_EQ(answer(0, "USA\0", 4), alone[0]);
  EXPECT_EQ(1, timesOpened(KAVOPLEX_XML_SONAME));
  EXPECT_EQ(1, timesOpened(KAVOPLEX_CRYPTO_SONAME));
  EXPECT_EQ(1, timesOpened(KAVOPLEX_NL_SONAME));
  EXPECT_EQ(1, timesOpened(KAVOPLEX_GENL_SONAME));
  EXPECT_EQ(answer(0, "KavoHome\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), alone[6]);
  EXPECT_EQ(1, xmlSetUps.load()) << "libxml2 set up once, before its first use";
  for (int index = 0; index < THREADS; ++index) {
    for (size_t n = 0; n < calls.size() * ROUNDS; ++n) {
      const size_t which = (n + static_cast<size_t>(index) * 2) % calls.size();
      EXPECT_EQ(alone[which], answers[static_cast<size_t>(index)][n])
          << calls[which].name << " in thread " << index << ", call " << n;
    }
  }
}

TEST(Concurrency, WritersOfAMissingRecordFromEightThreadsAtOnceAllPutItInPlace) {
  constexpr int ATTEMPTS = 20;
  prepareTheSet();
  harness::removePath(paths::DEVICE_ID);
  ASSERT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  const std::string record = harness::readFile(paths::DEVICE_ID);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    harness::removePath(paths::DEVICE_ID);
    std::vector<int> statuses(THREADS, -99);
    runTogether([&](int index) { statuses[static_cast<size_t>(index)] = GenerateDeviceId(); });
    EXPECT_EQ(std::vector<int>(THREADS, 0), statuses);
    EXPECT_EQ(record, harness::readFile(paths::DEVICE_ID));
  }
}

TEST(Concurrency, FirstCallersOfAUrlGuidFromEightThreadsAtOnceAgreeOnOneSeed) {
  constexpr int ATTEMPTS = 20;
  prepareTheSet();
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    harness::removePath(paths::SEED_TIME);
    std::vector<std::string> guids(THREADS);
    runTogether([&](int index) {
      guids[static_cast<size_t>(index)] = withBuffer<37>(
          [](char* b) { return GetDeviceGuidwithUrl("http://example.test/", 20, b, 37); });
    });
    const std::string kept = withBuffer<37>(
        [](char* b) { return GetDeviceGuidwithUrl("http://example.test/", 20, b, 37); });
    EXPECT_EQ("0:", kept.substr(0, 2));
    EXPECT_EQ(std::vector<std::string>(THREADS, kept), guids);
  }
}

// First callers of an application identifier meet with no secret, and then readers meet
// resets: the first ones all take the one secret put in place, and every identifier read beside
// the resets is that of the secret before or after one of them.
TEST(Concurrency, AppIdsFromEightThreadsAtOnceAgreeOnOneSecretAndMeetResetsWhole) {
  constexpr int ATTEMPTS = 20;
  prepareTheSet();
  const auto appId = [] {
    return withBuffer<37>([](char* b) { return kavoplexAppId("com.example.news", b, 37); });
  };
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    harness::removePath(paths::APP_SECRET);
    std::vector<std::string> ids(THREADS);
    runTogether([&](int index) { ids[static_cast<size_t>(index)] = appId(); });
    const std::string kept = appId();
    EXPECT_EQ("0:", kept.substr(0, 2));
    EXPECT_EQ(std::vector<std::string>(THREADS, kept), ids);
  }
  constexpr int RESETS = 10;
  std::vector<std::vector<std::string>> read(THREADS);
  std::vector<std::string> secrets;
  std::vector<int> resets;
  secrets.push_back(harness::readFile(paths::APP_SECRET));
  runTogether([&](int index) {
    for (int n = 0; n < RESETS; ++n) {
      if (index == 0) {
        resets.push_back(kavoplexResetAppIds());
        secrets.push_back(harness::readFile(paths::APP_SECRET));
      } else {
        read[static_cast<size_t>(index)].push_back(appId());
      }
    }
  });
  EXPECT_EQ(std::vector<int>(RESETS, 0), resets);
  std::set<std::string> whole;
  for (const std::string& secret : secrets) {
    harness::writeFile(paths::APP_SECRET, secret);
    whole.insert(appId());
  }
  for (int index = 1; index < THREADS; ++index) {
    for (const std::string& id : read[static_cast<size_t>(index)]) {
      EXPECT_EQ(1U, whole.count(id)) << "thread " << index << ": " << id;
    }
  }
}

// Monitors made, drained and freed in eight threads at once, each asking wlan0's signal and name
// at its interval (through libnl, whose users meet there): each tells of one change of the
// country, made once all of them are watching.
TEST(Concurrency, MonitorsInEightThreadsAtOnceEachTellOfTheChange) {
  prepareTheSet();
  constexpr unsigned TOPICS = KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_NETWORK |
                              KAVOPLEX_TOPIC_SSID | KAVOPLEX_TOPIC_STORAGE | KAVOPLEX_TOPIC_CLOCK;
  constexpr int INTERVAL_MS = 5;
  harness::writeFile("/tmp/am_tv_country.new", "FRA");
  pthread_barrier_t watching;
  pthread_barrier_init(&watching, nullptr, THREADS);
  std::vector<unsigned> told(THREADS, 0);
  runTogether([&](int index) {
    KavoplexMonitor* monitor = nullptr;
    const int made = kavoplexMonitorNew(TOPICS, nullptr, INTERVAL_MS, &monitor);
    pthread_barrier_wait(&watching);
    if (made != KAVOPLEX_MONITOR_OK) {
      return;
    }
    if (index == 0) {
      rename("/tmp/am_tv_country.new", paths::COUNTRY);
    }
    int descriptor = -1;
    kavoplexMonitorDescriptor(monitor, &descriptor);
    unsigned& seen = told[static_cast<size_t>(index)];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((seen & KAVOPLEX_TOPIC_COUNTRY) == 0 && std::chrono::steady_clock::now() < end) {
      int timeout = -1;
      kavoplexMonitorTimeout(monitor, &timeout);
      pollfd ready = {descriptor, POLLIN, 0};
      poll(&ready, 1, timeout);
      unsigned changed = 0;
      kavoplexMonitorDrain(monitor, &changed);
      seen |= changed;
    }
    kavoplexMonitorFree(monitor);
  });
  pthread_barrier_destroy(&watching);
  for (int index = 0; index < THREADS; ++index) {
    EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, told[static_cast<size_t>(index)] & KAVOPLEX_TOPIC_COUNTRY)
        << "thread " << index;
  }
}

}  // namespace

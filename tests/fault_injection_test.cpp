// SPDX-License-Identifier: MIT
// Fault injection: for every exported function, the Nth call of each kind of interposers/faults.h
// fails with a fitting error, for N = 1, 2, ... until the function runs unhindered; reads and
// writes are also interrupted once by a signal, cut to half their count, and cut to half with the
// next one failing. Whatever happens, the function must not crash or hang, must leave the
// descriptors and the files beside its fixed paths as they were (no temporary file left), must
// never leave the device ID record, the seed file or the stored answer lost or partial while it
// reports success, must not report success with another answer than an undisturbed run gives (where
// its behaviour allows no degraded answer), must fail when a failure hits its own read or write, or
// the close of a file it wrote before that file was put in place, and libxml2 must never write to
// standard error. An interruption or a short count is no failure: the function must answer exactly
// as undisturbed. Every descriptor the library opens or duplicates must be closed on exec.
//
// The interposer is interposers/faults.cpp, linked into this executable.
#include <dirent.h>
#include <kavoplex.h>
#include <poll.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "faults.h"
#include "harness.h"
#include "links.h"
#include "paths.h"
#include "prepared_set.h"
#include "python_http_server.h"

// ---- Scenarios ----

namespace {

using harness::readFile;
using harness::writeFile;
using prepared::connectWlan0;
using prepared::prepareReaders;
using prepared::prepareRecordAndSeed;
using prepared::wirelessCard;

constexpr char SERVER[] = KAVOPLEX_TIME_SERVER;
constexpr long MOST_CALLS = 5000;  // a run that counts more calls than this is a fault itself

// What one call answered: its status and the bytes it left in its buffer.
struct Outcome {
  int status;
  std::string output;
  bool operator==(const Outcome& other) const {
    return status == other.status && output == other.output;
  }
};

template <size_t Size, class Call>
Outcome withBuffer(Call&& call) {
  char buffer[Size];
  std::memset(buffer, harness::MARK, sizeof buffer);
  const int status = call(buffer);
  return {status, std::string(buffer, sizeof buffer)};
}

// Which states a file that the function writes may be left in.
enum Allowed : unsigned { AS_BEFORE = 1, AS_UNDISTURBED = 2, NONE = 4 };

struct WrittenFile {
  const char* path;
  unsigned onSuccess;
  unsigned onFailure;
};

struct Scenario {
  const char* name;
  std::function<void()> prepare;  // what lies at the fixed paths before each run
  std::function<Outcome()> call;
  std::vector<WrittenFile> written;
  // Whether the function may succeed with another answer than the undisturbed one, when what
  // it reads or asks fails (an input left out, a link seen as down).
  bool degradesOnFailure = false;
  // What a failed call must leave as its answer, where that is fixed (a text without NUL).
  const char* outputOnFailure = nullptr;
};

Scenario scenario(const char* name, std::function<void()> prepare, std::function<Outcome()> call,
                  std::vector<WrittenFile> written = {}, bool degradesOnFailure = false,
                  const char* outputOnFailure = nullptr) {
  return {
      name,           std::move(prepare), std::move(call), std::move(written), degradesOnFailure,
      outputOnFailure};
}

void nothing() {}

// wlan0 connected with the card answered only through nl80211, and eth0 down, so that the status
// and the connectivity test ask for wlan0's signal there.
void connectedThroughNl80211() {
  static const bool made = [] {
    links::set("wlan0", links::State::CONNECTED);
    links::set("eth0", links::State::DOWN);
    return true;
  }();
  (void)made;
  wirelessCard("nl80211");
}

void cardThroughNl80211() { wirelessCard("nl80211"); }

// The country that the monitor's scenario puts in place, written before the run.
constexpr char NEW_COUNTRY[] = "/tmp/am_tv_country.new";
void prepareNewCountry() {
  prepareReaders();
  writeFile(NEW_COUNTRY, "FRA");
}

// A monitor of the files, the links, the mount table and the clock, made, told of a new country
// and freed: the monitor's status, or the first failed drain's, and whether the change came. A
// source lost to a failure leaves its topics to the interval, which the rounds outlast.
Outcome watchACountryChange() {
  constexpr unsigned TOPICS = KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_NETWORK |
                              KAVOPLEX_TOPIC_STORAGE | KAVOPLEX_TOPIC_CLOCK;
  constexpr int INTERVAL_MS = 5;
  constexpr int ROUNDS = 40;
  KavoplexMonitor* monitor = nullptr;
  const int made = kavoplexMonitorNew(TOPICS, nullptr, INTERVAL_MS, &monitor);
  if (made != KAVOPLEX_MONITOR_OK) {
    return {made, ""};
  }
  rename(NEW_COUNTRY, paths::COUNTRY);
  int descriptor = -1;
  int status = kavoplexMonitorDescriptor(monitor, &descriptor);
  unsigned seen = 0;
  for (int round = 0; round < ROUNDS && (seen & KAVOPLEX_TOPIC_COUNTRY) == 0; ++round) {
    int timeout = -1;
    kavoplexMonitorTimeout(monitor, &timeout);
    pollfd ready = {descriptor, POLLIN, 0};
    poll(&ready, 1, timeout < 0 || timeout > INTERVAL_MS ? INTERVAL_MS : timeout);
    unsigned changed = 0;
    const int drained = kavoplexMonitorDrain(monitor, &changed);
    status = status != KAVOPLEX_MONITOR_OK ? status : drained;
    seen |= changed;
  }
  kavoplexMonitorFree(monitor);
  return {status, (seen & KAVOPLEX_TOPIC_COUNTRY) != 0 ? "told" : "not told"};
}

std::vector<Scenario> scenarios() {
  const auto mountedUsb = [] {
    if (access("/tmp/mnt/usb/sda1/mounted", F_OK) != 0) {
      harness::mustRun(
          "mkdir -p /tmp/mnt/usb/sda1 && mount -t tmpfs usb /tmp/mnt/usb/sda1 && "
          "touch /tmp/mnt/usb/sda1/mounted");
    }
  };
  const auto fetch = [] {
    return withBuffer<48>([](char* b) { return getDeviceSerialFromQuenMedia(b, 41); });
  };
  const auto appId = [] {
    return withBuffer<40>([](char* b) { return kavoplexAppId("com.example.news", b, 37); });
  };
  const auto prepareSecret = [] {
    writeFile(paths::APP_SECRET, prepared::OLD_SECRET);
    writeFile(paths::LIMIT_TRACKING, "1");
  };
  return {
      scenario("getCountryID", prepareReaders,
               [] { return withBuffer<8>([](char* b) { return getCountryID(b, 8); }); }),
      scenario("getLanguage", prepareReaders,
               [] { return withBuffer<8>([](char* b) { return getLanguage(b, 8); }); }),
      // A read that fails part way ends the search: "0", as for a table without the marker.
      scenario(
          "getStoreStatus", mountedUsb,
          [] { return withBuffer<4>([](char* b) { return getStoreStatus(b, 4); }); }, {}, true),
      scenario("HW_GetFullHWMac", prepareReaders,
               [] { return withBuffer<32>([](char* b) { return HW_GetFullHWMac(b, 32); }); }),
      // A failed probe reads as a link without an address.
      scenario(
          "getNetStatus", nothing,
          [] { return withBuffer<8>([](char* b) { return getNetStatus(b, 8); }); }, {}, true),
      scenario(
          "NetworkOk", nothing,
          [] {
            return Outcome{NetworkOk(), ""};
          },
          {}, true),
      // Every probe of both calls made, the statistics request last, which the card answers
      // through the wireless extensions: the call's socket is closed whichever request fails.
      scenario(
          "getNetStatus, wlan0 connected", connectWlan0,
          [] { return withBuffer<8>([](char* b) { return getNetStatus(b, 8); }); }, {}, true),
      scenario(
          "NetworkOk, wlan0 connected", connectWlan0,
          [] {
            return Outcome{NetworkOk(), ""};
          },
          {}, true),
      scenario("GetSSID", cardThroughNl80211,
               [] { return withBuffer<32>([](char* b) { return GetSSID("wlan0", b, 32); }); }),
      // A refused request asked again of nl80211: any failure there fails it as before.
      scenario(
          "getNetStatus, wlan0 through nl80211", connectedThroughNl80211,
          [] { return withBuffer<8>([](char* b) { return getNetStatus(b, 8); }); }, {}, true),
      scenario(
          "NetworkOk, wlan0 through nl80211", connectedThroughNl80211,
          [] {
            return Outcome{NetworkOk(), ""};
          },
          {}, true),
      scenario("GetSSID, eth0 known to nl80211 as no wireless interface", cardThroughNl80211,
               [] { return withBuffer<32>([](char* b) { return GetSSID("eth0", b, 32); }); }),
      // Only tells what the calls before it kept: no call of its own to fail.
      scenario("getWirelessSource", cardThroughNl80211,
               [] {
                 return Outcome{getWirelessSource("wlan0"), ""};
               }),
      scenario("GenerateDeviceId", prepareReaders,
               [] {
                 return Outcome{GenerateDeviceId(), ""};
               },
               {{paths::DEVICE_ID, AS_UNDISTURBED, AS_BEFORE}}),
      scenario("GetDeviceGuid", prepareReaders,
               [] { return withBuffer<40>([](char* b) { return GetDeviceGuid(b, 37); }); },
               {{paths::DEVICE_ID, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      // The bytes read before a read fails are its answer.
      scenario(
          "readStrFromFile", prepareReaders,
          [] {
            return withBuffer<8>([](char* b) { return readStrFromFile(paths::MODEL_NAME, b, 8); });
          },
          {}, true),
      // The old seed stays until the new one replaces it: a failure leaves it as it was, but
      // for a failed sync of the directory after the new one took its place.
      scenario("GenerateSystemTime", prepareRecordAndSeed,
               [] {
                 return Outcome{GenerateSystemTime(), ""};
               },
               {{paths::SEED_TIME, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      // Inputs that cannot be read, or a seed that cannot be made, are left out of the GUID.
      scenario(
          "GetDeviceGuidwithUrl", prepareReaders,
          [] {
            return withBuffer<40>([](char* b) { return GetDeviceGuidwithUrl("u", 1, b, 37); });
          },
          {{paths::SEED_TIME, AS_UNDISTURBED | NONE, AS_UNDISTURBED | NONE}}, true),
      // No identifier from a secret that is missing, partial or not synced: a failure gives
      // none, a success the undisturbed one. The first secret made stays whole, or none.
      scenario("kavoplexAppId, first secret", nothing, appId,
               {{paths::APP_SECRET, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario("kavoplexAppId", prepareSecret, appId),
      scenario("kavoplexResetAppIds", prepareSecret,
               [] {
                 return Outcome{kavoplexResetAppIds(), ""};
               },
               {{paths::APP_SECRET, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario("kavoplexLimitTracking, set", prepareSecret,
               [] {
                 return Outcome{kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_OFF), ""};
               },
               {{paths::LIMIT_TRACKING, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario("kavoplexLimitTracking, asked", prepareSecret,
               [] {
                 return Outcome{kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK), ""};
               }),
      scenario("SysTimeInvalid", nothing,
               [] {
                 return Outcome{SysTimeInvalid(), ""};
               }),
      scenario(
          "SyncTime", nothing,
          [] {
            fakes::clock.set.clear();
            const int status = SyncTime(5);
            return Outcome{status, std::to_string(fakes::clock.set.size())};
          },
          {}, false, "0"),  // a failed synchronisation sets no time
      scenario("getParseFileSize", prepareReaders,
               [] {
                 return Outcome{getParseFileSize(paths::RESPONSE), ""};
               }),
      scenario("parse_DevSerial_File", prepareReaders,
               [] { return withBuffer<48>([](char* b) { return parse_DevSerial_File(b, 41); }); }),
      scenario("voplex_getDomainName", nothing,
               [] { return withBuffer<32>([](char* b) { return voplex_getDomainName(b); }); }),
      scenario("getDeviceSerialFromQuenMedia", prepareReaders, fetch,
               {{paths::RESPONSE, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario("getDeviceSerialFromQuenMedia, nothing stored", nothing, fetch,
               {{paths::RESPONSE, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario(
          "voplex_getDeviceSerial", prepareReaders,
          [] { return withBuffer<48>([](char* b) { return voplex_getDeviceSerial(b, 41); }); }),
      scenario("QN_DEVICE_GET_DEVICEID", prepareReaders,
               [] {
                 CompositeDeviceId id;
                 std::memset(&id, harness::MARK, sizeof id);
                 const int status = QN_DEVICE_GET_DEVICEID(&id);
                 return Outcome{status, std::string(reinterpret_cast<const char*>(&id), sizeof id)};
               }),
      scenario("change monitor", prepareNewCountry, watchACountryChange,
               {{paths::COUNTRY, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED},
                {NEW_COUNTRY, NONE, AS_BEFORE | NONE}},
               true),
  };
}

// ---- What a run leaves ----

const char* const WATCHED[] = {"/tmp", paths::DATA_DIRECTORY, paths::SEED_DIRECTORY};

// Every entry of the watched directories, with the bytes of each regular file.
using Files = std::map<std::string, std::optional<std::string>>;

Files filesNow() {
  Files files;
  for (const char* directory : WATCHED) {
    for (const std::string& name : harness::entriesOf(directory)) {
      const std::string path = std::string(directory) + "/" + name;
      struct stat status {};
      const bool regular = lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
      files[path] = regular ? std::optional<std::string>(readFile(path)) : std::nullopt;
    }
  }
  return files;
}

std::optional<std::optional<std::string>> stateOf(const Files& files, const std::string& path) {
  const auto found = files.find(path);
  if (found == files.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The descriptors open in this process, from /proc (the listing's own left out): quicker than
// asking every possible descriptor, which counts when a scenario makes thousands of runs.
std::set<int> descriptorsNow() {
  std::set<int> open;
  DIR* listing = opendir("/proc/self/fd");
  while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing)) {
      open.insert(std::atoi(entry->d_name));
    }
  }
  if (listing != nullptr) {
    closedir(listing);
  }
  return open;
}

// One run: the files prepared, the call made (with the Nth call of `kind` disturbed, if any),
// standard error captured with logging off.
struct Trial {
  Outcome outcome;
  bool injected;
  bool ownFailure;
  std::string withoutCloseOnExec;
  Files before;
  Files after;
  std::set<int> descriptorsBefore;
  std::set<int> descriptorsAfter;
  std::string log;
};

class FaultInjection : public harness::SandboxTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    faults::noteCodeRanges();
    prepared::preparePlatform();
    writeFile("/tmp/wireless-state", "card=wlan0\nlevel=-58\napi=nl80211\nessid=KavoHome");
    setenv("KAVOPLEX_FAKE_WIRELESS_STATE", "/tmp/wireless-state", 1);
    for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      unsetenv(proxy);
    }
  }

  // The files of the watched directories (only the library's own names in /tmp, where a project
  // tree may be mounted), removed without a shell: some scenarios make thousands of runs.
  static void clearWatched() {
    for (const char* directory : WATCHED) {
      for (const std::string& name : harness::entriesOf(directory)) {
        const bool ours = std::strcmp(directory, "/tmp") != 0 || name.rfind("am_tv_", 0) == 0 ||
                          name.rfind("device_id", 0) == 0;
        if (ours) {
          unlink((std::string(directory) + "/" + name).c_str());
        }
      }
    }
  }

  static Trial runOnce(const Scenario& scenario, faults::Kind kind, long failAt,
                       faults::Effect effect = faults::FAILS) {
    clearWatched();
    scenario.prepare();
    Trial run{};
    run.before = filesNow();
    run.descriptorsBefore = descriptorsNow();
    {
      harness::StderrCapture capture;
      faults::armedKind = kind;
      faults::armedEffect = effect;
      faults::failAt = failAt;
      faults::calls = 0;
      faults::injected = false;
      faults::followUpFailed = false;
      faults::ownFailure = false;
      faults::placed = false;
      faults::randomDraws = 0;
      faults::withoutCloseOnExec[0] = '\0';
      faults::armed = kind != faults::KINDS;
      run.outcome = scenario.call();
      faults::armed = false;
      run.injected = faults::injected;
      run.ownFailure = faults::ownFailure;
      run.withoutCloseOnExec = faults::withoutCloseOnExec;
      run.log = capture.text();
    }
    run.descriptorsAfter = descriptorsNow();
    run.after = filesNow();
    return run;
  }
};

// Whether the state of `path` after a run is one of `allowed`.
bool inAllowedState(const std::string& path, unsigned allowed, const Trial& run,
                    const Trial& undisturbed) {
  const auto now = stateOf(run.after, path);
  return ((allowed & AS_BEFORE) != 0 && now == stateOf(run.before, path)) ||
         ((allowed & AS_UNDISTURBED) != 0 && now == stateOf(undisturbed.after, path)) ||
         ((allowed & NONE) != 0 && !now.has_value());
}

// With `failed` clear nothing failed (a call was only interrupted or cut short): the function
// must then answer, and leave its files, exactly as an undisturbed run does.
::testing::AssertionResult invariantsHold(const Scenario& scenario, const Trial& run,
                                          const Trial& undisturbed, bool failed = true) {
  if (run.descriptorsBefore != run.descriptorsAfter) {
    return ::testing::AssertionFailure() << "the open descriptors changed";
  }
  if (!run.withoutCloseOnExec.empty()) {
    return ::testing::AssertionFailure()
           << "a descriptor not closed on exec: " << run.withoutCloseOnExec;
  }
  if (!run.log.empty()) {
    return ::testing::AssertionFailure() << "with logging off, standard error got: " << run.log;
  }
  const bool succeeded = run.outcome.status == 0;
  const bool mayDegrade = failed && scenario.degradesOnFailure;
  if ((succeeded || !failed) && !mayDegrade && !(run.outcome == undisturbed.outcome)) {
    return ::testing::AssertionFailure()
           << "answered otherwise than an undisturbed run: status " << run.outcome.status;
  }
  if (succeeded && run.ownFailure && !scenario.degradesOnFailure) {
    return ::testing::AssertionFailure()
           << "succeeded although its own read, write or close of a written file failed";
  }
  if (!succeeded && scenario.outputOnFailure != nullptr &&
      run.outcome.output != scenario.outputOnFailure) {
    return ::testing::AssertionFailure()
           << "failed with status " << run.outcome.status << " but left " << run.outcome.output;
  }
  std::set<std::string> paths;
  for (const auto& [path, content] : run.before) {
    paths.insert(path);
  }
  for (const auto& [path, content] : run.after) {
    paths.insert(path);
  }
  for (const std::string& path : paths) {
    const WrittenFile* written = nullptr;
    for (const WrittenFile& file : scenario.written) {
      if (path == file.path) {
        written = &file;
      }
    }
    if (written == nullptr) {
      if (stateOf(run.before, path) != stateOf(run.after, path)) {
        return ::testing::AssertionFailure()
               << path << " was changed, made or left behind (a temporary file?)";
      }
      continue;
    }
    const unsigned allowed = !failed     ? AS_UNDISTURBED
                             : succeeded ? written->onSuccess
                                         : written->onFailure;
    if (!inAllowedState(path, allowed, run, undisturbed)) {
      return ::testing::AssertionFailure()
             << path << " is lost, partial or replaced after status " << run.outcome.status;
    }
  }
  return ::testing::AssertionSuccess();
}

long faultsInjected = 0;

TEST_P(FaultInjection, EveryFailureKeepsTheInvariants) {
  const Scenario& scenario = GetParam();
  // The time server, for SyncTime, on the sandbox's loopback.
  std::optional<harness::PythonHttpServer> server;
  if (std::strcmp(scenario.name, "SyncTime") == 0) {
    harness::mustRun(std::string("ip link set lo up && ip address replace ") + SERVER +
                     "/32 dev lo");
    server.emplace(SERVER, "/tmp/fixtures");
  }
  // Undisturbed first: the reference, and libcurl's, libxml2's and libcrypto's one-time set-up
  // made, whose own allocation failures are theirs to handle.
  runOnce(scenario, faults::KINDS, 0);
  const Trial undisturbed = runOnce(scenario, faults::KINDS, 0);
  ASSERT_TRUE(invariantsHold(scenario, undisturbed, undisturbed));
  long injectedHere = 0;
  for (int kindIndex = 0; kindIndex < faults::KINDS; ++kindIndex) {
    const auto kind = static_cast<faults::Kind>(kindIndex);
    for (int effectIndex = 0; effectIndex < faults::EFFECTS; ++effectIndex) {
      const auto effect = static_cast<faults::Effect>(effectIndex);
      if ((kind == faults::MALLOC && !MALLOC_FAILS) || !faults::appliesTo(effect, kind)) {
        continue;
      }
      for (long failAt = 1; failAt <= MOST_CALLS; ++failAt) {
        const Trial run = runOnce(scenario, kind, failAt, effect);
        if (!run.injected) {
          break;  // the call ran unhindered
        }
        ++injectedHere;
        ASSERT_TRUE(invariantsHold(scenario, run, undisturbed, faults::EFFECT_INFO[effect].failure))
            << "call " << failAt << " of " << faults::KIND_INFO[kind].name << " "
            << faults::EFFECT_INFO[effect].name;
        ASSERT_LT(failAt, MOST_CALLS) << "more calls of " << faults::KIND_INFO[kind].name;
      }
    }
  }
  faultsInjected += injectedHere;
  std::printf("fault injection: %s: %ld faults injected (%ld in this run so far)\n", scenario.name,
              injectedHere, faultsInjected);
}

// GoogleTest names a failing scenario by its name rather than its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, FaultInjection, ::testing::ValuesIn(scenarios()),
                         scenarioName);

}  // namespace

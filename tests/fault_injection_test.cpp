// Fault injection: for every exported function, the Nth call of each kind below fails with a
// fitting error, for N = 1, 2, ... until the function runs unhindered. Whatever fails, the
// function must not crash or hang, must leave the descriptors and the files beside its fixed
// paths as they were (no temporary file left), must never leave the device ID record, the seed
// file or the stored answer lost or partial while it reports success, must not report success
// with another answer than an undisturbed run gives (where its behaviour allows no degraded
// answer), and libxml2 must never write to standard error.
//
// The interposer is defined in this executable, so it stands in front of the C library for the
// library and for what the library uses (libxml2, libcurl, libcrypto). Calls made by this test's
// own code (and by the C++ runtime on its behalf) are never failed or counted. The stdio closes
// are failed at their own name, since the C library's stdio reaches close internally, where no
// interposer can stand. The platform libraries are the stand-ins, fed from
// the environment; only the clock is faked.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <kavoplex.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "python_http_server.h"

// ---- The interposer ----

namespace faults {

enum Kind { OPEN, READ, WRITE, CLOSE, FFLUSH, RENAME, MALLOC, SOCKET, IOCTL, FCLOSE, KINDS };

struct KindInfo {
  const char* name;
  int error;
};

constexpr KindInfo KIND_INFO[KINDS] = {
    {"open", EMFILE}, {"read", EIO},      {"write", ENOSPC},  {"close", EIO}, {"fflush", ENOSPC},
    {"rename", EIO},  {"malloc", ENOMEM}, {"socket", EMFILE}, {"ioctl", EIO}, {"fclose", EIO},
};

std::atomic<bool> armed{false};
Kind armedKind = KINDS;
long failAt = 0;        // the number of the call of armedKind that fails
long calls = 0;         // calls of armedKind counted so far
bool injected = false;  // whether the failing call came

// The code of the objects whose calls are the test's own: this executable and the C++ runtime.
struct CodeRange {
  uintptr_t start;
  uintptr_t end;
};
CodeRange ownCode[8] = {};
size_t ownCodeCount = 0;

// Notes the loaded segments of the object that holds `address`.
void noteOwnCode(const void* address) {
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* wanted) {
        const auto target = reinterpret_cast<uintptr_t>(wanted);
        bool holds = false;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
          holds = holds || (segment.p_type == PT_LOAD && target >= start &&
                            target < start + segment.p_memsz);
        }
        for (int i = 0; holds && i < object->dlpi_phnum && ownCodeCount < 8; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) {
            const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
            ownCode[ownCodeCount++] = {start, start + segment.p_memsz};
          }
        }
        return holds ? 1 : 0;
      },
      const_cast<void*>(address));
}

bool isTestCode(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  for (size_t i = 0; i < ownCodeCount; ++i) {
    if (address >= ownCode[i].start && address < ownCode[i].end) {
      return true;
    }
  }
  return false;
}

// Whether this call, made from `caller`, is the one that fails; errno is set when it is.
bool fails(Kind kind, const void* caller) {
  if (!armed.load(std::memory_order_relaxed) || kind != armedKind || injected ||
      isTestCode(caller)) {
    return false;
  }
  if (++calls != failAt) {
    return false;
  }
  injected = true;
  errno = KIND_INFO[kind].error;
  return true;
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace faults

#define CALLER __builtin_return_address(0)

// glibc's allocator under its own name: reaching it through dlsym could itself allocate.
extern "C" void* __libc_malloc(size_t size) noexcept;

// The sanitizers bring their own allocator, which must not be stood in front of.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* malloc(size_t size) noexcept {
  if (faults::fails(faults::MALLOC, CALLER)) {
    return nullptr;
  }
  return __libc_malloc(size);
}
constexpr bool MALLOC_FAILS = true;
#else
constexpr bool MALLOC_FAILS = false;
#endif

namespace {

mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = faults::real<int (*)(const char*, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return faults::fails(faults::OPEN, CALLER) ? -1 : next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto next = faults::real<int (*)(const char*, int, ...)>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return faults::fails(faults::OPEN, CALLER) ? -1 : next(path, flags, mode);
}

// What a fortified build calls for an open without a mode.
extern "C" int __open_2(const char* path, int flags) {
  static const auto next = faults::real<int (*)(const char*, int)>("__open_2");
  return faults::fails(faults::OPEN, CALLER) ? -1 : next(path, flags);
}

extern "C" int __open64_2(const char* path, int flags) {
  static const auto next = faults::real<int (*)(const char*, int)>("__open64_2");
  return faults::fails(faults::OPEN, CALLER) ? -1 : next(path, flags);
}

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto next = faults::real<ssize_t (*)(int, void*, size_t)>("read");
  return faults::fails(faults::READ, CALLER) ? -1 : next(descriptor, buffer, count);
}

extern "C" ssize_t write(int descriptor, const void* buffer, size_t count) {
  static const auto next = faults::real<ssize_t (*)(int, const void*, size_t)>("write");
  return faults::fails(faults::WRITE, CALLER) ? -1 : next(descriptor, buffer, count);
}

// A failing close still releases the descriptor, as the kernel's does.
extern "C" int close(int descriptor) {
  static const auto next = faults::real<int (*)(int)>("close");
  const bool fail = faults::fails(faults::CLOSE, CALLER);
  const int result = next(descriptor);
  if (fail) {
    errno = faults::KIND_INFO[faults::CLOSE].error;
    return -1;
  }
  return result;
}

extern "C" int fflush(FILE* stream) {
  static const auto next = faults::real<int (*)(FILE*)>("fflush");
  return faults::fails(faults::FFLUSH, CALLER) ? EOF : next(stream);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto next = faults::real<int (*)(const char*, const char*)>("rename");
  return faults::fails(faults::RENAME, CALLER) ? -1 : next(from, to);
}

extern "C" int socket(int domain, int type, int protocol) noexcept {
  static const auto next = faults::real<int (*)(int, int, int)>("socket");
  return faults::fails(faults::SOCKET, CALLER) ? -1 : next(domain, type, protocol);
}

extern "C" int ioctl(int descriptor, unsigned long request, ...) noexcept {
  static const auto next = faults::real<int (*)(int, unsigned long, void*)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return faults::fails(faults::IOCTL, CALLER) ? -1 : next(descriptor, request, argument);
}

// A failing fclose still releases the stream, as the C library's does.
extern "C" int fclose(FILE* stream) {
  static const auto next = faults::real<int (*)(FILE*)>("fclose");
  const bool fail = faults::fails(faults::FCLOSE, CALLER);
  const int result = next(stream);
  if (fail) {
    errno = faults::KIND_INFO[faults::FCLOSE].error;
    return EOF;
  }
  return result;
}

// ---- Scenarios ----

namespace {

using harness::readFile;
using harness::writeFile;

constexpr char COUNTRY[] = "/tmp/am_tv_country";
constexpr char RECORD[] = "/tmp/device_id";
constexpr char MODEL[] = "/tmp/am_tv_model_name";
constexpr char SEED[] = "/3rd_rw/opera4x/deviceid_system_time";
constexpr char RESPONSE[] = "/data/device_serial.xml";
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
  // What a failed call must leave as its answer, where that is fixed.
  std::optional<std::string> outputOnFailure = std::nullopt;
};

const std::string ANSWER =
    "<response><resultCode>0</resultCode><devSerial>SN-OLD</devSerial></response>";

void prepareReaders() {
  writeFile(COUNTRY, "USA");
  writeFile("/tmp/am_tv_lang", "deu");
  writeFile("/tmp/am_tv_mac_address", "00:1A:2B:3C:4D:5E\n");
  writeFile(MODEL, "M1\n");
  writeFile(RESPONSE, ANSWER);
}

void prepareRecordAndSeed() {
  prepareReaders();
  writeFile(RECORD, "0123456789abcdef001a");
  writeFile(SEED, std::string("170000000012345\0", 16));
}

Scenario scenario(const char* name, std::function<void()> prepare, std::function<Outcome()> call,
                  std::vector<WrittenFile> written = {}, bool degradesOnFailure = false,
                  std::optional<std::string> outputOnFailure = std::nullopt) {
  return {name,
          std::move(prepare),
          std::move(call),
          std::move(written),
          degradesOnFailure,
          std::move(outputOnFailure)};
}

void nothing() {}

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
      scenario("GetSSID", nothing,
               [] { return withBuffer<32>([](char* b) { return GetSSID("wlan0", b, 32); }); }),
      scenario("GenerateDeviceId", prepareReaders,
               [] {
                 return Outcome{GenerateDeviceId(), ""};
               },
               {{RECORD, AS_UNDISTURBED, AS_BEFORE}}),
      scenario("GetDeviceGuid", prepareReaders,
               [] { return withBuffer<40>([](char* b) { return GetDeviceGuid(b, 37); }); },
               {{RECORD, AS_UNDISTURBED, AS_BEFORE | AS_UNDISTURBED}}),
      scenario("readStrFromFile", prepareReaders,
               [] { return withBuffer<8>([](char* b) { return readStrFromFile(MODEL, b, 8); }); }),
      // The old seed stays until the new one replaces it: a failure leaves it as it was.
      scenario("GenerateSystemTime", prepareRecordAndSeed,
               [] {
                 return Outcome{GenerateSystemTime(), ""};
               },
               {{SEED, AS_UNDISTURBED, AS_BEFORE}}),
      // Inputs that cannot be read, or a seed that cannot be made, are left out of the GUID.
      scenario(
          "GetDeviceGuidwithUrl", prepareReaders,
          [] {
            return withBuffer<40>([](char* b) { return GetDeviceGuidwithUrl("u", 1, b, 37); });
          },
          {{SEED, AS_UNDISTURBED | NONE, AS_UNDISTURBED | NONE}}, true),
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
                 return Outcome{getParseFileSize(RESPONSE), ""};
               }),
      scenario("parse_DevSerial_File", prepareReaders,
               [] { return withBuffer<48>([](char* b) { return parse_DevSerial_File(b, 41); }); }),
      scenario("voplex_getDomainName", nothing,
               [] { return withBuffer<32>([](char* b) { return voplex_getDomainName(b); }); }),
      scenario("getDeviceSerialFromQuenMedia", prepareReaders, fetch,
               {{RESPONSE, AS_UNDISTURBED, AS_BEFORE}}),
      scenario("getDeviceSerialFromQuenMedia, nothing stored", nothing, fetch,
               {{RESPONSE, AS_UNDISTURBED, AS_BEFORE}}),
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
  };
}

// ---- What a run leaves ----

const char* const WATCHED[] = {"/tmp", "/data", "/3rd_rw/opera4x"};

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

// One run: the files prepared, the call made (with the Nth call of `kind` failing, if any),
// standard error captured with logging off.
struct Trial {
  Outcome outcome;
  bool injected;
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
    if (faults::ownCodeCount == 0) {
      faults::noteOwnCode(reinterpret_cast<const void*>(&faults::isTestCode));
      faults::noteOwnCode(
          reinterpret_cast<const void*>(static_cast<void* (*)(size_t)>(&::operator new)));
    }
    fakes::clock.enabled = true;
    fakes::clock.now = {1700000000, 123456};
    unsetenv("LOGLEVEL_LEVEL");  // the stand-in logging library writes no line
    setenv("HW_FEATURE_CODE", "FC", 1);
    setenv("HW_CDN_INFO", "xy", 1);
    setenv("QNSDK_DEV_SERIAL", "SN42", 1);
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

  static Trial runOnce(const Scenario& scenario, faults::Kind kind, long failAt) {
    clearWatched();
    scenario.prepare();
    Trial run{};
    run.before = filesNow();
    run.descriptorsBefore = descriptorsNow();
    {
      harness::StderrCapture capture;
      faults::armedKind = kind;
      faults::failAt = failAt;
      faults::calls = 0;
      faults::injected = false;
      faults::armed = kind != faults::KINDS;
      run.outcome = scenario.call();
      faults::armed = false;
      run.injected = faults::injected;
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

::testing::AssertionResult invariantsHold(const Scenario& scenario, const Trial& run,
                                          const Trial& undisturbed) {
  if (run.descriptorsBefore != run.descriptorsAfter) {
    return ::testing::AssertionFailure() << "the open descriptors changed";
  }
  if (!run.log.empty()) {
    return ::testing::AssertionFailure() << "with logging off, standard error got: " << run.log;
  }
  const bool succeeded = run.outcome.status == 0;
  if (succeeded && !scenario.degradesOnFailure && !(run.outcome == undisturbed.outcome)) {
    return ::testing::AssertionFailure() << "succeeded with another answer than an undisturbed run";
  }
  if (!succeeded && scenario.outputOnFailure && run.outcome.output != *scenario.outputOnFailure) {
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
    if (!inAllowedState(path, succeeded ? written->onSuccess : written->onFailure, run,
                        undisturbed)) {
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
  for (int kind = 0; kind < faults::KINDS; ++kind) {
    if (kind == faults::MALLOC && !MALLOC_FAILS) {
      continue;
    }
    for (long failAt = 1; failAt <= MOST_CALLS; ++failAt) {
      const Trial run = runOnce(scenario, static_cast<faults::Kind>(kind), failAt);
      if (!run.injected) {
        break;  // the call ran unhindered
      }
      ++injectedHere;
      ASSERT_TRUE(invariantsHold(scenario, run, undisturbed))
          << "call " << failAt << " of " << faults::KIND_INFO[kind].name << " failed";
      ASSERT_LT(failAt, MOST_CALLS) << "more calls of " << faults::KIND_INFO[kind].name;
    }
  }
  faultsInjected += injectedHere;
  std::printf("fault injection: %s: %ld faults injected (%ld in this run so far)\n", scenario.name,
              injectedHere, faultsInjected);
}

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

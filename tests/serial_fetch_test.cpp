// SPDX-License-Identifier: MIT
// The device serial's service domain and the fetch through the device-service SDK (faked at its
// boundary, with the hardware library), which stores the answer at its real fixed path in /data.
#include <kavoplex.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "paths.h"
#include "serial_files.h"
#include "serial_platform.h"

namespace {

using harness::D;
using harness::E;
using harness::I;
using harness::Line;
using harness::logIs;
using harness::observe;
using harness::writeFile;

using harness::MARK;

using serial::devSerial;
using serial::marked;
using serial::response;
using serial::SerialTest;

// What /data holds when the response file is all there is.
std::set<std::string> onlyResponse() { return {"device_serial.xml"}; }

// Reads the directory afresh at each call and gives bare names, so a comparison with
// onlyResponse() also shows a temporary file that a fetch left behind.
std::set<std::string> dataEntries() { return harness::entriesOf(paths::DATA_DIRECTORY); }

// ---- The service domain ----

class ServiceDomain : public SerialTest {};

// The caller's 32 bytes are marked first: the call must write 26 of them, the domain padded with
// NULs, and leave the last 6 as they were. For "xy" that is 7 characters, 19 NULs and 6 marks.
TEST_F(ServiceDomain, AuthFollowedByTheCdnTextInTheFirst26Bytes) {
  struct Case {
    std::string cdn;
    std::string domain;
    bool fillsBuffer = false;  // the CDN text fills all 17 bytes, with no NUL
  };
  // The last case gives 17 characters and no NUL: the 'Z' is dropped, so the longest domain is 5 +
  // 16 = 21 characters and still ends in NULs within the 26 bytes.
  for (const Case& c :
       {Case{"xy", "auth-xy"}, Case{"", "auth-"}, Case{"0123456789abcdef", "auth-0123456789abcdef"},
        Case{"0123456789abcdefZ", "auth-0123456789abcdef", true}}) {
    SCOPED_TRACE("CDN '" + c.cdn + "'");
    fakes::resetAll();
    fakes::hardware.cdn.text = c.cdn;
    fakes::hardware.cdn.fillsBuffer = c.fillsBuffer;
    char buffer[32];
    std::memset(buffer, MARK, sizeof buffer);
    auto call = observe([&] { return voplex_getDomainName(buffer); });
    EXPECT_EQ(KAVOPLEX_DOMAIN_OK, call.result);
    EXPECT_EQ(c.domain + std::string(26 - c.domain.size(), '\0') + marked(6),
              std::string(buffer, sizeof buffer));
    EXPECT_TRUE(logIs(call.log, {I("CDN is %s", c.domain.c_str())}));
    // One entry in each record means one hardware call. It is offered 17 bytes, 16 characters and
    // a NUL, already zeroed, so an answer shorter than the buffer is still terminated.
    EXPECT_EQ(std::vector<int>{17}, fakes::hardware.cdn.sizes);
    EXPECT_EQ(std::vector<bool>{true}, fakes::hardware.cdn.arrivedZeroed);
  }
}

// The hardware's status comes back unchanged, with one error line and no "CDN is" line.
TEST_F(ServiceDomain, PassesTheHardwareStatusOnAndRefusesNull) {
  fakes::hardware.cdn.status = 4;
  char buffer[32];
  std::memset(buffer, MARK, sizeof buffer);
  auto failed = observe([&] { return voplex_getDomainName(buffer); });
  EXPECT_EQ(4, failed.result);
  EXPECT_TRUE(logIs(failed.log, {E("Failed to get CDN info, ret = 4")}));
  // A failure still clears the 26 bytes: neither the marks nor a bare "auth-" is left for a caller
  // who overlooks the status.
  EXPECT_EQ(std::string(26, '\0') + marked(6), std::string(buffer, sizeof buffer));

  fakes::resetAll();
  auto null = observe([] { return voplex_getDomainName(nullptr); });
  EXPECT_EQ(KAVOPLEX_DOMAIN_NULL_BUFFER, null.result);
  EXPECT_TRUE(logIs(null.log, {E("Input param(pcCDN) is null")}));
  // The null check comes before the hardware is asked, so no call is recorded.
  EXPECT_TRUE(fakes::serialCalls.empty());
}

// ---- The fetch ----

class SerialFetch : public SerialTest {
 protected:
  // The calls in the order a fetch must make them once the SDK has started and the temporary file
  // is open. The feature code is asked for after QN_GLOBAL_INIT, and QN_GLOBAL_DEINIT comes last
  // whether or not the serial was obtained.
  static const std::vector<std::string>& fullFetch() {
    static const std::vector<std::string> calls = {"HW_GetCDNInfo", "QN_GLOBAL_INIT",
                                                   "HW_GetFeatureCode", "QN_GET_DEV_SERIAL",
                                                   "QN_GLOBAL_DEINIT"};
    return calls;
  }
  // What the cached-serial call now answers, its lines kept out of the test's output.
  static std::string storedSerial() {
    char serial[KAVOPLEX_SERIAL_SIZE] = {};
    const int status =
        observe([&] { return voplex_getDeviceSerial(serial, sizeof serial); }).result;
    return status == 0 ? serial : "<none>";
  }
  // Larger than the default capacity of 48: the 16 bytes behind it show whether a fetch writes
  // past what it was given. A capacity passed to fetch() must not exceed 64.
  char buffer[64] = {};
  void markBuffer() { std::memset(buffer, MARK, sizeof buffer); }
  harness::Observed<int> fetch(int capacity = 48) {
    return observe([&] { return getDeviceSerialFromQuenMedia(buffer, capacity); });
  }
};

TEST_F(SerialFetch, GoodFetchStoresTheAnswerAndParsesIt) {
  // With this mask a file created with mode 0666 gets 0640, which neither a fixed 0600 nor the
  // common 0644 would match. The old mask is put back before the first check, so a failing one
  // cannot leave it changed.
  const mode_t previousMask = umask(027);
  markBuffer();
  auto call = fetch(48);
  umask(previousMask);
  EXPECT_EQ(0, call.result);
  EXPECT_EQ(fullFetch(), fakes::serialCalls);
  EXPECT_TRUE(logIs(
      call.log,
      {I("CDN is auth-xy"), I("parse_DevSerial_File file is %s.", paths::RESPONSE),
       D("parse_authentication_doc name is resultCode."), I("parse_DevSerial_File resultCode = 0"),
       D("parse_authentication_doc name is devSerial."), E("device serial is SN42.")}));
  // The fetch zeroes the whole capacity, 4 + 44 = 48 bytes, whereas parse_DevSerial_File alone
  // writes the text and its NUL and leaves the rest as it was.
  EXPECT_EQ(std::string("SN42") + std::string(44, '\0') + marked(16),
            std::string(buffer, sizeof buffer));

  const fakes::DeviceService& service = fakes::deviceService;
  EXPECT_EQ("auth-xy", service.initDomain);
  EXPECT_EQ(service.initDomainAddress, service.fetchDomainAddress) << "one domain buffer";
  EXPECT_EQ("FC", service.featureCode);
  EXPECT_EQ("1", service.resetFlag);
  EXPECT_TRUE(service.reservedWordsZero);
  EXPECT_EQ(std::vector<int>{25}, fakes::hardware.featureCode.sizes);
  EXPECT_EQ(std::vector<bool>{true}, fakes::hardware.featureCode.arrivedZeroed);
  // The fake notes at each shutdown whether the answer's stream was still open, so a single false
  // also means a single shutdown.
  EXPECT_EQ(std::vector<bool>{false}, service.streamOpenAtDeinit)
      << "a good fetch closes the stream before the SDK is shut down";
  // rfind with position 0 matches at the start or not at all, so 0 means the path begins with the
  // response file's name and a dot.
  EXPECT_EQ(0U, service.streamPath.rfind(std::string(paths::RESPONSE) + ".", 0))
      << "the SDK writes a temporary file beside the response file: " << service.streamPath;

  EXPECT_EQ(service.answer, harness::readFile(paths::RESPONSE));
  EXPECT_EQ(onlyResponse(), dataEntries());
  struct stat status {};
  ASSERT_EQ(0, stat(paths::RESPONSE, &status));
  // The mask 07777 strips the file type and keeps the permission and special bits: 0666 without
  // 027 is 0640.
  EXPECT_EQ(0640U, status.st_mode & 07777) << "created with the process's default mode";
}

TEST_F(SerialFetch, SymlinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  // The first name the library will draw for the answer's temporary file.
  fakes::randomness.predictable = true;
  // The link's target does not exist, so a write that followed the link would create
  // /data/planted, which is what the check below looks for.
  harness::mustRun(std::string("ln -s /data/planted ") + paths::RESPONSE + ".00001111");
  markBuffer();
  EXPECT_EQ(0, fetch().result);
  EXPECT_FALSE(harness::exists("/data/planted"));
  EXPECT_EQ(fakes::deviceService.answer, harness::readFile(paths::RESPONSE));
  EXPECT_EQ(onlyResponse(), dataEntries())
      << "the planted link was taken for a dead writer's temporary file and removed";
}

// Planted once the sweep has run, at the very name about to be drawn: the answer is written
// under another name, never through the link.
TEST_F(SerialFetch, SymlinkPlantedAtTheNewFilesNameAfterTheSweepIsNeverFollowed) {
  fakes::randomness.predictable = true;
  const std::string name = std::string(paths::RESPONSE) + ".00001111";
  // Planting before the first draw only makes that name taken, so the library has to draw again.
  // Planting before each draw would also fail in ln, since the link would already exist.
  fakes::randomness.beforeDraw = [&](unsigned call) {
    if (call == 0) {
      harness::mustRun("ln -s /data/planted " + name);
    }
  };
  markBuffer();
  EXPECT_EQ(0, fetch().result);
  // The hook refers to the local `name`, so it must be gone before the test returns.
  fakes::randomness.beforeDraw = nullptr;
  EXPECT_FALSE(harness::exists("/data/planted"));
  EXPECT_EQ(fakes::deviceService.answer, harness::readFile(paths::RESPONSE));
}

// The flag file's presence turns the request's reset flag from "1" to "3". The feature code's
// status is ignored, and the buffer's content is sent as it stands: empty when the hardware wrote
// nothing, "PARTIAL" when it wrote text and then failed.
TEST_F(SerialFetch, RequestCarriesResetFlagAndWhateverFeatureCodeTheBufferHolds) {
  writeFile(paths::USER_RESET_FLAG, "");
  fakes::hardware.featureCode = {7, std::nullopt, {}, {}};
  EXPECT_EQ(0, fetch().result) << "a failing feature code does not stop the fetch";
  EXPECT_EQ("3", fakes::deviceService.resetFlag);
  EXPECT_EQ("", fakes::deviceService.featureCode);
  EXPECT_EQ("", harness::readFile(paths::USER_RESET_FLAG)) << "only tested for existence";

  fakes::resetAll();
  // resetAll() puts back only the fakes, so the flag file has to be removed separately.
  harness::removePath(paths::USER_RESET_FLAG);
  fakes::hardware.featureCode = {7, std::string("PARTIAL"), {}, {}};
  fakes::hardware.cdn.text = "";
  EXPECT_EQ(0, fetch().result);
  EXPECT_EQ("1", fakes::deviceService.resetFlag);
  EXPECT_EQ("PARTIAL", fakes::deviceService.featureCode);
  EXPECT_EQ("auth-", fakes::deviceService.initDomain);

  // A feature code that fills its buffer without a NUL reaches the SDK as its first 24 bytes.
  fakes::resetAll();
  // 24 'F' and an 'X' fill all 25 bytes. The last one gives way to the terminator, so the 'X'
  // never reaches the SDK.
  fakes::hardware.featureCode = {0, std::string(24, 'F') + "X", {}, {}, true};
  EXPECT_EQ(0, fetch().result);
  EXPECT_EQ(std::string(24, 'F'), fakes::deviceService.featureCode);
}

// The foreign statuses include 1 and 3, which the fetch also returns for failures of its own: 1
// when the temporary file cannot be opened, 3 when no usable answer was stored. A caller cannot
// tell these apart by the result, only by the log.
TEST_F(SerialFetch, PassesDomainAndInitStatusesOnWithoutTouchingTheFile) {
  struct Case {
    int cdnStatus;
    int initStatus;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {4, 0, {"HW_GetCDNInfo"}},
      {1, 0, {"HW_GetCDNInfo"}},
      {0, 9, {"HW_GetCDNInfo", "QN_GLOBAL_INIT"}},
      {0, 3, {"HW_GetCDNInfo", "QN_GLOBAL_INIT"}},
  };
  writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
  for (const Case& c : cases) {
    SCOPED_TRACE("CDN status " + std::to_string(c.cdnStatus) + ", init status " +
                 std::to_string(c.initStatus));
    fakes::resetAll();
    fakes::hardware.cdn.status = c.cdnStatus;
    fakes::deviceService.initStatus = c.initStatus;
    markBuffer();
    auto call = fetch();
    if (c.cdnStatus != 0) {
      EXPECT_EQ(c.cdnStatus, call.result);
      EXPECT_TRUE(logIs(call.log, {E("Failed to get CDN info, ret = %d", c.cdnStatus),
                                   E("voplex_getDomainName failed, ret = %d", c.cdnStatus)}));
    } else {
      EXPECT_EQ(c.initStatus, call.result);
      EXPECT_TRUE(logIs(
          call.log, {I("CDN is auth-xy"), E("Failed to QN_GLOBAL_INIT, iRet = %d", c.initStatus)}));
    }
    EXPECT_EQ(c.calls, fakes::serialCalls) << "no QN_GLOBAL_DEINIT after a failed init";
    // All 64 bytes keep their marks: the caller's buffer is cleared only after the SDK has
    // started, so these early failures leave it alone.
    EXPECT_EQ(marked(64), std::string(buffer, sizeof buffer));
    EXPECT_EQ(response(devSerial("SN-OLD")), harness::readFile(paths::RESPONSE));
    EXPECT_EQ(onlyResponse(), dataEntries());
  }
}

TEST_F(SerialFetch, FailedFetchShutsDownFirstAndKeepsTheStoredSerial) {
  fakes::deviceService.fetchStatus = 5;
  // Cut off in the middle of a tag: had it replaced the stored answer, storedSerial() would no
  // longer find "SN-OLD".
  fakes::deviceService.answer = "<response><devSer";
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "with a stored serial" : "without a response file");
    // Only the records are cleared between the rounds, since resetAll() would also undo the
    // failing status and the cut-off answer set above.
    fakes::deviceService.streamOpenAtDeinit.clear();
    fakes::serialCalls.clear();
    harness::removePath(paths::RESPONSE);
    if (stored) {
      writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
    }
    auto call = fetch();
    EXPECT_EQ(3, call.result);
    EXPECT_TRUE(logIs(call.log, {I("CDN is auth-xy"), E("Failed to QN_GET_DEV_SERIAL")}));
    EXPECT_EQ(fullFetch(), fakes::serialCalls);
    EXPECT_EQ(std::vector<bool>{true}, fakes::deviceService.streamOpenAtDeinit)
        << "a failed fetch shuts the SDK down while the stream is still open";
    EXPECT_EQ(stored ? onlyResponse() : std::set<std::string>{}, dataEntries());
    EXPECT_EQ(stored ? "SN-OLD" : "<none>", storedSerial());
  }
}

// Here the SDK reports success and the answer itself is unusable, so the fetch fails only at
// parsing. The result is 3, as for a failed fetch, and the answer is dropped instead of replacing
// the stored one.
TEST_F(SerialFetch, AnswerWithoutSerialFailsAndKeepsTheStoredOne) {
  // The parser's lines name the response file although the text still lies in the temporary one,
  // so the log does not show which of the two was read.
  const Line parsing = I("parse_DevSerial_File file is %s.", paths::RESPONSE);
  const Line child = D("parse_authentication_doc name is devSerial.");
  const Line isNull = E("Failed to get device serial, device_serial is null");
  // Added by the fetch after the parser's own lines; parse_DevSerial_File called directly does not
  // write it.
  const Line cannotParse = E("Failed to parse file %s", paths::RESPONSE);
  // 41 characters need 42 bytes with the NUL, one more than the capacity of 41 used below.
  const std::string serial41(41, 'q');
  struct Case {
    const char* name;
    std::string answer;
    int capacity;
    std::vector<Line> log;
  };
  // The order of the elements matters in the first case: an errorCode after devSerial discards the
  // serial already found, while one before it would not.
  const Case cases[] = {
      {"errorCode after devSerial",
       response(devSerial("SN42") + "<errorCode>E7</errorCode>"),
       48,
       {parsing, child, D("parse_authentication_doc name is errorCode."),
        I("parse_DevSerial_File errorCode = E7"), isNull, cannotParse}},
      {"empty devSerial",
       response("<devSerial></devSerial>"),
       48,
       {parsing, child, isNull, cannotParse}},
      {"41-character devSerial for 41 bytes",
       response(devSerial(serial41)),
       41,
       {parsing, child,
        E("device serial is too long! device serial is %s, len is 41", serial41.c_str()),
        cannotParse}},
      {"nothing", "", 48, {E("File [%s] is Empty, Parse Failed.", paths::RESPONSE), cannotParse}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stored : {true, false}) {
      fakes::resetAll();
      harness::removePath(paths::RESPONSE);
      if (stored) {
        writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
      }
      fakes::deviceService.answer = c.answer;
      auto call = fetch(c.capacity);
      EXPECT_EQ(3, call.result);
      std::vector<Line> expected = {I("CDN is auth-xy")};
      expected.insert(expected.end(), c.log.begin(), c.log.end());
      EXPECT_TRUE(logIs(call.log, expected));
      EXPECT_EQ(stored ? response(devSerial("SN-OLD")) : "<none>",
                harness::exists(paths::RESPONSE) ? harness::readFile(paths::RESPONSE) : "<none>")
          << "the stored answer is kept byte for byte, and none is made where there was none";
      EXPECT_EQ(stored ? onlyResponse() : std::set<std::string>{}, dataEntries());
    }
  }
}

TEST_F(SerialFetch, TemporaryFileOfAKilledFetchIsRemovedByTheNext) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "a good fetch" : "a failed fetch");
    fakes::resetAll();
    harness::removePath(paths::RESPONSE);
    // Written with no writer alive behind it, under the response file's name, a dot and eight hex
    // digits, the form the library gives its own temporary files.
    writeFile(std::string(paths::RESPONSE) + ".0badf00d", "<response><devSer");
    fakes::deviceService.fetchStatus = succeeds ? 0 : 5;
    // A process clears away what killed writers left at its first write of the answer.
    EXPECT_EQ(succeeds ? 0 : 3, harness::inNewProcess([] {
                char serial[48];
                return getDeviceSerialFromQuenMedia(serial, 41);
              }));
    // The failed fetch leaves the directory empty: it removes the dead writer's file as well as
    // its own, though it stores nothing.
    EXPECT_EQ(succeeds ? onlyResponse() : std::set<std::string>{}, dataEntries());
  }
}

TEST_F(SerialFetch, TemporaryFileOfAFetchStillRunningIsLeftToIt) {
  const std::string live = std::string(paths::RESPONSE) + ".0000cafe";
  // Must be a named object that lives to the end of the test: the file counts as in use only while
  // its writer exists, and both the fetch and the listing come after this line.
  const harness::LiveWriterFile writer(live, "<response><devSer");
  // A process's first write of the answer is the one that looks beside it.
  EXPECT_EQ(0, harness::inNewProcess([] {
              char serial[48];
              return getDeviceSerialFromQuenMedia(serial, 41);
            }));
  EXPECT_EQ((std::set<std::string>{"device_serial.xml", "device_serial.xml.0000cafe"}),
            dataEntries());
}

TEST_F(SerialFetch, ReadOnlyDataGivesOneAfterShuttingDown) {
  writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
  // Binding /data onto itself makes it a mount of its own, which can then be made read-only
  // without changing the file system beneath. The stored answer has to be written before this.
  harness::mustRun("mount --bind /data /data && mount -o remount,bind,ro /data");
  markBuffer();
  auto call = fetch();
  EXPECT_EQ(1, call.result);
  EXPECT_TRUE(logIs(call.log, {I("CDN is auth-xy"), E("stDevSerialRetData.pXmlFile == NULL")}));
  // QN_GET_DEV_SERIAL is left out because there is no stream to give it, yet the SDK that was
  // started is still shut down.
  EXPECT_EQ((std::vector<std::string>{"HW_GetCDNInfo", "QN_GLOBAL_INIT", "HW_GetFeatureCode",
                                      "QN_GLOBAL_DEINIT"}),
            fakes::serialCalls);
  // Unlike a failed start of the SDK, this failure comes after the 48 bytes were cleared.
  EXPECT_EQ(std::string(48, '\0') + marked(16), std::string(buffer, sizeof buffer));
  EXPECT_EQ("SN-OLD", storedSerial());
}

TEST_F(SerialFetch, AnswerThatCannotBeStoredLeavesTheStoredOneAlone) {
  const Line cannotStore = E("Failed to store the answer as %s", paths::RESPONSE);
  // A full disk: the answer is lost when the stream is flushed.
  harness::mustRun("mount -t tmpfs -o size=16k full /data");
  // Written before the filler takes the remaining space; afterwards there would be no room for it.
  writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
  // cat ends with an error once the disk is full, as intended, so its status must not fail the
  // test as mustRun would.
  harness::run("cat /dev/zero >/data/filler 2>/dev/null");
  // 64 KiB cannot fit on a 16 KiB disk however the stream buffers it. The log then holds no parser
  // line, so the lost data is noticed before anything is parsed.
  fakes::deviceService.answer = response(std::string(size_t{64} * 1024, ' ') + devSerial("SN42"));
  auto full = fetch();
  EXPECT_EQ(3, full.result);
  EXPECT_TRUE(logIs(full.log, {I("CDN is auth-xy"), cannotStore}));
  EXPECT_EQ(fullFetch(), fakes::serialCalls);
  EXPECT_EQ(std::vector<bool>{false}, fakes::deviceService.streamOpenAtDeinit);
  EXPECT_EQ((std::set<std::string>{"device_serial.xml", "filler"}), dataEntries());
  EXPECT_EQ("SN-OLD", storedSerial());
  // Uncovers the real /data again, so the second half starts without the filler and the stored
  // answer.
  harness::mustRun("umount /data");

  // A directory in the response file's place: the answer cannot take it.
  fakes::resetAll();
  harness::mustRun("mkdir -p " + std::string(paths::RESPONSE) + "/kept");
  auto blocked = fetch();
  EXPECT_EQ(3, blocked.result);
  EXPECT_TRUE(logIs(
      blocked.log,
      {I("CDN is auth-xy"), I("parse_DevSerial_File file is %s.", paths::RESPONSE),
       D("parse_authentication_doc name is resultCode."), I("parse_DevSerial_File resultCode = 0"),
       D("parse_authentication_doc name is devSerial."), E("device serial is SN42."), cannotStore}))
      << "the answer is parsed before it is put in place";
  // The listing gives names without types, so the directory passes for the response file here. The
  // check shows that the temporary file is gone, and the next one that the directory kept its
  // content.
  EXPECT_EQ(onlyResponse(), dataEntries());
  EXPECT_TRUE(harness::exists(std::string(paths::RESPONSE) + "/kept"));
}

}  // namespace

// SPDX-License-Identifier: MIT
// The stored serial, read back from the response file at its real fixed path in /data, and the
// composite device ID, with the hardware library and usleep faked at their boundary.
#include <kavoplex.h>

#include <algorithm>
#include <cstring>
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

// ---- The cached serial ----

class CachedSerial : public SerialTest {};

// The comparison covers all 33 bytes: 4 characters of serial and 29 NULs. The marks set beforehand
// show that the call clears the rest of the buffer and doesn't just end the text with one NUL.
TEST_F(CachedSerial, SmallestAcceptedBufferIs33BytesAndNothingIsFetched) {
  writeFile(paths::RESPONSE, response(devSerial("SN42")));
  char smallest[33];
  std::memset(smallest, MARK, sizeof smallest);
  auto call = observe([&] { return voplex_getDeviceSerial(smallest, sizeof smallest); });
  EXPECT_EQ(KAVOPLEX_SERIAL_OK, call.result);
  EXPECT_EQ(std::string("SN42") + std::string(29, '\0'), std::string(smallest, sizeof smallest));
  EXPECT_TRUE(fakes::serialCalls.empty());
}

// Both calls are told 40 although the array holds 48, so the last 8 bytes act as a guard against
// writing past the stated size.
TEST_F(CachedSerial, MissingOrUselessFileFails) {
  char buffer[48];
  std::memset(buffer, MARK, sizeof buffer);
  auto missing = observe([&] { return voplex_getDeviceSerial(buffer, 40); });
  EXPECT_EQ(KAVOPLEX_SERIAL_NO_FILE, missing.result);
  EXPECT_TRUE(
      logIs(missing.log, {E("Failed to get device serial, file %s not exist", paths::RESPONSE)}));
  // Even a failed call clears the 40 bytes it was given, so a caller that ignores the result reads
  // an empty string, while the 8 marks behind them survive.
  EXPECT_EQ(std::string(40, '\0') + marked(8), std::string(buffer, sizeof buffer));

  // An existing file without content gives a different result from an absent one, and the log
  // shows that the parser was reached.
  writeFile(paths::RESPONSE, "");
  auto empty = observe([&] { return voplex_getDeviceSerial(buffer, 40); });
  EXPECT_EQ(KAVOPLEX_SERIAL_NOT_FOUND, empty.result)
      << "an existing file is parsed, not waited for";
  EXPECT_TRUE(logIs(empty.log, {E("File [%s] is Empty, Parse Failed.", paths::RESPONSE),
                                E("Failed to parse_DevSerial_File %s", paths::RESPONSE)}));
}

// ---- The composite device ID ----

class CompositeId : public SerialTest {
 protected:
  // Marking the record replaces the zeros of its initializer. Without that, recordIsZero() would
  // also pass for a call that never touched the record.
  void SetUp() override {
    SerialTest::SetUp();
    fakes::sleeps.real = false;
    std::memset(&record, MARK, sizeof record);
  }
  harness::Observed<int> ask() {
    return observe([&] { return QN_DEVICE_GET_DEVICEID(&record); });
  }
  // Looks at the raw bytes, so the length field and any padding must be zero too, not just the ID
  // text.
  bool recordIsZero() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    return std::all_of(bytes, bytes + sizeof record, [](unsigned char b) { return b == 0; });
  }
  // The lines logged when the parse reaches a serial that fits, in order. The last has error level
  // even on success, so it has to be expected here as well.
  static std::vector<Line> parsed(const std::string& serial) {
    return {I("parse_DevSerial_File file is %s.", paths::RESPONSE),
            D("parse_authentication_doc name is devSerial."),
            E("device serial is %s.", serial.c_str())};
  }
  CompositeDeviceId record{};
};

// The ID is the feature code followed directly by the serial, with no separator: "FC" and "SN42"
// give "FCSN42" with length 6.
TEST_F(CompositeId, FeatureCodeThenSerial) {
  struct Case {
    std::string featureCode;  // what the hardware library gives
    std::string serial;
    bool fillsBuffer = false;  // the feature code fills all 25 bytes, with no NUL
  };
  // The third case is the longest ID here, 24 + 40 = 64 characters, which leaves 4 NULs in the
  // 68-byte field. In the fourth, the 25th character "X" is dropped, giving 24 + 4 = 28.
  for (const Case& c :
       {Case{"FC", "SN42"}, Case{"F", "SN42"}, Case{std::string(24, 'F'), std::string(40, 'S')},
        Case{std::string(24, 'F') + "X", "SN42", true}}) {
    SCOPED_TRACE(c.featureCode + c.serial);
    // Each pass starts from fresh fakes, because the checks below expect exactly one recorded
    // feature code request. Sleeping is switched to the fake again after the reset, as in SetUp.
    fakes::resetAll();
    fakes::sleeps.real = false;
    fakes::hardware.featureCode.text = c.featureCode;
    fakes::hardware.featureCode.fillsBuffer = c.fillsBuffer;
    writeFile(paths::RESPONSE, response(devSerial(c.serial)));
    std::memset(&record, MARK, sizeof record);
    auto call = ask();
    EXPECT_EQ(0, call.result);
    // At most 24 characters of the feature code: its buffer's last byte is no text.
    const std::string id = c.featureCode.substr(0, 24) + c.serial;
    EXPECT_EQ(id.size(), record.u32DeviceIDLen);
    // Compares the whole field, so a mark left behind the text fails the test even when the text
    // and its length are right.
    EXPECT_EQ(id + std::string(68 - id.size(), '\0'),
              std::string(record.s8DeviceID, sizeof record.s8DeviceID));
    std::vector<Line> log = parsed(c.serial);
    log.push_back(I("Get device serial success, device_serial is %s", c.serial.c_str()));
    log.push_back(I("psDeviceId->s8DeviceID is %s", id.c_str()));
    EXPECT_TRUE(logIs(call.log, log));
    // One request per call, with a 25-byte buffer that is already zero when the hardware library
    // receives it.
    EXPECT_EQ(std::vector<int>{25}, fakes::hardware.featureCode.sizes);
    EXPECT_EQ(std::vector<bool>{true}, fakes::hardware.featureCode.arrivedZeroed);
    EXPECT_TRUE(fakes::sleeps.microseconds.empty());
  }
}

// Every failed attempt is followed by a sleep, the fifth included, so giving up takes 5 x 500000
// microseconds, or 2.5 s, which the fake only records.
TEST_F(CompositeId, WaitsFiveTimesForAMissingFileThenGivesUp) {
  auto call = ask();
  EXPECT_EQ(3, call.result);
  std::vector<Line> log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    log.push_back(E("Failed to get device serial, file %s not exist", paths::RESPONSE));
    log.push_back(E("Failed to open device_serial file, sleep 500ms, iRetryNum = %d", attempt));
  }
  log.push_back(E("Failed to get device serial"));
  EXPECT_TRUE(logIs(call.log, log));
  EXPECT_EQ(std::vector<unsigned>(5, 500000), fakes::sleeps.microseconds);
  // The sleeps are the only recorded calls.
  EXPECT_EQ(std::vector<std::string>(5, "usleep"), fakes::serialCalls);
  EXPECT_TRUE(recordIsZero());
}

// Sleeps are counted from 0, so index 2 is the third: attempts 0, 1 and 2 fail, the file appears
// during the last of those waits, and the next attempt reads it.
TEST_F(CompositeId, FileAppearingBeforeTheFourthAttemptIsTaken) {
  fakes::sleeps.onSleep = [](int index) {
    if (index == 2) {
      writeFile(paths::RESPONSE, response(devSerial("SN42")));
    }
  };
  auto call = ask();
  EXPECT_EQ(0, call.result);
  EXPECT_EQ(3U, fakes::sleeps.microseconds.size());
  // The test sets no feature code, so "FC" here is the fake's default.
  EXPECT_EQ("FCSN42", std::string(record.s8DeviceID));
  EXPECT_EQ(6U, record.u32DeviceIDLen);
  EXPECT_NE(std::string::npos, call.log.find("iRetryNum = 2")) << call.log;
  EXPECT_EQ(std::string::npos, call.log.find("iRetryNum = 3")) << call.log;
}

// All the cases return 3 and differ only in their log, so the expected lines are what tells one
// cause from another.
TEST_F(CompositeId, FailuresLeaveTheRecordZero) {
  struct Case {
    const char* name;
    std::string file;
    fakes::HardwareText featureCode;
    std::vector<Line> tail;  // what follows the parse's own lines
  };
  // An errorCode voids a serial already read. An empty serial passes the parse and is refused only
  // afterwards. The feature code is requested after the serial succeeds, so its failures follow
  // the success line. A serial of 41 characters is one too many, since 40 and the NUL fill the 41
  // bytes.
  const Case cases[] = {
      {"errorCode after devSerial",
       response(devSerial("SN42") + "<errorCode>E7</errorCode>"),
       {0, std::string("FC"), {}, {}},
       {D("parse_authentication_doc name is errorCode."), I("parse_DevSerial_File errorCode = E7"),
        E("Failed to get device serial, device_serial is null"),
        E("Failed to parse_DevSerial_File %s", paths::RESPONSE),
        E("Failed to get device serial, iRet = 3")}},
      {"empty serial",
       response(devSerial("<![CDATA[]]>")),
       {0, std::string("FC"), {}, {}},
       {E("device serial is ."), I("Get device serial success, device_serial is "),
        E("Failed to get device serial")}},
      {"feature code failed",
       response(devSerial("SN42")),
       {7, std::string("FC"), {}, {}},
       {E("device serial is SN42."), I("Get device serial success, device_serial is SN42"),
        E("Failed to get feature code, ret = 7")}},
      {"feature code empty",
       response(devSerial("SN42")),
       {0, std::string(""), {}, {}},
       {E("device serial is SN42."), I("Get device serial success, device_serial is SN42"),
        E("Failed to get feature code")}},
      {"serial too long for the 41-byte buffer",
       response(devSerial(std::string(41, 'S'))),
       {0, std::string("FC"), {}, {}},
       {E("device serial is too long! device serial is %s, len is 41",
          std::string(41, 'S').c_str()),
        E("Failed to parse_DevSerial_File %s", paths::RESPONSE),
        E("Failed to get device serial, iRet = 3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::resetAll();
    fakes::sleeps.real = false;
    fakes::hardware.featureCode = c.featureCode;
    writeFile(paths::RESPONSE, c.file);
    // Marked again on every pass, since the previous failure left the record zero and would hide a
    // call that doesn't clear it.
    std::memset(&record, MARK, sizeof record);
    auto call = ask();
    EXPECT_EQ(3, call.result);
    std::vector<Line> log = {I("parse_DevSerial_File file is %s.", paths::RESPONSE),
                             D("parse_authentication_doc name is devSerial.")};
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    EXPECT_TRUE(logIs(call.log, log));
    EXPECT_TRUE(recordIsZero());
    EXPECT_TRUE(fakes::sleeps.microseconds.empty()) << "only a missing file is waited for";
  }
}

// A valid response file is in place, so the null pointer alone causes the failure. The single log
// line shows that the check comes before any parsing.
TEST_F(CompositeId, NullRecordTouchesNothing) {
  writeFile(paths::RESPONSE, response(devSerial("SN42")));
  auto call = observe([] { return QN_DEVICE_GET_DEVICEID(nullptr); });
  EXPECT_EQ(KAVOPLEX_COMPOSITE_NULL_RECORD, call.result);
  EXPECT_TRUE(logIs(call.log, {E("Input param error")}));
  EXPECT_TRUE(fakes::serialCalls.empty());
}

}  // namespace

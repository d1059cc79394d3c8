// SPDX-License-Identifier: MIT
// The device serial: the response file and its parser, the service domain, the fetch through
// the device-service SDK (faked at its boundary, with the hardware library and usleep), the
// cached serial and the composite device ID, all at the real fixed paths in /data.
#include <kavoplex.h>
#include <libxml/parser.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "hostile.h"
#include "paths.h"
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

// The children are inserted as they are, with no escaping, so a case can pass entity references,
// CDATA sections or broken markup straight through to the parser.
std::string response(const std::string& children) {
  return "<response>" + children + "</response>";
}
std::string devSerial(const std::string& text) { return "<devSerial>" + text + "</devSerial>"; }

// A run of the byte buffers are filled with before a call. Finding it again afterwards shows that
// the code under test did not write there, so expected buffers end in marked() for the part that
// must stay untouched.
std::string marked(size_t size) { return std::string(size, MARK); }

// What /data holds when the response file is all there is.
std::set<std::string> onlyResponse() { return {"device_serial.xml"}; }

// Compared with onlyResponse() after a fetch, so a temporary file left behind fails the test just
// as a lost response file does.
std::set<std::string> dataEntries() { return harness::entriesOf(paths::DATA_DIRECTORY); }

// Every response document the library reads is freed again by the end of each test.
class SerialTest : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    // Taken after the base set-up and compared as a difference, so documents already live before
    // this test do not count against it.
    documentsAtStart_ = fakes::xmlDocuments.live;
  }
  void TearDown() override {
    EXPECT_EQ(documentsAtStart_, fakes::xmlDocuments.live) << "a response document was never freed";
  }

 private:
  int documentsAtStart_ = 0;
};

// ---- The response file ----

class ResponseFile : public SerialTest {};

// One row of ParseCases: what the response file holds, the capacity handed to the parser, and the
// status, the complete buffer and the log lines expected back.
struct ParseCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no response file
  // What the parser is told, not the real size. The buffer has 48 bytes, so with 41 the last 7 act
  // as a guard: a write past the capacity lands in marked bytes and shows up in the comparison.
  int capacity;
  int status;
  std::string buffer;  // the 48-byte buffer afterwards
  std::vector<Line> log;
};

// Runs the parser over one table of documents. A row checks status, buffer and log together,
// because the buffer may hold a serial even when the status is a failure.
TEST_F(ResponseFile, ParseCases) {
  const std::string serial20 = "SN-0123456789abcdefg";
  const std::string serial40(40, 'k');
  const std::string serial41(41, 'q');
  // The text, one NUL, then marks up to 48 bytes: "SN42" gives 4 + 1 + 43. It states that the
  // parser writes the text and its terminator and does not pad the rest. The text must have at
  // most 47 characters, or the subtraction wraps round.
  const auto filled = [](const std::string& text) {
    return text + '\0' + marked(47 - text.size());
  };
  // Expected once the root element has been accepted. The rows that fail earlier, on an empty
  // file, a document that does not parse or a wrong root name, do not have it.
  const Line parsing = I("parse_DevSerial_File file is %s.", paths::RESPONSE);
  // Also the outcome when a devSerial was read and an errorCode came after it, so this line does
  // not mean that the buffer was left untouched.
  const Line isNull = E("Failed to get device serial, device_serial is null");
  // Logged for the direct children of the root in document order, with white space and comments
  // showing up as "text" and "comment". A devSerial inside another element gets no such line,
  // which is how the nested case shows that the parser does not descend.
  const auto child = [](const char* name) {
    return D("parse_authentication_doc name is %s.", name);
  };
  // Goes with status 0 in this table although it is built with E like the failure lines; the
  // expected line has to keep that to match.
  const auto found = [](const std::string& text) {
    return E("device serial is %s.", text.c_str());
  };
  // The length logged is that of the whole text in the document, not of what would fit. The cast
  // matches the %d in the format, which a size_t would not.
  const auto tooLong = [](const std::string& text) {
    return E("device serial is too long! device serial is %s, len is %d", text.c_str(),
             static_cast<int>(text.size()));
  };
  const Line empty = E("File [%s] is Empty, Parse Failed.", paths::RESPONSE);
  const Line cannotParse = E("Parse %s failed.", paths::RESPONSE);
  // Builds the reference-heavy document: 1000 references to a 10000-byte entity would expand to
  // 10,000,000 bytes, yet the file itself is only about 13,000 bytes. It stays under the
  // 16384-byte limit, so the size check cannot be what refuses it.
  const auto repeated = [](const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) {
      all += text;
    }
    return all;
  };
  // A document followed by line ends up to `size` bytes.
  const auto padded = [](const std::string& document, size_t size) {
    // Line ends after the root element are legal XML, so the document keeps its meaning and its
    // size is the one thing that varies around the limit. The document must not be longer than
    // size, or the subtraction wraps round.
    return document + std::string(size - document.size(), '\n');
  };

  // Children act in document order and the last one decides: devSerial then errorCode fails with
  // "SN42" still in the buffer, while the reverse order succeeds. With two serials, "LONGER-ONE"
  // and its NUL fill 11 bytes, then "B" and its NUL overwrite the first two, leaving "B", NUL,
  // "NGER-ONE", NUL and 37 marks. That string needs its explicit length 11 because of the NUL
  // inside it. A serial fits when its length plus one is at most the capacity, so 40 characters
  // fit 41 bytes and 41 do not; at capacity 0 even an empty text is too long.
  const ParseCase cases[] = {
      {"missing", std::nullopt, 41, 3, marked(48), {empty}},
      {"empty", "", 41, 3, marked(48), {empty}},
      {"not well-formed",
       "<response><devSerial>SN42</response>",
       41,
       3,
       marked(48),
       {E("Parse %s failed.", paths::RESPONSE)}},
      {"root named in another case",
       "<Response>" + devSerial("SN42") + "</Response>",
       41,
       3,
       marked(48),
       {E("Current xml is Response, not response.")}},
      {"resultCode, then devSerial among white space and a comment",
       "<?xml version=\"1.0\"?>\n<response>\n <resultCode>0</resultCode>\n <!-- x -->" +
           devSerial(serial20) + "</response>\n",
       41,
       0,
       filled(serial20),
       {parsing, child("text"), child("resultCode"), I("parse_DevSerial_File resultCode = 0"),
        child("text"), child("comment"), child("devSerial"), found(serial20)}},
      {"devSerial, then errorCode",
       response(devSerial("SN42") + "<errorCode>E7</errorCode>"),
       41,
       3,
       filled("SN42"),
       {parsing, child("devSerial"), child("errorCode"), I("parse_DevSerial_File errorCode = E7"),
        isNull}},
      {"errorCode, then devSerial",
       response("<errorCode>E7</errorCode>" + devSerial("SN42")),
       41,
       0,
       filled("SN42"),
       {parsing, child("errorCode"), I("parse_DevSerial_File errorCode = E7"), child("devSerial"),
        found("SN42")}},
      {"empty errorCode still clears",
       response(devSerial("SN42") + "<errorCode/>"),
       41,
       3,
       filled("SN42"),
       {parsing, child("devSerial"), child("errorCode"), isNull}},
      {"two devSerial, the second shorter",
       response(devSerial("LONGER-ONE") + devSerial("B")),
       41,
       0,
       std::string("B\0NGER-ONE\0", 11) + marked(37),
       {parsing, child("devSerial"), child("devSerial"), found("B")}},
      {"entity references replaced",
       response(devSerial("A&amp;B&#x43;")),
       41,
       0,
       filled("A&BC"),
       {parsing, child("devSerial"), found("A&BC")}},
      {"40 characters in 41 bytes",
       response(devSerial(serial40)),
       41,
       0,
       filled(serial40),
       {parsing, child("devSerial"), found(serial40)}},
      {"41 characters in 41 bytes",
       response(devSerial(serial41)),
       41,
       3,
       marked(48),
       {parsing, child("devSerial"), tooLong(serial41)}},
      {"capacity 0",
       response(devSerial("S")),
       0,
       3,
       marked(48),
       {parsing, child("devSerial"), tooLong("S")}},
      {"capacity 0, empty text",
       response(devSerial("<![CDATA[]]>")),
       0,
       3,
       marked(48),
       {parsing, child("devSerial"), tooLong("")}},
      {"negative capacity",
       response(devSerial("SN42")),
       -1,
       3,
       marked(48),
       {parsing, child("devSerial"), tooLong("SN42")}},
      {"devSerial without text",
       response("<devSerial/>"),
       41,
       3,
       marked(48),
       {parsing, child("devSerial"), isNull}},
      {"devSerial nested deeper",
       response("<data>" + devSerial("SN42") + "</data>"),
       41,
       3,
       marked(48),
       {parsing, child("data"), isNull}},
      {"no children", "<response/>", 41, 3, marked(48), {parsing, isNull}},
      // The file outlives a reboot and holds what the network sent: no DTD, so no entities.
      {"an entity declared in a DTD",
       "<!DOCTYPE response [<!ENTITY s \"SN42\">]>" + response(devSerial("&s;")),
       41,
       3,
       marked(48),
       {cannotParse}},
      {"an entity of 10000 bytes referenced 1000 times",
       "<!DOCTYPE response [<!ENTITY e \"" + std::string(10000, 'x') + "\">]>" +
           response(devSerial(repeated("&e;", 1000))),
       41,
       3,
       marked(48),
       {cannotParse}},
      {"16384 bytes, the most taken",
       padded(response(devSerial("SN42")), 16384),
       41,
       0,
       filled("SN42"),
       {parsing, child("devSerial"), found("SN42")}},
      {"16385 bytes", padded(response(devSerial("SN42")), 16385), 41, 3, marked(48), {cannotParse}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote; without it the "missing" kind of row would find an older
    // document.
    harness::removePath(paths::RESPONSE);
    if (c.file) {
      writeFile(paths::RESPONSE, *c.file);
    }
    char buffer[48];
    std::memset(buffer, MARK, sizeof buffer);
    auto call = observe([&] { return parse_DevSerial_File(buffer, c.capacity); });
    EXPECT_EQ(c.status, call.result);
    // Built with an explicit length, since the buffer holds NULs and the bytes behind them are
    // part of the check.
    EXPECT_EQ(c.buffer, std::string(buffer, sizeof buffer));
    EXPECT_TRUE(logIs(call.log, c.log));
    // A placeholder text stands for an absent file on both sides, so a parser that created the
    // file would fail here as surely as one that altered it.
    EXPECT_EQ(c.file.value_or("<none>"),
              harness::exists(paths::RESPONSE) ? harness::readFile(paths::RESPONSE) : "<none>")
        << "the parser never changes the file";
  }
}

// The file on disk is well-formed, so it is the fake's noRoot that leads to the missing-root
// branch. That the document is released on this early exit is checked by the fixture's TearDown.
TEST_F(ResponseFile, DocumentWithoutRootIsReleasedAndFails) {
  writeFile(paths::RESPONSE, response(devSerial("SN42")));
  fakes::xmlRoot.noRoot = true;
  char buffer[KAVOPLEX_SERIAL_SIZE];
  auto call = observe([&] { return parse_DevSerial_File(buffer, sizeof buffer); });
  EXPECT_EQ(KAVOPLEX_PARSE_FAILED, call.result);
  EXPECT_TRUE(logIs(call.log, {E("Get root failed.")}));
}

// What libxml2 reported to the process's own handlers.
int reports = 0;
// Variadic because libxml2's generic error handler type is; the arguments are ignored, and the
// count alone matters.
void countMessage(void* /*context*/, const char* /*format*/, ...) { ++reports; }
// From 2.12.0 on, the structured error handler gets the error read-only.
#if LIBXML_VERSION >= 21200
void countError(void* /*context*/, const xmlError* /*error*/) { ++reports; }
#else
void countError(void* /*context*/, xmlError* /*error*/) { ++reports; }
#endif

TEST_F(ResponseFile, WhatIsNoRegularFileIsRefusedAndLibxml2StaysSilent) {
  // The process's own libxml2 handlers: never called for the library's parse, and still set
  // after it.
  reports = 0;
  // Held in variables of libxml2's own handler types so that the same values can be installed here
  // and compared with the library's globals at the end.
  const xmlGenericErrorFunc generic = countMessage;
  const xmlStructuredErrorFunc structured = countError;
  // The address of reports serves as a recognisable context pointer. The handlers do not use it,
  // but finding it unchanged later shows that handler and context were both left, or put back, as
  // they were.
  xmlSetGenericErrorFunc(&reports, generic);
  xmlSetStructuredErrorFunc(&reports, structured);
  struct Case {
    const char* name;
    // A shell command that takes the path as its argument; it is joined with the response path
    // below.
    const char* plant;
    std::vector<Line> log;
  };
  const Case cases[] = {
      {"a directory", "mkdir", {E("Parse %s failed.", paths::RESPONSE)}},
      {"a FIFO", "mkfifo", {E("File [%s] is Empty, Parse Failed.", paths::RESPONSE)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::removePath(paths::RESPONSE);
    harness::mustRun(std::string(c.plant) + " " + paths::RESPONSE);
    char buffer[KAVOPLEX_SERIAL_SIZE];
    auto call = observe([&] {
      // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here,
      // so a parser that opened it that way would hang. The guard's scope is this one call.
      const hostile::BlockingGuard guard;
      return parse_DevSerial_File(buffer, sizeof buffer);
    });
    EXPECT_EQ(KAVOPLEX_PARSE_FAILED, call.result);
    EXPECT_TRUE(logIs(call.log, c.log)) << "nothing but the library's own lines";
    // The same parse again with the log gate at 0: a message that libxml2 printed by itself would
    // not pass through that gate and could still appear. The level is put back at the end of the
    // pass, since the next case expects log lines again.
    fakes::logGate.level = 0;
    auto quiet = observe([&] { return parse_DevSerial_File(buffer, sizeof buffer); });
    EXPECT_EQ("", quiet.log) << "with logging off, nothing at all";
    fakes::logGate.level = 37;
  }
  // Covers both kinds of file and both log levels, as the counter is set to 0 once, before the
  // loop.
  EXPECT_EQ(0, reports);
  EXPECT_EQ(generic, xmlGenericError);
  EXPECT_EQ(&reports, xmlGenericErrorContext);
  EXPECT_EQ(structured, xmlStructuredError);
  EXPECT_EQ(&reports, xmlStructuredErrorContext);
  // These handlers are libxml2 globals that outlive the test. Null brings back the library's
  // defaults, so later tests do not count into reports.
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// A thread parses with a context of its own, made at its first parse and kept for its later ones,
// unless its parses met more names than a few answers hold: it is then dropped, and the next
// parse makes a new one.
TEST_F(ResponseFile, AThreadKeepsItsParserContextUntilItMetManyNames) {
  // A hundred different element names, since it is new names and not repeated ones that make a
  // parser context's dictionary grow.
  std::string manyNames;
  for (int i = 0; i < 100; ++i) {
    manyNames += "<name" + std::to_string(i) + "/>";
  }
  std::vector<int> madeAfter;
  // A fresh thread has no parser context yet, whatever the main thread parsed in earlier tests, so
  // the first count below is sure to start from nothing.
  std::thread([&] {
    char buffer[KAVOPLEX_SERIAL_SIZE];
    // The counter may already include contexts made by earlier tests, so the results are recorded
    // relative to this value.
    const int before = fakes::xmlDocuments.contexts;
    for (const std::string& file :
         {response(devSerial("SN1")), response(devSerial("SN2")),
          response(manyNames + devSerial("SN3")), response(devSerial("SN4"))}) {
      writeFile(paths::RESPONSE, file);
      EXPECT_EQ(KAVOPLEX_PARSE_OK, parse_DevSerial_File(buffer, sizeof buffer));
      madeAfter.push_back(fakes::xmlDocuments.contexts - before);
    }
  }).join();
  // The first parse makes a context and the second and third reuse it. The third meets the hundred
  // names and its context is dropped, but the counter records contexts made, not dropped, so the
  // change shows only at the fourth parse, as 2. The join above makes it safe to read the vector
  // here.
  EXPECT_EQ((std::vector<int>{1, 1, 1, 2}), madeAfter);
}

TEST_F(ResponseFile, SizeIsWhatStatReportsWithoutLogging) {
  writeFile("/data/seven", "1234567");
  // One link leads to the seven-byte file and one to nothing: the first must report its target's
  // size, not the length of the link, and the second counts as a missing file.
  harness::mustRun("ln -s /data/seven /data/link && ln -s /data/nowhere /data/dangling");
  struct Case {
    const char* path;
    int size;
  };
  // 2 GiB and 5 bytes, sparse: the low 32 bits of the size, on the 32-bit set as well.
  harness::mustRun("truncate -s 2147483653 /data/large");
  // A path that cannot be examined, null included, gives 0, the same as an empty file. The large
  // file has 2147483653 bytes, which is 0x80000005; in a 32-bit int that is -2147483643, so a
  // caller has to reckon with a negative size.
  for (const Case c : {Case{"/data/seven", 7}, Case{"/data/link", 7}, Case{"/data/dangling", 0},
                       Case{"/data/missing", 0}, Case{nullptr, 0},
                       Case{"/data/large", static_cast<int>(0x80000005U)}}) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "null path");
    auto call = observe([&] { return getParseFileSize(c.path); });
    EXPECT_EQ(c.size, call.result);
    EXPECT_EQ("", call.log);
  }
}

// ---- The service domain ----

class ServiceDomain : public SerialTest {};

// The domain is "auth-" plus at most 16 characters of CDN text. The hardware library is given 17
// bytes, and when it fills them all with no NUL the last one is dropped: "0123456789abcdefZ" loses
// its Z.
TEST_F(ServiceDomain, AuthFollowedByTheCdnTextInTheFirst26Bytes) {
  struct Case {
    std::string cdn;
    std::string domain;
    bool fillsBuffer = false;  // the CDN text fills all 17 bytes, with no NUL
  };
  for (const Case& c :
       {Case{"xy", "auth-xy"}, Case{"", "auth-"}, Case{"0123456789abcdef", "auth-0123456789abcdef"},
        Case{"0123456789abcdefZ", "auth-0123456789abcdef", true}}) {
    SCOPED_TRACE("CDN '" + c.cdn + "'");
    // Starts each pass with empty call records, so the sizes and arrivedZeroed lists checked below
    // must hold exactly one entry.
    fakes::resetAll();
    fakes::hardware.cdn.text = c.cdn;
    fakes::hardware.cdn.fillsBuffer = c.fillsBuffer;
    char buffer[32];
    std::memset(buffer, MARK, sizeof buffer);
    auto call = observe([&] { return voplex_getDomainName(buffer); });
    EXPECT_EQ(KAVOPLEX_DOMAIN_OK, call.result);
    // The first 26 bytes are always written, with zeros behind the text: "auth-xy" takes 7, then
    // come 19 zeros and 6 untouched marks. A caller's buffer must therefore have at least 26
    // bytes, however short the domain is.
    EXPECT_EQ(c.domain + std::string(26 - c.domain.size(), '\0') + marked(6),
              std::string(buffer, sizeof buffer));
    EXPECT_TRUE(logIs(call.log, {I("CDN is %s", c.domain.c_str())}));
    EXPECT_EQ(std::vector<int>{17}, fakes::hardware.cdn.sizes);
    EXPECT_EQ(std::vector<bool>{true}, fakes::hardware.cdn.arrivedZeroed);
  }
}

TEST_F(ServiceDomain, PassesTheHardwareStatusOnAndRefusesNull) {
  fakes::hardware.cdn.status = 4;
  char buffer[32];
  std::memset(buffer, MARK, sizeof buffer);
  auto failed = observe([&] { return voplex_getDomainName(buffer); });
  EXPECT_EQ(4, failed.result);
  EXPECT_TRUE(logIs(failed.log, {E("Failed to get CDN info, ret = 4")}));
  // The 26 bytes are cleared even though the hardware call failed, so a caller finds an empty
  // string there and not stale bytes.
  EXPECT_EQ(std::string(26, '\0') + marked(6), std::string(buffer, sizeof buffer));

  fakes::resetAll();
  auto null = observe([] { return voplex_getDomainName(nullptr); });
  EXPECT_EQ(KAVOPLEX_DOMAIN_NULL_BUFFER, null.result);
  EXPECT_TRUE(logIs(null.log, {E("Input param(pcCDN) is null")}));
  // The null check comes before the hardware library is asked, so a null buffer costs no hardware
  // call.
  EXPECT_TRUE(fakes::serialCalls.empty());
}

// ---- The fetch ----

class SerialFetch : public SerialTest {
 protected:
  // The sequence of outside calls once the SDK has been asked for the serial. Failed fetches are
  // compared with it too, because shutting down belongs to them as much as to a good one.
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
    // Any failing status becomes the same placeholder, so a test can tell "the old serial is still
    // there" from "there is none" in one comparison.
    return status == 0 ? serial : "<none>";
  }
  // Larger than the 48 bytes that fetch() passes by default, so the last 16 show a write beyond
  // the capacity.
  char buffer[64] = {};
  void markBuffer() { std::memset(buffer, MARK, sizeof buffer); }
  harness::Observed<int> fetch(int capacity = 48) {
    return observe([&] { return getDeviceSerialFromQuenMedia(buffer, capacity); });
  }
};

// The complete good path: domain, SDK start, feature code, request, shutdown, then parsing and
// putting the answer in place. The values "xy" and "FC" come from the fakes' defaults.
TEST_F(SerialFetch, GoodFetchStoresTheAnswerAndParsesIt) {
  // Makes the mode check at the end meaningful: 0666 without the bits in 027 is 0640. The mask
  // belongs to the whole process, so it is restored right after the call, before an assertion can
  // end the test.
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
  // Unlike the bare parser, the fetch clears the whole capacity first: "SN42", 44 zeros up to byte
  // 48, then the 16 guard bytes.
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
  EXPECT_EQ(std::vector<bool>{false}, service.streamOpenAtDeinit)
      << "a good fetch closes the stream before the SDK is shut down";
  // A search from the end that may start only at position 0, which makes it a test for the prefix.
  EXPECT_EQ(0U, service.streamPath.rfind(std::string(paths::RESPONSE) + ".", 0))
      << "the SDK writes a temporary file beside the response file: " << service.streamPath;

  // The stored file is the SDK's answer byte for byte, not something rebuilt from the parsed
  // serial.
  EXPECT_EQ(service.answer, harness::readFile(paths::RESPONSE));
  EXPECT_EQ(onlyResponse(), dataEntries());
  struct stat status {};
  ASSERT_EQ(0, stat(paths::RESPONSE, &status));
  EXPECT_EQ(0640U, status.st_mode & 07777) << "created with the process's default mode";
}

TEST_F(SerialFetch, SymlinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  // The first name the library will draw for the answer's temporary file.
  fakes::randomness.predictable = true;
  harness::mustRun(std::string("ln -s /data/planted ") + paths::RESPONSE + ".00001111");
  markBuffer();
  EXPECT_EQ(0, fetch().result);
  // The link points at a file that does not exist, so a write through it would have created that
  // file.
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
  // Plants the link before the first draw only. The library then finds the name taken and must
  // draw again, and the second name is free.
  fakes::randomness.beforeDraw = [&](unsigned call) {
    if (call == 0) {
      harness::mustRun("ln -s /data/planted " + name);
    }
  };
  markBuffer();
  EXPECT_EQ(0, fetch().result);
  // The hook refers to the local variable name, so it must be gone before this function returns.
  fakes::randomness.beforeDraw = nullptr;
  EXPECT_FALSE(harness::exists("/data/planted"));
  EXPECT_EQ(fakes::deviceService.answer, harness::readFile(paths::RESPONSE));
}

// Three requests with different feature codes. The feature code's status is ignored, so what
// reaches the SDK is decided by the buffer's content alone.
TEST_F(SerialFetch, RequestCarriesResetFlagAndWhateverFeatureCodeTheBufferHolds) {
  writeFile(paths::USER_RESET_FLAG, "");
  // Status 7 with no text: the fake writes nothing, and the SDK receives an empty string because
  // the library zeroed the buffer beforehand.
  fakes::hardware.featureCode = {7, std::nullopt, {}, {}};
  EXPECT_EQ(0, fetch().result) << "a failing feature code does not stop the fetch";
  EXPECT_EQ("3", fakes::deviceService.resetFlag);
  EXPECT_EQ("", fakes::deviceService.featureCode);
  EXPECT_EQ("", harness::readFile(paths::USER_RESET_FLAG)) << "only tested for existence";

  fakes::resetAll();
  // Resetting the fakes does not clean /data, so the flag file has to be removed by hand before
  // the request that expects "1".
  harness::removePath(paths::USER_RESET_FLAG);
  // The same failing status, but with text already written to the buffer; that text is sent as it
  // stands.
  fakes::hardware.featureCode = {7, std::string("PARTIAL"), {}, {}};
  fakes::hardware.cdn.text = "";
  EXPECT_EQ(0, fetch().result);
  EXPECT_EQ("1", fakes::deviceService.resetFlag);
  EXPECT_EQ("PARTIAL", fakes::deviceService.featureCode);
  EXPECT_EQ("auth-", fakes::deviceService.initDomain);

  // A feature code that fills its buffer without a NUL reaches the SDK as its first 24 bytes.
  fakes::resetAll();
  fakes::hardware.featureCode = {0, std::string(24, 'F') + "X", {}, {}, true};
  EXPECT_EQ(0, fetch().result);
  EXPECT_EQ(std::string(24, 'F'), fakes::deviceService.featureCode);
}

// Statuses from the two steps before the request come back unchanged, and at that point neither
// the caller's buffer nor the response file has been touched.
TEST_F(SerialFetch, PassesDomainAndInitStatusesOnWithoutTouchingTheFile) {
  struct Case {
    int cdnStatus;
    int initStatus;
    std::vector<std::string> calls;
  };
  // The statuses 1 and 3 are among the cases because the fetch also returns them for reasons of
  // its own, 1 when its file cannot be opened and 3 when no serial is gained. They are still
  // passed on as they are, so the status alone does not tell a caller which step failed.
  const Case cases[] = {
      {4, 0, {"HW_GetCDNInfo"}},
      {1, 0, {"HW_GetCDNInfo"}},
      {0, 9, {"HW_GetCDNInfo", "QN_GLOBAL_INIT"}},
      {0, 3, {"HW_GetCDNInfo", "QN_GLOBAL_INIT"}},
  };
  // Written once for all cases: if one of them altered or removed it, the comparison in that pass
  // or a later one would fail.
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
    // All 64 bytes are still marks, so the clearing seen in other fetches happens only after the
    // SDK has been started.
    EXPECT_EQ(marked(64), std::string(buffer, sizeof buffer));
    EXPECT_EQ(response(devSerial("SN-OLD")), harness::readFile(paths::RESPONSE));
    EXPECT_EQ(onlyResponse(), dataEntries());
  }
}

// The SDK's status 5 is not passed on; the caller gets 3. The half-written answer goes into the
// temporary file, and that is discarded, so the older serial can still be read.
TEST_F(SerialFetch, FailedFetchShutsDownFirstAndKeepsTheStoredSerial) {
  fakes::deviceService.fetchStatus = 5;
  fakes::deviceService.answer = "<response><devSer";
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "with a stored serial" : "without a response file");
    // Just the two records are cleared here. A full reset would also undo the fetch status and the
    // cut-off answer set before the loop.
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

// The SDK reports success but its answer holds no usable serial. The old file survives because the
// answer is parsed while still in its temporary file and takes the final name only after a serial
// was found.
TEST_F(SerialFetch, AnswerWithoutSerialFailsAndKeepsTheStoredOne) {
  // The log names the response file although the text being parsed is in the temporary file at
  // this moment.
  const Line parsing = I("parse_DevSerial_File file is %s.", paths::RESPONSE);
  const Line child = D("parse_authentication_doc name is devSerial.");
  const Line isNull = E("Failed to get device serial, device_serial is null");
  const Line cannotParse = E("Failed to parse file %s", paths::RESPONSE);
  const std::string serial41(41, 'q');
  struct Case {
    const char* name;
    std::string answer;
    int capacity;
    std::vector<Line> log;
  };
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
    // Both starting points matter: an old answer must not be replaced, and where there was none
    // the useless answer must not become the first.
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

// A fetch that was killed leaves its temporary file behind. The next one sweeps it away whether or
// not it succeeds itself.
TEST_F(SerialFetch, TemporaryFileOfAKilledFetchIsRemovedByTheNext) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "a good fetch" : "a failed fetch");
    fakes::resetAll();
    harness::removePath(paths::RESPONSE);
    // Written and closed again, so nobody holds it as its writer: the library may treat it as
    // abandoned.
    writeFile(std::string(paths::RESPONSE) + ".0badf00d", "<response><devSer");
    fakes::deviceService.fetchStatus = succeeds ? 0 : 5;
    // A process clears away what killed writers left at its first write of the answer.
    EXPECT_EQ(succeeds ? 0 : 3, harness::inNewProcess([] {
                char serial[48];
                return getDeviceSerialFromQuenMedia(serial, 41);
              }));
    EXPECT_EQ(succeeds ? onlyResponse() : std::set<std::string>{}, dataEntries());
  }
}

TEST_F(SerialFetch, TemporaryFileOfAFetchStillRunningIsLeftToIt) {
  const std::string live = std::string(paths::RESPONSE) + ".0000cafe";
  // The file has the same kind of name and content as the abandoned one above, which is removed;
  // what protects this one is that writer still holds it. The object must stay in scope until the
  // directory has been listed.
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
  // The bind mount of /data onto itself makes it a mount point of its own, so the read-only
  // remount applies to it and not to the filesystem around it. The old response file has to be
  // written before this.
  harness::mustRun("mount --bind /data /data && mount -o remount,bind,ro /data");
  markBuffer();
  auto call = fetch();
  EXPECT_EQ(1, call.result);
  EXPECT_TRUE(logIs(call.log, {I("CDN is auth-xy"), E("stDevSerialRetData.pXmlFile == NULL")}));
  // QN_GET_DEV_SERIAL is absent: with no file to write to, the SDK is not asked for the serial,
  // but it was started and so is still shut down.
  EXPECT_EQ((std::vector<std::string>{"HW_GetCDNInfo", "QN_GLOBAL_INIT", "HW_GetFeatureCode",
                                      "QN_GLOBAL_DEINIT"}),
            fakes::serialCalls);
  // The buffer was cleared before the file could not be opened, so the caller sees an empty string
  // together with status 1.
  EXPECT_EQ(std::string(48, '\0') + marked(16), std::string(buffer, sizeof buffer));
  EXPECT_EQ("SN-OLD", storedSerial());
}

// Storing can fail at two points, and the log tells them apart: writing the answer out, before it
// is parsed, and moving it to its final name, after.
TEST_F(SerialFetch, AnswerThatCannotBeStoredLeavesTheStoredOneAlone) {
  const Line cannotStore = E("Failed to store the answer as %s", paths::RESPONSE);
  // A full disk: the answer is lost when the stream is flushed.
  harness::mustRun("mount -t tmpfs -o size=16k full /data");
  writeFile(paths::RESPONSE, response(devSerial("SN-OLD")));
  // Run without insisting on success, because cat is meant to end with an error once the
  // filesystem is full.
  harness::run("cat /dev/zero >/data/filler 2>/dev/null");
  // 64 KiB of spaces in front of the serial: four times the size of the whole 16 KiB filesystem,
  // so the answer cannot fit however much room the filler left.
  fakes::deviceService.answer = response(std::string(size_t{64} * 1024, ' ') + devSerial("SN42"));
  auto full = fetch();
  EXPECT_EQ(3, full.result);
  // No parser lines here: an answer that was not written out completely is given up before anyone
  // reads it.
  EXPECT_TRUE(logIs(full.log, {I("CDN is auth-xy"), cannotStore}));
  EXPECT_EQ(fullFetch(), fakes::serialCalls);
  EXPECT_EQ(std::vector<bool>{false}, fakes::deviceService.streamOpenAtDeinit);
  EXPECT_EQ((std::set<std::string>{"device_serial.xml", "filler"}), dataEntries());
  EXPECT_EQ("SN-OLD", storedSerial());
  // Uncovers the original /data again, which the second half needs with space to write in.
  harness::mustRun("umount /data");

  // A directory in the response file's place: the answer cannot take it.
  fakes::resetAll();
  // A file cannot be renamed over a directory, so the last step fails. The entry inside shows
  // afterwards that the directory was not cleared away to make room.
  harness::mustRun("mkdir -p " + std::string(paths::RESPONSE) + "/kept");
  auto blocked = fetch();
  EXPECT_EQ(3, blocked.result);
  EXPECT_TRUE(logIs(
      blocked.log,
      {I("CDN is auth-xy"), I("parse_DevSerial_File file is %s.", paths::RESPONSE),
       D("parse_authentication_doc name is resultCode."), I("parse_DevSerial_File resultCode = 0"),
       D("parse_authentication_doc name is devSerial."), E("device serial is SN42."), cannotStore}))
      << "the answer is parsed before it is put in place";
  // This set holds names only, so the directory passes as device_serial.xml; what it proves is
  // that the temporary file is gone.
  EXPECT_EQ(onlyResponse(), dataEntries());
  EXPECT_TRUE(harness::exists(std::string(paths::RESPONSE) + "/kept"));
}

// ---- The cached serial ----

class CachedSerial : public SerialTest {};

TEST_F(CachedSerial, SmallestAcceptedBufferIs33BytesAndNothingIsFetched) {
  writeFile(paths::RESPONSE, response(devSerial("SN42")));
  char smallest[33];
  std::memset(smallest, MARK, sizeof smallest);
  auto call = observe([&] { return voplex_getDeviceSerial(smallest, sizeof smallest); });
  EXPECT_EQ(KAVOPLEX_SERIAL_OK, call.result);
  // "SN42" takes 4 of the 33 bytes and the other 29 come back as zeros, so the whole given size is
  // cleared before the parse.
  EXPECT_EQ(std::string("SN42") + std::string(29, '\0'), std::string(smallest, sizeof smallest));
  // The cached call reads what an earlier fetch stored; neither the hardware library nor the SDK
  // is involved.
  EXPECT_TRUE(fakes::serialCalls.empty());
}

TEST_F(CachedSerial, MissingOrUselessFileFails) {
  char buffer[48];
  std::memset(buffer, MARK, sizeof buffer);
  auto missing = observe([&] { return voplex_getDeviceSerial(buffer, 40); });
  EXPECT_EQ(KAVOPLEX_SERIAL_NO_FILE, missing.result);
  EXPECT_TRUE(
      logIs(missing.log, {E("Failed to get device serial, file %s not exist", paths::RESPONSE)}));
  // A missing file still clears the 40 bytes that were offered, and the 8 behind them stay marked.
  EXPECT_EQ(std::string(40, '\0') + marked(8), std::string(buffer, sizeof buffer));

  writeFile(paths::RESPONSE, "");
  // A file that exists but is empty gets a different status from a missing one. The composite
  // device ID depends on that difference: it waits for the one and fails at once on the other.
  auto empty = observe([&] { return voplex_getDeviceSerial(buffer, 40); });
  EXPECT_EQ(KAVOPLEX_SERIAL_NOT_FOUND, empty.result)
      << "an existing file is parsed, not waited for";
  EXPECT_TRUE(logIs(empty.log, {E("File [%s] is Empty, Parse Failed.", paths::RESPONSE),
                                E("Failed to parse_DevSerial_File %s", paths::RESPONSE)}));
}

// ---- The composite device ID ----

class CompositeId : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    // Sleeps are recorded and not carried out; the full wait for a missing file would otherwise
    // take 5 times 500 ms.
    fakes::sleeps.real = false;
    // Starts the record off non-zero, so zeros found after a failure were written by the call
    // itself.
    std::memset(&record, MARK, sizeof record);
  }
  harness::Observed<int> ask() {
    return observe([&] { return QN_DEVICE_GET_DEVICEID(&record); });
  }
  // Looks at every byte of the record, its length field included, so nothing partly filled in can
  // go unnoticed.
  bool recordIsZero() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    return std::all_of(bytes, bytes + sizeof record, [](unsigned char b) { return b == 0; });
  }
  // The parser's lines for a document whose single child is a devSerial with a usable text.
  static std::vector<Line> parsed(const std::string& serial) {
    return {I("parse_DevSerial_File file is %s.", paths::RESPONSE),
            D("parse_authentication_doc name is devSerial."),
            E("device serial is %s.", serial.c_str())};
  }
  CompositeDeviceId record{};
};

TEST_F(CompositeId, FeatureCodeThenSerial) {
  struct Case {
    std::string featureCode;  // what the hardware library gives
    std::string serial;
    bool fillsBuffer = false;  // the feature code fills all 25 bytes, with no NUL
  };
  // The longest pair, 24 and 40 characters, gives an ID of 64 and leaves 4 zeros in the 68-byte
  // field. In the last case the feature code fills all 25 bytes and its X is dropped, so the ID
  // has 24 + 4 = 28 characters.
  for (const Case& c : {Case{"FC", "SN42"}, Case{std::string(24, 'F'), std::string(40, 'S')},
                        Case{std::string(24, 'F') + "X", "SN42", true}}) {
    SCOPED_TRACE(c.featureCode + c.serial);
    fakes::resetAll();
    // Set again after the reset, so the test does not rely on SetUp's choice surviving it.
    fakes::sleeps.real = false;
    fakes::hardware.featureCode.text = c.featureCode;
    fakes::hardware.featureCode.fillsBuffer = c.fillsBuffer;
    writeFile(paths::RESPONSE, response(devSerial(c.serial)));
    std::memset(&record, MARK, sizeof record);
    auto call = ask();
    EXPECT_EQ(0, call.result);
    // At most 24 characters of the feature code: its buffer's last byte is no text.
    const std::string id = c.featureCode.substr(0, 24) + c.serial;
    // The length counts the characters of the ID without a terminating NUL: "FCSN42" gives 6.
    EXPECT_EQ(id.size(), record.u32DeviceIDLen);
    EXPECT_EQ(id + std::string(68 - id.size(), '\0'),
              std::string(record.s8DeviceID, sizeof record.s8DeviceID));
    std::vector<Line> log = parsed(c.serial);
    log.push_back(I("Get device serial success, device_serial is %s", c.serial.c_str()));
    log.push_back(I("psDeviceId->s8DeviceID is %s", id.c_str()));
    EXPECT_TRUE(logIs(call.log, log));
    EXPECT_EQ(std::vector<int>{25}, fakes::hardware.featureCode.sizes);
    EXPECT_EQ(std::vector<bool>{true}, fakes::hardware.featureCode.arrivedZeroed);
    EXPECT_TRUE(fakes::sleeps.microseconds.empty());
  }
}

TEST_F(CompositeId, WaitsFiveTimesForAMissingFileThenGivesUp) {
  auto call = ask();
  EXPECT_EQ(3, call.result);
  std::vector<Line> log;
  // The attempts are numbered from 0 to 4, and the fifth is followed by a sleep like the others,
  // so giving up takes five looks and five sleeps, 2.5 seconds in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    log.push_back(E("Failed to get device serial, file %s not exist", paths::RESPONSE));
    log.push_back(E("Failed to open device_serial file, sleep 500ms, iRetryNum = %d", attempt));
  }
  log.push_back(E("Failed to get device serial"));
  EXPECT_TRUE(logIs(call.log, log));
  EXPECT_EQ(std::vector<unsigned>(5, 500000), fakes::sleeps.microseconds);
  // Nothing but sleeps was called: the feature code is not asked for until there is a serial.
  EXPECT_EQ(std::vector<std::string>(5, "usleep"), fakes::serialCalls);
  EXPECT_TRUE(recordIsZero());
}

TEST_F(CompositeId, FileAppearingBeforeTheFourthAttemptIsTaken) {
  fakes::sleeps.onSleep = [](int index) {
    // Sleeps are counted from 0, so the file appears during the third one. Attempts 0, 1 and 2
    // have failed by then and the next finds it, which is why three sleeps are recorded and
    // "iRetryNum = 3" must not be logged.
    if (index == 2) {
      writeFile(paths::RESPONSE, response(devSerial("SN42")));
    }
  };
  auto call = ask();
  EXPECT_EQ(0, call.result);
  EXPECT_EQ(3U, fakes::sleeps.microseconds.size());
  EXPECT_EQ("FCSN42", std::string(record.s8DeviceID));
  EXPECT_EQ(6U, record.u32DeviceIDLen);
  EXPECT_NE(std::string::npos, call.log.find("iRetryNum = 2")) << call.log;
  EXPECT_EQ(std::string::npos, call.log.find("iRetryNum = 3")) << call.log;
}

// Whatever goes wrong after the file was found, the result is 3 and the record is all zeros, so a
// caller cannot pick up half an ID. The log is what tells the causes apart.
TEST_F(CompositeId, FailuresLeaveTheRecordZero) {
  struct Case {
    const char* name;
    std::string file;
    fakes::HardwareText featureCode;
    std::vector<Line> tail;  // what follows the parse's own lines
  };
  // The rows follow the order of the work: the serial is read first and the feature code asked for
  // second, so a feature code failure comes after the serial's success line. An empty serial
  // passes the parser, since its text exists, and is turned down only by the composite step. The
  // hardware status 7 shows in the log but is returned as 3.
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
    std::memset(&record, MARK, sizeof record);
    auto call = ask();
    EXPECT_EQ(3, call.result);
    // The two lines shared by all rows, since the files all begin with a devSerial; a new row that
    // starts with something else would not fit.
    std::vector<Line> log = {I("parse_DevSerial_File file is %s.", paths::RESPONSE),
                             D("parse_authentication_doc name is devSerial.")};
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    EXPECT_TRUE(logIs(call.log, log));
    EXPECT_TRUE(recordIsZero());
    EXPECT_TRUE(fakes::sleeps.microseconds.empty()) << "only a missing file is waited for";
  }
}

TEST_F(CompositeId, NullRecordTouchesNothing) {
  // With a usable file in place, the null record is the only thing that can make this call fail.
  writeFile(paths::RESPONSE, response(devSerial("SN42")));
  auto call = observe([] { return QN_DEVICE_GET_DEVICEID(nullptr); });
  EXPECT_EQ(KAVOPLEX_COMPOSITE_NULL_RECORD, call.result);
  // This one line is the whole log: the check comes before the file is parsed as well as before
  // the hardware is asked.
  EXPECT_TRUE(logIs(call.log, {E("Input param error")}));
  EXPECT_TRUE(fakes::serialCalls.empty());
}

}  // namespace

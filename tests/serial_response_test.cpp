// SPDX-License-Identifier: MIT
// The device serial's response file at its real fixed path in /data, and its parser.
#include <kavoplex.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "hostile.h"
#include "paths.h"
#include "serial_files.h"
#include "serial_platform.h"

// ---- The response file's reads and the blocks allocated for them, at the C library's boundary
// ----

namespace {

// While `bytesBeforeFailure` is set, the reads of the response file give that many bytes in all
// and then fail with EIO, as a disk that fails part way into the file does.
struct ResponseReadFault {
  std::optional<size_t> bytesBeforeFailure;
  size_t given = 0;
};
ResponseReadFault responseReadFault;

// While watched, the blocks of at least the response size limit that malloc was asked for.
constexpr size_t LARGE_BLOCK = 16384;
std::atomic<bool> allocationsWatched{false};
std::atomic<int> largeBlocks{0};

}  // namespace

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto next = fakes::nextDefinition<ssize_t (*)(int, void*, size_t)>("read");
  ResponseReadFault& fault = responseReadFault;
  if (!fault.bytesBeforeFailure || fakes::pathOfDescriptor(descriptor) != paths::RESPONSE) {
    return next(descriptor, buffer, count);
  }
  const size_t left = *fault.bytesBeforeFailure - fault.given;
  if (left == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = next(descriptor, buffer, std::min(count, left));
  fault.given += got > 0 ? static_cast<size_t>(got) : 0;
  return got;
}

// glibc's allocator under its own name: reaching it through dlsym could itself allocate. The
// sanitizers bring their own allocator, which must not be stood in front of.
extern "C" void* __libc_malloc(size_t size) noexcept;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool ALLOCATIONS_SEEN = true;
extern "C" void* malloc(size_t size) noexcept {
  if (size >= LARGE_BLOCK && allocationsWatched.load(std::memory_order_relaxed)) {
    largeBlocks.fetch_add(1, std::memory_order_relaxed);
  }
  return __libc_malloc(size);
}
#else
constexpr bool ALLOCATIONS_SEEN = false;
#endif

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

// ---- The response file ----

class ResponseFile : public SerialTest {};

struct ParseCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no response file
  int capacity;
  int status;
  std::string buffer;  // the 48-byte buffer afterwards
  std::vector<Line> log;
};

TEST_F(ResponseFile, ParseCases) {
  const std::string serial20 = "SN-0123456789abcdefg";
  const std::string serial40(40, 'k');
  const std::string serial41(41, 'q');
  const auto filled = [](const std::string& text) {
    return text + '\0' + marked(47 - text.size());
  };
  const Line parsing = I("parse_DevSerial_File file is %s.", paths::RESPONSE);
  const Line isNull = E("Failed to get device serial, device_serial is null");
  const auto child = [](const char* name) {
    return D("parse_authentication_doc name is %s.", name);
  };
  const auto found = [](const std::string& text) {
    return E("device serial is %s.", text.c_str());
  };
  const auto tooLong = [](const std::string& text) {
    return E("device serial is too long! device serial is %s, len is %d", text.c_str(),
             static_cast<int>(text.size()));
  };
  const Line empty = E("File [%s] is Empty, Parse Failed.", paths::RESPONSE);
  const Line cannotParse = E("Parse %s failed.", paths::RESPONSE);
  const auto repeated = [](const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) {
      all += text;
    }
    return all;
  };
  // A document followed by line ends up to `size` bytes.
  const auto padded = [](const std::string& document, size_t size) {
    return document + std::string(size - document.size(), '\n');
  };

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
    harness::removePath(paths::RESPONSE);
    if (c.file) {
      writeFile(paths::RESPONSE, *c.file);
    }
    char buffer[48];
    std::memset(buffer, MARK, sizeof buffer);
    auto call = observe([&] { return parse_DevSerial_File(buffer, c.capacity); });
    EXPECT_EQ(c.status, call.result);
    EXPECT_EQ(c.buffer, std::string(buffer, sizeof buffer));
    EXPECT_TRUE(logIs(call.log, c.log));
    EXPECT_EQ(c.file.value_or("<none>"),
              harness::exists(paths::RESPONSE) ? harness::readFile(paths::RESPONSE) : "<none>")
        << "the parser never changes the file";
  }
}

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
  const xmlGenericErrorFunc generic = countMessage;
  const xmlStructuredErrorFunc structured = countError;
  xmlSetGenericErrorFunc(&reports, generic);
  xmlSetStructuredErrorFunc(&reports, structured);
  struct Case {
    const char* name;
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
      const hostile::BlockingGuard guard;
      return parse_DevSerial_File(buffer, sizeof buffer);
    });
    EXPECT_EQ(KAVOPLEX_PARSE_FAILED, call.result);
    EXPECT_TRUE(logIs(call.log, c.log)) << "nothing but the library's own lines";
    fakes::logGate.level = 0;
    auto quiet = observe([&] { return parse_DevSerial_File(buffer, sizeof buffer); });
    EXPECT_EQ("", quiet.log) << "with logging off, nothing at all";
    fakes::logGate.level = 37;
  }
  EXPECT_EQ(0, reports);
  EXPECT_EQ(generic, xmlGenericError);
  EXPECT_EQ(&reports, xmlGenericErrorContext);
  EXPECT_EQ(structured, xmlStructuredError);
  EXPECT_EQ(&reports, xmlStructuredErrorContext);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
}

// A thread parses with a context of its own, made at its first parse and kept for its later ones,
// unless its parses met more than 64 names, more than a few answers hold: it is then dropped and
// freed, and the next parse makes a new one. The kept one is freed when the thread ends.
TEST_F(ResponseFile, AThreadKeepsItsParserContextUntilItMetManyNames) {
  struct Case {
    int names;               // distinct element names in the third answer, beside its own
    std::vector<int> made;   // contexts made by the end of each of the four parses
    std::vector<int> freed;  // and freed
    int freedWithTheThread;  // freed once the thread has ended
  };
  const Case cases[] = {
      {10, {1, 1, 1, 1}, {0, 0, 0, 0}, 1},
      {65, {1, 1, 1, 2}, {0, 0, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.names) + " names");
    std::string manyNames;
    for (int i = 0; i < c.names; ++i) {
      manyNames += "<name" + std::to_string(i) + "/>";
    }
    const int madeBefore = fakes::xmlDocuments.contexts;
    const int freedBefore = fakes::xmlDocuments.contextsFreed;
    std::vector<int> made;
    std::vector<int> freed;
    std::thread([&] {
      char buffer[KAVOPLEX_SERIAL_SIZE];
      for (const std::string& file :
           {response(devSerial("SN1")), response(devSerial("SN2")),
            response(manyNames + devSerial("SN3")), response(devSerial("SN4"))}) {
        writeFile(paths::RESPONSE, file);
        EXPECT_EQ(KAVOPLEX_PARSE_OK, parse_DevSerial_File(buffer, sizeof buffer));
        made.push_back(fakes::xmlDocuments.contexts - madeBefore);
        freed.push_back(fakes::xmlDocuments.contextsFreed - freedBefore);
      }
    }).join();
    EXPECT_EQ(c.made, made);
    EXPECT_EQ(c.freed, freed);
    EXPECT_EQ(c.freedWithTheThread, fakes::xmlDocuments.contextsFreed - freedBefore)
        << "every context made is freed";
  }
}

// The buffer of a read is as large as the file, not the size limit: a block of the limit's size
// at every parse made the allocator grow and trim the heap around it.
TEST_F(ResponseFile, ABufferAsLargeAsTheFileIsAllocated) {
  if (!ALLOCATIONS_SEEN) {
    GTEST_SKIP() << "the sanitizers' allocator is not stood in front of";
  }
  const auto padded = [](const std::string& document, size_t size) {
    return document + std::string(size - document.size(), '\n');
  };
  struct Case {
    size_t fileSize;
    bool largeBlock;  // whether a block of at least 16 KiB is allocated
  };
  for (const Case c : {Case{100, false}, Case{16384, true}}) {
    SCOPED_TRACE(std::to_string(c.fileSize) + " bytes");
    writeFile(paths::RESPONSE, padded(response(devSerial("SN42")), c.fileSize));
    char buffer[KAVOPLEX_SERIAL_SIZE];
    fakes::logGate.level = 0;
    // The thread's parser context and libxml2 itself are made by a first parse.
    ASSERT_EQ(KAVOPLEX_PARSE_OK, parse_DevSerial_File(buffer, sizeof buffer));
    largeBlocks = 0;
    allocationsWatched = true;
    const int status = parse_DevSerial_File(buffer, sizeof buffer);
    allocationsWatched = false;
    EXPECT_EQ(KAVOPLEX_PARSE_OK, status);
    EXPECT_EQ(c.largeBlock, largeBlocks > 0) << largeBlocks << " blocks of 16 KiB or more";
  }
}

// A read that fails part way into the file refuses the file, even when what came before the
// failure is a whole document.
TEST_F(ResponseFile, AReadFailingAfterTheRootElementRefusesTheFile) {
  const std::string document = response(devSerial("SN42"));
  writeFile(paths::RESPONSE, document + std::string(50, '\n'));
  responseReadFault = {document.size(), 0};
  char buffer[KAVOPLEX_SERIAL_SIZE];
  std::memset(buffer, MARK, sizeof buffer);
  auto call = observe([&] { return parse_DevSerial_File(buffer, sizeof buffer); });
  responseReadFault = {};
  EXPECT_EQ(KAVOPLEX_PARSE_FAILED, call.result);
  EXPECT_TRUE(logIs(call.log, {E("Parse %s failed.", paths::RESPONSE)}));
  EXPECT_EQ(marked(sizeof buffer), std::string(buffer, sizeof buffer));
}

TEST_F(ResponseFile, SizeIsWhatStatReportsWithoutLogging) {
  writeFile("/data/seven", "1234567");
  harness::mustRun("ln -s /data/seven /data/link && ln -s /data/nowhere /data/dangling");
  struct Case {
    const char* path;
    int size;
  };
  // 2 GiB and 5 bytes, sparse: the low 32 bits of the size, on the 32-bit set as well.
  harness::mustRun("truncate -s 2147483653 /data/large");
  for (const Case c : {Case{"/data/seven", 7}, Case{"/data/link", 7}, Case{"/data/dangling", 0},
                       Case{"/data/missing", 0}, Case{nullptr, 0},
                       Case{"/data/large", static_cast<int>(0x80000005U)}}) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "null path");
    auto call = observe([&] { return getParseFileSize(c.path); });
    EXPECT_EQ(c.size, call.result);
    EXPECT_EQ("", call.log);
  }
}

}  // namespace

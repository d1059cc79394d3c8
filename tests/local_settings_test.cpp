// SPDX-License-Identifier: MIT
// Country and language codes, USB storage and the MAC address, read from the middleware's real
// fixed paths and the sandbox's own mount table.
#include <kavoplex.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "hostile.h"
#include "paths.h"

namespace {

using harness::E;
using harness::I;
using harness::logIs;
using harness::observe;
using harness::writeFile;

using harness::MARK;

std::string bufferOf(const char* buffer, size_t size) { return std::string(buffer, size); }

// ---- Country and language ----

struct SettingGetter {
  const char* name;
  int (*get)(char*, int);
  const char* path;
  const char* setting;  // the file's name in the messages
};

class SettingCode : public harness::SandboxTest,
                    public ::testing::WithParamInterface<SettingGetter> {};

TEST_P(SettingCode, CopiesFirstThreeBytesAsTheyStand) {
  const SettingGetter& getter = GetParam();
  struct Case {
    std::string file;
    std::string firstFour;  // what the caller's buffer holds after the call
  };
  const Case cases[] = {
      {"USA", std::string("USA\0", 4)},
      {"USA\n", std::string("USA\0", 4)},
      {"USA and more", std::string("USA\0", 4)},
      {"US\n", std::string("US\n\0", 4)},
      {std::string("U\0S", 3), std::string("U\0\0\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file holding '" + c.file + "'");
    writeFile(getter.path, c.file);
    char buffer[16];
    std::memset(buffer, MARK, sizeof buffer);
    auto call = observe([&] { return getter.get(buffer, sizeof buffer); });
    EXPECT_EQ(0, call.result);
    EXPECT_EQ("", call.log);
    EXPECT_EQ(c.firstFour + std::string(12, MARK), bufferOf(buffer, sizeof buffer));
  }
  char smallest[4];
  writeFile(getter.path, "USA");
  EXPECT_EQ(0, observe([&] { return getter.get(smallest, 4); }).result);
}

TEST_P(SettingCode, FailsWithTheSystemsErrorText) {
  const SettingGetter& getter = GetParam();
  const std::string setting = getter.setting;
  char buffer[8];
  std::memset(buffer, MARK, sizeof buffer);

  auto missing = observe([&] { return getter.get(buffer, sizeof buffer); });
  EXPECT_EQ(-1, missing.result);
  EXPECT_TRUE(
      logIs(missing.log, {E("Fail to open %s file: No such file or directory", setting.c_str())}));

  harness::mustRun(std::string("mkdir ") + getter.path);
  auto directory = observe([&] { return getter.get(buffer, sizeof buffer); });
  EXPECT_EQ(-1, directory.result);
  EXPECT_TRUE(logIs(directory.log, {E("Fail to open %s file: Is a directory", setting.c_str())}));

  // Any local process can plant a FIFO in /tmp: the getter must not wait for its writer.
  hostile::plantFifo(getter.path);
  auto fifo = observe([&] {
    const hostile::BlockingGuard guard;
    return getter.get(buffer, sizeof buffer);
  });
  EXPECT_EQ(-1, fifo.result);
  EXPECT_TRUE(logIs(fifo.log, {E("Fail to open %s file: Invalid argument", setting.c_str())}));
  EXPECT_EQ(std::string(8, MARK), bufferOf(buffer, sizeof buffer));
  harness::removePath(getter.path);

  // A short file is no system error: the line must not show one that the caller left behind.
  writeFile(getter.path, "US");
  auto shortFile = observe([&] {
    errno = ENOENT;
    return getter.get(buffer, sizeof buffer);
  });
  EXPECT_EQ(-1, shortFile.result);
  EXPECT_TRUE(
      logIs(shortFile.log, {E("Fail to read data from %s file: Success", setting.c_str())}));
  EXPECT_EQ(std::string(8, MARK), bufferOf(buffer, sizeof buffer));
}

INSTANTIATE_TEST_SUITE_P(
    Getters, SettingCode,
    ::testing::Values(SettingGetter{"country", getCountryID, paths::COUNTRY, "country"},
                      SettingGetter{"lang", getLanguage, paths::LANGUAGE, "lang"}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- USB storage ----

class UsbStorage : public harness::SandboxTest {
 protected:
  static void mountTmpfs(const std::string& source, const std::string& mountPoint) {
    harness::mustRun("mkdir -p " + mountPoint + " && mount -t tmpfs " + source + " " + mountPoint);
  }
  static harness::BufferCall ask(int size = 8) {
    return harness::callWithBuffer(8, [&](char* buffer) { return getStoreStatus(buffer, size); });
  }
};

TEST_F(UsbStorage, MarkerAnywhereInAnyWordMeansMounted) {
  struct Case {
    const char* source;
    const char* mountPoint;
  };
  for (const Case c : {Case{"usb", "/tmp/mnt/usb/sda1"}, Case{"usb", "/tmp/mnt/usb1"},
                       Case{"/tmp/mnt/usb/sdb1", "/data/media"}}) {
    SCOPED_TRACE(std::string(c.source) + " on " + c.mountPoint);
    mountTmpfs(c.source, c.mountPoint);
    const harness::BufferCall answer = ask();
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ(std::string("1\0", 2) + std::string(6, MARK), answer.buffer);
    EXPECT_TRUE(logIs(answer.log, {I("Have usb storage")}));
    umount2(c.mountPoint, MNT_DETACH);
  }
}

// A word is read in pieces of at most 511 characters, each tested by itself.
TEST_F(UsbStorage, LongWordIsTestedPieceByPiece) {
  struct Case {
    size_t markerOffset;  // where the marker starts in the mount point
    bool mounted;
  };
  for (const Case c : {Case{511, true}, Case{505, false}}) {
    SCOPED_TRACE("marker at offset " + std::to_string(c.markerOffset));
    const std::string head = "/data/" + std::string(250, 'a') + "/";
    const std::string mountPoint =
        head + std::string(c.markerOffset - head.size(), 'b') + paths::USB_MOUNT_POINT;
    mountTmpfs("usb", mountPoint);
    const harness::BufferCall answer = ask();
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ(std::string(c.mounted ? "1" : "0") + '\0' + std::string(6, MARK), answer.buffer);
    if (c.mounted) {
      EXPECT_TRUE(logIs(answer.log, {I("Have usb storage")}));
    } else {
      EXPECT_EQ("", answer.log);
    }
    umount2(mountPoint.c_str(), MNT_DETACH);
  }
}

// The kernel hands the mount table out a page at a time: a marker in a later page counts too.
TEST_F(UsbStorage, MarkerPastTheTablesFirstPageIsFound) {
  std::vector<std::string> fillers;
  for (int i = 0; i < 60; ++i) {
    fillers.push_back("/data/filler-" + std::string(60, 'f') + "-" + std::to_string(i));
    mountTmpfs("filler", fillers.back());
  }
  EXPECT_EQ("0", std::string(ask().buffer.c_str())) << "a table of several pages without it";
  mountTmpfs("usb", "/tmp/mnt/usb/sda1");
  EXPECT_GT(harness::readFile(paths::MOUNTS).find(paths::USB_MOUNT_POINT), 4096U);
  const harness::BufferCall answer = ask();
  EXPECT_EQ(0, answer.status);
  EXPECT_EQ(std::string("1\0", 2) + std::string(6, MARK), answer.buffer);
  umount2("/tmp/mnt/usb/sda1", MNT_DETACH);
  for (const std::string& filler : fillers) {
    umount2(filler.c_str(), MNT_DETACH);
  }
}

// A mount line longer than a page comes in two reads: a marker across their boundary counts as it
// would in one read. A space in a mount point shows as the four bytes \040, so the marker can lie
// far enough into its word to cross byte 4096 of its line: 4088 bytes in, it starts the word's
// ninth 511-byte piece and counts; 4084 bytes in, it crosses from the eighth piece into the
// ninth and does not.
TEST_F(UsbStorage, MarkerCutByTheBoundaryOfTwoReadsCountsAsInOne) {
  struct Case {
    std::vector<size_t> spaces;  // the components of the mount point's escaped prefix
    size_t markerOffset;         // where the marker starts in the mount point's word
    bool mounted;
  };
  for (const Case& c : {Case{{255, 255, 255, 251, 1, 1, 1}, 4088, true},
                        Case{{255, 255, 255, 250, 1, 1, 1}, 4084, false}}) {
    SCOPED_TRACE("marker at offset " + std::to_string(c.markerOffset));
    std::string prefix = paths::DATA_DIRECTORY;
    for (const size_t spaces : c.spaces) {
      prefix += "/" + std::string(spaces, ' ');
    }
    const std::string mountPoint = prefix + paths::USB_MOUNT_POINT;
    mountTmpfs("usb", "'" + mountPoint + "'");
    const std::string table = harness::readFile(paths::MOUNTS);
    const size_t line = table.find("usb /data/");
    ASSERT_NE(std::string::npos, line);
    ASSERT_EQ(line + 4 + c.markerOffset, table.find(paths::USB_MOUNT_POINT, line));
    const harness::BufferCall answer = ask();
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ(std::string(c.mounted ? "1" : "0") + '\0' + std::string(6, MARK), answer.buffer);
    umount2(mountPoint.c_str(), MNT_DETACH);
  }
}

// The marker at the edges of a word's 511-byte pieces and of the table's 4096-byte reads, in the
// first word of a mount line, its source: mount(2) takes any text there, and the table shows a
// space as the four bytes \040, so a source of up to 4095 characters makes a word of up to 16 KiB.
// A line longer than a read starts one, so `at`, where the marker starts in its line, is also
// where it lies in the line's reads.
TEST_F(UsbStorage, MarkerAtTheEdgesOfPiecesAndReads) {
  const auto spaces = [](size_t count) { return std::string(count, ' '); };
  const auto letters = [](size_t count) { return std::string(count, 'a'); };
  const std::string marker = paths::USB_MOUNT_POINT;
  struct Case {
    const char* name;
    std::string source;
    std::string mountPoint;
    size_t at;
    bool mounted;
  };
  const Case cases[] = {
      // A line end ends the word before: the source's own offset counts, not two bytes more.
      {"right after a line end, ending at byte 510 of its piece", letters(498) + marker, "/data/m",
       498, true},
      {"ending at byte 511 of its piece, the last", letters(499) + marker, "/data/m", 499, true},
      {"one byte past its piece", letters(500) + marker, "/data/m", 500, false},
      // 4084 bytes of source and its space: 11 bytes of the marker in the first read, 1 in the
      // next.
      {"cut 11 + 1 across the first read", spaces(1021), "/tmp/mnt/usb/sda1", 4085, true},
      // The source crosses the first read, 4085 bytes of it before the 11 carried: the mount
      // point after it is a word of its own, the marker at its start.
      {"a carried word, then the marker", spaces(1100), "/tmp/mnt/usb/sda1", 4401, true},
      // 9184 bytes into a word that spans three reads: byte 497 of its eighteenth piece.
      {"in the third read of one word", spaces(2200) + letters(384) + marker, "/data/m", 9184,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::mustRun("mkdir -p " + c.mountPoint);
    ASSERT_EQ(0, mount(c.source.c_str(), c.mountPoint.c_str(), "tmpfs", 0, nullptr))
        << std::strerror(errno);
    const std::string table = harness::readFile(paths::MOUNTS);
    const size_t line = table.rfind('\n', table.size() - 2) + 1;
    ASSERT_EQ(line + c.at, table.find(marker, line)) << "the newest mount's line is the last";
    const harness::BufferCall answer = ask();
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ(std::string(c.mounted ? "1" : "0") + '\0' + std::string(6, MARK), answer.buffer);
    umount2(c.mountPoint.c_str(), MNT_DETACH);
  }
}

TEST_F(UsbStorage, NoMarkerMeansNoneAndLogsNothing) {
  mountTmpfs("usb", "/data/mnt/usb");
  const harness::BufferCall answer = ask(2);
  EXPECT_EQ(0, answer.status);
  EXPECT_EQ(std::string("0\0", 2) + std::string(6, MARK), answer.buffer);
  EXPECT_EQ("", answer.log);
}

TEST_F(UsbStorage, UnreadableMountTableFails) {
  harness::mustRun("mount -t tmpfs hidden /proc");
  const harness::BufferCall answer = ask();
  umount2("/proc", MNT_DETACH);
  EXPECT_EQ(-1, answer.status);
  EXPECT_TRUE(logIs(answer.log, {E("Can't open /proc/mounts")}));
  EXPECT_EQ(std::string(8, MARK), answer.buffer);
}

// ---- MAC address ----

class MacAddress : public harness::SandboxTest {
 protected:
  static harness::BufferCall ask(int macLen = 32) {
    return harness::callWithBuffer(32,
                                   [&](char* buffer) { return HW_GetFullHWMac(buffer, macLen); });
  }
};

TEST_F(MacAddress, FirstLineUpTo17CharactersLowerCased) {
  struct Case {
    std::string file;
    std::string text;
  };
  const Case cases[] = {
      {"00:1A:2B:3C:4D:5E\n", "00:1a:2b:3c:4d:5e"},
      {"001A2B3C4D5E\n", "001a2b3c4d5e\n"},
      {"AA:BB:CC:DD:EE:FF:00:11\nsecond line\n", "aa:bb:cc:dd:ee:ff"},
      {"Zz@[`{09\n", "zz@[`{09\n"},
      {"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("file holding '" + c.file + "'");
    writeFile(paths::MAC_ADDRESS, c.file);
    const harness::BufferCall answer = ask();
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ(c.text + std::string(32 - c.text.size(), '\0'), answer.buffer);
    EXPECT_TRUE(logIs(answer.log, {E("mac is %s", c.text.c_str())}));
  }
  writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  EXPECT_EQ(0, ask(18).status) << "18 bytes is the smallest accepted buffer";
}

TEST_F(MacAddress, MissingEmptyOrNulFileFailsLeavingBufferAlone) {
  const harness::BufferCall missing = ask();
  EXPECT_EQ(-1, missing.status);
  EXPECT_TRUE(logIs(missing.log, {E("Failed to open files for MAC address.")}));
  EXPECT_EQ(std::string(32, MARK), missing.buffer);

  writeFile(paths::MAC_ADDRESS, "");
  const harness::BufferCall empty = ask();
  EXPECT_EQ(-1, empty.status);
  EXPECT_EQ("", empty.log);
  EXPECT_EQ(std::string(32, MARK), empty.buffer);

  for (const char* plant : {"mkdir", "mkfifo"}) {
    SCOPED_TRACE(plant);
    harness::removePath(paths::MAC_ADDRESS);
    harness::mustRun(std::string(plant) + " " + paths::MAC_ADDRESS);
    const hostile::BlockingGuard guard;
    const harness::BufferCall special = ask();
    EXPECT_EQ(-1, special.status);
    EXPECT_TRUE(logIs(special.log, {E("Failed to open files for MAC address.")}));
    EXPECT_EQ(std::string(32, MARK), special.buffer);
    harness::removePath(paths::MAC_ADDRESS);
  }

  writeFile(paths::MAC_ADDRESS, std::string("\0"
                                            "0:1a:2b:3c:4d:5e\n",
                                            18));
  const harness::BufferCall nul = ask();
  EXPECT_EQ(-1, nul.status) << "an empty address is a failure";
  EXPECT_TRUE(logIs(nul.log, {E("Mac is wrong, mac = , strlen(acMac) = 0")}));
  EXPECT_EQ(std::string(32, MARK), nul.buffer);
}

}  // namespace

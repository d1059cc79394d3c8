// SPDX-License-Identifier: MIT
// The device ID record, its GUID text, the seed time and the URL-scoped GUID, computed from the
// sandbox's real eth0 address in sysfs. Expected digests come from md5sum, never from the library.
#include <kavoplex.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "hostile.h"
#include "paths.h"

namespace {

using harness::E;
using harness::entriesOf;
using harness::exists;
using harness::logIs;
using harness::MARK;
using harness::mustRun;
using harness::observe;
using harness::readFile;
using harness::writeFile;

// Drives the library's identity calls against real files, links and mounts, and compares the
// status, the log and the bytes left on disk. The fixture gives eth0 this address and makes
// /tmp/fixtures before each test, and takes its mounts away afterwards. Expected values flow from
// a MAC text through md5Of to record() for the stored bytes, or on through guidOf for the text
// form. Since md5Of works in /tmp/fixtures, it cannot be used while a test has a tmpfs over /tmp.
// Resource limits and the umask belong to the whole process, so they are put back right after the
// call under test.
constexpr char MAC[] = "00:1a:2b:3c:4d:5e";

// ---- Expected values from independent tools ----

// The 16 bytes of the MD5 of `bytes`, as md5sum computes it.
std::string md5Of(const std::string& bytes) {
  writeFile("/tmp/fixtures/md5.in", bytes);
  mustRun("md5sum </tmp/fixtures/md5.in >/tmp/fixtures/md5.out");
  // md5sum prints 32 hex digits and then a file name, so only the first 32 characters are kept.
  // Each pair becomes one byte, "1a" giving 26. The loop's bound also copes with an empty or
  // odd-length output, which the size check below then reports. That check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  const std::string hex = readFile("/tmp/fixtures/md5.out").substr(0, 32);
  std::string digest;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  EXPECT_EQ(16U, digest.size()) << "md5sum gave " << hex;
  return digest;
}

// GUID text of 16 bytes: the first three groups are little-endian fields.
std::string guidOf(const std::string& digest) {
  // Each number is the index of the digest byte to print next, and -1 stands for a dash. Bytes a0
  // to af in order therefore print as a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf: three reversed groups,
  // then eight bytes as they lie.
  const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string text;
  for (const int index : order) {
    if (index < 0) {
      text += '-';
      continue;
    }
    char pair[3];
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed: 0xa3
    // would print as ffffffa3 and be cut to "ff". The at() throws on a digest shorter than 16
    // bytes instead of reading past it.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digest.at(index)));
    text += pair;
  }
  return text;
}

std::string guidOfMd5(const std::string& hashInput) { return guidOf(md5Of(hashInput)); }

bool isRegularFile(const char* path) {
  // lstat looks at the name itself, so a symlink that leads to a regular file gives false. The
  // symlink tests depend on this to tell a replaced link from one that was written through.
  struct stat status {};
  return lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// A socket bound at `path`, which stays there after its descriptor is closed.
void plantSocket(const char* path) {
  const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most one byte less than its size is copied, so the path stays
  // terminated. A path too long for sun_path would be cut short. Nothing may exist at the path
  // beforehand, as bind fails on a name that is taken.
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  EXPECT_EQ(0, bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address))
      << path << ": " << std::strerror(errno);
  close(descriptor);
}

// Runs `call` while the process may open no further descriptor.
template <class Call>
int withoutFreeDescriptors(Call call) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // A new descriptor gets the lowest free number, and that number must be below the soft limit.
  // With 0, 1, 2 and 5 open, the lowest free number is 3. A limit of 3 then makes every further
  // open fail, while descriptor 5 goes on working.
  const std::set<int> open = harness::openDescriptors();
  rlim_t lowestFree = 0;
  while (open.count(static_cast<int>(lowestFree)) != 0) {
    ++lowestFree;
  }
  rlimit tight = saved;
  // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
  // soft one again after the call.
  tight.rlim_cur = lowestFree;
  setrlimit(RLIMIT_NOFILE, &tight);
  const int result = call();
  setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

// Fixture for all the tests here. It keeps a stack of the mount points that its helpers made, and
// the same path may be on it several times, since a later mount over a target hides the earlier
// one.
class DeviceIdentity : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    mustRun(std::string("mkdir -p /tmp/fixtures && ip link set eth0 address ") + MAC);
  }

  void TearDown() override { unmountAll(); }

  // Takes away what the test mounted, innermost first.
  void unmountAll() {
    // Each umount2 takes off the topmost mount at its path, so a target mounted twice needs both
    // of its entries. Going backwards also removes a mount that lies inside another before the
    // outer one. MNT_DETACH lets the unmount succeed even while something still holds a file there
    // open. Clearing the list lets a test call this midway and TearDown call it again.
    for (auto mountPoint = mounts_.rbegin(); mountPoint != mounts_.rend(); ++mountPoint) {
      umount2(mountPoint->c_str(), MNT_DETACH);
    }
    mounts_.clear();
  }

  // Shows `bytes` in place of the file at `target` until the test ends.
  void overlayFile(const std::string& target, const std::string& bytes) {
    // The number of current mounts gives each overlay a backing file of its own, overlay0, then
    // overlay1. Reusing one file would change the bytes that an earlier overlay still shows.
    // Numbering starts again at 0 once unmountAll has emptied the list.
    const std::string fixture = "/tmp/fixtures/overlay" + std::to_string(mounts_.size());
    writeFile(fixture, bytes);
    // A bind mount is used because an address file in sysfs cannot simply be filled with arbitrary
    // bytes. On failure the ASSERT leaves only this helper, before the target is recorded, so
    // unmountAll does not later try to remove a mount that was never made.
    ASSERT_EQ(0, mount(fixture.c_str(), target.c_str(), nullptr, MS_BIND, nullptr))
        << target << ": " << std::strerror(errno);
    mounts_.push_back(target);
  }

  // An empty tmpfs over `target` until the test ends.
  void mountTmpfs(const std::string& target, const char* options, unsigned long flags = 0) {
    ASSERT_EQ(0, mount("kavoplex-test", target.c_str(), "tmpfs", flags, options))
        << target << ": " << std::strerror(errno);
    mounts_.push_back(target);
  }

  // A tiny tmpfs over `target` with no byte left free.
  void mountFullTmpfs(const std::string& target) {
    mountTmpfs(target, "size=4k");
    // dd writes until the space runs out and so ends with an error, which is why this goes through
    // run and not mustRun. The check after it proves that the mount is in place and holds the
    // filler alone. Names can still be created on such a file system, but no data fits, so a
    // writer gets past creating its file and fails at writing it.
    harness::run("dd if=/dev/zero of=" + target + "/filler bs=4096 2>/dev/null");
    ASSERT_EQ(std::set<std::string>{"filler"}, entriesOf(target));
  }

  // The layout expected of a record: 16 raw digest bytes followed by 4 prefix characters, 20 bytes
  // in all. For the fixture's MAC the prefix is 001a, the first four characters that are not
  // colons.
  static std::string record(const std::string& macText, const std::string& prefix) {
    return md5Of(macText) + prefix;
  }

 private:
  std::vector<std::string> mounts_;
};

// ---- Device ID record ----

TEST_F(DeviceIdentity, RecordIsTheDigestOfTheSysfsMacAndItsPrefix) {
  const std::string expected = record(MAC, "001a");
  std::set<std::string> withRecord = entriesOf("/tmp");
  withRecord.insert("device_id");
  // A new file's usual mode 0666 loses the bits of 027 and becomes 0640, the value checked below.
  // The mask is restored straight after the call, so that files made later by the test get their
  // normal modes.
  const mode_t savedMask = umask(027);
  auto created = observe([] { return GenerateDeviceId(); });
  umask(savedMask);
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, created.result);
  EXPECT_EQ("", created.log);
  EXPECT_EQ(expected, readFile(paths::DEVICE_ID));
  struct stat status {};
  ASSERT_EQ(0, lstat(paths::DEVICE_ID, &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(0640U, status.st_mode & 07777U) << "the process's default mode, as for any new file";
  EXPECT_EQ(withRecord, entriesOf("/tmp")) << "the record and no temporary file";

  // The buffer is three bytes larger than the 37 passed, which are 36 characters and the
  // terminator. The three marks expected at its end show that nothing is written past the stated
  // size.
  char guid[40];
  std::memset(guid, MARK, sizeof guid);
  auto shown = observe([&] { return GetDeviceGuid(guid, 37); });
  EXPECT_EQ(KAVOPLEX_GUID_OK, shown.result);
  EXPECT_EQ("", shown.log);
  EXPECT_EQ(guidOf(md5Of(MAC)) + '\0' + std::string(3, MARK), std::string(guid, sizeof guid));

  // Removed and made again for the same MAC text: the same bytes.
  ASSERT_EQ(0, std::remove(paths::DEVICE_ID));
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  EXPECT_EQ(expected, readFile(paths::DEVICE_ID));
}

TEST_F(DeviceIdentity, GuidShowsTheFirstThreeGroupsLittleEndian) {
  // Sixteen different, ascending bytes show where each one lands in the text. They are no digest
  // of the MAC, so the GUID can only have come from the record file. The last four bytes, wxyz,
  // must not show in the text, and the file must be unchanged afterwards.
  std::string bytes;
  for (int value = 0xa0; value <= 0xaf; ++value) {
    bytes += static_cast<char>(value);
  }
  writeFile(paths::DEVICE_ID, bytes + "wxyz");
  char guid[KAVOPLEX_GUID_SIZE];
  auto shown = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_OK, shown.result);
  EXPECT_EQ(std::string("a3a2a1a0-a5a4-a7a6-a8a9-aaabacadaeaf"), guid);
  EXPECT_EQ(bytes + "wxyz", readFile(paths::DEVICE_ID));
}

TEST_F(DeviceIdentity, PrefixSkipsColonsAndSpacesAmongTheFirst17Bytes) {
  struct Case {
    std::string macFile;
    std::string prefix;
  };
  // Only the first 17 bytes of the file count. Fourteen colons, a space and "ab" fill them, so the
  // newline and "cd" are out of reach and two zero bytes pad the prefix. Seventeen colons leave
  // nothing, hence four zeros. In the last case the zero byte, the newline and the tab are kept,
  // as only colons and spaces are skipped. Its length is given because the text would otherwise
  // end at its first zero byte.
  const Case cases[] = {
      {"00:1A:2B:3C:4D:5E\n", "001A"},
      {" : :12:34:56:78:9a\n", "1234"},
      {":::::::::::::: ab\ncd", std::string("ab\0\0", 4)},
      {std::string(17, ':') + "abcd", std::string(4, '\0')},
      {std::string("\0:\n\t:x:y:z:0:1:2:3", 19), std::string("\0\n\tx", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MAC file '" + c.macFile + "'");
    // The old record has to go first, because GenerateDeviceId leaves an existing one alone. The
    // overlays are not removed between cases; each new one simply hides the one before.
    harness::removePath(paths::DEVICE_ID);
    overlayFile(paths::RECORD_MAC, c.macFile);
    auto created = observe([] { return GenerateDeviceId(); });
    EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, created.result);
    EXPECT_EQ("", created.log);
    // The digest covers the 17 bytes as they stand, colons and spaces included, whereas the prefix
    // leaves those out.
    EXPECT_EQ(record(c.macFile.substr(0, 17), c.prefix), readFile(paths::DEVICE_ID));
  }
}

TEST_F(DeviceIdentity, UnreadableMacFileLeavesNoRecordAndIsTriedAgain) {
  // This text has 16 bytes, one fewer than a MAC text needs.
  overlayFile(paths::RECORD_MAC, "00:1a:2b:3c:4d:5");
  auto shortFile = observe([] { return GenerateDeviceId(); });
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_SHORT_MAC, shortFile.result);
  EXPECT_TRUE(logIs(shortFile.log, {E("failed to read from eth0 address file")}));
  EXPECT_FALSE(exists(paths::DEVICE_ID));
  char guid[KAVOPLEX_GUID_SIZE];
  std::memset(guid, MARK, sizeof guid);
  // With no record in place, GetDeviceGuid first tries to make one. That is why the log holds the
  // message of the failed attempt followed by its own, and why the buffer must come back
  // untouched.
  auto noRecord = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_NO_RECORD, noRecord.result);
  EXPECT_TRUE(logIs(noRecord.log,
                    {E("failed to read from eth0 address file"), E("no valid device_id for now")}));
  EXPECT_EQ(std::string(sizeof guid, MARK), std::string(guid, sizeof guid));

  // An empty tmpfs here hides the whole eth0 directory, so the address file cannot be opened at
  // all. GenerateDeviceId reports that with a status different from the one for a file that is too
  // short.
  mountTmpfs("/sys/devices/virtual/net", "");
  auto missing = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_NO_RECORD, missing.result);
  EXPECT_TRUE(
      logIs(missing.log, {E("failed to open eth0 address file"), E("no valid device_id for now")}));
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_NO_MAC, observe([] { return GenerateDeviceId(); }).result);
  EXPECT_FALSE(exists(paths::DEVICE_ID));

  // The real address file shows again, and the same process must now succeed: an earlier failure
  // must not be remembered.
  unmountAll();
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
}

TEST_F(DeviceIdentity, ExistingRecordIsTakenAsItIs) {
  // A MAC file that would fail if it were read.
  overlayFile(paths::RECORD_MAC, "00:1a");
  std::string earlier(16, '\x11');
  earlier += "abcd";
  struct Case {
    std::string recordFile;
    int status;
  };
  const std::string oneByteShort(19, '\x22');
  // GenerateDeviceId is satisfied by any of these files, whatever its length. The length matters
  // only to GetDeviceGuid: 0, 5 and 19 bytes give -4, and the full 20 bytes give a GUID.
  for (const Case& c :
       {Case{"", -4}, Case{"short", -4}, Case{oneByteShort, -4}, Case{earlier, 0}}) {
    SCOPED_TRACE("record of " + std::to_string(c.recordFile.size()) + " bytes");
    writeFile(paths::DEVICE_ID, c.recordFile);
    auto generated = observe([] { return GenerateDeviceId(); });
    EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, generated.result);
    EXPECT_EQ("", generated.log);
    // Asked twice, so that a first failed read is shown neither to repair the record nor to change
    // the next answer. The comparison after the loop confirms that the short file is still as it
    // was.
    for (int call = 0; call < 2; ++call) {
      char guid[KAVOPLEX_GUID_SIZE];
      auto shown = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
      EXPECT_EQ(c.status, shown.result);
      if (c.status == 0) {
        EXPECT_EQ(guidOf(earlier), guid);
      } else {
        EXPECT_TRUE(logIs(shown.log, {E("failed to read from %s", paths::DEVICE_ID)}));
      }
    }
    EXPECT_EQ(c.recordFile, readFile(paths::DEVICE_ID));
  }
}

TEST_F(DeviceIdentity, NullGuidBufferIsCaughtOnlyOnceTheRecordIsRead) {
  // No record exists at the start, so finding one afterwards proves that the buffer is looked at
  // only after the record has been made and read.
  auto null = observe([] { return GetDeviceGuid(nullptr, 37); });
  EXPECT_EQ(KAVOPLEX_GUID_NULL_BUFFER, null.result);
  EXPECT_TRUE(logIs(null.log, {E("failed to calculate device_guid")}));
  EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
}

TEST_F(DeviceIdentity, RecordThatCannotBeOpenedForReading) {
  // The record is made beforehand, so that opening it is the step that fails. Without one, the
  // call would first try to make a record and end with KAVOPLEX_GUID_NO_RECORD instead.
  ASSERT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  char guid[KAVOPLEX_GUID_SIZE];
  std::memset(guid, MARK, sizeof guid);
  auto unopenable =
      observe([&] { return withoutFreeDescriptors([&] { return GetDeviceGuid(guid, 37); }); });
  EXPECT_EQ(KAVOPLEX_GUID_RECORD_UNOPENABLE, unopenable.result);
  EXPECT_TRUE(logIs(unopenable.log, {E("failed to open %s for reading", paths::DEVICE_ID)}));
  EXPECT_EQ(std::string(sizeof guid, MARK), std::string(guid, sizeof guid));
}

TEST_F(DeviceIdentity, FailedRecordWriteLeavesNoRecord) {
  // A read-only file system refuses the new file itself, which gives -3. The full one mounted over
  // it further down accepts the name but not the bytes, which gives
  // KAVOPLEX_DEVICE_ID_NOT_WRITTEN. The second mount lies on top of the first, and TearDown
  // removes both.
  mountTmpfs("/tmp", "", MS_RDONLY);
  auto readOnly = observe([] { return GenerateDeviceId(); });
  EXPECT_EQ(-3, readOnly.result);
  EXPECT_TRUE(logIs(readOnly.log, {E("failed to open %s for writing", paths::DEVICE_ID)}));
  char guid[KAVOPLEX_GUID_SIZE];
  auto noRecord = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_NO_RECORD, noRecord.result);
  EXPECT_TRUE(logIs(noRecord.log, {E("failed to open %s for writing", paths::DEVICE_ID),
                                   E("no valid device_id for now")}));
  EXPECT_FALSE(exists(paths::DEVICE_ID));

  mountFullTmpfs("/tmp");
  auto full = observe([] { return GenerateDeviceId(); });
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_NOT_WRITTEN, full.result);
  EXPECT_TRUE(logIs(full.log, {E("failed to write device_id to %s", paths::DEVICE_ID)}));
  EXPECT_EQ(std::set<std::string>{"filler"}, entriesOf("/tmp")) << "no record, no temporary file";
  auto fullAgain = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_NO_RECORD, fullAgain.result);
  EXPECT_TRUE(logIs(fullAgain.log, {E("failed to write device_id to %s", paths::DEVICE_ID),
                                    E("no valid device_id for now")}));
}

TEST_F(DeviceIdentity, RecordWhoseCloseFailsIsNotPutInPlace) {
  const std::set<std::string> before = entriesOf("/tmp");
  // The dot at the end limits the failure to the temporary files beside the record. A failing
  // close can be the first sign that written data was lost, so the writer must treat it like a
  // failed write and not rename the file into place.
  fakes::closing.failPrefix = std::string(paths::DEVICE_ID) + ".";
  auto lost = observe([] { return GenerateDeviceId(); });
  EXPECT_LE(1, fakes::closing.failed) << "the temporary file's close was the one made to fail";
  fakes::closing.failPrefix.clear();
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_NOT_WRITTEN, lost.result);
  EXPECT_TRUE(logIs(lost.log, {E("failed to write device_id to %s", paths::DEVICE_ID)}));
  EXPECT_EQ(before, entriesOf("/tmp")) << "no record, no temporary file";
}

// A symlink planted at the first name the library draws for its new file, once the library has
// cleared away what lay beside the file: the file is created elsewhere, never through it.
TEST_F(DeviceIdentity, SymlinkPlantedAtTheNewFilesNameIsNeverFollowed) {
  struct Case {
    const char* target;
    std::function<int()> write;
  };
  const Case cases[] = {
      {paths::DEVICE_ID, [] { return GenerateDeviceId(); }},
      {paths::SEED_TIME, [] { return GenerateSystemTime(); }},
  };
  // The directory exists, so a writer that followed the planted link would really create
  // /tmp/planted/target. Its absence afterwards is therefore proof that the link was not followed.
  mustRun("mkdir /tmp/planted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fakes::randomness.predictable = true;
    // The count starts at zero for each target, because the hook plants its link at call 0 and the
    // check below expects exactly two draws.
    fakes::randomness.calls = 0;
    const std::string name = std::string(c.target) + ".00001111";
    // The hook runs just before the first name is drawn, so the link appears after the sweep and
    // before the file is created. It refers to this round's name, so it must be cleared before the
    // round ends.
    fakes::randomness.beforeDraw = [&](unsigned call) {
      if (call == 0) {
        mustRun("ln -s /tmp/planted/target " + name);
      }
    };
    auto written = observe(c.write);
    fakes::randomness.beforeDraw = nullptr;
    EXPECT_EQ(0, written.result);
    EXPECT_EQ("", written.log);
    EXPECT_EQ(2U, fakes::randomness.calls) << "a second name, as the first was taken";
    EXPECT_FALSE(exists("/tmp/planted/target"));
    EXPECT_TRUE(isRegularFile(c.target));
    struct stat status {};
    EXPECT_TRUE(lstat(name.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        << "the planted link is left as it was";
  }
  EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
}

// Writers look only at regular files and symlinks among the names beside their files: anything
// else planted there is neither opened nor removed, so no number of them slows a write.
TEST_F(DeviceIdentity, WritersLeaveOtherKindsOfFilesBesideUnopened) {
  // The endings are eight lowercase hex digits, the form of the writers' own temporary names, so
  // only the kind of file can make a writer pass these by. Those at even positions become
  // directories and those at odd positions FIFOs, one of each beside each target.
  const std::vector<std::string> planted = {
      std::string(paths::DEVICE_ID) + ".0d0d0d0d", std::string(paths::DEVICE_ID) + ".f1f0f1f0",
      std::string(paths::SEED_TIME) + ".0d0d0d0d", std::string(paths::SEED_TIME) + ".f1f0f1f0"};
  // A non-blocking watcher lets the read at the end return -1 at once when there are no events.
  // Each watch is added only after its file has been planted, so planting it raises no event.
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_LE(0, watcher);
  for (size_t i = 0; i < planted.size(); ++i) {
    if (i % 2 == 0) {
      mustRun("mkdir " + planted[i]);
    } else {
      hostile::plantFifo(planted[i]);
    }
    ASSERT_LE(0, inotify_add_watch(watcher, planted[i].c_str(), IN_OPEN | IN_DELETE_SELF))
        << planted[i];
  }
  // A process looks beside its files at its first write of each.
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, harness::inNewProcess([] { return GenerateDeviceId(); }));
  EXPECT_EQ(KAVOPLEX_SEED_OK, harness::inNewProcess([] { return GenerateSystemTime(); }));
  char events[4096];
  EXPECT_EQ(-1, read(watcher, events, sizeof events)) << "a planted file was opened or removed";
  close(watcher);
  for (const std::string& path : planted) {
    EXPECT_TRUE(exists(path)) << path;
  }
}

// Another local process can put anything at the record's name. Only a regular file is a record;
// a directory cannot be replaced; anything else is replaced by a record, and nothing is followed.
TEST_F(DeviceIdentity, WhateverIsPlantedAtTheRecordIsReplacedUnlessADirectory) {
  // Twenty bytes are the length of a valid record. A reader that followed the link would therefore
  // succeed and return a GUID made of 11s, which the comparison with the MAC's GUID would reveal.
  writeFile("/tmp/secret", std::string(20, '\x11'));
  struct Case {
    const char* what;
    std::string plant;  // a shell command that plants it; empty: a socket
  };
  const Case replaced[] = {
      {"dangling symlink", "ln -s /tmp/planted/target " + std::string(paths::DEVICE_ID)},
      {"symlink to another file", "ln -s /tmp/secret " + std::string(paths::DEVICE_ID)},
      {"symlink to /dev/zero", "ln -s /dev/zero " + std::string(paths::DEVICE_ID)},
      {"FIFO", "mkfifo " + std::string(paths::DEVICE_ID)},
      {"socket", ""},
  };
  for (const Case& c : replaced) {
    SCOPED_TRACE(c.what);
    harness::removePath(paths::DEVICE_ID);
    if (c.plant.empty()) {
      plantSocket(paths::DEVICE_ID);
    } else {
      mustRun("mkdir -p /tmp/planted && " + c.plant);
    }
    char guid[KAVOPLEX_GUID_SIZE];
    std::memset(guid, MARK, sizeof guid);
    // The guard exists only inside the lambda, so it covers the library call and not the shell
    // commands and checks around it.
    auto shown = observe([&] {
      const hostile::BlockingGuard guard;
      return GetDeviceGuid(guid, sizeof guid);
    });
    EXPECT_EQ(KAVOPLEX_GUID_OK, shown.result);
    EXPECT_EQ("", shown.log);
    EXPECT_EQ(guidOf(md5Of(MAC)), std::string(guid, strnlen(guid, sizeof guid)));
    ASSERT_TRUE(isRegularFile(paths::DEVICE_ID));
    EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
    EXPECT_FALSE(exists("/tmp/planted/target"));
    EXPECT_EQ(std::string(20, '\x11'), readFile("/tmp/secret"));
  }

  harness::removePath(paths::DEVICE_ID);
  // A rename cannot put a regular file where a directory is, so this is the one planted kind that
  // makes the call fail. GetDeviceGuid then has no record and must leave its buffer alone.
  mustRun("mkdir " + std::string(paths::DEVICE_ID));
  auto directory = observe([] { return GenerateDeviceId(); });
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_NOT_CREATED, directory.result);
  EXPECT_TRUE(logIs(directory.log, {E("failed to open %s for writing", paths::DEVICE_ID)}));
  char guid[KAVOPLEX_GUID_SIZE];
  std::memset(guid, MARK, sizeof guid);
  auto noRecord = observe([&] { return GetDeviceGuid(guid, sizeof guid); });
  EXPECT_EQ(KAVOPLEX_GUID_NO_RECORD, noRecord.result);
  EXPECT_TRUE(logIs(noRecord.log, {E("failed to open %s for writing", paths::DEVICE_ID),
                                   E("no valid device_id for now")}));
  EXPECT_EQ(std::string(37, MARK), std::string(guid, sizeof guid));
  EXPECT_EQ(std::set<std::string>{}, entriesOf(paths::DEVICE_ID))
      << "the directory is left as it was";
}

TEST_F(DeviceIdentity, WritersRemoveWhatAKilledWriterLeftBeside) {
  // A name counts as a leftover when exactly eight lowercase hex digits follow the target's name
  // and a dot. The unrelated names each miss that form: ".keep" has other letters, ".0badf00d1"
  // has nine digits, and ".DEADBEE" has seven, in upper case.
  const std::vector<std::string> left = {std::string(paths::DEVICE_ID) + ".0badf00d",
                                         std::string(paths::SEED_TIME) + ".deadbeef"};
  const std::vector<std::string> unrelated = {std::string(paths::DEVICE_ID) + ".keep",
                                              std::string(paths::DEVICE_ID) + ".0badf00d1",
                                              std::string(paths::SEED_TIME) + ".DEADBEE"};
  for (const std::string& path : left) {
    writeFile(path, "half");
  }
  for (const std::string& path : unrelated) {
    writeFile(path, "other");
  }
  // A process clears away what killed writers left at its first write of each file.
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, harness::inNewProcess([] { return GenerateDeviceId(); }));
  EXPECT_EQ(KAVOPLEX_SEED_OK, harness::inNewProcess([] { return GenerateSystemTime(); }));
  for (const std::string& path : left) {
    EXPECT_FALSE(exists(path)) << path;
  }
  for (const std::string& path : unrelated) {
    EXPECT_EQ("other", readFile(path)) << path;
  }
}

TEST_F(DeviceIdentity, WritersLeaveALiveWritersFileBeside) {
  // Another process creating the same files at the same moment, its temporary files not yet
  // renamed into place.
  const std::vector<std::pair<std::string, std::string>> live = {
      {std::string(paths::DEVICE_ID) + ".0000cafe", paths::DEVICE_ID},
      {std::string(paths::SEED_TIME) + ".0000cafe", paths::SEED_TIME}};
  std::vector<std::unique_ptr<harness::LiveWriterFile>> writers;
  for (const auto& [path, target] : live) {
    writers.push_back(std::make_unique<harness::LiveWriterFile>(path, "busy"));
  }
  // An abandoned file lies next to the live one. Its removal proves that the sweep ran, so the
  // live file was spared on purpose and not because nothing was swept.
  writeFile(std::string(paths::DEVICE_ID) + ".0badf00d", "half");
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, harness::inNewProcess([] { return GenerateDeviceId(); }));
  EXPECT_EQ(KAVOPLEX_SEED_OK, harness::inNewProcess([] { return GenerateSystemTime(); }));
  EXPECT_FALSE(exists(std::string(paths::DEVICE_ID) + ".0badf00d"));
  for (const auto& [path, target] : live) {
    EXPECT_EQ("busy", readFile(path)) << path;
    // The rename puts the other writer's file over the one just written, as happens when two
    // writers finish one after the other.
    EXPECT_EQ(0, std::rename(path.c_str(), target.c_str())) << "the other writer finishes";
  }
}

// The first name drawn for the record's temporary file is not to be had: a live writer's file is
// there, or another writer's sweep took the new file's lock first, or removed the new file before
// this writer could lock it. The writer then takes a second name: it never waits for a lock that
// any reader of the file can hold, and never writes a file that is gone.
TEST_F(DeviceIdentity, WriterTakesASecondNameWhenTheFirstIsNotToBeHad) {
  // LIVE_WRITER makes the first name taken before the file can be created. With the other two the
  // file is created, but its lock is lost or the file is gone by the time the writer tries to lock
  // it.
  enum class Obstacle { LIVE_WRITER, LOCK_TAKEN_FIRST, FILE_REMOVED_FIRST };
  for (const Obstacle obstacle :
       {Obstacle::LIVE_WRITER, Obstacle::LOCK_TAKEN_FIRST, Obstacle::FILE_REMOVED_FIRST}) {
    SCOPED_TRACE(static_cast<int>(obstacle));
    // Each obstacle needs the fakes as new, since the draw count and the lock hook would otherwise
    // carry over from the round before. The files at the record's name and beside it go too, or
    // GenerateDeviceId would find a record and write nothing.
    fakes::resetAll();
    harness::run(std::string("rm -f ") + paths::DEVICE_ID + " " + paths::DEVICE_ID + ".*");
    fakes::randomness.predictable = true;
    std::unique_ptr<harness::LiveWriterFile> live;
    if (obstacle == Obstacle::LIVE_WRITER) {
      // With predictable draws the first name ends in 00001111, so a file already there collides
      // with the writer's first attempt.
      live = std::make_unique<harness::LiveWriterFile>(std::string(paths::DEVICE_ID) + ".00001111",
                                                       "busy");
    } else {
      fakes::locking.firstLockPrefix = std::string(paths::DEVICE_ID) + ".";
      fakes::locking.removes = obstacle == Obstacle::FILE_REMOVED_FIRST;
    }
    // Taken after the live writer's file is in place, so that file is expected to survive. In the
    // other two rounds nothing but the record may be added, so the file given up at the first name
    // must not remain.
    std::set<std::string> expected = entriesOf("/tmp");
    expected.insert("device_id");
    EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
    EXPECT_EQ(2U, fakes::randomness.calls) << "a second name was drawn";
    // The lock hook is armed only for the two lock obstacles. Checking that it was met shows that
    // the second name was drawn for the intended reason.
    EXPECT_EQ(obstacle != Obstacle::LIVE_WRITER, fakes::locking.met);
    EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
    EXPECT_EQ(expected, entriesOf("/tmp"));
  }
  fakes::resetAll();
}

// ---- Raw file reader ----

TEST_F(DeviceIdentity, RawReaderReadsAtMostItsCapacityAndAddsNothing) {
  struct Case {
    const char* content;  // null: no file; "/": a directory; "|": a FIFO nobody writes
    int capacity;
    int status;
    std::string buffer;
  };
  // Status -1 means the file could not be opened and -2 that nothing was read, which covers an
  // empty file, a directory, a FIFO and a capacity of zero or less. With capacity 4, "abcdefghij"
  // leaves "abcd" followed by marks: no terminator is added, so a caller must not treat the buffer
  // as a C string.
  const Case cases[] = {
      {"abc", 8, 0, "abc" + std::string(5, MARK)},
      {"abcdefghij", 4, 0, "abcd" + std::string(4, MARK)},
      {"", 8, -2, std::string(8, MARK)},
      {"abc", 0, -2, std::string(8, MARK)},
      {"abc", -1, -2, std::string(8, MARK)},
      {"/", 8, -2, std::string(8, MARK)},
      {"|", 8, -2, std::string(8, MARK)},
      {nullptr, 8, -1, std::string(8, MARK)},
  };
  const std::string path = "/tmp/fixtures/raw";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content != nullptr ? c.content : "(none)") + ", capacity " +
                 std::to_string(c.capacity));
    harness::removePath(path);
    if (c.content != nullptr && std::string(c.content) == "/") {
      mustRun("mkdir " + path);
    } else if (c.content != nullptr && std::string(c.content) == "|") {
      hostile::plantFifo(path);
    } else if (c.content != nullptr) {
      writeFile(path, c.content);
    }
    char buffer[8];
    std::memset(buffer, MARK, sizeof buffer);
    // Opening or reading a FIFO that nobody writes to can wait forever, so the call runs under the
    // guard.
    auto read = observe([&] {
      const hostile::BlockingGuard guard;
      return readStrFromFile(path.c_str(), buffer, c.capacity);
    });
    EXPECT_EQ(c.status, read.result);
    EXPECT_EQ("", read.log);
    EXPECT_EQ(c.buffer, std::string(buffer, sizeof buffer));
  }
  char buffer[8];
  EXPECT_EQ(-1, readStrFromFile(nullptr, buffer, sizeof buffer));
  writeFile(path, "abc");
  auto noBuffer = observe([&] { return readStrFromFile(path.c_str(), nullptr, 8); });
  EXPECT_EQ(KAVOPLEX_READ_NOTHING, noBuffer.result);
  EXPECT_EQ("", noBuffer.log);
}

// ---- Seed time ----

fakes::Time at(long seconds, long microseconds) { return {seconds, microseconds}; }

TEST_F(DeviceIdentity, SeedIsSecondsThenMicrosecondsCutTo15Characters) {
  struct Case {
    fakes::Time now;
    std::string text;
  };
  // The two numbers are joined as plain decimals, without padding the microseconds: 1700000000 and
  // 5 give 17000000005. 1700000000 and 123456 make 16 digits, so the final 6 is cut off. The file
  // is always 16 bytes, with zero bytes filling what the text leaves.
  const Case cases[] = {
      {at(1700000000, 123456), "170000000012345"},
      {at(1700000000, 5), "17000000005"},
      {at(2147483647, 999999), "214748364799999"},
      {at(86399, 0), "863990"},
      {at(0, 0), "00"},
  };
  fakes::clock.enabled = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fakes::clock.now = c.now;
    auto written = observe([] { return GenerateSystemTime(); });
    EXPECT_EQ(KAVOPLEX_SEED_OK, written.result);
    EXPECT_EQ("", written.log);
    EXPECT_EQ(c.text + std::string(16 - c.text.size(), '\0'), readFile(paths::SEED_TIME));
  }
}

// The old seed stays in place until a new one replaces it whole: whatever makes the call fail,
// the old seed is there afterwards byte for byte, with nothing beside it.
TEST_F(DeviceIdentity, FailedSeedWriteKeepsTheOldSeed) {
  // Fourteen digits and two zero bytes make a full 16-byte seed that differs from the one the
  // clock would give now, so a partial or complete overwrite would show.
  const std::string old = std::string("16000000001234", 14) + std::string(2, '\0');
  fakes::clock.enabled = true;
  fakes::clock.now = at(1700000000, 5);
  struct Case {
    const char* what;
    int status;
    std::function<void()> provoke;  // before the call
    std::function<int()> call;
  };
  const auto generate = [] { return GenerateSystemTime(); };
  const Case cases[] = {
      {"clock unreadable", -1, [] { fakes::clock.failWith = EINVAL; }, generate},
      {"no descriptor free", -3, [] {},
       [] { return withoutFreeDescriptors([] { return GenerateSystemTime(); }); }},
      {"directory read-only", -3,
       [] {
         // Binding the directory onto itself makes it a mount of its own, which can then be made
         // read-only without touching the rest of the file system. The old seed stays visible
         // through it.
         mustRun(std::string("mount --bind ") + paths::SEED_DIRECTORY + " " +
                 paths::SEED_DIRECTORY + " && mount -o remount,bind,ro " + paths::SEED_DIRECTORY);
       },
       generate},
      {"file size limit", -4, [] {},
       [] {
         rlimit saved{};
         getrlimit(RLIMIT_FSIZE, &saved);
         rlimit tight = saved;
         // The seed is 16 bytes, so a limit of 8 stops the write partway. SIGXFSZ is ignored
         // because by default it would kill the process; ignored, it lets the write fail with an
         // error. The limit and the signal's handling are restored at once, as the test writes
         // larger files itself.
         tight.rlim_cur = 8;
         const auto previous = std::signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &tight);
         const int status = GenerateSystemTime();
         setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, previous);
         return status;
       }},
      {"file system full", -4,
       [] {
         mustRun(std::string("mount -t tmpfs -o size=4k kavoplex-test ") + paths::SEED_DIRECTORY);
         // The new tmpfs hides the seed written before the call, so the old seed is written again
         // inside it, before the filler takes the space that is left.
         writeFile(paths::SEED_TIME, std::string("16000000001234", 14) + std::string(2, '\0'));
         harness::run(std::string("dd if=/dev/zero of=") + paths::SEED_DIRECTORY +
                      "/filler bs=4096 2>/dev/null");
       },
       generate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(paths::SEED_TIME, old);
    c.provoke();
    // Taken after the provocation, so that the filler file is part of the expected contents.
    const std::set<std::string> before = entriesOf(paths::SEED_DIRECTORY);
    auto failed = observe(c.call);
    fakes::clock.failWith = 0;
    EXPECT_EQ(c.status, failed.result);
    EXPECT_EQ("", failed.log);
    EXPECT_EQ(old, readFile(paths::SEED_TIME));
    EXPECT_EQ(before, entriesOf(paths::SEED_DIRECTORY)) << "nothing left beside it";
    // Two of the cases mount something over the directory. The others do not, so the result of the
    // unmount is not checked.
    umount2(paths::SEED_DIRECTORY, MNT_DETACH);
  }

  harness::removePath(paths::SEED_DIRECTORY);
  auto noDirectory = observe([] { return GenerateSystemTime(); });
  EXPECT_EQ(KAVOPLEX_SEED_NOT_CREATED, noDirectory.result);
  EXPECT_EQ("", noDirectory.log);
  EXPECT_FALSE(exists(paths::SEED_DIRECTORY));
}

TEST_F(DeviceIdentity, SeedIsNeverWrittenThroughASymlink) {
  // A dangling link, and one to the stored serial: neither target is ever written.
  writeFile(paths::RESPONSE, "<response/>");
  // The dangling link would show a write by the creation of its target, the other by a change in
  // the stored response. The new seed must take the place of the link itself.
  for (const char* target : {"/data/planted", paths::RESPONSE}) {
    SCOPED_TRACE(target);
    harness::removePath(paths::SEED_TIME);
    mustRun(std::string("ln -s ") + target + " " + paths::SEED_TIME);
    fakes::clock.enabled = true;
    fakes::clock.now = at(1700000000, 5);
    auto written = observe([] { return GenerateSystemTime(); });
    EXPECT_EQ(KAVOPLEX_SEED_OK, written.result);
    EXPECT_TRUE(isRegularFile(paths::SEED_TIME));
    EXPECT_EQ(std::string("17000000005") + std::string(5, '\0'), readFile(paths::SEED_TIME));
    EXPECT_EQ(std::set<std::string>{"deviceid_system_time"}, entriesOf(paths::SEED_DIRECTORY));
  }
  EXPECT_FALSE(exists("/data/planted"));
  EXPECT_EQ("<response/>", readFile(paths::RESPONSE));
}

// ---- URL-scoped GUID ----

std::string urlGuid(const char* url, int length) {
  // The marks and the bounded strnlen keep the result well defined when the call fails and leaves
  // no terminator. The check does not stop the test, so the caller's comparison then fails as
  // well.
  char guid[KAVOPLEX_GUID_SIZE];
  std::memset(guid, MARK, sizeof guid);
  EXPECT_EQ(KAVOPLEX_URL_GUID_OK, GetDeviceGuidwithUrl(url, length, guid, sizeof guid));
  return std::string(guid, strnlen(guid, sizeof guid));
}

std::string urlGuid(const std::string& url) {
  return urlGuid(url.c_str(), static_cast<int>(url.size()));
}

TEST_F(DeviceIdentity, UrlGuidHashesMacModelSeedAndUrl) {
  writeFile(paths::SEED_TIME, "S");
  struct Case {
    const char* modelFile;  // null: no file
    std::string hashInput;
  };
  // The hash input is MAC, model, seed and URL with nothing between them. The model loses its last
  // byte whatever that is: "M1" with a newline gives M1, but "M1" alone gives M. An empty or
  // absent model file adds nothing.
  const Case cases[] = {
      {"M\n", "00:1a:2b:3c:4d:5eMSU"},  {"M1\n", "00:1a:2b:3c:4d:5eM1SU"},
      {"M1", "00:1a:2b:3c:4d:5eMSU"},   {"", "00:1a:2b:3c:4d:5eSU"},
      {nullptr, "00:1a:2b:3c:4d:5eSU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashInput);
    harness::removePath(paths::MODEL_NAME);
    if (c.modelFile != nullptr) {
      writeFile(paths::MODEL_NAME, c.modelFile);
    }
    const std::string expected = guidOfMd5(c.hashInput);
    char guid[40];
    std::memset(guid, MARK, sizeof guid);
    auto made = observe([&] { return GetDeviceGuidwithUrl("U", 1, guid, 37); });
    EXPECT_EQ(KAVOPLEX_URL_GUID_OK, made.result);
    EXPECT_EQ("", made.log);
    EXPECT_EQ(expected + '\0' + std::string(3, MARK), std::string(guid, sizeof guid));
  }
  EXPECT_EQ("S", readFile(paths::SEED_TIME)) << "an existing seed is kept";
}

TEST_F(DeviceIdentity, UrlGuidInputsRunToTheirFirstZeroByte) {
  // The zero byte after eight characters ends the MAC at "00:1a:2b". Of the 40 letters in the
  // model file 31 are used, and of the 24 bytes in the seed file the first 16.
  overlayFile(paths::RECORD_MAC, std::string("00:1a:2b\0:3c:4d:5e\n", 19));
  writeFile(paths::MODEL_NAME, std::string(40, 'm'));
  writeFile(paths::SEED_TIME, "1700000000123456and more");
  EXPECT_EQ(guidOfMd5("00:1a:2b" + std::string(31, 'm') + "1700000000123456" + "U"), urlGuid("U"));
  // Here the file is longer than a MAC text and has no zero byte, so the 17-byte limit is what
  // ends it at "5e".
  overlayFile(paths::RECORD_MAC, "00:1a:2b:3c:4d:5e:6f:70");
  EXPECT_EQ(guidOfMd5("00:1a:2b:3c:4d:5e" + std::string(31, 'm') + "1700000000123456" + "U"),
            urlGuid("U"));
}

TEST_F(DeviceIdentity, UrlGuidTakesTheWholeUrlTextWhateverLengthComesWithIt) {
  writeFile(paths::MODEL_NAME, "KVX-55Q9\n");
  writeFile(paths::SEED_TIME, std::string("17000000005\0\0\0\0\0", 16));
  // The URL has 327 characters. Passing 5 must not shorten it, and passing 100000 must not read
  // beyond its terminator.
  const std::string url = "https://portal.example/app/" + std::string(300, 'x');
  const std::string expected = guidOfMd5(std::string(MAC) + "KVX-55Q9" + "17000000005" + url);
  EXPECT_EQ(expected, urlGuid(url));
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int before
  // the minus sign is applied.
  for (const int length : {0, 5, -1, -2147483647 - 1, 100000, 2147483647}) {
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(expected, urlGuid(url.c_str(), length));
  }
  EXPECT_EQ(expected, urlGuid(url)) << "the same URL, the same GUID";
  // One more letter at the very end changes the GUID, so the text is not cut off at some shorter
  // limit. A null URL, below, counts as an empty one, even when a length of 64 comes with it.
  EXPECT_NE(expected, urlGuid(url + "y"));
  const std::string ofEmptyUrl = guidOfMd5(std::string(MAC) + "KVX-55Q9" + "17000000005");
  EXPECT_EQ(ofEmptyUrl, urlGuid(""));
  EXPECT_EQ(ofEmptyUrl, urlGuid(nullptr, 0));
  EXPECT_EQ(ofEmptyUrl, urlGuid(nullptr, 64));
}

TEST_F(DeviceIdentity, NullUrlGuidBufferIsCaughtOnlyOnceTheSeedIsMade) {
  // The seed is absent at first and present afterwards, so the null buffer is noticed only after
  // the other steps have been done.
  auto null = observe([] { return GetDeviceGuidwithUrl("U", 1, nullptr, 37); });
  EXPECT_EQ(KAVOPLEX_URL_GUID_NULL_BUFFER, null.result);
  EXPECT_TRUE(logIs(null.log, {E("failed to calculate device_guid")}));
  EXPECT_TRUE(exists(paths::SEED_TIME));
}

TEST_F(DeviceIdentity, UrlGuidTakesNothingFromFifosAtItsInputs) {
  hostile::plantFifo(paths::MODEL_NAME);
  hostile::plantFifo(paths::SEED_TIME);
  const hostile::BlockingGuard guard;
  // Neither FIFO adds a byte, so only the MAC and the URL are hashed. A FIFO counts as an existing
  // seed, unlike a dangling symlink, for which a new seed is made.
  EXPECT_EQ(guidOfMd5(std::string(MAC) + "U"), urlGuid("U"));
  EXPECT_FALSE(isRegularFile(paths::SEED_TIME))
      << "the planted FIFO is an existing seed file, left alone";
}

TEST_F(DeviceIdentity, UrlGuidMakesAMissingSeedOnceAndAGoneDirectoryLeavesItOut) {
  fakes::clock.enabled = true;
  fakes::clock.now = at(1700000000, 5);
  writeFile(paths::MODEL_NAME, "M\n");
  // Without the directory no seed can be stored. The call still succeeds and hashes MAC, model and
  // URL alone, and it does not create the directory.
  harness::removePath(paths::SEED_DIRECTORY);
  EXPECT_EQ(guidOfMd5(std::string(MAC) + "M" + "U"), urlGuid("U"));
  EXPECT_FALSE(exists(paths::SEED_DIRECTORY));

  mustRun(std::string("mkdir ") + paths::SEED_DIRECTORY);
  const std::string seeded = guidOfMd5(std::string(MAC) + "M" + "17000000005" + "U");
  EXPECT_EQ(seeded, urlGuid("U"));
  EXPECT_EQ(std::string("17000000005\0\0\0\0\0", 16), readFile(paths::SEED_TIME));
  // The clock moves on by one second, so a seed made anew would begin 1700000001 and change the
  // GUID.
  fakes::clock.now = at(1700000001, 5);
  EXPECT_EQ(seeded, urlGuid("U")) << "the seed stays once made";

  // An explicit GenerateSystemTime replaces the seed even though one exists. The text is now
  // 1700000001 followed by 5, and the GUID for the same URL changes with it.
  ASSERT_EQ(KAVOPLEX_SEED_OK, GenerateSystemTime());
  EXPECT_EQ(guidOfMd5(std::string(MAC) + "M" + "17000000015" + "U"), urlGuid("U"));

  // A dangling symlink is no seed: a new one takes its place, and where it leads nothing is made.
  harness::removePath(paths::SEED_TIME);
  mustRun(std::string("ln -s /data/planted ") + paths::SEED_TIME);
  EXPECT_EQ(guidOfMd5(std::string(MAC) + "M" + "17000000015" + "U"), urlGuid("U"));
  EXPECT_TRUE(isRegularFile(paths::SEED_TIME));
  EXPECT_FALSE(exists("/data/planted"));
}

TEST_F(DeviceIdentity, EachGuidReadsTheMacFromItsOwnSysfsPath) {
  // Give /sys/class/net an eth0 of its own, apart from the device's directory.
  mountTmpfs("/sys/class/net", "");
  // The two paths normally lead to the same address file, so an overlay on one shows through the
  // other. With a different address under /sys/class/net, the URL GUID must follow that one, while
  // the record must still hold the digest of the device's own MAC.
  mustRun(
      "mkdir /sys/class/net/eth0 && printf '02:00:00:00:00:01\\n' >/sys/class/net/eth0/address");
  writeFile(paths::SEED_TIME, "S");
  EXPECT_EQ(guidOfMd5("02:00:00:00:00:01SU"), urlGuid("U"));
  EXPECT_EQ(KAVOPLEX_DEVICE_ID_OK, GenerateDeviceId());
  EXPECT_EQ(record(MAC, "001a"), readFile(paths::DEVICE_ID));
}

}  // namespace

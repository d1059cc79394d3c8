// SPDX-License-Identifier: MIT
// The application identifiers: the HMAC-SHA256 of each key under the device's secret, as an RFC
// 9562 UUID, the secret made at the first call that needs it and replaced by a reset, and the
// limit tracking choice kept beside it. Expected identifiers come from Python's hmac module,
// never from the library.
#include <kavoplex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "hostile.h"
#include "paths.h"

namespace {

using harness::E;
using harness::exists;
using harness::hexOf;
using harness::logIs;
using harness::MARK;
using harness::mustRun;
using harness::observe;
using harness::readFile;
using harness::writeFile;

constexpr char SECRET[] = KAVOPLEX_APP_SECRET_PATH;
constexpr char LIMIT_TRACKING[] = KAVOPLEX_LIMIT_TRACKING_PATH;

// ---- Expected values from an independent HMAC ----

// The identifier of each key under `secret`, as Python's hmac and uuid modules make it: the first
// 16 bytes of HMAC-SHA256(secret, key), the version nibble 8 and the variant bits 10 set.
std::vector<std::string> expectedIds(const std::string& secret,
                                     const std::vector<std::string>& keys) {
  mustRun("mkdir -p /tmp/fixtures");
  writeFile("/tmp/fixtures/secret", secret);
  std::string keysHex;
  for (const std::string& key : keys) {
    keysHex += hexOf(key) + "\n";
  }
  writeFile("/tmp/fixtures/keys", keysHex);
  writeFile("/tmp/fixtures/app_ids.py",
            "import hashlib, hmac, uuid\n"
            "secret = open('/tmp/fixtures/secret', 'rb').read()\n"
            "for line in open('/tmp/fixtures/keys'):\n"
            "    mac = bytearray(hmac.new(secret, bytes.fromhex(line.strip()),\n"
            "                             hashlib.sha256).digest()[:16])\n"
            "    mac[6] = mac[6] & 0x0f | 0x80\n"
            "    mac[8] = mac[8] & 0x3f | 0x80\n"
            "    print(uuid.UUID(bytes=bytes(mac)))\n");
  mustRun("python3 /tmp/fixtures/app_ids.py >/tmp/fixtures/app_ids");
  std::vector<std::string> ids;
  const std::string all = readFile("/tmp/fixtures/app_ids");
  for (size_t begin = 0, end; (end = all.find('\n', begin)) != std::string::npos; begin = end + 1) {
    ids.push_back(all.substr(begin, end - begin));
  }
  EXPECT_EQ(keys.size(), ids.size());
  return ids;
}

// What kavoplexAppId answered: its status and the text it wrote, up to its NUL; after a failure,
// every byte of the buffer.
struct Answer {
  int status;
  std::string id;
  std::string log;
};

Answer appIdOf(const char* key, int size = KAVOPLEX_APP_ID_SIZE, bool nullBuffer = false) {
  const harness::BufferCall call = harness::callWithBuffer(
      KAVOPLEX_APP_ID_SIZE + 3, [&](char* buffer) { return kavoplexAppId(key, buffer, size); },
      nullBuffer);
  return {call.status,
          call.status == KAVOPLEX_APP_ID_OK
              ? call.buffer.substr(0, strnlen(call.buffer.data(), KAVOPLEX_APP_ID_SIZE))
              : call.buffer,
          call.log};
}

std::string idOf(const std::string& key) {
  const Answer answer = appIdOf(key.c_str());
  EXPECT_EQ(KAVOPLEX_APP_ID_OK, answer.status) << key << ": " << answer.log;
  return answer.id;
}

class AppIds : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    fakes::logGate.level = 31;  // error lines
  }
};

// ---- The identifiers ----

// Known vectors: fixed secrets and keys, the identifiers computed by Python's hmac module. The
// keys take in every byte up to the NUL, whatever it is, and the longest key allowed.
TEST_F(AppIds, KnownVectorsMatchAnIndependentHmac) {
  std::string counting;
  for (int byte = 0; byte < KAVOPLEX_APP_SECRET_SIZE; ++byte) {
    counting += static_cast<char>(byte);
  }
  const std::string secrets[] = {counting, std::string(KAVOPLEX_APP_SECRET_SIZE, '\xff'),
                                 std::string(KAVOPLEX_APP_SECRET_SIZE, '\0')};
  const std::vector<std::string> keys = {"com.example.news",
                                         "com.example.weather",
                                         "a",
                                         "com.example.news ",
                                         "\xc3\xa9t\xc3\xa9\x01\x7f\x80\xff",
                                         std::string(KAVOPLEX_APP_KEY_MAX_LENGTH, 'k')};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE("secret " + hexOf(secret));
    writeFile(SECRET, secret);
    const std::vector<std::string> expected = expectedIds(secret, keys);
    for (size_t i = 0; i < keys.size() && i < expected.size(); ++i) {
      SCOPED_TRACE("key " + hexOf(keys[i]));
      EXPECT_EQ(expected[i], idOf(keys[i]));
      if (secret == counting && keys[i].size() < 32) {
        std::printf("vector: secret %s key \"%s\" -> %s\n", hexOf(secret).c_str(), keys[i].c_str(),
                    expected[i].c_str());
      }
    }
    EXPECT_EQ(secret, readFile(SECRET)) << "a secret in place is only read";
  }
}

// The UUID's form: 8-4-4-4-12 lower-case digits, version 8, variant 10, and its NUL; the buffer
// after the NUL stays as it was.
TEST_F(AppIds, IdentifierIsAnRfc9562UuidOfVersion8) {
  const harness::BufferCall call = harness::callWithBuffer(
      KAVOPLEX_APP_ID_SIZE + 3,
      [](char* buffer) { return kavoplexAppId("com.example.news", buffer, KAVOPLEX_APP_ID_SIZE); });
  ASSERT_EQ(KAVOPLEX_APP_ID_OK, call.status);
  const std::string id = call.buffer.substr(0, KAVOPLEX_APP_ID_SIZE - 1);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ('\0', call.buffer[KAVOPLEX_APP_ID_SIZE - 1]);
  EXPECT_EQ(std::string(3, MARK), call.buffer.substr(KAVOPLEX_APP_ID_SIZE));
  EXPECT_EQ("", call.log);
}

// The same key twice gives the same identifier, in this process and in another; other keys give
// unrelated ones; a reset changes every one, and the new ones stay.
TEST_F(AppIds, SameKeySameIdentifierUntilAResetChangesEveryOne) {
  const std::vector<std::string> keys = {"com.example.news", "com.example.weather",
                                         "com.example.news.", "com.example.new"};
  ASSERT_FALSE(exists(SECRET));
  std::vector<std::string> before;
  for (const std::string& key : keys) {
    before.push_back(idOf(key));
  }
  EXPECT_EQ(static_cast<size_t>(KAVOPLEX_APP_SECRET_SIZE), readFile(SECRET).size());
  EXPECT_EQ(keys.size(), std::set<std::string>(before.begin(), before.end()).size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(before[i], idOf(keys[i]));
    const std::string key = keys[i];
    const std::string id = before[i];
    EXPECT_EQ(0, harness::inNewProcess([&] { return idOf(key) == id ? 0 : 1; }));
  }
  const std::string oldSecret = readFile(SECRET);
  const auto reset = observe([] { return kavoplexResetAppIds(); });
  EXPECT_EQ(KAVOPLEX_APP_RESET_OK, reset.result);
  EXPECT_EQ("", reset.log);
  EXPECT_NE(oldSecret, readFile(SECRET));
  std::vector<std::string> after;
  for (size_t i = 0; i < keys.size(); ++i) {
    after.push_back(idOf(keys[i]));
    EXPECT_NE(before[i], after[i]) << keys[i];
    EXPECT_EQ(after[i], idOf(keys[i]));
  }
  std::set<std::string> all(before.begin(), before.end());
  all.insert(after.begin(), after.end());
  EXPECT_EQ(2 * keys.size(), all.size()) << "no identifier comes back for another key";
  EXPECT_EQ(std::set<std::string>{"app_id_secret"}, harness::namesBeside(SECRET));
}

// The size is checked first, then the key, before anything is read or made; a null buffer only
// once the secret's work is done, as the device GUIDs check theirs. A failed call leaves the
// buffer as it was.
TEST_F(AppIds, ArgumentsAreCheckedSizeFirstAndTheBufferLast) {
  const std::string longest(KAVOPLEX_APP_KEY_MAX_LENGTH, 'k');
  const std::string tooLong(KAVOPLEX_APP_KEY_MAX_LENGTH + 1, 'k');
  const harness::Line shortBuffer = E("the length of app_id should be %d or greater", 37);
  const harness::Line badKey = E("the app key should be 1 to %d bytes long", 255);
  struct Case {
    const char* name;
    const char* key;
    int size;
    bool nullBuffer;
    int status;
    std::vector<harness::Line> log;
    bool secretMade;
  };
  const Case cases[] = {
      {"size 36",
       "com.example.news",
       36,
       false,
       KAVOPLEX_APP_ID_SHORT_BUFFER,
       {shortBuffer},
       false},
      {"size 0", "com.example.news", 0, false, KAVOPLEX_APP_ID_SHORT_BUFFER, {shortBuffer}, false},
      {"negative size",
       "com.example.news",
       -37,
       false,
       KAVOPLEX_APP_ID_SHORT_BUFFER,
       {shortBuffer},
       false},
      {"size 36 and a null key",
       nullptr,
       36,
       false,
       KAVOPLEX_APP_ID_SHORT_BUFFER,
       {shortBuffer},
       false},
      {"null key", nullptr, 37, false, KAVOPLEX_APP_ID_BAD_KEY, {badKey}, false},
      {"empty key", "", 37, false, KAVOPLEX_APP_ID_BAD_KEY, {badKey}, false},
      {"256 bytes", tooLong.c_str(), 37, false, KAVOPLEX_APP_ID_BAD_KEY, {badKey}, false},
      {"null key and buffer", nullptr, 37, true, KAVOPLEX_APP_ID_BAD_KEY, {badKey}, false},
      {"null buffer",
       "com.example.news",
       37,
       true,
       KAVOPLEX_APP_ID_NOT_CALCULATED,
       {E("failed to calculate app_id")},
       true},
      {"255 bytes", longest.c_str(), 37, false, KAVOPLEX_APP_ID_OK, {}, true},
      {"size 38", "com.example.news", 38, false, KAVOPLEX_APP_ID_OK, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::removePath(SECRET);
    const Answer answer = appIdOf(c.key, c.size, c.nullBuffer);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_TRUE(logIs(answer.log, c.log));
    EXPECT_EQ(c.secretMade, exists(SECRET));
    if (c.status != KAVOPLEX_APP_ID_OK) {
      EXPECT_EQ(std::string(KAVOPLEX_APP_ID_SIZE + 3, MARK), answer.id) << "the buffer as it was";
    }
  }
}

// ---- The secret ----

// A secret that cannot be made or read whole fails the call, with the buffer as it was: no
// identifier ever comes from a missing or partial secret. Nothing at the secret's name is
// replaced by a call that only reads; a reset replaces whatever is there but a directory.
TEST_F(AppIds, ASecretThatCannotBeMadeOrReadWholeFailsTheCall) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    int status;
    harness::Line line;
    int resetStatus;
  };
  const harness::Line unmade = E("failed to make %s", SECRET);
  const harness::Line unreadable = E("failed to read %s", SECRET);
  const auto planted = [](const std::string& bytes) {
    return [bytes] { writeFile(SECRET, bytes); };
  };
  const Case cases[] = {
      {"no directory", [] { harness::removePath(paths::SEED_DIRECTORY); },
       KAVOPLEX_APP_ID_NO_SECRET, unmade, KAVOPLEX_APP_RESET_NOT_CREATED},
      {"empty file", planted(""), KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable,
       KAVOPLEX_APP_RESET_OK},
      {"31 bytes", planted(std::string(31, 's')), KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable,
       KAVOPLEX_APP_RESET_OK},
      {"33 bytes", planted(std::string(33, 's')), KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable,
       KAVOPLEX_APP_RESET_OK},
      {"a symlink to 32 bytes",
       [] {
         writeFile("/tmp/known", std::string(32, 'k'));
         mustRun(std::string("ln -s /tmp/known ") + SECRET);
       },
       KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable, KAVOPLEX_APP_RESET_OK},
      {"a FIFO", [] { hostile::plantFifo(SECRET); }, KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable,
       KAVOPLEX_APP_RESET_OK},
      {"a directory", [] { mustRun(std::string("mkdir ") + SECRET); },
       KAVOPLEX_APP_ID_SECRET_UNREADABLE, unreadable, KAVOPLEX_APP_RESET_NOT_WRITTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mustRun(std::string("rm -rf ") + paths::SEED_DIRECTORY + " && mkdir -p " +
            paths::SEED_DIRECTORY);
    c.plant();
    const Answer answer = appIdOf("com.example.news");
    EXPECT_EQ(c.status, answer.status);
    EXPECT_TRUE(logIs(answer.log, {c.line}));
    EXPECT_EQ(std::string(KAVOPLEX_APP_ID_SIZE + 3, MARK), answer.id);
    EXPECT_EQ(c.status, appIdOf("com.example.news").status) << "and again";
    const int reset = observe([] { return kavoplexResetAppIds(); }).result;
    EXPECT_EQ(c.resetStatus, reset);
    if (reset == KAVOPLEX_APP_RESET_OK) {
      EXPECT_EQ(KAVOPLEX_APP_ID_OK, appIdOf("com.example.news").status) << "after the reset";
    }
  }
}

// The secret is its owner's alone, whatever the umask: whoever reads it can compute every
// application's identifier. The new file has that mode from its creation (it is the file that
// takes the secret's name), the first secret and every reset's alike; the limit tracking choice,
// which every application may read, takes its mode from the umask.
TEST_F(AppIds, TheSecretIsReadableByItsOwnerAloneWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    harness::removePath(SECRET);
    harness::removePath(LIMIT_TRACKING);
    const mode_t saved = umask(mask);
    const std::string first = appIdOf("com.example.news").id;
    struct stat made {};
    const bool madeThere = lstat(SECRET, &made) == 0;
    const int reset = kavoplexResetAppIds();
    struct stat replaced {};
    const bool replacedThere = lstat(SECRET, &replaced) == 0;
    const int tracking = kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON);
    struct stat choice {};
    const bool choiceThere = lstat(LIMIT_TRACKING, &choice) == 0;
    umask(saved);
    ASSERT_TRUE(madeThere && replacedThere && choiceThere);
    EXPECT_EQ(0600U, made.st_mode & 07777U);
    EXPECT_EQ(KAVOPLEX_APP_RESET_OK, reset);
    EXPECT_EQ(0600U, replaced.st_mode & 07777U);
    EXPECT_TRUE(S_ISREG(replaced.st_mode));
    EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_ON, tracking);
    EXPECT_EQ(0666U & ~mask, choice.st_mode & 07777U);
  }
}

// The secret never shows: not in any identifier, line or error, whatever the calls meet, with
// every line of the library written.
TEST_F(AppIds, TheSecretAppearsInNoOutputOrLine) {
  fakes::logGate.level = 37;
  std::string seen;
  std::vector<std::string> secrets;
  const auto note = [&](const std::string& text) { seen += text + "\n"; };
  for (int round = 0; round < 3; ++round) {
    note(appIdOf("com.example.news").id + appIdOf("com.example.news").log);
    secrets.push_back(readFile(SECRET));
    note(appIdOf("").log + appIdOf("com.example.news", 36).log +
         appIdOf("com.example.news", 37, true).log);
    note(observe([] { return kavoplexResetAppIds(); }).log);
    secrets.push_back(readFile(SECRET));
    note(observe([] { return kavoplexLimitTracking(7); }).log);
  }
  // The failures that name the secret's file.
  writeFile(SECRET, secrets.back().substr(0, 31));
  note(appIdOf("com.example.news").log);
  harness::removePath(paths::SEED_DIRECTORY);
  note(appIdOf("com.example.news").log + observe([] { return kavoplexResetAppIds(); }).log);
  EXPECT_NE(std::string::npos, seen.find(SECRET)) << "the lines name the file";
  for (const std::string& secret : secrets) {
    ASSERT_EQ(static_cast<size_t>(KAVOPLEX_APP_SECRET_SIZE), secret.size());
    EXPECT_EQ(std::string::npos, seen.find(secret.substr(0, 8)));
    EXPECT_EQ(std::string::npos, seen.find(hexOf(secret.substr(0, 8))));
    EXPECT_EQ(std::string::npos, seen.find(hexOf(secret.substr(24, 8))));
  }
}

// ---- The limit tracking choice ----

// The choice as the file holds it, "0" or "1"; none set reads as off; anything else there is
// refused, and a bad choice is refused before anything is touched. A reset leaves it alone.
TEST_F(AppIds, LimitTrackingKeepsTheChoiceSetAndReadsBackNothingElse) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    int choice;
    int answer;
    std::vector<harness::Line> log;
    std::optional<std::string> after;
  };
  const harness::Line unreadable = E("failed to read %s", LIMIT_TRACKING);
  const auto refused = [](int choice) {
    return E("the limit tracking choice should be %d, %d or %d, not %d", -1, 0, 1, choice);
  };
  const Case cases[] = {
      {"never set",
       std::nullopt,
       KAVOPLEX_LIMIT_TRACKING_ASK,
       KAVOPLEX_LIMIT_TRACKING_OFF,
       {},
       std::nullopt},
      {"on", "1", KAVOPLEX_LIMIT_TRACKING_ASK, KAVOPLEX_LIMIT_TRACKING_ON, {}, "1"},
      {"off", "0", KAVOPLEX_LIMIT_TRACKING_ASK, KAVOPLEX_LIMIT_TRACKING_OFF, {}, "0"},
      {"set on", std::nullopt, KAVOPLEX_LIMIT_TRACKING_ON, KAVOPLEX_LIMIT_TRACKING_ON, {}, "1"},
      {"set off over on", "1", KAVOPLEX_LIMIT_TRACKING_OFF, KAVOPLEX_LIMIT_TRACKING_OFF, {}, "0"},
      {"set on over a bad file",
       "x",
       KAVOPLEX_LIMIT_TRACKING_ON,
       KAVOPLEX_LIMIT_TRACKING_ON,
       {},
       "1"},
      {"empty",
       "",
       KAVOPLEX_LIMIT_TRACKING_ASK,
       KAVOPLEX_LIMIT_TRACKING_UNREADABLE,
       {unreadable},
       ""},
      {"a line end after it",
       "1\n",
       KAVOPLEX_LIMIT_TRACKING_ASK,
       KAVOPLEX_LIMIT_TRACKING_UNREADABLE,
       {unreadable},
       "1\n"},
      {"another byte",
       "y",
       KAVOPLEX_LIMIT_TRACKING_ASK,
       KAVOPLEX_LIMIT_TRACKING_UNREADABLE,
       {unreadable},
       "y"},
      {"choice 2", "1", 2, KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE, {refused(2)}, "1"},
      {"choice -2",
       std::nullopt,
       -2,
       KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE,
       {refused(-2)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::removePath(LIMIT_TRACKING);
    if (c.before) {
      writeFile(LIMIT_TRACKING, *c.before);
    }
    const auto answered = observe([&] { return kavoplexLimitTracking(c.choice); });
    EXPECT_EQ(c.answer, answered.result);
    EXPECT_TRUE(logIs(answered.log, c.log));
    EXPECT_EQ(c.after, exists(LIMIT_TRACKING) ? std::optional<std::string>(readFile(LIMIT_TRACKING))
                                              : std::nullopt);
    if (c.after == "0" || c.after == "1") {
      EXPECT_EQ(KAVOPLEX_APP_RESET_OK, kavoplexResetAppIds());
      EXPECT_EQ(c.after, readFile(LIMIT_TRACKING)) << "a reset leaves the choice alone";
    }
  }
  // A FIFO or a directory there is refused unopened, and a FIFO never makes the call wait.
  harness::removePath(LIMIT_TRACKING);
  hostile::plantFifo(LIMIT_TRACKING);
  EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_UNREADABLE, kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK));
  harness::removePath(LIMIT_TRACKING);
  mustRun(std::string("mkdir ") + LIMIT_TRACKING);
  fakes::logGate.level = 0;
  EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_UNREADABLE, kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK));
  EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN, kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON));
  harness::removePath(paths::SEED_DIRECTORY);
  EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_OFF, kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ASK));
  EXPECT_EQ(KAVOPLEX_LIMIT_TRACKING_NOT_CREATED, kavoplexLimitTracking(KAVOPLEX_LIMIT_TRACKING_ON));
}

}  // namespace

// SPDX-License-Identifier: MIT
// The library's face to its callers: the dynamic symbol table, the header in C, and the tool.
#include <dlfcn.h>
#include <elf.h>
#include <kavoplex.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "links.h"
#include "net_driver.h"
#include "paths.h"
#include "serial_platform.h"
#include "tool_process.h"

extern "C" int kavoplex_header_in_c(void);

namespace {

// Every name that the library's header promises, and nothing more.
const std::set<std::string> EXPORTED = {
    "getCountryID",
    "getLanguage",
    "getStoreStatus",
    "HW_GetFullHWMac",
    "ETH_DEV",
    "getNetStatus",
    "NetworkOk",
    "GetSSID",
    "GenerateDeviceId",
    "GetDeviceGuid",
    "readStrFromFile",
    "GenerateSystemTime",
    "GetDeviceGuidwithUrl",
    "SysTimeInvalid",
    "SyncTime",
    "getParseFileSize",
    "parse_DevSerial_File",
    "voplex_getDomainName",
    "getDeviceSerialFromQuenMedia",
    "voplex_getDeviceSerial",
    "QN_DEVICE_GET_DEVICEID",
    "getWirelessSource",
    "kavoplexAppId",
    "kavoplexResetAppIds",
    "kavoplexLimitTracking",
    "kavoplexMonitorNew",
    "kavoplexMonitorDescriptor",
    "kavoplexMonitorTimeout",
    "kavoplexMonitorDrain",
    "kavoplexMonitorFree",
};

// The names that a later release added, each at the version node of that release.
const std::set<std::string> ADDED_IN_1_1 = {
    "getWirelessSource",      "kavoplexAppId",        "kavoplexResetAppIds",
    "kavoplexLimitTracking",  "kavoplexMonitorNew",   "kavoplexMonitorDescriptor",
    "kavoplexMonitorTimeout", "kavoplexMonitorDrain", "kavoplexMonitorFree"};

// The defined global and weak names of a shared object's dynamic symbol table, leaving out the
// names of its version nodes (absolute symbols that the linker adds for each node).
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  if (image.size() < sizeof(ElfW(Ehdr))) {
    return names;
  }
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) {
      continue;
    }
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
    for (size_t s = 1; s < count; ++s) {
      const unsigned binding = ELF32_ST_BIND(symbols[s].st_info);
      const bool defined = symbols[s].st_shndx != SHN_UNDEF && symbols[s].st_shndx != SHN_ABS;
      if (defined && (binding == STB_GLOBAL || binding == STB_WEAK)) {
        names.insert(strings + symbols[s].st_name);
      }
    }
  }
  return names;
}

TEST(Interface, ExportsExactlyTheHeadersNames) {
  const std::string path = harness::libraryPathOf(reinterpret_cast<const void*>(&getCountryID));
  ASSERT_NE(std::string::npos, path.find("libkavoplex.so")) << path;
  EXPECT_EQ(EXPORTED, definedDynamicSymbols(path));
}

// Programs bind each name at the library's version node, so a later node can add names (or a
// new behaviour under an old name) without breaking them.
TEST(Interface, ExportsEveryNameAtItsVersionNode) {
  for (const std::string& name : EXPORTED) {
    const bool added = ADDED_IN_1_1.count(name) != 0;
    EXPECT_NE(nullptr, dlvsym(RTLD_DEFAULT, name.c_str(), added ? "KAVOPLEX_1.1" : "KAVOPLEX_1.0"))
        << name;
    if (added) {
      EXPECT_EQ(nullptr, dlvsym(RTLD_DEFAULT, name.c_str(), "KAVOPLEX_1.0")) << name;
    }
  }
  EXPECT_EQ(nullptr, dlvsym(RTLD_DEFAULT, "getWirelessSource", "KAVOPLEX_1.0"));
}

TEST(Interface, HeaderServesCCallers) { EXPECT_EQ(0, kavoplex_header_in_c()); }

// ---- Buffers refused before anything is done ----

using harness::E;
using harness::Line;

// One function that writes a caller's buffer, called as (buffer, size), and how it refuses one.
struct Refusal {
  const char* function;
  int (*call)(char* buffer, int size);
  std::vector<int> refusedSizes;  // sizes refused with a real buffer
  std::optional<int> nullSize;    // a size at which a null buffer is refused, if there is one
  int status;
  Line (*line)(int size);  // the one line written; null: nothing is written
};

Line countryTooShort(int /*size*/) { return E("country_info buffer is too short"); }
Line langTooShort(int /*size*/) { return E("lang_info buffer is too short"); }
Line usbTooShort(int /*size*/) { return E("usb disk status buffer is too short"); }
Line macTooShort(int size) { return E("input error, macLen = %d", size); }
Line netTooShort(int /*size*/) { return E("network status buffer is too short"); }
Line ssidTooShort(int /*size*/) { return E("ssid is null or not large enough"); }
Line guidTooShort(int /*size*/) {
  return E("the length of device_guid should be %d or greater", 37);
}
Line appIdTooShort(int /*size*/) { return E("the length of app_id should be %d or greater", 37); }
Line serialTooShort(int size) { return E("Input param error, iDevSeralLen = %d", size); }

class RefusedBuffer : public harness::SandboxTest {};

// Every input is in place, so a call that went on past its checks would answer, create a file,
// open a socket or call the platform.
TEST_F(RefusedBuffer, EveryFunctionRefusesBeforeItDoesAnything) {
  harness::writeFile(paths::COUNTRY, "USA");
  harness::writeFile(paths::LANGUAGE, "eng");
  harness::writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  harness::writeFile(paths::MODEL_NAME, "M\n");
  const std::string stored = "<response><devSerial>SN42</devSerial></response>";
  harness::writeFile(paths::RESPONSE, stored);
  const Refusal refusals[] = {
      {"getCountryID", getCountryID, {3, 0, -1}, 4, -1, countryTooShort},
      {"getLanguage", getLanguage, {3, 0, -1}, 16, -1, langTooShort},
      {"getStoreStatus", getStoreStatus, {1, 0, -5}, 8, -1, usbTooShort},
      {"HW_GetFullHWMac", HW_GetFullHWMac, {17, 0, -1}, 32, -1, macTooShort},
      {"getNetStatus", getNetStatus, {2, 0, -1}, 3, -1, netTooShort},
      {"GetSSID",
       [](char* buffer, int size) { return GetSSID("wlan0", buffer, static_cast<unsigned>(size)); },
       {31, 0},
       64,
       22,
       ssidTooShort},
      {"GetSSID of a null name",
       [](char* buffer, int size) { return GetSSID(nullptr, buffer, static_cast<unsigned>(size)); },
       {64},
       64,
       22,
       ssidTooShort},
      // A null buffer of a good size is caught only after the record or seed is in place.
      {"GetDeviceGuid", GetDeviceGuid, {36, 0, -1}, std::nullopt, -1, guidTooShort},
      {"GetDeviceGuidwithUrl",
       [](char* buffer, int size) { return GetDeviceGuidwithUrl("U", 1, buffer, size); },
       {36, 0, -1},
       std::nullopt,
       -1,
       guidTooShort},
      {"kavoplexAppId",
       [](char* buffer, int size) { return kavoplexAppId("com.example.news", buffer, size); },
       {36, 0, -1},
       std::nullopt,
       -1,
       appIdTooShort},
      {"readStrFromFile",
       [](char* buffer, int size) { return readStrFromFile(paths::COUNTRY, buffer, size); },
       {0, -1},
       8,
       -2,
       nullptr},
      {"getDeviceSerialFromQuenMedia",
       getDeviceSerialFromQuenMedia,
       {32, 0, -1},
       41,
       2,
       serialTooShort},
      {"voplex_getDeviceSerial", voplex_getDeviceSerial, {32, 0, -1}, 41, 2, serialTooShort},
  };
  const auto directories = [] {
    return std::vector<std::set<std::string>>{harness::entriesOf("/tmp"),
                                              harness::entriesOf(paths::DATA_DIRECTORY),
                                              harness::entriesOf(paths::SEED_DIRECTORY)};
  };
  const auto before = directories();
  for (const Refusal& refusal : refusals) {
    std::vector<std::pair<int, bool>> calls;  // size, null buffer
    for (const int size : refusal.refusedSizes) {
      calls.emplace_back(size, false);
    }
    if (refusal.nullSize) {
      calls.emplace_back(*refusal.nullSize, true);
    }
    for (const auto& sizeAndNull : calls) {
      const int size = sizeAndNull.first;
      const bool null = sizeAndNull.second;
      SCOPED_TRACE(std::string(refusal.function) + ", size " + std::to_string(size) +
                   (null ? ", null buffer" : ""));
      fakes::netDriver.socketCalls = 0;
      fakes::netDriver.requests.clear();
      fakes::serialCalls.clear();
      const harness::BufferCall call = harness::callWithBuffer(
          64, [&](char* buffer) { return refusal.call(buffer, size); }, null);
      EXPECT_EQ(refusal.status, call.status);
      EXPECT_EQ(std::string(64, harness::MARK), call.buffer);
      if (refusal.line != nullptr) {
        EXPECT_TRUE(harness::logIs(call.log, {refusal.line(size)}));
      } else {
        EXPECT_EQ("", call.log);
      }
      EXPECT_EQ(0, fakes::netDriver.socketCalls);
      EXPECT_TRUE(fakes::netDriver.requests.empty());
      EXPECT_TRUE(fakes::serialCalls.empty());
      EXPECT_EQ(before, directories()) << "no file made or removed";
      EXPECT_EQ(stored, harness::readFile(paths::RESPONSE));
    }
  }
}

// ---- The kavoplex tool ----

using harness::tool;
using harness::ToolRun;
using harness::wirelessCard;

class Tool : public harness::SandboxTest {};

TEST_F(Tool, PrintsTheAnswerOrTheStatus) {
  harness::writeFile(paths::COUNTRY, "USA\n");
  const ToolRun country = tool("country");
  EXPECT_EQ(0, country.exitCode);
  EXPECT_EQ("USA\n", country.out);

  const ToolRun lang = tool("lang");
  EXPECT_EQ(1, lang.exitCode);
  EXPECT_EQ("", lang.out);
  EXPECT_EQ("kavoplex lang: failed, status -1\n", lang.err);

  const ToolRun json = tool("--json country");
  EXPECT_EQ(0, json.exitCode);
  EXPECT_EQ("{\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}}\n", json.out);
}

TEST_F(Tool, AllAsksEveryQuestion) {
  harness::writeFile(paths::COUNTRY, "USA");
  harness::writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all");
  EXPECT_EQ(1, all.exitCode) << "lang failed";
  EXPECT_NE(std::string::npos, all.out.find("country            USA\n")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("lang               (failed, status -1)\n"));
  EXPECT_NE(std::string::npos, all.out.find("usb                none\n"));
  EXPECT_NE(std::string::npos, all.out.find("mac                00:1a:2b:3c:4d:5e\n"));
  EXPECT_NE(std::string::npos, all.out.find("clock              valid, 20")) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("sync-time")) << "all must not set the clock";
  EXPECT_NE(std::string::npos, all.out.find("serial             SN42\n"));
  EXPECT_NE(std::string::npos, all.out.find("device-serial-id   (failed, status 3)\n"))
      << "the stand-in hardware library has no feature code to give";
  EXPECT_EQ(std::string::npos, all.out.find("fetch-serial")) << "all never fetches";

  const ToolRun json = tool("--json all");
  EXPECT_EQ(1, json.exitCode);
  EXPECT_NE(std::string::npos,
            json.out.find("\"country\":{\"ok\":true,\"status\":0,\"code\":\"USA\"}"));
  EXPECT_NE(std::string::npos, json.out.find("\"lang\":{\"ok\":false,\"status\":-1}"));
}

TEST_F(Tool, AnswersDeviceIdentityQuestions) {
  harness::mustRun("ip link set eth0 address 00:1a:2b:3c:4d:5e");
  harness::writeFile(paths::MODEL_NAME, "KVX-55Q9\n");
  const ToolRun deviceId = tool("device-id");
  EXPECT_EQ(0, deviceId.exitCode) << deviceId.err;
  char guid[KAVOPLEX_GUID_SIZE] = {};
  ASSERT_EQ(KAVOPLEX_GUID_OK, GetDeviceGuid(guid, sizeof guid));
  EXPECT_EQ(std::string(guid) + "\n", deviceId.out);

  const ToolRun seed = tool("new-seed");
  EXPECT_EQ(0, seed.exitCode) << seed.err;
  char stored[17] = {};
  ASSERT_EQ(0, readStrFromFile(paths::SEED_TIME, stored, 16));
  EXPECT_EQ(std::string(stored) + "\n", seed.out);
  EXPECT_GE(seed.out.size(), 12U) << "seconds and microseconds";

  const ToolRun urlGuid = tool("guid https://portal.example/");
  EXPECT_EQ(0, urlGuid.exitCode) << urlGuid.err;
  const std::string url = "https://portal.example/";
  ASSERT_EQ(KAVOPLEX_URL_GUID_OK,
            GetDeviceGuidwithUrl(url.c_str(), static_cast<int>(url.size()), guid, 37));
  EXPECT_EQ(std::string(guid) + "\n", urlGuid.out);

  const ToolRun noUrl = tool("guid");
  EXPECT_EQ(2, noUrl.exitCode);
  EXPECT_EQ("kavoplex guid: missing argument URL\nusage: kavoplex [--json] guid URL\n", noUrl.err);

  // A stored answer, so the serial questions of `all` find it at once and nothing waits.
  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all");
  EXPECT_NE(std::string::npos, all.out.find("device-id          " + deviceId.out)) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("new-seed")) << "all changes nothing";

  harness::removePath(paths::DEVICE_ID);
  harness::writeFile(paths::DEVICE_ID, "");
  const ToolRun shortRecord = tool("device-id");
  EXPECT_EQ(1, shortRecord.exitCode);
  EXPECT_EQ("", shortRecord.out);
  EXPECT_NE(std::string::npos, shortRecord.err.find("kavoplex device-id: failed, status -4\n"))
      << shortRecord.err;
}

TEST_F(Tool, TellsTheNetworkState) {
  links::set("wlan0", links::State::DOWN);
  links::set("eth0", links::State::DOWN);
  EXPECT_EQ("0 (none)\n", tool("net").out);
  EXPECT_EQ("no\n", tool("online").out);
  const ToolRun noWireless = tool("ssid");
  EXPECT_EQ(1, noWireless.exitCode);
  EXPECT_NE(std::string::npos, noWireless.err.find("kavoplex ssid: failed, status -1\n"));

  links::set("eth0", links::State::CONNECTED);
  EXPECT_EQ("1 (wired)\n", tool("net").out);
  EXPECT_EQ("yes\n", tool("online").out);

  links::set("wlan0", links::State::CONNECTED);
  const std::string card = wirelessCard("-70", "KavoHome");
  EXPECT_EQ("12 (wireless, bucket 2)\n", tool("net", card).out);
  EXPECT_EQ("10 (wireless, bucket 0 or 4)\n", tool("net", wirelessCard("-5", "KavoHome")).out);
  EXPECT_EQ("KavoHome\n", tool("ssid", card).out);
  EXPECT_EQ("KavoHome\n", tool("ssid wlan0", card).out);
  const ToolRun wired = tool("ssid eth0", card + " LOGLEVEL_LEVEL=31");
  EXPECT_EQ(1, wired.exitCode);
  EXPECT_NE(std::string::npos, wired.err.find("[kavoplex]GetSSID,ioctl: Operation not supported"));

  harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all", card);
  EXPECT_NE(std::string::npos, all.out.find("net                12 (wireless, bucket 2)\n"))
      << all.out;
  EXPECT_NE(std::string::npos, all.out.find("online             yes\n"));
  EXPECT_NE(std::string::npos, all.out.find("ssid               KavoHome\n"));
  links::reset("wlan0");
  links::reset("eth0");
}

TEST_F(Tool, ClockAndSyncTime) {
  const ToolRun clock = tool("clock");
  EXPECT_EQ(0, clock.exitCode);
  EXPECT_EQ(0U, clock.out.rfind("valid, 20", 0)) << clock.out;
  EXPECT_NE(std::string::npos, clock.out.find(" UTC\n")) << clock.out;

  // The time server's address, with nothing listening on it.
  harness::mustRun(std::string("ip address replace ") + KAVOPLEX_TIME_SERVER + "/32 dev lo");
  for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    unsetenv(proxy);
  }
  const ToolRun refused = tool("sync-time 1");
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_EQ("", refused.out);
  EXPECT_NE(std::string::npos, refused.err.find("kavoplex sync-time: failed, status 7\n"))
      << refused.err;

  const ToolRun notANumber = tool("sync-time soon");
  EXPECT_EQ(2, notANumber.exitCode);
  EXPECT_EQ(
      "kavoplex sync-time: SECONDS must be a whole number, not 'soon'\n"
      "usage: kavoplex [--json] sync-time [SECONDS]\n",
      notANumber.err);
}

// The tool runs with the stand-in hardware library and device-service SDK, as on a set that has
// them, answering from the environment.
TEST_F(Tool, FetchesTheSerialThenAnswersFromTheStoredOne) {
  setenv("HW_FEATURE_CODE", "FC01", 1);
  setenv("HW_CDN_INFO", "eu1", 1);
  const ToolRun unreachable = tool("fetch-serial");
  EXPECT_EQ(1, unreachable.exitCode);
  EXPECT_EQ("kavoplex fetch-serial: failed, status 3\n", unreachable.err);
  EXPECT_FALSE(harness::exists(paths::RESPONSE));

  setenv("QNSDK_DEV_SERIAL", "SN<42>&", 1);
  const ToolRun fetched = tool("fetch-serial");
  const ToolRun stored = tool("serial");
  const ToolRun id = tool("--json device-serial-id");
  unsetenv("QNSDK_DEV_SERIAL");
  unsetenv("HW_CDN_INFO");
  unsetenv("HW_FEATURE_CODE");
  EXPECT_EQ(0, fetched.exitCode) << fetched.err;
  EXPECT_EQ("SN<42>&\n", fetched.out);
  EXPECT_EQ("SN<42>&\n", stored.out);
  EXPECT_EQ(
      "{\"device-serial-id\":{\"ok\":true,\"status\":0,\"id\":\"FC01SN<42>&\",\"length\":11}}\n",
      id.out);
}

TEST_F(Tool, HelpListsSubcommandsAndUnknownOnesAreRefused) {
  const ToolRun help = tool("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* name : {"country", "lang", "usb", "mac", "net", "online", "ssid [IFACE]",
                           "device-id", "guid URL", "new-seed", "clock", "sync-time", "serial",
                           "fetch-serial", "device-serial-id", "all", "--json"}) {
    EXPECT_NE(std::string::npos, help.out.find(name)) << name;
  }
  const ToolRun unknown = tool("colour");
  EXPECT_EQ(2, unknown.exitCode);
  EXPECT_EQ(
      "kavoplex: unknown subcommand 'colour'\n"
      "usage: kavoplex [--json] SUBCOMMAND [ARGUMENT] (see kavoplex --help)\n",
      unknown.err);
}

}  // namespace

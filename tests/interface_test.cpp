// SPDX-License-Identifier: MIT
// The library's face to its callers: the dynamic symbol table, the header in C, and the refusal
// of a buffer too small before any work. The tool, its other face, has tool_test.cpp.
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
#include "net_driver.h"
#include "paths.h"
#include "serial_platform.h"

// Three faces of the library are tested. The symbol tests read the ELF file of the library that
// this process has loaded and look its names up by version. The refusal test runs a table of bad
// calls in a sandbox and compares buffer, log, fake drivers and directories with what they were
// before. The tool tests put input files, links or environment variables in place, run the
// kavoplex program and check its exit code and output, in places against an answer taken from the
// library in this process.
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
    "kavoplexVersion",
    "kavoplexMonitorNew",
    "kavoplexMonitorDescriptor",
    "kavoplexMonitorTimeout",
    "kavoplexMonitorDrain",
    "kavoplexMonitorFree",
};

// The names that a later release added, each at the version node of that release.
const std::set<std::string> ADDED_IN_1_1 = {"getWirelessSource",         "kavoplexAppId",
                                            "kavoplexResetAppIds",       "kavoplexLimitTracking",
                                            "kavoplexVersion",           "kavoplexMonitorNew",
                                            "kavoplexMonitorDescriptor", "kavoplexMonitorTimeout",
                                            "kavoplexMonitorDrain",      "kavoplexMonitorFree"};

// The defined global and weak names of a shared object's dynamic symbol table, leaving out the
// names of its version nodes (absolute symbols that the linker adds for each node).
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  // The whole file is read, because section headers and the section contents used below are found
  // by file offset and not by load address.
  std::ifstream in(path, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  // A file that cannot be opened gives an empty image and so an empty set, which fails the
  // comparison with the expected names instead of reading past the end.
  if (image.size() < sizeof(ElfW(Ehdr))) {
    return names;
  }
  // ElfW picks the 32-bit or 64-bit layout of this process, which fits because the library is
  // loaded into it.
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) {
      continue;
    }
    // For a dynamic symbol table, sh_link is the index of the section that holds its strings;
    // st_name below is a byte offset into that section.
    const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
    // Entry 0 of an ELF symbol table is reserved and names nothing.
    for (size_t s = 1; s < count; ++s) {
      // The binding is the upper four bits of st_info in both ELF classes, so the 32-bit macro
      // serves for 64-bit symbols too.
      const unsigned binding = ELF32_ST_BIND(symbols[s].st_info);
      // Undefined entries are the names that the library itself imports, from libc for example,
      // and are no part of what it offers.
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
  // If the address resolved to another object, such as the test program, the comparison below
  // would judge the wrong symbol table, so the test stops here.
  ASSERT_NE(std::string::npos, path.find("libkavoplex.so")) << path;
  // Comparing whole sets fails in both directions: on a promised name that is missing and on an
  // internal name that leaks out.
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

// The C side gathers its checks into one flag, so a failure here says that some check failed but
// not which.
TEST(Interface, HeaderServesCCallers) { EXPECT_EQ(0, kavoplex_header_in_c()); }

// ---- Buffers refused before anything is done ----

using harness::E;
using harness::Line;

// One function that writes a caller's buffer, called as (buffer, size), and how it refuses one.
struct Refusal {
  const char* function;
  // A plain function pointer takes the getters directly and also lambdas without captures, which
  // supply the extra arguments of functions such as GetSSID.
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

}  // namespace

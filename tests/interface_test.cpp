// The library's face to its callers: the dynamic symbol table, the header in C, and the tool.
#include <dlfcn.h>
#include <elf.h>
#include <kavoplex.h>
#include <link.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

extern "C" int kavoplex_header_in_c(void);

namespace {

// Every name that the library's header promises, and nothing more.
const std::set<std::string> EXPORTED = {
    "getCountryID",           "getLanguage",
    "getStoreStatus",         "HW_GetFullHWMac",
    "getParseFileSize",       "parse_DevSerial_File",
    "voplex_getDomainName",   "getDeviceSerialFromQuenMedia",
    "voplex_getDeviceSerial", "QN_DEVICE_GET_DEVICEID",
};

std::string loadedLibraryPath() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&getCountryID), &info);
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

// The defined global and weak names of a shared object's dynamic symbol table.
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
      if (symbols[s].st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
        names.insert(strings + symbols[s].st_name);
      }
    }
  }
  return names;
}

TEST(Interface, ExportsExactlyTheHeadersNames) {
  const std::string path = loadedLibraryPath();
  ASSERT_NE(std::string::npos, path.find("libkavoplex.so")) << path;
  EXPECT_EQ(EXPORTED, definedDynamicSymbols(path));
}

TEST(Interface, HeaderServesCCallers) { EXPECT_EQ(0, kavoplex_header_in_c()); }

// ---- The kavoplex tool ----

struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

ToolRun tool(const std::string& arguments) {
  std::string command;
  for (const char* p = KAVOPLEX_TEST_EMULATOR; *p != '\0'; ++p) {
    command += *p == ';' ? ' ' : *p;
  }
  command += std::string(" ") + KAVOPLEX_CLI + " " + arguments + " >/tmp/tool.out 2>/tmp/tool.err";
  const int exitCode = harness::run(command);
  return {exitCode, harness::readFile("/tmp/tool.out"), harness::readFile("/tmp/tool.err")};
}

class Tool : public harness::SandboxTest {};

TEST_F(Tool, PrintsTheAnswerOrTheStatus) {
  harness::writeFile("/tmp/am_tv_country", "USA\n");
  const ToolRun country = tool("country");
  EXPECT_EQ(0, country.exitCode);
  EXPECT_EQ("USA\n", country.out);

  const ToolRun lang = tool("lang");
  EXPECT_EQ(1, lang.exitCode);
  EXPECT_EQ("", lang.out);
  EXPECT_EQ("kavoplex lang: failed, status -1\n", lang.err);

  const ToolRun json = tool("--json country");
  EXPECT_EQ(0, json.exitCode);
  EXPECT_EQ("{\"status\": 0, \"value\": \"USA\"}\n", json.out);
}

TEST_F(Tool, AllAsksEveryQuestion) {
  harness::writeFile("/tmp/am_tv_country", "USA");
  harness::writeFile("/tmp/am_tv_mac_address", "00:1A:2B:3C:4D:5E\n");
  harness::writeFile("/data/device_serial.xml", "<response><devSerial>SN42</devSerial></response>");
  const ToolRun all = tool("all");
  EXPECT_EQ(0, all.exitCode);
  EXPECT_NE(std::string::npos, all.out.find("country            USA\n")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("lang               (failed, status -1)\n"));
  EXPECT_NE(std::string::npos, all.out.find("usb                none\n"));
  EXPECT_NE(std::string::npos, all.out.find("mac                00:1a:2b:3c:4d:5e\n"));
  EXPECT_NE(std::string::npos, all.out.find("serial             SN42\n"));
  EXPECT_NE(std::string::npos, all.out.find("device-serial-id   (failed, status 3)\n"))
      << "the stand-in hardware library has no feature code to give";
  EXPECT_EQ(std::string::npos, all.out.find("fetch-serial")) << "all never fetches";

  const ToolRun json = tool("--json all");
  EXPECT_EQ(0, json.exitCode);
  EXPECT_NE(std::string::npos, json.out.find("\"country\": {\"status\": 0, \"value\": \"USA\"}"));
  EXPECT_NE(std::string::npos, json.out.find("\"lang\": {\"status\": -1}"));
}

// The tool runs with the stand-in hardware library and device-service SDK, as on a set that has
// them, answering from the environment.
TEST_F(Tool, FetchesTheSerialThenAnswersFromTheStoredOne) {
  setenv("HW_FEATURE_CODE", "FC01", 1);
  setenv("HW_CDN_INFO", "eu1", 1);
  const ToolRun unreachable = tool("fetch-serial");
  EXPECT_EQ(1, unreachable.exitCode);
  EXPECT_EQ("kavoplex fetch-serial: failed, status 3\n", unreachable.err);
  EXPECT_FALSE(harness::exists("/data/device_serial.xml"));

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
  EXPECT_EQ("{\"status\": 0, \"value\": \"FC01SN<42>& (11 characters)\"}\n", id.out);
}

TEST_F(Tool, HelpListsSubcommandsAndUnknownOnesAreRefused) {
  const ToolRun help = tool("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* name : {"country", "lang", "usb", "mac", "serial", "fetch-serial",
                           "device-serial-id", "all", "--json"}) {
    EXPECT_NE(std::string::npos, help.out.find(name)) << name;
  }
  const ToolRun unknown = tool("colour");
  EXPECT_EQ(2, unknown.exitCode);
  EXPECT_EQ("kavoplex: unknown subcommand 'colour' (see kavoplex --help)\n", unknown.err);
}

}  // namespace

// The library's face to its callers: the dynamic symbol table, the header in C, and the tool.
#include <dlfcn.h>
#include <elf.h>
#include <kavoplex.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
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
    "getCountryID",    "getLanguage",    "getStoreStatus",
    "HW_GetFullHWMac", "SysTimeInvalid", "SyncTime",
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
  const ToolRun all = tool("all");
  EXPECT_EQ(0, all.exitCode);
  EXPECT_NE(std::string::npos, all.out.find("country            USA\n")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("lang               (failed, status -1)\n"));
  EXPECT_NE(std::string::npos, all.out.find("usb                none\n"));
  EXPECT_NE(std::string::npos, all.out.find("mac                00:1a:2b:3c:4d:5e\n"));
  EXPECT_NE(std::string::npos, all.out.find("clock              valid, 20")) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("sync-time")) << "all must not set the clock";

  const ToolRun json = tool("--json all");
  EXPECT_EQ(0, json.exitCode);
  EXPECT_NE(std::string::npos, json.out.find("\"country\": {\"status\": 0, \"value\": \"USA\"}"));
  EXPECT_NE(std::string::npos, json.out.find("\"lang\": {\"status\": -1}"));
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
  EXPECT_EQ("kavoplex sync-time: SECONDS must be a whole number, not 'soon'\n", notANumber.err);
}

TEST_F(Tool, HelpListsSubcommandsAndUnknownOnesAreRefused) {
  const ToolRun help = tool("--help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* name :
       {"country", "lang", "usb", "mac", "clock", "sync-time", "all", "--json"}) {
    EXPECT_NE(std::string::npos, help.out.find(name)) << name;
  }
  const ToolRun unknown = tool("colour");
  EXPECT_EQ(2, unknown.exitCode);
  EXPECT_EQ("kavoplex: unknown subcommand 'colour' (see kavoplex --help)\n", unknown.err);
}

}  // namespace

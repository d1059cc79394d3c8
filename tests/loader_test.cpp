// SPDX-License-Identifier: MIT
// Start cost: the library needs only the C library and the platform libraries to load; libcurl,
// libxml2, libcrypto and libnl are opened by the first function that needs them, and one that
// cannot be used fails only those functions. The failures are provoked at the boundary, in a
// process of its own (loader_child) whose library path leads to a stand-in of the library's SONAME.
#include <dlfcn.h>
#include <elf.h>
#include <kavoplex.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "links.h"
#include "paths.h"

namespace {

using harness::E;

// ---- What the library records in its own file ----

std::string imageOf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string libraryImage() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&getCountryID), &info);
  return imageOf(info.dli_fname != nullptr ? info.dli_fname : "");
}

// The section headers of an ELF image of this process's class, and the name of each.
struct Section {
  ElfW(Shdr) header;
  std::string name;
};

std::vector<Section> sectionsOf(const std::string& image) {
  std::vector<Section> sections;
  if (image.size() < sizeof(ElfW(Ehdr))) {
    return sections;
  }
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(image.data());
  const auto* headers = reinterpret_cast<const ElfW(Shdr)*>(image.data() + elf->e_shoff);
  const char* names = image.data() + headers[elf->e_shstrndx].sh_offset;
  for (int i = 0; i < elf->e_shnum; ++i) {
    sections.push_back({headers[i], names + headers[i].sh_name});
  }
  return sections;
}

// The names that the dynamic section's entries of one tag (DT_NEEDED, DT_SONAME) give, sorted.
std::vector<std::string> dynamicNames(const std::string& image, ElfW(Sxword) tag) {
  const std::vector<Section> sections = sectionsOf(image);
  std::vector<std::string> names;
  for (const Section& section : sections) {
    if (section.header.sh_type != SHT_DYNAMIC) {
      continue;
    }
    const char* strings = image.data() + sections[section.header.sh_link].header.sh_offset;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(image.data() + section.header.sh_offset);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == tag) {
        names.emplace_back(strings + entry->d_un.d_val);
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> neededLibraries(const std::string& image) {
  return dynamicNames(image, DT_NEEDED);
}

// The SONAME of a library file that the build found (a development link followed), as its own
// dynamic section gives it; empty if it gives none.
std::string sonameOf(const char* path) {
  const std::vector<std::string> names = dynamicNames(imageOf(path), DT_SONAME);
  return names.size() == 1 ? names.front() : "";
}

// The version node of the default definition of `symbol` in a library file that the build
// found, as its own version tables give it; empty if it gives none.
std::string versionOf(const char* path, const std::string& symbol) {
  // The bit of a version index that marks an older definition, which new links do not get.
  constexpr ElfW(Half) HIDDEN_VERSION = 0x8000;
  const std::string image = imageOf(path);
  const std::vector<Section> sections = sectionsOf(image);
  const auto find = [&](ElfW(Word) type) -> const Section* {
    for (const Section& section : sections) {
      if (section.header.sh_type == type) {
        return &section;
      }
    }
    return nullptr;
  };
  const Section* symbols = find(SHT_DYNSYM);
  const Section* versions = find(SHT_GNU_versym);
  const Section* definitions = find(SHT_GNU_verdef);
  if (symbols == nullptr || versions == nullptr || definitions == nullptr) {
    return "";
  }
  const char* names = image.data() + sections[symbols->header.sh_link].header.sh_offset;
  const auto* symbol0 =
      reinterpret_cast<const ElfW(Sym)*>(image.data() + symbols->header.sh_offset);
  const auto* version0 =
      reinterpret_cast<const ElfW(Half)*>(image.data() + versions->header.sh_offset);
  ElfW(Half) index = 0;
  for (size_t i = 0; i < symbols->header.sh_size / sizeof(ElfW(Sym)); ++i) {
    if (symbol0[i].st_shndx != SHN_UNDEF && symbol == names + symbol0[i].st_name &&
        (version0[i] & HIDDEN_VERSION) == 0) {
      index = version0[i];
    }
  }
  const char* versionNames = image.data() + sections[definitions->header.sh_link].header.sh_offset;
  size_t at = definitions->header.sh_offset;
  for (;;) {
    const auto* definition = reinterpret_cast<const ElfW(Verdef)*>(image.data() + at);
    if (index > VER_NDX_GLOBAL && definition->vd_ndx == index &&
        (definition->vd_flags & VER_FLG_BASE) == 0) {
      const auto* name =
          reinterpret_cast<const ElfW(Verdaux)*>(image.data() + at + definition->vd_aux);
      return versionNames + name->vda_name;
    }
    if (definition->vd_next == 0) {
      return "";
    }
    at += definition->vd_next;
  }
}

// The text of every dlopen note (owner "FDO", type 0x407c0c0a) in the .note.dlopen section.
std::string dlopenNotes(const std::string& image) {
  constexpr uint32_t DLOPEN_NOTE_TYPE = 0x407c0c0a;
  const auto padded = [](size_t size) { return (size + 3) & ~size_t{3}; };
  std::string text;
  for (const Section& section : sectionsOf(image)) {
    if (section.name != ".note.dlopen") {
      continue;
    }
    size_t at = section.header.sh_offset;
    const size_t end = at + section.header.sh_size;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(image.data() + at);
      const char* owner = image.data() + at + sizeof *note;
      const char* description = owner + padded(note->n_namesz);
      if (note->n_type == DLOPEN_NOTE_TYPE && std::string(owner) == "FDO") {
        text += std::string(description, strnlen(description, note->n_descsz));
      }
      at += sizeof *note + padded(note->n_namesz) + padded(note->n_descsz);
    }
  }
  return text;
}

// The jump slots of the procedure linkage table: the name each binds, and whether the library
// itself defines that name (an exported function reached through the table).
struct JumpSlot {
  std::string name;
  bool definedHere;
};

std::vector<JumpSlot> jumpSlots(const std::string& image) {
  const std::vector<Section> sections = sectionsOf(image);
  std::vector<JumpSlot> slots;
  for (const Section& section : sections) {
    const bool withAddend = section.name == ".rela.plt";
    if (!withAddend && section.name != ".rel.plt") {
      continue;
    }
    const Section& symbols = sections[section.header.sh_link];
    const char* names = image.data() + sections[symbols.header.sh_link].header.sh_offset;
    const auto* symbol =
        reinterpret_cast<const ElfW(Sym)*>(image.data() + symbols.header.sh_offset);
    const size_t entrySize = withAddend ? sizeof(ElfW(Rela)) : sizeof(ElfW(Rel));
    for (size_t at = 0; at + entrySize <= section.header.sh_size; at += entrySize) {
      // A Rela entry begins as a Rel entry does: offset, then the symbol and type.
      const auto* relocation =
          reinterpret_cast<const ElfW(Rel)*>(image.data() + section.header.sh_offset + at);
#if __ELF_NATIVE_CLASS == 64
      const ElfW(Sym)& bound = symbol[ELF64_R_SYM(relocation->r_info)];
#else
      const ElfW(Sym)& bound = symbol[ELF32_R_SYM(relocation->r_info)];
#endif
      if (bound.st_name != 0) {
        slots.push_back({names + bound.st_name, bound.st_shndx != SHN_UNDEF});
      }
    }
  }
  return slots;
}

// The library's own calls of its exported functions stay inside it: none goes through the
// procedure linkage table, where a program that defines the same name would take it over.
TEST(OwnCalls, NoExportedFunctionIsReachedThroughTheLinkageTable) {
  const std::vector<JumpSlot> slots = jumpSlots(libraryImage());
  std::vector<std::string> names;
  std::vector<std::string> exported;
  for (const JumpSlot& slot : slots) {
    names.push_back(slot.name);
    if (slot.definedHere) {
      exported.push_back(slot.name);
    }
  }
  // The table is read: the calls into the platform libraries are there.
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "getLogLevel"));
  EXPECT_EQ(std::vector<std::string>{}, exported);
}

// The sanitized builds add the sanitizers' runtimes, and only those.
std::vector<std::string> withoutSanitizerRuntimes(std::vector<std::string> needed) {
  needed.erase(std::remove_if(needed.begin(), needed.end(),
                              [](const std::string& name) {
                                return name.rfind("libasan.so.", 0) == 0 ||
                                       name.rfind("libubsan.so.", 0) == 0 ||
                                       name.rfind("libtsan.so.", 0) == 0;
                              }),
               needed.end());
  return needed;
}

// The C library and the three platform libraries, nothing else: in particular no libcurl,
// libxml2 or libcrypto (opened at first use) and no C++ runtime.
TEST(StartCost, TheLibraryNeedsOnlyTheCLibraryAndThePlatformLibraries) {
  std::vector<std::string> expected = {"libc.so.6", "libhw.so", "liblogLevel.so", "libqnsdk.so"};
#if defined(__arm__) && defined(__SSP_STRONG__)
  // On the set the stack protector's guard word lives in the C library's dynamic loader.
  expected.insert(expected.begin(), "ld-linux-armhf.so.3");
#endif
  EXPECT_EQ(expected, withoutSanitizerRuntimes(neededLibraries(libraryImage())));
}

// Shell scripts run the tool in loops: it starts as a C program asking through the library
// would, with the C++ runtime linked in. What that runtime may take from the C library's dynamic
// loader (its thread-local storage, the unwinder's object lookup) names the loader, which every
// process has mapped already.
TEST(StartCost, TheToolNeedsOnlyTheCLibraryAndTheLibrary) {
#if defined(__arm__)
  const std::string loader = "ld-linux-armhf.so.3";
#else
  const std::string loader = "ld-linux-x86-64.so.2";
#endif
  std::vector<std::string> found = withoutSanitizerRuntimes(neededLibraries(imageOf(KAVOPLEX_CLI)));
  found.erase(std::remove(found.begin(), found.end(), loader), found.end());
  EXPECT_EQ((std::vector<std::string>{"libc.so.6", "libkavoplex.so.1"}), found);
}

// Packaging tools learn from the library's note what it opens, since the linker no longer
// records it: the SONAMEs of the libraries that the build found, whichever releases they are.
TEST(StartCost, TheLibraryNamesTheLibrariesItOpensInItsDlopenNote) {
  const std::string notes = dlopenNotes(libraryImage());
  const std::regex sonames(R"re("soname":\[([^\]]*)\])re");
  const std::regex quoted(R"re("([^"]+)")re");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(notes.begin(), notes.end(), sonames);
       it != std::sregex_iterator(); ++it) {
    const std::string list = (*it)[1];
    for (auto name = std::sregex_iterator(list.begin(), list.end(), quoted);
         name != std::sregex_iterator(); ++name) {
      named.insert((*name)[1]);
    }
  }
  const char* const files[] = {KAVOPLEX_FOUND_LIBRARIES};
  std::set<std::string> found;
  for (const char* file : files) {
    found.insert(sonameOf(file));
  }
  EXPECT_EQ(std::size(files), found.size());
  EXPECT_EQ(0U, found.count(""));
  EXPECT_EQ(found, named) << notes;
}

// The note's priorities: the clock, the serial and the identity need their libraries for every
// answer, while the wireless getters answer through the wireless extensions without libnl.
TEST(StartCost, TheDlopenNoteSaysWhichLibrariesEachFeatureNeeds) {
  const std::string notes = dlopenNotes(libraryImage());
  const std::regex feature(
      R"re(\{"feature":"([^"]+)","description":"[^"]*","priority":"([^"]+)")re");
  std::map<std::string, std::string> priorities;
  for (auto it = std::sregex_iterator(notes.begin(), notes.end(), feature);
       it != std::sregex_iterator(); ++it) {
    priorities[(*it)[1]] = (*it)[2];
  }
  const std::map<std::string, std::string> expected = {{"clock", "required"},
                                                       {"serial", "required"},
                                                       {"identity", "required"},
                                                       {"nl80211", "recommended"}};
  EXPECT_EQ(expected, priorities) << notes;
}

// The version node at which the library looks each function up, as the build read it from the
// file of the library it found (kavoplex_libraries.h: "// TARGET: FILE", then a line per
// function): the one of the function's default definition there, the name alone.
TEST(StartCost, EachFunctionIsLookedUpAtItsDefaultVersionInTheLibraryFound) {
  std::ifstream header(KAVOPLEX_LIBRARIES_HEADER);
  ASSERT_TRUE(header) << KAVOPLEX_LIBRARIES_HEADER;
  const std::regex library(R"re(^// [^ ]+: (/[^ ]+)$)re");
  const std::regex function(
      R"re(^#define KAVOPLEX_VERSION_OF_([A-Za-z0-9_]+) (nullptr|"(.*)")$)re");
  std::string file;
  int functions = 0;
  for (std::string line; std::getline(header, line);) {
    std::smatch match;
    if (std::regex_match(line, match, library)) {
      file = match[1];
    } else if (std::regex_match(line, match, function)) {
      SCOPED_TRACE(line);
      ASSERT_FALSE(file.empty()) << "a function before its library";
      EXPECT_EQ(versionOf(file.c_str(), match[1]), match[3].str()) << file;
      ++functions;
    }
  }
  EXPECT_LT(10, functions);
}

// ---- First use, in a process of its own ----

class FirstUse : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::writeFile(paths::RESPONSE, "<response><devSerial>SN42</devSerial></response>");
  }

  struct Run {
    std::string output;
    std::string log;
  };

  // Runs the child with its library path led to `libraryPath` (none when empty), the log
  // gate letting error lines through and `more` variables.
  static Run runChild(const std::string& arguments, const std::string& libraryPath = "",
                      const std::vector<std::string>& more = {}) {
    std::string variables = "LOGLEVEL_LEVEL=31";
    const char* separator = std::string(KAVOPLEX_TEST_EMULATOR).empty() ? " " : ",";
    if (!libraryPath.empty()) {
      variables += separator + ("LD_LIBRARY_PATH=" + libraryPath);
    }
    for (const std::string& variable : more) {
      variables += separator + variable;
    }
    // Under an emulator the variables are for the emulated program, not the emulator.
    const std::string environment =
        std::string(KAVOPLEX_TEST_EMULATOR).empty() ? variables : "QEMU_SET_ENV=" + variables;
    harness::mustRun(environment + " " + KAVOPLEX_TEST_EMULATOR + " " + KAVOPLEX_LOADER_CHILD +
                     " " + arguments + " >/tmp/child.out 2>/tmp/child.err");
    return {harness::readFile("/tmp/child.out"), harness::readFile("/tmp/child.err")};
  }
};

// A directory holding an empty file of a library's SONAME: a library that cannot be loaded.
std::string unloadable(const std::string& soname) {
  std::string directory = "/tmp/unloadable-" + soname;
  harness::mustRun("mkdir -p " + directory);
  harness::writeFile(directory + "/" + soname, "");
  return directory;
}

struct UnusableCase {
  const char* name;
  std::string soname;
  std::string libraryPath;  // empty: an unloadable file of the SONAME
  const char* call;
  const char* output;
  std::string reason;                // the loader's reason, after the library's path
  std::vector<harness::Line> after;  // the call's own lines
};

// The loader's reason for a function that a library lacks at the version looked up (none: a
// library without version nodes).
std::string undefined(const std::string& symbol, const std::string& version) {
  return "undefined symbol: " + symbol + (version.empty() ? "" : ", version " + version);
}

// Each function that needs an unusable library fails with its usual status and line, after one
// line naming the library and the loader's reason; what needs another library still works. The
// library opens the SONAMEs of the libraries that the build found (a file of that name first in
// the library path is what it gets), and looks their functions up at the versions that those
// give them.
TEST_F(FirstUse, AnUnusableLibraryFailsOnlyTheFunctionsThatNeedIt) {
  const std::string curl = sonameOf(KAVOPLEX_FOUND_CURL);
  const std::string xml = sonameOf(KAVOPLEX_FOUND_XML);
  const std::string crypto = sonameOf(KAVOPLEX_FOUND_CRYPTO);
  const std::string setoptVersion = versionOf(KAVOPLEX_FOUND_CURL, "curl_easy_setopt");
  const std::string xmlInitVersion = versionOf(KAVOPLEX_FOUND_XML, "xmlInitParser");
  const std::string partialCurl = KAVOPLEX_PARTIAL_CURL_DIR;
  const std::string otherXml = KAVOPLEX_OTHER_BUILD_XML_DIR;
  std::vector<UnusableCase> cases = {
      {"libcurl unloadable",
       curl,
       "",
       "sync",
       "2\n",
       "file too short",
       {E("curl_easy_init failed")}},
      {"libcurl without curl_easy_setopt",
       curl,
       partialCurl,
       "sync",
       "2\n",
       undefined("curl_easy_setopt", setoptVersion),
       {E("curl_easy_init failed")}},
      {"libxml2 unloadable",
       xml,
       "",
       "parse",
       "3 \n",
       "file too short",
       {E("Parse /data/device_serial.xml failed.")}},
      {"libcrypto unloadable, device ID",
       crypto,
       "",
       "device-id",
       "-2\n",
       "file too short",
       {E("failed to calculate device_id")}},
      {"libcrypto unloadable, URL GUID",
       crypto,
       "",
       "url-guid",
       "-5 \n",
       "file too short",
       {E("failed to calculate device_guid")}},
      {"libcrypto unloadable, app ID",
       crypto,
       "",
       "app-id",
       "-5 \n",
       "file too short",
       {E("failed to calculate app_id")}},
  };
  // Another build's functions are told apart by their version nodes only: a libxml2 without
  // any (2.14 on) takes a function by its name, as a program linked against it would.
  if (!xmlInitVersion.empty()) {
    cases.push_back({"libxml2 of another build",
                     xml,
                     otherXml,
                     "parse",
                     "3 \n",
                     undefined("xmlInitParser", xmlInitVersion),
                     {E("Parse /data/device_serial.xml failed.")}});
  }
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = c.libraryPath.empty() ? unloadable(c.soname) : c.libraryPath;
    const Run run = runChild(c.call, directory);
    EXPECT_EQ(c.output, run.output);
    std::vector<harness::Line> lines = {E("Failed to load %s: %s/%s: %s", c.soname.c_str(),
                                          directory.c_str(), c.soname.c_str(), c.reason.c_str())};
    lines.insert(lines.end(), c.after.begin(), c.after.end());
    EXPECT_TRUE(harness::logIs(run.log, lines));
    harness::removePath(paths::DEVICE_ID);
  }
  // Without libcurl and libcrypto the response file is still read, without libxml2 the digests
  // are still formed.
  const Run parsed = runChild("parse", unloadable(crypto) + ":" + unloadable(curl));
  EXPECT_EQ("0 SN42\n", parsed.output);
  EXPECT_TRUE(harness::logIs(parsed.log, {E("device serial is SN42.")}));
  const Run digested = runChild("device-id", unloadable(xml));
  EXPECT_EQ("0\n", digested.output);
  EXPECT_TRUE(harness::logIs(digested.log, {}));
}

// Threads that make the process's first call at once all find the libraries loaded, and all
// answer as one call alone does.
TEST_F(FirstUse, ThreadsMakingTheFirstCallAtOnceAllAnswer) {
  constexpr int THREADS = 16;
  char guid[KAVOPLEX_GUID_SIZE] = {};
  const char url[] = "http://portal.test/";
  // Also creates the seed-time file, which the threads then only read.
  ASSERT_EQ(KAVOPLEX_URL_GUID_OK, GetDeviceGuidwithUrl(url, sizeof url - 1, guid, sizeof guid));
  const Run run = runChild("threads " + std::to_string(THREADS));
  std::string expected;
  for (int i = 0; i < THREADS; ++i) {
    expected += std::string("0 SN42 0 ") + guid + "\n";
  }
  EXPECT_EQ(expected, run.output);
  std::vector<harness::Line> lines(THREADS, E("device serial is SN42."));
  EXPECT_TRUE(harness::logIs(run.log, lines));
}

// ---- libnl, for the wireless probes where the wireless extensions are refused ----

// The child with a connected wlan0 whose card the preloaded fake driver shows, answering for it
// through `api` (wext, nl80211 or both).
class WirelessFirstUse : public FirstUse {
 protected:
  void SetUp() override {
    FirstUse::SetUp();
    links::set("wlan0", links::State::CONNECTED);
  }
  static Run runNetwork(const std::string& api, const std::string& libraryPath = "",
                        const std::string& rounds = "1") {
    harness::writeFile("/tmp/wireless-state",
                       "card=wlan0\nlevel=-58\napi=" + api + "\nessid=KavoHome");
    return runChild("network " + rounds, libraryPath,
                    {std::string("LD_PRELOAD=") + KAVOPLEX_FAKE_WIRELESS_LIBRARY,
                     "ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0",
                     "KAVOPLEX_FAKE_WIRELESS_STATE=/tmp/wireless-state"});
  }
};

// Wireless extensions that answer never open libnl; nl80211 opens it and gives the same answers.
TEST_F(WirelessFirstUse, LibnlIsOpenedOnlyWhereTheWirelessExtensionsAreRefused) {
  const std::string nl = sonameOf(KAVOPLEX_FOUND_NL);
  const std::string genl = sonameOf(KAVOPLEX_FOUND_GENL);
  struct Case {
    const char* api;
    std::string output;
  };
  for (const Case& c :
       {Case{"wext", "0 13 1 0 KavoHome\nloaded:\n"}, Case{"both", "0 13 1 0 KavoHome\nloaded:\n"},
        Case{"nl80211", "0 13 1 0 KavoHome\nloaded: " + nl + " " + genl + "\n"}}) {
    SCOPED_TRACE(c.api);
    const Run run = runNetwork(c.api);
    EXPECT_EQ(c.output, run.output);
    EXPECT_TRUE(harness::logIs(run.log, {}));
  }
}

// Without libnl, a refused request fails as it always did: the line that names what could not
// be loaded comes once in the process, at the first call that needed it, and every call's own
// lines as they always were (NetworkOk's none).
TEST_F(WirelessFirstUse, WithoutLibnlTheRefusedRequestsFailAsBefore) {
  const std::string nl = sonameOf(KAVOPLEX_FOUND_NL);
  const std::string genl = sonameOf(KAVOPLEX_FOUND_GENL);
  struct Case {
    std::string soname;
    std::string loaded;  // libnl itself stays loaded when only its generic netlink part fails
  };
  for (const Case& c : {Case{nl, "loaded:\n"}, Case{genl, "loaded: " + nl + "\n"}}) {
    const char* soname = c.soname.c_str();
    SCOPED_TRACE(soname);
    const std::string directory = unloadable(soname);
    const Run run = runNetwork("nl80211", directory, "3");
    const std::string round = "0 10 0 -1 \n";
    EXPECT_EQ(round + round + round + c.loaded, run.output);
    const harness::Line quality = E("failed to get quality, result=%d", 4);
    const harness::Line name = E("[kavoplex]GetSSID,ioctl: Operation not supported");
    EXPECT_TRUE(harness::logIs(
        run.log, {E("Failed to load %s: %s/%s: file too short", soname, directory.c_str(), soname),
                  quality, name, quality, name, quality, name}));
  }
}

}  // namespace

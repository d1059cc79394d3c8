// SPDX-License-Identifier: MIT
// What the project's documents promise of the tool and the library, held to the built and
// installed tree: the manual pages (clean to man and mandoc, an entry for every subcommand and
// option, a section for every exported name, found by man from an installed tree moved
// elsewhere), the bash completion offering the words of each command's --help, the README's API
// table as a renderer reads it, and docs/HACKING.md's command for running the tool by hand in the
// simulated set.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "paths.h"
#include "tool_process.h"

namespace {

using ::testing::HasSubstr;

using harness::ToolRun;

// A set whose country file holds "USA", which the installed tool is asked.
class Documents : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    harness::writeFile(paths::COUNTRY, "USA");
  }
};
// The installed tree, moved: the tool runs, and man finds and renders its pages.
class InstalledTree : public Documents {};
// The completion that bash-completion loads from the installed tree.
class BashCompletion : public Documents {};
// The manual pages against the tool's subcommands and options and the library's names.
class ManualPages : public Documents {};
// The README's API table, a row for every exported name.
class ReadmeApiTable : public Documents {};
// docs/HACKING.md's command for the simulated set, run as it stands.
class HackingSetCommand : public Documents {};

// ---- The installed tree and its manual pages ----

// man's own complaints about a page, rendered at a fixed width, and mandoc's, to its style checks
// (a missing date, a malformed header, an input line over 80 bytes); empty when there are none.
std::string manWarnings(const std::string& page) {
  const int status = harness::run("MANWIDTH=80 man --warnings -l '" + page +
                                  "' >/tmp/man.out 2>/tmp/man.err && "
                                  "mandoc -T lint -W style '" +
                                  page + "' >>/tmp/man.err 2>&1");
  return (status == 0 ? "" : "exit " + std::to_string(status) + ": ") +
         harness::readFile("/tmp/man.err");
}

// The names the library exports, as its version script lists them in every version node (the
// local pattern "*" is no name).
std::vector<std::string> exportedNames() {
  std::ifstream script(std::string(KAVOPLEX_SOURCE_DIR) + "/src/kavoplex.map");
  const std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  std::vector<std::string> names;
  const std::regex name(R"(\n\s*([A-Za-z_][A-Za-z0-9_]*);)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// Installed, then moved: the tool finds its library, and the library the platform libraries,
// from where they now are, with no search path from the environment.
TEST_F(InstalledTree, WorksAfterItIsMoved) {
  harness::removePath("/tmp/installed");
  harness::removePath("/tmp/moved");
  harness::mustRun(std::string("cmake --install ") + KAVOPLEX_BUILD_DIR +
                   " --prefix /tmp/installed >/dev/null && mv /tmp/installed /tmp/moved");
  const std::string moved =
      std::string("env -u LD_LIBRARY_PATH ") + KAVOPLEX_TEST_EMULATOR + " /tmp/moved/bin/kavoplex";
  EXPECT_EQ(0, harness::run(moved + " country >/tmp/moved.out 2>&1"));
  EXPECT_EQ("USA\n", harness::readFile("/tmp/moved.out"));

  for (const char* page :
       {"/tmp/moved/share/man/man1/kavoplex.1.gz", "/tmp/moved/share/man/man3/kavoplex.3.gz",
        "/tmp/moved/share/man/man3/kavoplex_monitor.3.gz",
        "/tmp/moved/share/man/man1/kavoplex-sim.1.gz"}) {
    EXPECT_EQ("", manWarnings(page)) << page;
  }
  // man 3 NAME finds its page for every name of the interface: kavoplex(3), or the change
  // monitor's own.
  for (const std::string& name : exportedNames()) {
    EXPECT_EQ(0, harness::run("MANWIDTH=80 man -M /tmp/moved/share/man 3 " + name +
                              " 2>&1 | grep -Eq '^KAVOPLEX(_MONITOR)?\\(3\\)'"))
        << "man 3 " << name;
  }
  harness::removePath("/tmp/moved");
}

// Bash completion as an installed tree gives it: bash-completion loads each command's file when
// it is first completed, and the file asks the installed command's --help for the words.
TEST_F(BashCompletion, OffersTheHelpsWords) {
  harness::removePath("/tmp/completed");
  harness::mustRun(
      std::string("cmake --install ") + KAVOPLEX_BUILD_DIR +
      " --prefix /tmp/completed >/dev/null && mkdir /tmp/completed/wrapped && "
      "printf '#!/bin/sh\\nexec %s /tmp/completed/bin/kavoplex \"$@\"\\n' '" +
      KAVOPLEX_TEST_EMULATOR +
      "' >/tmp/completed/wrapped/kavoplex && chmod +x /tmp/completed/wrapped/kavoplex");
  // Completes the last word of the line given as $1, as bash does at a TAB.
  harness::writeFile("/tmp/complete.sh", R"sh(
source /usr/share/bash-completion/bash_completion
COMP_LINE=$1 COMP_POINT=${#1}
read -r -a COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
__load_completion "${COMP_WORDS[0]}" || exit 1
$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
)sh");
  struct Case {
    const char* line;
    const char* words;
  };
  const Case cases[] = {
      {"kavoplex ",
       "all app-id clock country device-id device-serial-id fetch-serial guid lang mac net "
       "new-seed online reset-app-ids serial ssid sync-time usb watch"},
      {"kavoplex --j", "--json"},
      {"kavoplex lang --", "-- --count --help --interval --json --version"},
      {"kavoplex ssid ", "eth0 eth0-peer lo wlan0 wlan0-peer"},
      {"kavoplex --json watch --interval 200 ",
       "app-id clock country device-id device-serial-id guid lang mac net online serial ssid usb"},
      {"kavoplex-sim --eth ", "down no-carrier none up"},
      {"kavoplex-sim --wifi ", "no-level none"},
      {"kavoplex-sim --ti", "--time-date --time-server --time-status --timeline --timeline-loop"},
      {"kavoplex-sim --country DEU -- kavoplex watch n", "net"},
      {"kavoplex-sim --eth none kavoplex --j", "--json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(0, harness::run(std::string("env XDG_DATA_DIRS=/tmp/completed/share "
                                          "PATH=/tmp/completed/wrapped:/tmp/completed/bin:$PATH "
                                          "bash /tmp/complete.sh '") +
                              c.line + "' >/tmp/completed.out 2>&1"));
    EXPECT_EQ(std::string(c.words) + "\n", harness::readFile("/tmp/completed.out"));
  }
  harness::removePath("/tmp/completed");
}

// The manual pages say what the tool and the library offer: every subcommand and option, and a
// section for each function.
TEST_F(ManualPages, CoverTheToolAndTheLibrary) {
  const std::string pages = std::string(KAVOPLEX_BUILD_DIR) + "/man/kavoplex.";
  ASSERT_EQ("", manWarnings(pages + "1"));
  const std::string tool = harness::readFile("/tmp/man.out");
  // An entry's tag starts the line, indented by seven columns (groff 1.24: five).
  for (const char* name : {"country",
                           "lang",
                           "usb",
                           "mac",
                           "net",
                           "online",
                           "ssid",
                           "device-id",
                           "guid",
                           "new-seed",
                           "app-id",
                           "reset-app-ids",
                           "clock",
                           "sync-time",
                           "serial",
                           "fetch-serial",
                           "device-serial-id",
                           "all",
                           "watch",
                           "--json",
                           "--interval",
                           "--count",
                           "--help",
                           "--version"}) {
    EXPECT_TRUE(
        std::regex_search(tool, std::regex("\n {5,7}([^ \n]+, )?" + std::string(name) + "\\b")))
        << name << " has no entry of its own";
  }
  const std::vector<std::string> names = exportedNames();
  ASSERT_FALSE(names.empty()) << "src/kavoplex.map lists no names";
  // Each name on its page: the change monitor's on kavoplex_monitor(3), the others on
  // kavoplex(3).
  for (const char* pageName : {"kavoplex", "kavoplex_monitor"}) {
    const std::string page = pageName;
    const std::string path = std::string(KAVOPLEX_BUILD_DIR) + "/man/" + page + ".3";
    ASSERT_EQ("", manWarnings(path));
    const std::string library = harness::readFile("/tmp/man.out");
    // The page's own NAME section, up to the next heading (the rendered one is hyphenated where
    // it wraps).
    const std::string source = harness::readFile(path);
    const size_t nameAt = source.find(".SH NAME\n") + std::strlen(".SH NAME\n");
    const std::string nameSection = source.substr(nameAt, source.find("\n.SH", nameAt) - nameAt);
    for (const std::string& name : names) {
      if ((name.rfind("kavoplexMonitor", 0) == 0) != (page == "kavoplex_monitor")) {
        continue;
      }
      EXPECT_TRUE(std::regex_search(nameSection, std::regex("\\b" + name + "\\b")))
          << name << " is not in the NAME section of " << page;
      EXPECT_TRUE(
          std::regex_search(library, std::regex("\n   (?=[^ ])[^\n]*\\b" + name + "\\b[^\n]*\n")))
          << name << " has no section of its own in " << page;
    }
  }
}

// ---- The documents' API table and their command for the simulated set ----

std::string sourceFile(const std::string& path) {
  std::ifstream file(std::string(KAVOPLEX_SOURCE_DIR) + "/" + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The first cells of the rows of every table in a Markdown text whose first column is headed
// `heading`, as a renderer takes them: a table is a row of cells, a delimiter row under it, and
// the rows that follow up to a line that is no row (a blank line ends the table; the rows after
// it are a paragraph of pipes).
std::vector<std::string> tableFirstCells(const std::string& text, const std::string& heading) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  const std::regex delimiterRow(R"(\|(\s*:?-+:?\s*\|)+\s*)");
  std::vector<std::string> cells;
  for (size_t at = 0; at + 1 < lines.size(); ++at) {
    if (lines[at].rfind("| " + heading + " |", 0) != 0 ||
        !std::regex_match(lines[at + 1], delimiterRow)) {
      continue;
    }
    for (at += 2; at < lines.size() && lines[at].rfind('|', 0) == 0; ++at) {
      cells.push_back(lines[at].substr(1, lines[at].find('|', 1) - 1));
    }
  }
  return cells;
}

// Every exported name has a row of its own in the README's API tables (the library's and the
// change monitor's), as they render.
TEST_F(ReadmeApiTable, HasARowForEveryExportedName) {
  const std::vector<std::string> cells = tableFirstCells(sourceFile("README.md"), "Function");
  const std::vector<std::string> names = exportedNames();
  ASSERT_FALSE(names.empty()) << "src/kavoplex.map lists no names";
  for (const std::string& name : names) {
    const std::regex row("^ *`" + name + "[(`]");
    EXPECT_TRUE(std::any_of(cells.begin(), cells.end(),
                            [&](const std::string& cell) { return std::regex_search(cell, row); }))
        << name << " has no row in an API table of README.md that renders";
  }
}

// The command docs/HACKING.md gives for running this build's tool by hand in the simulated set:
// its ARM command in the ARM build; in the native build the same with the native tool.
std::string documentedSetCommand() {
  const std::string text = sourceFile("docs/HACKING.md");
  std::smatch found;
  if (!std::regex_search(text, found,
                         std::regex("`(scripts/sandbox --set [^`]*) qemu-arm -L / "
                                    "build/armhf/cli/kavoplex all`"))) {
    return "";
  }
  const bool arm = !std::string(KAVOPLEX_TEST_EMULATOR).empty();
  return found[1].str() +
         (arm ? " qemu-arm -L / build/armhf/cli/kavoplex" : std::string(" ") + KAVOPLEX_CLI);
}

// Run from the top of the tree as the document says; inside this test's sandbox the set is
// prepared in it directly. Everything the set added is taken away again afterwards (its time
// server ends with the command).
TEST_F(HackingSetCommand, RunsTheSimulatedSet) {
  const std::string command = documentedSetCommand();
  ASSERT_NE("", command)
      << "docs/HACKING.md gives no command for the ARM tool in the simulated set";
  if (!std::string(KAVOPLEX_TEST_EMULATOR).empty() &&
      std::string(KAVOPLEX_BUILD_DIR) != std::string(KAVOPLEX_SOURCE_DIR) + "/build/armhf") {
    GTEST_SKIP() << "the documented command runs the build in build/armhf, not this one";
  }
  // The set adds these addresses itself; earlier tests may have left them, and later ones do
  // not expect them.
  const std::string clearAddresses =
      "ip address flush dev eth0; ip address flush dev wlan0; ip address flush dev lo; "
      "ip address add 127.0.0.1/8 dev lo; ";
  const auto inSet = [&](const std::string& arguments) {
    harness::run(clearAddresses + "cd " + KAVOPLEX_SOURCE_DIR +
                 " && ASAN_OPTIONS=${ASAN_OPTIONS}:verify_asan_link_order=0 " + command + " " +
                 arguments + " >/tmp/set.out 2>/tmp/set.err; echo $? >/tmp/set.status; " +
                 "umount /tmp/mnt/usb/sda1; " + clearAddresses);
    return ToolRun{std::stoi(harness::readFile("/tmp/set.status")),
                   harness::readFile("/tmp/set.out"), harness::readFile("/tmp/set.err")};
  };
  const ToolRun all = inSet("all");
  EXPECT_EQ(0, all.exitCode) << all.err;
  EXPECT_THAT(all.out, HasSubstr("net                13 (wireless, bucket 3)\n"));
  EXPECT_THAT(all.out, HasSubstr("ssid               KavoHome\n"));
  EXPECT_THAT(all.out,
              HasSubstr("device-serial-id   KVX55Q9FC0001KVX2026A0001B7F3 (29 characters)\n"));
  EXPECT_EQ("", all.err);
  const ToolRun sync = inSet("sync-time");
  EXPECT_EQ("kavoplex sync-time: failed, status 101\n", sync.err)
      << "the time server of this build answers, and the sandbox may not set the clock";
}

}  // namespace

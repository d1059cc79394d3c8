// SPDX-License-Identifier: MIT
// How `kavoplex watch` follows the wireless driver, which sends no event for its signal level:
// the watch asks the driver's own answers at the interval and asks the library's wireless
// questions again only when those answers changed. The card is the preloadable fake driver's,
// whose state file the tests replace while the watch runs.
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "links.h"
#include "tool_process.h"

namespace {

using harness::changesSeen;
using harness::wirelessCard;

class Watch : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    links::reset("eth0");
    links::reset("wlan0");
  }
};

// The state file that the environment of wirelessCard gives the fake driver.
std::string stateFileOf(const std::string& environment) {
  const std::string name = "KAVOPLEX_FAKE_WIRELESS_STATE=";
  return environment.substr(environment.find(name) + name.size());
}

// The card's state replaced whole, as the driver's state changes at once.
std::string replaceCard(const std::string& environment, const std::string& state) {
  const std::string file = stateFileOf(environment);
  return "printf '" + state + "' >" + file + ".new && mv " + file + ".new " + file;
}

// The tool started with `arguments` and the card's environment, `change` (shell commands) made a
// second later; the tool's run once it has ended by itself, or has been ended after 20 s.
harness::ToolRun watchWhile(const std::string& arguments, const std::string& environment,
                            const std::string& change) {
  const int exitCode = harness::run(
      "env " + environment + " timeout 20 " + KAVOPLEX_TEST_EMULATOR + " " + KAVOPLEX_CLI + " " +
      arguments + " >/tmp/tool.out 2>/tmp/tool.err & sleep 1; " + change + "; wait $!");
  return {exitCode, harness::readFile("/tmp/tool.out"), harness::readFile("/tmp/tool.err")};
}

struct DriverCase {
  const char* what;
  const char* question;
  std::string after;  // the card's state once changed
  std::vector<std::string> lines;
};

// Each change of what the driver reports shows within an interval, though no event tells of it.
TEST_F(Watch, FollowsTheDriversAnswersAtTheInterval) {
  const DriverCase cases[] = {
      {"signal fades",
       "net",
       "card=wlan0\\nlevel=-88\\nessid=KavoHome",
       {"net: 13 (wireless, bucket 3)", "net: 10 (wireless, bucket 0 or 4)"}},
      {"signal loses its level",
       "online",
       "card=wlan0\\nlevel=none\\nessid=KavoHome",
       {"online: yes", "online: no"}},
      {"network renamed",
       "ssid",
       "card=wlan0\\nlevel=-58\\nessid=Salle 2",
       {"ssid: KavoHome", "ssid: Salle 2"}},
      {"card gone", "ssid", "", {"ssid: KavoHome", "ssid: failed, status -1"}},
  };
  harness::mustRun("ip address add " + std::string(links::addressesOf("wlan0").ipv4) +
                   " dev wlan0 && " + "ip link set wlan0 up");
  ASSERT_TRUE(links::reachesOperstate("wlan0", "up"));
  for (const DriverCase& c : cases) {
    const std::string card = wirelessCard("-58", "KavoHome");
    const harness::ToolRun run =
        watchWhile(std::string("watch --interval 50 --count 2 ") + c.question, card,
                   replaceCard(card, c.after));
    EXPECT_EQ(0, run.exitCode) << c.what << " (124: not seen)\n" << run.err;
    EXPECT_EQ(c.lines, changesSeen(run.out)) << c.what;
  }
}

// Standing still, the driver's answers alone are asked at the interval: the library's log (every
// line let through) shows each asking of the network status, which logs a failure while no link has
// an address (its answer "0"), once at the start and once more after the signal level changed.
TEST_F(Watch, AsksTheLibraryAgainOnlyWhenTheDriversAnswerChanged) {
  const std::string card = wirelessCard("-58", "KavoHome");
  const harness::ToolRun run = watchWhile(
      "watch --interval 10 net", "LOGLEVEL_LEVEL=37 " + card,
      replaceCard(card, "card=wlan0\\nlevel=-70\\nessid=KavoHome") + "; sleep 1; kill -TERM $!");
  EXPECT_EQ(0, run.exitCode) << run.err;
  size_t asked = 0;
  for (size_t at = 0; (at = run.err.find("no interface has ip!", at)) != std::string::npos; ++at) {
    ++asked;
  }
  EXPECT_EQ(2U, asked) << run.err;
  EXPECT_EQ(std::vector<std::string>({"net: 0 (none)"}), changesSeen(run.out)) << run.out;
}

}  // namespace

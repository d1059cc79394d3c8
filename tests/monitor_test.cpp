// SPDX-License-Identifier: MIT
// The change monitor as a caller meets it: a poll loop on its descriptor with its timeout, real
// files, links and mounts changed underneath, and the wireless card of the tests' fake driver.
#include <fcntl.h>
#include <kavoplex.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "harness.h"
#include "links.h"
#include "monitor_loop.h"
#include "net_driver.h"
#include "paths.h"

namespace {

using harness::comingMs;
using harness::MonitorLoop;
using harness::mustRun;
using harness::quietMs;
using harness::writeFile;

// The file replaced whole by rename, as the middleware and the library write.
void replaceFile(const std::string& path, const std::string& bytes) {
  writeFile(path + ".new", bytes);
  ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str())) << path;
}

fakes::WirelessCard card(int8_t level, const std::string& essid) {
  fakes::WirelessCard wlan0;
  wlan0.name = "wlan0";
  wlan0.level = level;
  wlan0.essid = essid;
  return wlan0;
}

// The set every test starts from: the middleware's files, the stored serial, wlan0's card, both
// links down.
void prepareSet() {
  writeFile(paths::COUNTRY, "USA");
  writeFile(paths::LANGUAGE, "eng");
  writeFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n");
  writeFile(paths::MODEL_NAME, "KVX-55Q9\n");
  writeFile(paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>");
  fakes::netDriver.cards = {card(-58, "KavoHome")};
  links::reset("eth0");
  links::reset("wlan0");
}

class Monitor : public harness::SandboxTest {
 protected:
  void SetUp() override {
    harness::SandboxTest::SetUp();
    prepareSet();
  }
};

// One topic's change, and a change beside it that leaves its answer as it was.
struct TopicCase {
  const char* what;
  unsigned topic;
  std::function<void()> prepare;  // the state the monitor starts in
  std::function<void()> same;     // events, but the same answer
  std::function<void()> change;   // another answer
};

// Each topic is reported once for a change of its answer, and not for an event that leaves the
// answer as it was: a file rewritten with the same bytes, a link event that keeps the status, a
// signal that stays in its bucket, another mount.
TEST_F(Monitor, ReportsAChangedAnswerOnceAndTheSameAnswerNever) {
  const auto nothing = [] {};
  const TopicCase cases[] = {
      {"country replaced", KAVOPLEX_TOPIC_COUNTRY, nothing,
       [] { replaceFile(paths::COUNTRY, "USA"); }, [] { replaceFile(paths::COUNTRY, "FRA"); }},
      {"language written in place", KAVOPLEX_TOPIC_LANGUAGE, nothing,
       [] { writeFile(paths::LANGUAGE, "eng"); }, [] { writeFile(paths::LANGUAGE, "fre"); }},
      {"language removed", KAVOPLEX_TOPIC_LANGUAGE, nothing, [] { chmod(paths::LANGUAGE, 0644); },
       [] { harness::removePath(paths::LANGUAGE); }},
      {"language renamed away", KAVOPLEX_TOPIC_LANGUAGE, nothing,
       [] { writeFile("/tmp/am_tv_lang.old", "eng"); },
       [] { rename(paths::LANGUAGE, "/tmp/am_tv_lang.old"); }},
      {"MAC address", KAVOPLEX_TOPIC_MAC, nothing,
       [] { replaceFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5E\n"); },
       [] { replaceFile(paths::MAC_ADDRESS, "00:1A:2B:3C:4D:5F\n"); }},
      {"stick mounted", KAVOPLEX_TOPIC_STORAGE,
       [] { mustRun("mkdir -p /tmp/mnt/usb/sda1 /tmp/other"); },
       [] { mustRun("mount -t tmpfs other /tmp/other && umount /tmp/other"); },
       [] { mustRun("mount -t tmpfs usb /tmp/mnt/usb/sda1"); }},
      {"wired link down", KAVOPLEX_TOPIC_NETWORK,
       [] { links::set("eth0", links::State::CONNECTED); },
       [] { mustRun("ip link set eth0 mtu 1400"); }, [] { mustRun("ip link set eth0 down"); }},
      {"signal fades", KAVOPLEX_TOPIC_NETWORK, [] { links::set("wlan0", links::State::CONNECTED); },
       [] { fakes::netDriver.cards = {card(-60, "KavoHome")}; },
       [] { fakes::netDriver.cards = {card(-88, "KavoHome")}; }},
      {"network renamed", KAVOPLEX_TOPIC_SSID, nothing,
       [] { fakes::netDriver.cards = {card(-70, "KavoHome")}; },
       [] { fakes::netDriver.cards = {card(-70, "Salle 2")}; }},
      {"device ID record replaced", KAVOPLEX_TOPIC_DEVICE_ID,
       [] { writeFile(paths::DEVICE_ID, "0123456789abcdef001a"); },
       [] { replaceFile(paths::DEVICE_ID, "0123456789abcdef001a"); },
       [] { replaceFile(paths::DEVICE_ID, "fedcba9876543210001a"); }},
      {"new seed", KAVOPLEX_TOPIC_URL_GUID,
       [] { writeFile(paths::SEED_TIME, std::string("170000000012345\0", 16)); },
       [] { replaceFile(paths::MODEL_NAME, "KVX-55Q9\n"); },
       [] { EXPECT_EQ(KAVOPLEX_SEED_OK, harness::inNewProcess(GenerateSystemTime)); }},
      {"application identifiers reset", KAVOPLEX_TOPIC_APP_ID,
       [] { writeFile(paths::APP_SECRET, std::string(KAVOPLEX_APP_SECRET_SIZE, '\x11')); },
       [] { replaceFile(paths::APP_SECRET, std::string(KAVOPLEX_APP_SECRET_SIZE, '\x11')); },
       [] { EXPECT_EQ(KAVOPLEX_APP_RESET_OK, harness::inNewProcess(kavoplexResetAppIds)); }},
      {"stored serial", KAVOPLEX_TOPIC_SERIAL, nothing,
       [] { replaceFile(paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>"); },
       [] { replaceFile(paths::RESPONSE, "<response><devSerial>SN2</devSerial></response>"); }},
  };
  for (const TopicCase& c : cases) {
    SCOPED_TRACE(c.what);
    prepareSet();
    c.prepare();
    MonitorLoop watcher(c.topic, 20);
    EXPECT_EQ(std::vector<unsigned>{}, watcher.reportsFor(quietMs())) << "at the start";
    c.same();
    EXPECT_EQ(std::vector<unsigned>{}, watcher.reportsFor(quietMs())) << "the same answer";
    c.change();
    EXPECT_EQ(c.topic, watcher.nextReport(comingMs()));
    EXPECT_EQ(std::vector<unsigned>{}, watcher.reportsFor(quietMs())) << "reported twice";
    harness::run("umount /tmp/mnt/usb/sda1 2>/dev/null");
  }
}

// A change from one failure to another is a change: the status differs.
TEST_F(Monitor, ReportsAFailureThatBecomesAnother) {
  writeFile(paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>");
  harness::removePath(paths::RESPONSE);
  MonitorLoop watcher(KAVOPLEX_TOPIC_SERIAL);
  replaceFile(paths::RESPONSE, "<response/>");  // 1 no file, then 3 no serial in it
  EXPECT_EQ(KAVOPLEX_TOPIC_SERIAL, watcher.nextReport(comingMs()));
  char serial[KAVOPLEX_SERIAL_SIZE];
  EXPECT_EQ(KAVOPLEX_SERIAL_NOT_FOUND, voplex_getDeviceSerial(serial, sizeof serial));
}

// Changes made together, a few milliseconds apart, are one report; a stream of them still brings
// reports while it lasts: a group ends at the latest 50 ms after its first event.
TEST_F(Monitor, GroupsEventsThatComeTogether) {
  {
    MonitorLoop watcher(KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE);
    std::thread writer([] {
      replaceFile(paths::COUNTRY, "FRA");
      usleep(3000);
      replaceFile(paths::LANGUAGE, "fre");
    });
    const std::vector<unsigned> reports = watcher.reportsFor(quietMs());
    writer.join();
    EXPECT_EQ(std::vector<unsigned>{KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE}, reports);
  }
  MonitorLoop watcher(KAVOPLEX_TOPIC_COUNTRY);
  constexpr int STREAM_MS = 1000;
  constexpr int EVERY_MS = 1;
  std::atomic<bool> streaming{true};
  // A new code each time, so that every asking finds a change.
  std::thread writer([&] {
    for (int i = 0; i < STREAM_MS / EVERY_MS; ++i) {
      char code[KAVOPLEX_COUNTRY_SIZE] = {};
      std::snprintf(code, sizeof code, "%03d", i);
      replaceFile(paths::COUNTRY, code);
      usleep(EVERY_MS * 1000);
    }
    streaming = false;
  });
  int reportsWhileStreaming = 0;
  while (streaming) {
    if (watcher.round(EVERY_MS) != 0 && streaming) {
      ++reportsWhileStreaming;
    }
  }
  writer.join();
  // A second's stream holds twenty groups of 50 ms; a quarter of them leaves room for a loaded
  // machine.
  EXPECT_LE(5, reportsWhileStreaming);
}

// More events than inotify's queue holds, of other files, and then the country's: the kernel drops
// the country's events and tells of the overflow, after which every file's answer is asked.
TEST_F(Monitor, AnOverflowOfTheEventQueueAsksEveryFileAgain) {
  const int queued = std::stoi(harness::readFile("/proc/sys/fs/inotify/max_queued_events"));
  MonitorLoop watcher(KAVOPLEX_TOPIC_COUNTRY);
  for (int i = 0; i <= queued; ++i) {
    writeFile("/tmp/other-" + std::to_string(i), "");
  }
  replaceFile(paths::COUNTRY, "FRA");
  EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, watcher.nextReport(comingMs()));
}

// After thousands of replacements (more events than inotify's queue holds), link flaps and mount
// churn, the answers the caller asked after the last report are the set's final ones.
TEST_F(Monitor, StormsEndWithTheFinalStateReported) {
  harness::allowTestSeconds(120);
  mustRun("mkdir -p /tmp/mnt/usb/sda1");
  links::set("eth0", links::State::CONNECTED);
  const unsigned topics = KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_NETWORK | KAVOPLEX_TOPIC_STORAGE;
  MonitorLoop watcher(topics);
  const auto answers = [] {
    char country[KAVOPLEX_COUNTRY_SIZE] = {};
    char status[KAVOPLEX_NET_STATUS_SIZE] = {};
    char usb[KAVOPLEX_STORE_STATUS_SIZE] = {};
    getCountryID(country, sizeof country);
    getNetStatus(status, sizeof status);
    getStoreStatus(usb, sizeof usb);
    return std::string(country) + " " + status + " " + usb;
  };
  std::string seen = answers();
  EXPECT_EQ("USA 1 0", seen);
  constexpr int REPLACEMENTS = 6000;
  for (int i = 0; i < REPLACEMENTS; ++i) {
    replaceFile(paths::COUNTRY, i % 2 == 0 ? "DEU" : "FRA");
  }
  mustRun(
      "for i in $(seq 20); do ip link set eth0 down; ip link set eth0 up; done; "
      "ip link set eth0 down; "
      "for i in $(seq 50); do mount -t tmpfs usb /tmp/mnt/usb/sda1; umount /tmp/mnt/usb/sda1; "
      "done; mount -t tmpfs usb /tmp/mnt/usb/sda1");
  for (const unsigned changed : watcher.reportsFor(quietMs() * 3)) {
    EXPECT_EQ(0U, changed & ~topics);
    seen = answers();
  }
  EXPECT_EQ("FRA 0 1", seen);
  harness::run("umount /tmp/mnt/usb/sda1");
}

// A watched directory removed and made again, moved away, or made only after the monitor (its
// file following after a pause), and a mount over it: the monitor follows it wherever it is.
TEST_F(Monitor, FollowsDirectoriesThatComeAndGo) {
  const std::string response = "<response><devSerial>SN2</devSerial></response>";
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"removed, made again", "rm -r /data", "mkdir /data"},
      {"moved away, made again", "mv /data /data.old", "mkdir /data"},
      {"mounted over", "", "mount -t tmpfs data /data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::run("umount /data 2>/dev/null; rm -rf /data /data.old; mkdir /data");
    writeFile(paths::RESPONSE, "<response><devSerial>SN1</devSerial></response>");
    MonitorLoop watcher(KAVOPLEX_TOPIC_SERIAL);
    mustRun(std::string(c.before) + (c.before[0] != '\0' ? " && " : "") + c.after);
    // The directory's own change is the first report (its file is gone), and its new file,
    // a pause later, the second.
    EXPECT_EQ(KAVOPLEX_TOPIC_SERIAL, watcher.nextReport(comingMs()));
    usleep(static_cast<useconds_t>(quietMs()) * 1000);
    replaceFile(paths::RESPONSE, response);
    EXPECT_EQ(KAVOPLEX_TOPIC_SERIAL, watcher.nextReport(comingMs()));
    harness::run("umount /data 2>/dev/null");
  }
  // Two levels missing at the making.
  harness::removePath("/3rd_rw");
  MonitorLoop watcher(KAVOPLEX_TOPIC_URL_GUID);
  mustRun("mkdir /3rd_rw");
  usleep(static_cast<useconds_t>(quietMs()) * 1000);
  mustRun("mkdir /3rd_rw/opera4x");
  usleep(static_cast<useconds_t>(quietMs()) * 1000);
  watcher.reportsFor(quietMs());
  writeFile(paths::SEED_TIME, std::string("170000000099999\0", 16));
  EXPECT_EQ(KAVOPLEX_TOPIC_URL_GUID, watcher.nextReport(comingMs()));
}

// A link that goes away and comes back is reported both ways.
TEST_F(Monitor, FollowsALinkThatGoesAndComes) {
  links::set("eth0", links::State::CONNECTED);
  MonitorLoop watcher(KAVOPLEX_TOPIC_NETWORK);
  links::set("eth0", links::State::MISSING);
  EXPECT_EQ(KAVOPLEX_TOPIC_NETWORK, watcher.nextReport(comingMs()));
  links::set("eth0", links::State::CONNECTED);
  EXPECT_EQ(KAVOPLEX_TOPIC_NETWORK, watcher.nextReport(comingMs()));
}

// The timeout says when a call has something to do without an event: never for topics that
// events tell of, within the interval for the polled ones, within the group while events are
// being grouped.
TEST_F(Monitor, TimeoutIsTheNextThingToDo) {
  struct Case {
    unsigned topics;
    int intervalMs;
    int fewestMs;
    int mostMs;
  };
  const Case cases[] = {
      {KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_STORAGE | KAVOPLEX_TOPIC_CLOCK, 500, -1, -1},
      {KAVOPLEX_TOPIC_NETWORK, 500, 1, 500},
      {KAVOPLEX_TOPIC_SSID, 200, 1, 200},
      {KAVOPLEX_TOPIC_COMPOSITE_ID, 300, 1, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topics);
    MonitorLoop watcher(c.topics, c.intervalMs);
    int timeout = 0;
    ASSERT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorTimeout(watcher.get(), &timeout));
    EXPECT_LE(c.fewestMs, timeout);
    EXPECT_GE(c.mostMs, timeout);
  }
  MonitorLoop watcher(KAVOPLEX_TOPIC_COUNTRY);
  replaceFile(paths::COUNTRY, "FRA");
  unsigned changed = 0;
  ASSERT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorDrain(watcher.get(), &changed));
  int timeout = -1;
  ASSERT_EQ(KAVOPLEX_MONITOR_OK, kavoplexMonitorTimeout(watcher.get(), &timeout));
  EXPECT_EQ(0U, changed) << "reported before its group ended";
  EXPECT_LE(0, timeout);
  EXPECT_GE(10, timeout);
}

// The clock counts as changed only when it turns valid or invalid. The monitor's timer runs on
// the machine's clock, past both bounds of a clock faked into 2013: it ends at once, and the
// monitor then asks the fake.
TEST_F(Monitor, ReportsTheClockTurningValid) {
  fakes::clock.enabled = true;
  fakes::clock.now = {1388534399, 0};
  MonitorLoop watcher(KAVOPLEX_TOPIC_CLOCK);
  fakes::clock.now = {1388534400, 0};
  EXPECT_EQ(KAVOPLEX_TOPIC_CLOCK, watcher.nextReport(comingMs()));
  EXPECT_EQ(std::vector<unsigned>{}, watcher.reportsFor(quietMs()));
}

// Refused arguments: a status, a line, nothing made.
TEST_F(Monitor, RefusesBadArguments) {
  struct Case {
    unsigned topics;
    int intervalMs;
  };
  const Case cases[] = {{0, 1000},
                        {KAVOPLEX_TOPICS_ALL + 1, 1000},
                        {KAVOPLEX_TOPIC_MAC, 0},
                        {KAVOPLEX_TOPIC_MAC, -5}};
  for (const Case& c : cases) {
    KavoplexMonitor* monitor = nullptr;
    const auto observed = harness::observe(
        [&] { return kavoplexMonitorNew(c.topics, nullptr, c.intervalMs, &monitor); });
    EXPECT_EQ(KAVOPLEX_MONITOR_BAD_ARGUMENT, observed.result);
    EXPECT_EQ(nullptr, monitor);
    EXPECT_TRUE(harness::logIs(observed.log, {harness::E("monitor: bad argument, topics = %#x, "
                                                         "intervalMs = %d",
                                                         c.topics, c.intervalMs)}));
  }
  EXPECT_EQ(KAVOPLEX_MONITOR_BAD_ARGUMENT,
            kavoplexMonitorNew(KAVOPLEX_TOPIC_MAC, nullptr, 1000, nullptr));
}

// Every descriptor of a monitor is closed on exec, and freeing it closes them all.
TEST_F(Monitor, DescriptorsAreClosedOnExecAndFreed) {
  const std::set<int> before = harness::openDescriptors();
  {
    MonitorLoop watcher(KAVOPLEX_TOPICS_ALL, 1000);
    for (const int descriptor : harness::openDescriptors()) {
      if (before.count(descriptor) == 0) {
        EXPECT_EQ(FD_CLOEXEC, fcntl(descriptor, F_GETFD) & FD_CLOEXEC)
            << fakes::pathOfDescriptor(descriptor);
      }
    }
    EXPECT_LT(before.size() + 5, harness::openDescriptors().size()) << "sources missing";
  }
  EXPECT_EQ(before, harness::openDescriptors());
}

// With the descriptor table full, or nearly, a monitor is refused with its status and leaves
// nothing open, or is made with the sources it could have: what it lacks is asked at the
// interval, so once descriptors are free again it tells of a change.
TEST_F(Monitor, LivesWithAFullDescriptorTable) {
  fakes::logGate.level = 0;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const std::set<int> before = harness::openDescriptors();
  // The lowest limit below which `free` descriptors are not open.
  const auto limitLeaving = [&](int free) {
    int limit = 0;
    while (limit - static_cast<int>(std::distance(before.begin(), before.lower_bound(limit))) <
           free) {
      ++limit;
    }
    return limit;
  };
  constexpr int MOST_FREE = 8;
  for (int free = 0; free <= MOST_FREE; ++free) {
    SCOPED_TRACE(free);
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(limitLeaving(free));
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limited));
    KavoplexMonitor* monitor = nullptr;
    const int status =
        kavoplexMonitorNew(KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_NETWORK, nullptr, 20, &monitor);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    if (free == 0) {
      EXPECT_EQ(KAVOPLEX_MONITOR_NO_RESOURCE, status);
      EXPECT_EQ(nullptr, monitor);
    } else {
      ASSERT_EQ(KAVOPLEX_MONITOR_OK, status);
      // The answer at the making may have failed for want of a descriptor: a change is an
      // answer that differs from that one and from the country before.
      replaceFile(paths::COUNTRY, free % 2 == 0 ? "DEU" : "FRA");
      int descriptor = -1;
      kavoplexMonitorDescriptor(monitor, &descriptor);
      unsigned changed = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(comingMs());
      while (std::chrono::steady_clock::now() < end && (changed & KAVOPLEX_TOPIC_COUNTRY) == 0) {
        int timeout = -1;
        kavoplexMonitorTimeout(monitor, &timeout);
        pollfd ready = {descriptor, POLLIN, 0};
        poll(&ready, 1, timeout);
        unsigned reported = 0;
        kavoplexMonitorDrain(monitor, &reported);
        changed |= reported;
      }
      EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, changed & KAVOPLEX_TOPIC_COUNTRY);
      kavoplexMonitorFree(monitor);
    }
    EXPECT_EQ(before, harness::openDescriptors());
  }
}

// A forked child's calls fail and read nothing: the parent still gets its events.
TEST_F(Monitor, AForkedChildTakesNoneOfItsParentsEvents) {
  MonitorLoop watcher(KAVOPLEX_TOPIC_COUNTRY);
  replaceFile(paths::COUNTRY, "FRA");
  usleep(static_cast<useconds_t>(quietMs()) * 1000);
  const int child = harness::inNewProcess([&] {
    unsigned changed = 0;
    int timeout = 0;
    int descriptor = 0;
    return (kavoplexMonitorDrain(watcher.get(), &changed) == KAVOPLEX_MONITOR_FORKED &&
            kavoplexMonitorTimeout(watcher.get(), &timeout) == KAVOPLEX_MONITOR_FORKED &&
            kavoplexMonitorDescriptor(watcher.get(), &descriptor) == KAVOPLEX_MONITOR_FORKED &&
            changed == 0)
               ? 0
               : 1;
  });
  EXPECT_EQ(0, child);
  EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, watcher.nextReport(comingMs()));
}

// Monitors in several threads at once are independent: each reports the change once.
TEST_F(Monitor, MonitorsInSeveralThreadsAreIndependent) {
  constexpr int THREADS = 8;
  std::atomic<int> made{0};
  std::atomic<bool> changed{false};
  std::vector<unsigned> seen(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      KavoplexMonitor* monitor = nullptr;
      if (kavoplexMonitorNew(KAVOPLEX_TOPIC_COUNTRY | KAVOPLEX_TOPIC_LANGUAGE, nullptr, 10,
                             &monitor) != KAVOPLEX_MONITOR_OK) {
        return;
      }
      ++made;
      int descriptor = -1;
      kavoplexMonitorDescriptor(monitor, &descriptor);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      constexpr int LONGEST_WAIT_MS = 100;  // so that a report that never comes ends the loop
      while (std::chrono::steady_clock::now() < end && (seen[t] == 0 || !changed)) {
        int timeout = -1;
        kavoplexMonitorTimeout(monitor, &timeout);
        pollfd ready = {descriptor, POLLIN, 0};
        poll(&ready, 1, timeout < 0 || timeout > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : timeout);
        unsigned reported = 0;
        kavoplexMonitorDrain(monitor, &reported);
        seen[t] |= reported;
      }
      kavoplexMonitorFree(monitor);
    });
  }
  while (made < THREADS) {
    usleep(1000);
  }
  replaceFile(paths::COUNTRY, "FRA");
  changed = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(KAVOPLEX_TOPIC_COUNTRY, seen[t]) << t;
  }
}

}  // namespace

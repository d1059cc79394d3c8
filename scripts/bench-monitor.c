// SPDX-License-Identifier: MIT
/* A caller of the library as scripts/bench measures it beside the floor, inotifywait and
 * ip monitor, in the simulated set:
 *   bench-monitor monitor MS  a change monitor of the topics of `kavoplex watch`'s default
 *                             questions at an interval of MS milliseconds, in the poll loop of
 *                             kavoplex_monitor(3); a line with the reported topics (hexadecimal)
 *                             for each report, and nothing asked
 *   bench-monitor poll MS     the caller that a monitor replaces: every MS milliseconds it asks
 *                             getNetStatus, NetworkOk, GetSSID, SysTimeInvalid and the getters of
 *                             the files
 */
#define _GNU_SOURCE
#include <kavoplex.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { MS_PER_S = 1000, NS_PER_MS = 1000000 };

static int monitorLoop(int ms) {
  const unsigned int topics = KAVOPLEX_TOPICS_ALL & ~KAVOPLEX_TOPIC_COMPOSITE_ID;
  KavoplexMonitor* monitor = NULL;
  struct pollfd ready = {-1, POLLIN, 0};
  if (kavoplexMonitorNew(topics, NULL, ms, &monitor) != KAVOPLEX_MONITOR_OK ||
      kavoplexMonitorDescriptor(monitor, &ready.fd) != KAVOPLEX_MONITOR_OK) {
    return 1;
  }
  for (;;) {
    int timeout = -1;
    unsigned int changed = 0;
    kavoplexMonitorTimeout(monitor, &timeout);
    if (poll(&ready, 1, timeout) < 0 ||
        kavoplexMonitorDrain(monitor, &changed) == KAVOPLEX_MONITOR_FORKED) {
      break;
    }
    if (changed != 0) {
      printf("%x\n", changed);
      fflush(stdout);
    }
  }
  kavoplexMonitorFree(monitor);
  return 0;
}

static int pollLoop(int ms) {
  const struct timespec every = {ms / MS_PER_S, (long)(ms % MS_PER_S) * NS_PER_MS};
  for (;;) {
    char code[KAVOPLEX_COUNTRY_SIZE];
    char usb[KAVOPLEX_STORE_STATUS_SIZE];
    char mac[KAVOPLEX_MAC_SIZE];
    char status[KAVOPLEX_NET_STATUS_SIZE];
    char ssid[KAVOPLEX_SSID_SIZE];
    char guid[KAVOPLEX_GUID_SIZE];
    char serial[KAVOPLEX_SERIAL_SIZE];
    getCountryID(code, sizeof code);
    getLanguage(code, sizeof code);
    getStoreStatus(usb, sizeof usb);
    HW_GetFullHWMac(mac, sizeof mac);
    getNetStatus(status, sizeof status);
    NetworkOk();
    GetSSID("wlan0", ssid, sizeof ssid);
    GetDeviceGuid(guid, sizeof guid);
    SysTimeInvalid();
    voplex_getDeviceSerial(serial, sizeof serial);
    nanosleep(&every, NULL);
  }
  return 0;
}

int main(int argc, char** argv) {
  const int ms = argc == 3 ? atoi(argv[2]) : 0;
  if (ms < 1) {
    return 2;
  }
  if (strcmp(argv[1], "monitor") == 0) {
    return monitorLoop(ms);
  }
  return strcmp(argv[1], "poll") == 0 ? pollLoop(ms) : 2;
}

// SPDX-License-Identifier: MIT
/* The least that following the wireless signal level can cost, which scripts/bench measures
 * beside `kavoplex watch` idle: a timer that expires every MS milliseconds and, at each expiry,
 * REQUESTS of the wireless driver for wlan0 on one socket kept for the whole run: none (the
 * timer alone), 1 (the statistics) or 2 (the statistics and the network name, as the watch
 * asks both); nothing else.
 *   watch-floor MS REQUESTS
 */
#define _GNU_SOURCE
#include <linux/wireless.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { MS_PER_S = 1000, NS_PER_MS = 1000000 };

static void request(int probe, unsigned long which, void* reply, uint16_t size) {
  struct iwreq asked;
  memset(&asked, 0, sizeof asked);
  strcpy(asked.ifr_name, "wlan0");
  asked.u.data.pointer = reply;
  asked.u.data.length = size;
  (void)ioctl(probe, which, &asked);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const long ms = strtol(argv[1], NULL, 10);
  const long requests = strtol(argv[2], NULL, 10);
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const struct timespec every = {ms / MS_PER_S, ms % MS_PER_S * NS_PER_MS};
  const struct itimerspec expiries = {every, every};
  if (ms < 1 || probe == -1 || timer == -1 || timerfd_settime(timer, 0, &expiries, NULL) != 0) {
    return 1;
  }
  for (uint64_t expired = 0; read(timer, &expired, sizeof expired) > 0;) {
    struct iw_statistics statistics;
    char name[IW_ESSID_MAX_SIZE + 1];
    if (requests >= 1) {
      request(probe, SIOCGIWSTATS, &statistics, sizeof statistics);
    }
    if (requests >= 2) {
      request(probe, SIOCGIWESSID, name, sizeof name);
    }
  }
  return 0;
}

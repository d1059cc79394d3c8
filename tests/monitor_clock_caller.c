/* SPDX-License-Identifier: MIT */
/* A caller of the change monitor as kavoplex_monitor(3) shows one, following the clock: a monitor
 * of the clock, a poll loop on its descriptor with the monitor's timeout, and a line for the
 * clock's state at the start and at each report of it, with the time, each flushed as it comes.
 * It ends after LINES lines (default 1), printing how many rounds its loop made to standard
 * error; exit status 1 when a call failed. */
#include <kavoplex.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

static void printClock(void) {
  struct timeval now;
  gettimeofday(&now, NULL);
  printf("%s %lld.%03ld\n", SysTimeInvalid() == KAVOPLEX_CLOCK_VALID ? "valid" : "invalid",
         (long long)now.tv_sec, (long)(now.tv_usec / 1000));
  fflush(stdout);
}

int main(int argc, char** argv) {
  const long lines = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
  long printed = 1;
  long rounds = 0;
  KavoplexMonitor* monitor = NULL;
  int descriptor = -1;
  if (kavoplexMonitorNew(KAVOPLEX_TOPIC_CLOCK, NULL, 60000, &monitor) != KAVOPLEX_MONITOR_OK ||
      kavoplexMonitorDescriptor(monitor, &descriptor) != KAVOPLEX_MONITOR_OK) {
    return 1;
  }
  printClock();
  while (printed < lines) {
    struct pollfd readable;
    int timeoutMs = -1;
    unsigned int changed = 0;
    readable.fd = descriptor;
    readable.events = POLLIN;
    readable.revents = 0;
    if (kavoplexMonitorTimeout(monitor, &timeoutMs) != KAVOPLEX_MONITOR_OK ||
        poll(&readable, 1, timeoutMs) < 0 ||
        kavoplexMonitorDrain(monitor, &changed) != KAVOPLEX_MONITOR_OK) {
      kavoplexMonitorFree(monitor);
      return 1;
    }
    ++rounds;
    if ((changed & KAVOPLEX_TOPIC_CLOCK) != 0) {
      printClock();
      ++printed;
    }
  }
  fprintf(stderr, "%ld rounds\n", rounds);
  kavoplexMonitorFree(monitor);
  return 0;
}

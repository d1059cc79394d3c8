/* SPDX-License-Identifier: MIT */
/* A team's program as it would test itself in the simulated set: says whether the set is
 * online, with its network status and country code; exits 0 online, 1 offline, 2 on a failure. */
#include <kavoplex.h>
#include <stdio.h>

int main(void) {
  char status[3];
  char country[4];
  if (getNetStatus(status, (int)sizeof status) != 0 ||
      getCountryID(country, (int)sizeof country) != 0) {
    fprintf(stderr, "network-probe: the library failed\n");
    return 2;
  }
  const int online = NetworkOk();
  printf("%s: net %s, country %s\n", online ? "online" : "offline", status, country);
  return online ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* A caller of the installed library, built from its package alone: asks for the country code and
 * checks it against the one given. */
#include <kavoplex.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char country[4];
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: consumer EXPECTED_COUNTRY_CODE\n");
    return 2;
  }
  status = getCountryID(country, (int)sizeof country);
  if (status != 0) {
    fprintf(stderr, "consumer: getCountryID failed, status %d\n", status);
    return 1;
  }
  if (strcmp(country, argv[1]) != 0) {
    fprintf(stderr, "consumer: country is '%s', expected '%s'\n", country, argv[1]);
    return 1;
  }
  printf("country %s\n", country);
  return 0;
}

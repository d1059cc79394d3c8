/* SPDX-License-Identifier: MIT */
/* The public header compiled as C: every name is declared with C linkage and the types a C
 * caller expects (each function is taken into a pointer of its exact type), and calls made from C
 * through those pointers give the statuses of refused arguments. The test executable calls this and
 * expects 0. */
#include <kavoplex.h>
#include <stddef.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const sizedGetters[])(char*, int) = {
      getCountryID,          getLanguage,   getStoreStatus,       HW_GetFullHWMac,
      getNetStatus,          GetDeviceGuid, parse_DevSerial_File, getDeviceSerialFromQuenMedia,
      voplex_getDeviceSerial};
  int (*const plainCalls[])(void) = {NetworkOk, GenerateDeviceId, GenerateSystemTime,
                                     SysTimeInvalid};
  int (*const ssid)(const char*, char*, unsigned int) = GetSSID;
  int (*const reader)(const char*, char*, int) = readStrFromFile;
  int (*const urlGuid)(const char*, int, char*, int) = GetDeviceGuidwithUrl;
  int (*const syncTime)(int) = SyncTime;
  int (*const fileSize)(const char*) = getParseFileSize;
  int (*const domainName)(char*) = voplex_getDomainName;
  int (*const compositeId)(CompositeDeviceId*) = QN_DEVICE_GET_DEVICEID;
  const char** const interfaces = ETH_DEV;
  /* What each sized getter answers for a null buffer of size 0 (the parser: no response file). */
  const int refusedStatus[] = {-1, -1, -1, -1, -1, -1, 3, 2, 2};
  CompositeDeviceId record;
  char code[4];
  size_t i;
  int failed = 0;

  failed |= sizedGetters[0](code, (int)sizeof code) != -1; /* no country file here */
  for (i = 0; i < sizeof sizedGetters / sizeof sizedGetters[0]; ++i) {
    failed |= sizedGetters[i](NULL, 0) != refusedStatus[i];
  }
  failed |= plainCalls[3]() > 1 || ssid("wlan0", code, sizeof code) != 22;
  failed |= reader("/data/no-such-file", code, (int)sizeof code) != -1;
  failed |= urlGuid("u", 1, code, (int)sizeof code) != -1;
  failed |= syncTime(1) == 0; /* no time server answers here, and the clock may not be set */
  failed |= fileSize("/data/no-such-file") != 0;
  failed |= domainName(NULL) != 2 || compositeId(NULL) != 2;
  failed |= sizeof ETH_DEV != 2 * sizeof(const char*) || interfaces[0] == NULL;
  failed |= sizeof record != 72 || offsetof(CompositeDeviceId, s8DeviceID) != 4;
  return failed;
}

/* SPDX-License-Identifier: MIT */
/* The public header compiled as C: every name is declared with C linkage and the types a C
 * caller expects (each function is taken into a pointer of its exact type), and the calls link
 * from C. The test executable calls this and expects 0. */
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
  CompositeDeviceId record;
  char code[4];
  int failed = 0;

  failed |= sizedGetters[0](code, (int)sizeof code) != -1; /* no country file here */
  failed |= plainCalls[0] == NULL || ssid == NULL || reader == NULL || urlGuid == NULL;
  failed |= syncTime == NULL || fileSize("/data/no-such-file") != 0;
  failed |= domainName(NULL) != 2 || compositeId(NULL) != 2;
  failed |= sizeof ETH_DEV != 2 * sizeof(const char*) || interfaces[0] == NULL;
  failed |= sizeof record != 72 || offsetof(CompositeDeviceId, s8DeviceID) != 4;
  return failed;
}

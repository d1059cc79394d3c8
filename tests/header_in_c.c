/* SPDX-License-Identifier: MIT */
/* The public header compiled as C: every name is declared with C linkage and the types a C
 * caller expects (each function is taken into a pointer of its exact type), and calls made from C
 * through those pointers give the statuses of refused arguments. The test executable calls this and
 * expects 0. */
#include <kavoplex.h>
#include <stddef.h>
#include <string.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const sizedGetters[])(char*, int) = {
      getCountryID,          getLanguage,   getStoreStatus,       HW_GetFullHWMac,
      getNetStatus,          GetDeviceGuid, parse_DevSerial_File, getDeviceSerialFromQuenMedia,
      voplex_getDeviceSerial};
  int (*const plainCalls[])(void) = {NetworkOk, GenerateDeviceId, GenerateSystemTime,
                                     SysTimeInvalid};
  int (*const ssid)(const char*, char*, unsigned int) = GetSSID;
  int (*const wirelessSource)(const char*) = getWirelessSource;
  int (*const reader)(const char*, char*, int) = readStrFromFile;
  int (*const urlGuid)(const char*, int, char*, int) = GetDeviceGuidwithUrl;
  int (*const syncTime)(int) = SyncTime;
  int (*const fileSize)(const char*) = getParseFileSize;
  int (*const domainName)(char*) = voplex_getDomainName;
  int (*const compositeId)(CompositeDeviceId*) = QN_DEVICE_GET_DEVICEID;
  int (*const appId)(const char*, char*, int) = kavoplexAppId;
  int (*const resetAppIds)(void) = kavoplexResetAppIds;
  int (*const limitTracking)(int) = kavoplexLimitTracking;
  int (*const version)(char*, int, int64_t*, int64_t*, int64_t*) = kavoplexVersion;
  const char** const interfaces = ETH_DEV;
  int (*const monitorNew)(unsigned int, const char*, int, KavoplexMonitor**) = kavoplexMonitorNew;
  int (*const monitorDescriptor)(const KavoplexMonitor*, int*) = kavoplexMonitorDescriptor;
  int (*const monitorTimeout)(const KavoplexMonitor*, int*) = kavoplexMonitorTimeout;
  int (*const monitorDrain)(KavoplexMonitor*, unsigned int*) = kavoplexMonitorDrain;
  void (*const monitorFree)(KavoplexMonitor*) = kavoplexMonitorFree;
  KavoplexMonitor* monitor = NULL;
  int descriptor = -1;
  unsigned int changed = 0;
  char versionText[KAVOPLEX_VERSION_TEXT_SIZE];
  int64_t from = 0;
  int64_t until = 0;
  int64_t syncFloor = 0;
  /* What each sized getter answers for a null buffer of size 0 (the parser: no response file). */
  const int refusedStatus[] = {
      KAVOPLEX_COUNTRY_FAILED, KAVOPLEX_LANGUAGE_FAILED,       KAVOPLEX_STORE_STATUS_FAILED,
      KAVOPLEX_MAC_FAILED,     KAVOPLEX_NET_STATUS_BAD_BUFFER, KAVOPLEX_GUID_SHORT_BUFFER,
      KAVOPLEX_PARSE_FAILED,   KAVOPLEX_FETCH_BAD_BUFFER,      KAVOPLEX_SERIAL_BAD_BUFFER};
  CompositeDeviceId record;
  char code[KAVOPLEX_COUNTRY_SIZE];
  size_t i;
  int failed = 0;

  failed |= sizedGetters[0](code, (int)sizeof code) != KAVOPLEX_COUNTRY_FAILED; /* no file here */
  for (i = 0; i < sizeof sizedGetters / sizeof sizedGetters[0]; ++i) {
    failed |= sizedGetters[i](NULL, 0) != refusedStatus[i];
  }
  failed |= plainCalls[3]() > KAVOPLEX_CLOCK_INVALID;
  failed |= ssid("wlan0", code, sizeof code) != KAVOPLEX_SSID_BAD_ARGUMENT;
  failed |= wirelessSource(NULL) != KAVOPLEX_WIRELESS_SOURCE_NONE;
  failed |= reader("/data/no-such-file", code, (int)sizeof code) != KAVOPLEX_READ_UNOPENABLE;
  failed |= urlGuid("u", 1, code, (int)sizeof code) != KAVOPLEX_URL_GUID_SHORT_BUFFER;
  /* no time server answers here, and the clock may not be set */
  failed |= syncTime(1) == KAVOPLEX_SYNC_OK;
  failed |= fileSize("/data/no-such-file") != KAVOPLEX_FILE_SIZE_NONE;
  failed |= domainName(NULL) != KAVOPLEX_DOMAIN_NULL_BUFFER;
  failed |= compositeId(NULL) != KAVOPLEX_COMPOSITE_NULL_RECORD;
  failed |= appId("com.example.news", code, (int)sizeof code) != KAVOPLEX_APP_ID_SHORT_BUFFER;
  failed |= resetAppIds == NULL;
  failed |= limitTracking(2) != KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE;
  failed |= version(versionText, KAVOPLEX_VERSION_TEXT_SIZE - 1, &from, &until, &syncFloor) !=
                KAVOPLEX_VERSION_BAD_ARGUMENT ||
            from != 0;
  failed |= version(versionText, KAVOPLEX_VERSION_TEXT_SIZE, &from, &until, &syncFloor) !=
                KAVOPLEX_VERSION_OK ||
            from != KAVOPLEX_CLOCK_VALID_FROM || until <= from || syncFloor < from ||
            syncFloor >= until;
  failed |= sizeof ETH_DEV != 2 * sizeof(const char*) || interfaces[0] == NULL;
  failed |= monitorNew(0, NULL, 1000, &monitor) != KAVOPLEX_MONITOR_BAD_ARGUMENT || monitor;
  failed |= monitorNew(KAVOPLEX_TOPIC_COUNTRY, NULL, 0, &monitor) != KAVOPLEX_MONITOR_BAD_ARGUMENT;
  failed |= monitorDescriptor(NULL, &descriptor) != KAVOPLEX_MONITOR_BAD_ARGUMENT;
  failed |= monitorTimeout(NULL, &descriptor) != KAVOPLEX_MONITOR_BAD_ARGUMENT;
  failed |= monitorDrain(NULL, &changed) != KAVOPLEX_MONITOR_BAD_ARGUMENT;
  monitorFree(NULL);
  /* The record's layout is the ABI: 4 bytes of length, then the text. */
  failed |= sizeof record != 72 || offsetof(CompositeDeviceId, s8DeviceID) != 4;
  failed |= sizeof record.s8DeviceID != KAVOPLEX_COMPOSITE_ID_SIZE;
  failed |= strcmp(KAVOPLEX_DEVICE_ID_PATH, "/tmp/device_id") != 0;
  failed |= strcmp(KAVOPLEX_SEED_PATH, "/3rd_rw/opera4x/deviceid_system_time") != 0;
  failed |= strcmp(KAVOPLEX_APP_SECRET_PATH, "/3rd_rw/opera4x/app_id_secret") != 0;
  failed |= strcmp(KAVOPLEX_LIMIT_TRACKING_PATH, "/3rd_rw/opera4x/limit_tracking") != 0;
  return failed;
}

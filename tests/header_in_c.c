/* The public header compiled as C: every function is declared with C linkage and the types a C
 * caller expects. The executable calls this to prove the names also link from C. */
#include <kavoplex.h>
#include <stddef.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const getters[])(char*, int) = {getCountryID, getLanguage, getStoreStatus, HW_GetFullHWMac};
  int (*const netStatus)(char*, int) = getNetStatus;
  int (*const networkOk)(void) = NetworkOk;
  int (*const ssid)(const char*, char*, unsigned int) = GetSSID;
  const char** const interfaces = ETH_DEV;
  int (*const serialGetters[])(char*, int) = {parse_DevSerial_File, getDeviceSerialFromQuenMedia,
                                              voplex_getDeviceSerial};
  int (*const fileSize)(const char*) = getParseFileSize;
  int (*const domainName)(char*) = voplex_getDomainName;
  int (*const deviceId)(CompositeDeviceId*) = QN_DEVICE_GET_DEVICEID;
  CompositeDeviceId record;
  char code[4];
  int status = 0;
  int (*const syncTime)(int) = SyncTime;
  int (*const sysTimeInvalid)(void) = SysTimeInvalid;
  status |= getters[0](code, (int)sizeof code) == -1 ? 0 : 1;
  {
    int (*const makers[])(void) = {GenerateDeviceId, GenerateSystemTime};
    int (*const guid)(char*, int) = GetDeviceGuid;
    int (*const reader)(const char*, char*, int) = readStrFromFile;
    int (*const urlGuid)(const char*, int, char*, int) = GetDeviceGuidwithUrl;
    status |= makers[0] != 0 && makers[1] != 0 && guid != 0 && reader != 0 && urlGuid != 0 ? 0 : 2;
  }
  status |= netStatus != 0 && networkOk != 0 && ssid != 0 ? 0 : 1;
  status |= sizeof ETH_DEV == 2 * sizeof(const char*) && interfaces[0] != 0 ? 0 : 1;
  status |= syncTime == 0 || sysTimeInvalid == 0;
  status |= serialGetters[2](code, (int)sizeof code) == 2 ? 0 : 1;
  status |= fileSize("/data/no-such-file") == 0 ? 0 : 1;
  status |= domainName(NULL) == 2 ? 0 : 1;
  status |= deviceId(NULL) == 2 ? 0 : 1;
  status |= sizeof record == 72 && sizeof record.u32DeviceIDLen == 4 ? 0 : 1;
  return status;
}

/* The public header compiled as C: every function is declared with C linkage and the types a C
 * caller expects. The executable calls this to prove the names also link from C. */
#include <kavoplex.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const getters[])(char*, int) = {getCountryID, getLanguage, getStoreStatus, HW_GetFullHWMac};
  int (*const netStatus)(char*, int) = getNetStatus;
  int (*const networkOk)(void) = NetworkOk;
  int (*const ssid)(const char*, char*, unsigned int) = GetSSID;
  const char** const interfaces = ETH_DEV;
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
  return status;
}

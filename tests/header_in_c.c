/* The public header compiled as C: every function is declared with C linkage and the types a C
 * caller expects. The executable calls this to prove the names also link from C. */
#include <kavoplex.h>
#include <stddef.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const getters[])(char*, int) = {getCountryID, getLanguage, getStoreStatus, HW_GetFullHWMac};
  int (*const serialGetters[])(char*, int) = {parse_DevSerial_File, getDeviceSerialFromQuenMedia,
                                              voplex_getDeviceSerial};
  int (*const fileSize)(const char*) = getParseFileSize;
  int (*const domainName)(char*) = voplex_getDomainName;
  int (*const deviceId)(CompositeDeviceId*) = QN_DEVICE_GET_DEVICEID;
  CompositeDeviceId record;
  char code[4];
  int status = 0;
  status |= getters[0](code, (int)sizeof code) == -1 ? 0 : 1;
  status |= serialGetters[2](code, (int)sizeof code) == 2 ? 0 : 1;
  status |= fileSize("/data/no-such-file") == 0 ? 0 : 1;
  status |= domainName(NULL) == 2 ? 0 : 1;
  status |= deviceId(NULL) == 2 ? 0 : 1;
  status |= sizeof record == 72 && sizeof record.u32DeviceIDLen == 4 ? 0 : 1;
  return status;
}

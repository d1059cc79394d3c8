/* The public header compiled as C: every function is declared with C linkage and the types a C
 * caller expects. The executable calls this to prove the names also link from C. */
#include <kavoplex.h>

int kavoplex_header_in_c(void);

int kavoplex_header_in_c(void) {
  int (*const getters[])(char*, int) = {getCountryID, getLanguage, getStoreStatus, HW_GetFullHWMac};
  char code[4];
  int status = 0;
  int (*const syncTime)(int) = SyncTime;
  int (*const sysTimeInvalid)(void) = SysTimeInvalid;
  status |= getters[0](code, (int)sizeof code) == -1 ? 0 : 1;
  status |= syncTime == 0 || sysTimeInvalid == 0;
  return status;
}

/* kavoplex: what the television is and what state it is in, for the other processes on the set.
 *
 * Every function runs to completion on the caller's thread and returns an int status, 0 for
 * success. Buffers belong to the caller; sizes are in bytes and compared signed unless noted, so
 * a negative size is refused like a small one. A failed call leaves the caller's buffer as it was
 * unless its line says otherwise. Failures and some successes are also written as diagnostic
 * lines to standard error, gated by the platform's logging library.
 */
#ifndef KAVOPLEX_H
#define KAVOPLEX_H

#include <stdint.h>

#if defined(__GNUC__)
#define KAVOPLEX_API __attribute__((visibility("default")))
#else
#define KAVOPLEX_API
#endif

#ifdef __cplusplus
#define KAVOPLEX_NOEXCEPT noexcept
extern "C" {
#else
#define KAVOPLEX_NOEXCEPT
#endif

/* ---- Local settings and storage ---- */

/* Country code: the first 3 bytes of /tmp/am_tv_country as text in country_info[0..3] (size >= 4;
 * bytes from 4 on untouched). 0 copied; -1 null buffer or size <= 3, file unopenable, or shorter
 * than 3 bytes. */
KAVOPLEX_API int getCountryID(char* country_info, int size) KAVOPLEX_NOEXCEPT;

/* Language code: as getCountryID, from /tmp/am_tv_lang into lang_info. */
KAVOPLEX_API int getLanguage(char* lang_info, int size) KAVOPLEX_NOEXCEPT;

/* USB storage: "1" if a word of /proc/mounts contains "/tmp/mnt/usb", else "0", in status[0..1]
 * (size >= 2). 0 answered; -1 null buffer or size <= 1, or /proc/mounts unopenable. */
KAVOPLEX_API int getStoreStatus(char* status, int size) KAVOPLEX_NOEXCEPT;

/* MAC address: the first line of /tmp/am_tv_mac_address, at most 17 characters, lower-cased, in
 * mac (macLen >= 18, zero-filled behind the text). 0 copied; -1 null buffer or macLen <= 17, file
 * unopenable, empty, or starting with a NUL byte. */
KAVOPLEX_API int HW_GetFullHWMac(char* mac, int macLen) KAVOPLEX_NOEXCEPT;

/* ---- Network status ---- */

/* ---- Device identity ---- */

/* ---- System clock ---- */

/* ---- Device serial and composite device ID ---- */

/* The composite device ID: the feature code immediately followed by the device serial. */
typedef struct {
  uint32_t u32DeviceIDLen; /* characters in s8DeviceID, NUL not counted */
  char s8DeviceID[68];     /* NUL-terminated, at most 24 + 40 characters */
} CompositeDeviceId;

/* Size of the file at pcFilePath (links followed) as its low 32 bits; 0 when it cannot be
 * examined or the path is null. Nothing is logged. */
KAVOPLEX_API int getParseFileSize(const char* pcFilePath) KAVOPLEX_NOEXCEPT;

/* The devSerial text of /data/device_serial.xml into pcDevSerial, NUL kept, rest untouched (needs
 * length + 1 <= iDevSeralLen, signed). 0 found; 3 any failure, the buffer maybe partly written. */
KAVOPLEX_API int parse_DevSerial_File(char* pcDevSerial, int iDevSeralLen) KAVOPLEX_NOEXCEPT;

/* The device-service domain "auth-" + the hardware's CDN text into pcCDN (>= 26 bytes, the first
 * 26 cleared). 0 formed; 2 null buffer; any non-zero status of HW_GetCDNInfo, unchanged. */
KAVOPLEX_API int voplex_getDomainName(char* pcCDN) KAVOPLEX_NOEXCEPT;

/* A fresh serial fetched via the device-service SDK, stored and parsed (iDevSeralLen > 32). 0; 2
 * bad buffer; domain or SDK-init status as is; 1 no file in /data; 3 fetch or parse failed. */
KAVOPLEX_API int getDeviceSerialFromQuenMedia(char* pcDevSerial,
                                              int iDevSeralLen) KAVOPLEX_NOEXCEPT;

/* The serial stored in the response file into pcDevSerial (iDevSeralLen > 32, zeroed first);
 * never fetches. 0 found; 1 no response file; 2 bad buffer; 3 the file yields no serial. */
KAVOPLEX_API int voplex_getDeviceSerial(char* pcDevSerial, int iDevSeralLen) KAVOPLEX_NOEXCEPT;

/* Feature code + stored serial into *psDeviceId (cleared first), waiting up to 5 x 500 ms for a
 * missing response file. 0 filled; 2 null pointer; 3 any other failure, the record all zero. */
KAVOPLEX_API int QN_DEVICE_GET_DEVICEID(CompositeDeviceId* psDeviceId) KAVOPLEX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif

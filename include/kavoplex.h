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

/* Clock plausibility: 0 when the system time lies within 2014-01-01 to 2032-01-01 00:00:00 UTC,
 * bounds included; 1 when it lies outside or gettimeofday fails. */
KAVOPLEX_API int SysTimeInvalid(void) KAVOPLEX_NOEXCEPT;

/* Sets the clock from the Date: header of one HEAD request to the built-in time server, within
 * timeout seconds (0, negative or above 2147483: no limit); one call at a time. 0 set; 2 no libcurl
 * handle; libcurl's code (7 refused, 28 timed out) when the transfer failed; 100 no usable Date:
 * line (or a later "X-Cache: HIT"); 101 settimeofday failed (no right to set the clock). */
KAVOPLEX_API int SyncTime(int timeout) KAVOPLEX_NOEXCEPT;

/* ---- Device serial and composite device ID ---- */

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
/* kavoplex: what the television is and what state it is in, for the other processes on the set.
 *
 * Every function runs to completion on the caller's thread and returns an int status, 0 for
 * success. Buffers belong to the caller; sizes are in bytes and compared signed unless noted, so
 * a negative size is refused like a small one. A failed call leaves the caller's buffer as it was
 * unless its line says otherwise. Failures and some successes are also written as diagnostic
 * lines to standard error, gated by the platform's logging library; libxml2 never writes there.
 *
 * Files at the library's fixed paths are read only when they are regular files, and no read ever
 * waits for a writer (a FIFO or device planted there makes the call fail as if unopenable). Files
 * the library writes are replaced whole through a new sibling file, never through a symlink, so a
 * reader sees the old file or the new one, never a part and never none where one existed; under
 * /data and /3rd_rw the new file is synced before it takes the old one's place and its directory
 * after, so that a crash or a power cut leaves the one or the other too; a sync that fails there
 * fails the write (where only the directory's sync failed, the new file is already in place, but
 * a power cut may bring the old one back).
 *
 * Threads: each line ends with whether the function may run in several threads at once ("any
 * thread") or only one call at a time per process; calls that only read may always run beside
 * one another.
 *
 * Names: before each function stand the buffer sizes it needs (KAVOPLEX_..._SIZE, the smallest
 * buffer it accepts, NUL included), the paths of the files it writes (KAVOPLEX_..._PATH) and its
 * statuses (one set per function, each named after it); the values are part of the interface and
 * never change.
 */
#ifndef KAVOPLEX_H
#define KAVOPLEX_H

#include <stdint.h>

/* KAVOPLEX_VERSION_MAJOR, _MINOR and _PATCH: the version of the library, as numbers. */
#include "kavoplex_version.h"

/* Helper macros of this header only, undefined at its end. The header serves C89 and later and
 * C++98 and later: C++ callers before C++11 see the no-throw guarantee as throw(). */
#if defined(__GNUC__)
#define KAVOPLEX_API __attribute__((visibility("default")))
#else
#define KAVOPLEX_API
#endif

#ifdef __cplusplus
#if __cplusplus >= 201103L
#define KAVOPLEX_NOEXCEPT noexcept
#else
#define KAVOPLEX_NOEXCEPT throw()
#endif
extern "C" {
#else
#define KAVOPLEX_NOEXCEPT
#endif

/* ---- Local settings and storage ---- */

/* The files the middleware keeps the set's settings in, which the library only reads. */
#define KAVOPLEX_COUNTRY_PATH "/tmp/am_tv_country"
#define KAVOPLEX_LANGUAGE_PATH "/tmp/am_tv_lang"
#define KAVOPLEX_MAC_PATH "/tmp/am_tv_mac_address"
#define KAVOPLEX_MODEL_NAME_PATH "/tmp/am_tv_model_name"

#define KAVOPLEX_COUNTRY_SIZE 4
#define KAVOPLEX_COUNTRY_OK 0
#define KAVOPLEX_COUNTRY_FAILED (-1)

/* Country code: the first 3 bytes of /tmp/am_tv_country as text in country_info[0..3] (size >= 4;
 * bytes from 4 on untouched). 0 copied; -1 null buffer or size <= 3, file unopenable (or no
 * regular file), or shorter than 3 bytes. Any thread. */
KAVOPLEX_API int getCountryID(char* country_info, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_LANGUAGE_SIZE 4
#define KAVOPLEX_LANGUAGE_OK 0
#define KAVOPLEX_LANGUAGE_FAILED (-1)

/* Language code: as getCountryID, from /tmp/am_tv_lang into lang_info. Any thread. */
KAVOPLEX_API int getLanguage(char* lang_info, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_USB_MOUNT_POINT "/tmp/mnt/usb"
#define KAVOPLEX_STORE_STATUS_SIZE 2
#define KAVOPLEX_STORE_STATUS_OK 0
#define KAVOPLEX_STORE_STATUS_FAILED (-1)

/* USB storage: "1" if a word of /proc/mounts contains "/tmp/mnt/usb", else "0", in status[0..1]
 * (size >= 2). 0 answered; -1 null buffer or size <= 1, or /proc/mounts unopenable. Any thread. */
KAVOPLEX_API int getStoreStatus(char* status, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_MAC_SIZE 18
#define KAVOPLEX_MAC_OK 0
#define KAVOPLEX_MAC_FAILED (-1)

/* MAC address: the first line of /tmp/am_tv_mac_address, at most 17 characters, lower-cased, in
 * mac (macLen >= 18, zero-filled behind the text). 0 copied; -1 null buffer or macLen <= 17, file
 * unopenable (or no regular file), empty, or starting with a NUL byte. Any thread. */
KAVOPLEX_API int HW_GetFullHWMac(char* mac, int macLen) KAVOPLEX_NOEXCEPT;

/* ---- Network status ---- */

/* The interface names that getNetStatus walks, in order: "wlan0" (wireless), then "eth0" (wired).
 * Writable; the walk reads both entries afresh at every call, without a lock: change them only
 * while no getNetStatus runs. */
KAVOPLEX_API extern const char* ETH_DEV[2];

#define KAVOPLEX_NET_STATUS_SIZE 3
#define KAVOPLEX_NET_STATUS_OK 0
#define KAVOPLEX_NET_STATUS_BAD_BUFFER (-1)

/* Network status text in status (size >= 3; bytes after its NUL untouched): "0" no interface with
 * an IPv4 address that is up and running, "1" eth0, "10".."13" wlan0 with signal bucket 0..3
 * ("10" also when the signal is -9 dBm or stronger or unknown). 0 written; -1 null or size <= 2.
 * Any thread. */
KAVOPLEX_API int getNetStatus(char* status, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_NETWORK_OFFLINE 0
#define KAVOPLEX_NETWORK_ONLINE 1

/* Connectivity: 1 when eth0 is up, running and has an IPv4 address, or wlan0 is and its signal is
 * from -83 to -10 dBm; else 0. Never fails. Any thread. */
KAVOPLEX_API int NetworkOk(void) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_SSID_SIZE 32
#define KAVOPLEX_SSID_OK 0
#define KAVOPLEX_SSID_BAD_ARGUMENT 22 /* the value of EINVAL */
#define KAVOPLEX_SSID_FAILED (-1)

/* Wireless network name of ifname in ssid[0..31], at most 31 bytes, NUL-filled to byte 31 (size
 * >= 32; bytes from 32 on untouched). 0 copied; 22 null name or buffer, or size <= 31; -1 socket
 * or request failed (no such interface, not wireless). Any thread. */
KAVOPLEX_API int GetSSID(const char* ifname, char* ssid, unsigned int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_WIRELESS_SOURCE_NONE 0
#define KAVOPLEX_WIRELESS_SOURCE_WEXT 1
#define KAVOPLEX_WIRELESS_SOURCE_NL80211 2

/* Which of the kernel's wireless interfaces gave this process's last answer about ifname's signal
 * (getNetStatus, NetworkOk) or network name (GetSSID): 1 the wireless extensions; 2 nl80211,
 * asked where they refused, whatever it answered; 0 none yet, or a null name. Any thread. */
KAVOPLEX_API int getWirelessSource(const char* ifname) KAVOPLEX_NOEXCEPT;

/* ---- Device identity ---- */

#define KAVOPLEX_DEVICE_ID_PATH "/tmp/device_id"
#define KAVOPLEX_DEVICE_ID_OK 0
#define KAVOPLEX_DEVICE_ID_NO_MAC (-1)
#define KAVOPLEX_DEVICE_ID_SHORT_MAC (-2)
#define KAVOPLEX_DEVICE_ID_NOT_CREATED (-3)
#define KAVOPLEX_DEVICE_ID_NOT_WRITTEN (-4)

/* Device ID record: creates /tmp/device_id (20 bytes: MD5 of the first 17 bytes of
 * /sys/devices/virtual/net/eth0/address, then the first four of those bytes that are neither ':'
 * nor ' ') unless a regular file is there (the name itself, not where a link leads): an existing
 * regular file is taken as it is; anything else but a directory (a symlink, FIFO, socket) is
 * replaced by a new record. 0 present or written; -1 MAC file unopenable; -2 MAC file shorter
 * than 17 bytes, or libcrypto unusable (not loadable, or its MD5 failed; line "failed to
 * calculate device_id"); -3 record not creatable (also: a directory at its name); -4 not written.
 * Any thread, also while the record is missing (writers that meet, in threads or processes,
 * each put the whole record in place). */
KAVOPLEX_API int GenerateDeviceId(void) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_GUID_SIZE 37
#define KAVOPLEX_GUID_OK 0
#define KAVOPLEX_GUID_SHORT_BUFFER (-1)
#define KAVOPLEX_GUID_NO_RECORD (-2)
#define KAVOPLEX_GUID_RECORD_UNOPENABLE (-3)
#define KAVOPLEX_GUID_RECORD_SHORT (-4)
#define KAVOPLEX_GUID_NULL_BUFFER (-5)

/* Device GUID: the record's 16 digest bytes as 36-character GUID text and a NUL in device_guid
 * (size >= 37), creating the record first if needed. 0 written; -1 size <= 36; -2 no record;
 * -3 record unopenable (a symlink or no regular file is never read); -4 record shorter than 20
 * bytes; -5 null device_guid. Threads: as GenerateDeviceId. */
KAVOPLEX_API int GetDeviceGuid(char* device_guid, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_READ_OK 0
#define KAVOPLEX_READ_UNOPENABLE (-1)
#define KAVOPLEX_READ_NOTHING (-2)

/* Raw file reader: at most capacity bytes from the start of path into buffer, no terminator
 * added, the rest of buffer untouched. 0 read something; -1 file unopenable (or null path);
 * -2 nothing read (empty file, read error, null buffer or capacity <= 0, or nothing there yet, as
 * from a FIFO or device: the read never waits). Any thread. */
KAVOPLEX_API int readStrFromFile(const char* path, char* buffer, int capacity) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_SEED_PATH "/3rd_rw/opera4x/deviceid_system_time"
#define KAVOPLEX_SEED_SIZE 16
#define KAVOPLEX_SEED_OK 0
#define KAVOPLEX_SEED_NO_CLOCK (-1)
#define KAVOPLEX_SEED_NOT_CREATED (-3)
#define KAVOPLEX_SEED_NOT_WRITTEN (-4)

/* Seed time: replaces /3rd_rw/opera4x/deviceid_system_time with 16 bytes, the current seconds
 * and microseconds as decimal text without separator, cut to 15 characters, zero-filled. The old
 * seed stays until the new one takes its place: readers see the one or the other, and a failed
 * call leaves the old one byte for byte, unless only the directory's sync failed. 0 written;
 * -1 clock unreadable; -3 file not creatable; -4 not written, not synced, or the directory held
 * locked by another process for about a second. Any thread (of calls that meet, the last to
 * finish stays; a first seed made meanwhile never replaces one written). */
KAVOPLEX_API int GenerateSystemTime(void) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_URL_GUID_SIZE KAVOPLEX_GUID_SIZE
#define KAVOPLEX_URL_GUID_OK 0
#define KAVOPLEX_URL_GUID_SHORT_BUFFER (-1)
#define KAVOPLEX_URL_GUID_NULL_BUFFER (-5)

/* URL-scoped GUID: GUID text of the MD5 of MAC text (/sys/class/net/eth0/address), model name
 * (/tmp/am_tv_model_name less its last character), seed time (created when missing; callers that
 * meet then all take the first seed put in place, so they agree on every GUID) and url up
 * to its NUL, in device_guid (size >= 37). url_len is accepted and not needed; a null url counts
 * as "". Missing inputs (or inputs that are no regular files) count as empty. 0 written; -1 size
 * <= 36; -5 null device_guid, or libcrypto unusable (not loadable, or its MD5 failed; line "failed
 * to calculate device_guid" either way). Any thread, also while the seed time is missing. */
KAVOPLEX_API int GetDeviceGuidwithUrl(const char* url, int url_len, char* device_guid,
                                      int size) KAVOPLEX_NOEXCEPT;

/* ---- Application identifiers ----
 *
 * An identifier per application that no other party can compute and that the user can reset:
 * the HMAC-SHA256 of the application's key under a device secret of 32 random bytes kept in
 * /3rd_rw/opera4x/app_id_secret (mode 0600: whoever reads it can compute every application's
 * identifier), made by the first call that needs it, written as the seed time is (callers that
 * meet take the first secret put in place; synced, never torn). The secret itself is never
 * shown, returned or logged. */

#define KAVOPLEX_APP_SECRET_PATH "/3rd_rw/opera4x/app_id_secret"
#define KAVOPLEX_APP_SECRET_SIZE 32
#define KAVOPLEX_APP_KEY_MAX_LENGTH 255
#define KAVOPLEX_APP_ID_SIZE 37
#define KAVOPLEX_APP_ID_OK 0
#define KAVOPLEX_APP_ID_SHORT_BUFFER (-1)
#define KAVOPLEX_APP_ID_BAD_KEY (-2)
#define KAVOPLEX_APP_ID_NO_SECRET (-3)
#define KAVOPLEX_APP_ID_SECRET_UNREADABLE (-4)
#define KAVOPLEX_APP_ID_NOT_CALCULATED (-5)

/* Application identifier: the first 128 bits of HMAC-SHA256(secret, appKey up to its NUL) as an
 * RFC 9562 UUID of version 8 (36 lower-case characters 8-4-4-4-12 and a NUL) in appId (size >=
 * 37); the same key always gives the same identifier until a reset. 0 written; -1 size <= 36;
 * -2 null or empty appKey, or longer than 255 bytes; -3 no secret and none could be made; -4 the
 * secret unreadable (no regular file of 32 bytes, a symlink, no right to read it) or its
 * directory not synced; -5 null appId (the secret is made first all the same), or libcrypto
 * unusable (not loadable, or its SHA-256 failed; line "failed to calculate app_id" either way).
 * Any thread, also while the secret is missing. */
KAVOPLEX_API int kavoplexAppId(const char* appKey, char* appId, int size) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_APP_RESET_OK 0
#define KAVOPLEX_APP_RESET_NO_RANDOM (-1)
#define KAVOPLEX_APP_RESET_NOT_CREATED (-2)
#define KAVOPLEX_APP_RESET_NOT_WRITTEN (-3)

/* Resets every application's identifier at once: replaces the secret with 32 new random bytes,
 * whole; readers see the old secret or the new one, and a failed call leaves the old one byte for
 * byte, unless only the directory's sync failed. 0 replaced; -1 the kernel gave no random bytes;
 * -2 file not creatable; -3 not written, not synced, or the directory held locked by another
 * process for about a second. Any thread (of resets that meet, the last to finish stays). */
KAVOPLEX_API int kavoplexResetAppIds(void) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_LIMIT_TRACKING_PATH "/3rd_rw/opera4x/limit_tracking"
#define KAVOPLEX_LIMIT_TRACKING_ASK (-1)
#define KAVOPLEX_LIMIT_TRACKING_OFF 0
#define KAVOPLEX_LIMIT_TRACKING_ON 1
#define KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE (-2)
#define KAVOPLEX_LIMIT_TRACKING_UNREADABLE (-3)
#define KAVOPLEX_LIMIT_TRACKING_NOT_CREATED (-4)
#define KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN (-5)

/* The user's "limit tracking" choice, which the library only keeps (callers decide what it means;
 * a reset leaves it alone), in /3rd_rw/opera4x/limit_tracking as one byte, "0" or "1". choice -1
 * asks; 0 or 1 sets it, replacing the file whole. Returns the choice now in force: 0 off (also
 * when none was ever set), 1 on; or -2 choice not -1, 0 or 1; -3 the file unreadable (no regular
 * file holding "0" or "1"); -4 not creatable; -5 not written or not synced (the old choice stays,
 * unless only the directory's sync failed). Any thread (of settings that meet, the last stays). */
KAVOPLEX_API int kavoplexLimitTracking(int choice) KAVOPLEX_NOEXCEPT;

/* ---- System clock ---- */

/* The first second of SysTimeInvalid's window, 2014-01-01 00:00:00 UTC; its last is the build's. */
#define KAVOPLEX_CLOCK_VALID_FROM 1388534400
#define KAVOPLEX_CLOCK_VALID 0
#define KAVOPLEX_CLOCK_INVALID 1

/* Clock plausibility: 0 when the system time lies within 2014-01-01 to 2032-01-01 00:00:00 UTC,
 * bounds included; 1 when it lies outside or gettimeofday fails. Any thread. */
KAVOPLEX_API int SysTimeInvalid(void) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_SYNC_OK 0
#define KAVOPLEX_SYNC_NO_HANDLE 2
#define KAVOPLEX_SYNC_NO_DATE 100
#define KAVOPLEX_SYNC_NOT_SET 101

/* Sets the clock from the Date: header of one HEAD request to the built-in time server, within
 * timeout seconds (0, negative or above 2147483: no limit). Field names are taken in any case
 * (date:, DATE:, x-cache:), the date only in HTTP's form, read in English whatever the caller's
 * locale. 0 set; 2 no libcurl handle; libcurl's code (7 refused, 28 timed out) when the transfer
 * failed; 100 no usable Date: line (a day that does not exist, a date before the library's floor,
 * by default the date of its source, or after the last second of SysTimeInvalid's window, both of
 * which `kavoplex --version` shows; or a later "X-Cache: HIT"), the clock left as it was.
 * 101 settimeofday failed (no right to set the clock). One call at a time; the process's signal
 * handling is left alone. */
KAVOPLEX_API int SyncTime(int timeout) KAVOPLEX_NOEXCEPT;

/* ---- The build ---- */

#define KAVOPLEX_VERSION_TEXT_SIZE 18
#define KAVOPLEX_VERSION_OK 0
#define KAVOPLEX_VERSION_BAD_ARGUMENT (-1)

/* The library's own build, which may be another than the one this header came with: its version
 * as text ("1.1.0") into version, and in seconds since 1970 the first and the last second of
 * SysTimeInvalid's window and the earliest time that SyncTime sets. 0; -1 null argument or
 * versionSize below 18 (nothing written). Any thread. */
KAVOPLEX_API int kavoplexVersion(char* version, int versionSize, int64_t* clockValidFrom,
                                 int64_t* clockValidUntil,
                                 int64_t* syncTimeFloor) KAVOPLEX_NOEXCEPT;

/* ---- Device serial and composite device ID ---- */

/* The composite device ID: the feature code immediately followed by the device serial. */
#define KAVOPLEX_COMPOSITE_ID_SIZE 68
typedef struct {
  uint32_t u32DeviceIDLen;                     /* characters in s8DeviceID, NUL not counted */
  char s8DeviceID[KAVOPLEX_COMPOSITE_ID_SIZE]; /* NUL-terminated, at most 24 + 40 characters */
} CompositeDeviceId;

#define KAVOPLEX_FILE_SIZE_NONE 0

/* Size of the file at pcFilePath (links followed) as its low 32 bits; 0 when it cannot be
 * examined or the path is null. Nothing is logged. Any thread. */
KAVOPLEX_API int getParseFileSize(const char* pcFilePath) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_SERIAL_RESPONSE_PATH "/data/device_serial.xml"
#define KAVOPLEX_PARSE_OK 0
#define KAVOPLEX_PARSE_FAILED 3

/* The devSerial text of /data/device_serial.xml into pcDevSerial, NUL kept, rest untouched (needs
 * length + 1 <= iDevSeralLen, signed). 0 found; 3 any failure, the buffer maybe partly written;
 * a file that is no regular file, is larger than 16 KiB or declares a DTD is refused. Any thread.
 */
KAVOPLEX_API int parse_DevSerial_File(char* pcDevSerial, int iDevSeralLen) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_DOMAIN_SIZE 26
#define KAVOPLEX_DOMAIN_OK 0
#define KAVOPLEX_DOMAIN_NULL_BUFFER 2

/* The device-service domain "auth-" + the hardware's CDN text into pcCDN (>= 26 bytes, the first
 * 26 cleared). 0 formed; 2 null buffer; any non-zero status of HW_GetCDNInfo, unchanged. Any
 * thread. */
KAVOPLEX_API int voplex_getDomainName(char* pcCDN) KAVOPLEX_NOEXCEPT;

/* Buffers for a serial: the smallest accepted, and one that holds any serial the service gives
 * (40 characters and the NUL). */
#define KAVOPLEX_SERIAL_MIN_SIZE 33
#define KAVOPLEX_SERIAL_SIZE 41

#define KAVOPLEX_FETCH_OK 0
#define KAVOPLEX_FETCH_NO_FILE 1
#define KAVOPLEX_FETCH_BAD_BUFFER 2
#define KAVOPLEX_FETCH_FAILED 3

/* A fresh serial fetched via the device-service SDK, stored and parsed (iDevSeralLen > 32). 0; 2
 * bad buffer; domain or SDK-init status as is; 1 no file in /data; 3 fetch, parse, store or sync
 * failed. The stored answer is replaced only by a call that returns 0; any other keeps it byte for
 * byte, unless only the sync of /data failed after the new answer took its place.
 * Once the domain and the SDK start-up succeed, pcDevSerial's iDevSeralLen bytes are zeroed, also
 * on a later failure. One call at a time. */
KAVOPLEX_API int getDeviceSerialFromQuenMedia(char* pcDevSerial,
                                              int iDevSeralLen) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_SERIAL_OK 0
#define KAVOPLEX_SERIAL_NO_FILE 1
#define KAVOPLEX_SERIAL_BAD_BUFFER 2
#define KAVOPLEX_SERIAL_NOT_FOUND 3

/* The serial stored in the response file into pcDevSerial (iDevSeralLen > 32, zeroed first);
 * never fetches. 0 found; 1 no response file; 2 bad buffer; 3 the file yields no serial. Any
 * thread. */
KAVOPLEX_API int voplex_getDeviceSerial(char* pcDevSerial, int iDevSeralLen) KAVOPLEX_NOEXCEPT;

#define KAVOPLEX_COMPOSITE_OK 0
#define KAVOPLEX_COMPOSITE_NULL_RECORD 2
#define KAVOPLEX_COMPOSITE_FAILED 3

/* Feature code + stored serial into *psDeviceId (cleared first), waiting up to 5 x 500 ms for a
 * missing response file. 0 filled; 2 null pointer; 3 any other failure, the record all zero. Any
 * thread. */
KAVOPLEX_API int QN_DEVICE_GET_DEVICEID(CompositeDeviceId* psDeviceId) KAVOPLEX_NOEXCEPT;

/* ---- Change monitor ----
 *
 * Tells a caller when an answer of the functions above has changed, so that it asks again only
 * then. A monitor is made for a set of topics, one per fact; its one descriptor becomes readable
 * (POLLIN) when the kernel tells of an event that may concern them, and kavoplexMonitorDrain
 * then says which answers changed: their status or their bytes, as the function gives them,
 * differ from the last ones the monitor reported (at its making, the answers then). Events within
 * 10 ms of one another, up to 50 ms after the first, are taken as one change. What no event tells
 * of (the signal level and the network name, the hardware library's feature code) is asked at the
 * caller's interval; kavoplexMonitorTimeout gives the time until that, or until a group of events
 * is complete, for the caller's poll. Nothing runs between calls: the library starts no thread
 * and installs no signal handler. A monitor is used by one thread at a time; monitors are
 * independent of one another and of the other functions. A process forked after the making reads
 * none of its events: its calls fail with KAVOPLEX_MONITOR_FORKED. */

#define KAVOPLEX_TOPIC_COUNTRY 0x001u      /* getCountryID */
#define KAVOPLEX_TOPIC_LANGUAGE 0x002u     /* getLanguage */
#define KAVOPLEX_TOPIC_STORAGE 0x004u      /* getStoreStatus */
#define KAVOPLEX_TOPIC_MAC 0x008u          /* HW_GetFullHWMac */
#define KAVOPLEX_TOPIC_NETWORK 0x010u      /* getNetStatus, NetworkOk, wlan0 signal path */
#define KAVOPLEX_TOPIC_SSID 0x020u         /* GetSSID of the monitor's interface */
#define KAVOPLEX_TOPIC_DEVICE_ID 0x040u    /* GetDeviceGuid */
#define KAVOPLEX_TOPIC_URL_GUID 0x080u     /* GetDeviceGuidwithUrl, of every URL */
#define KAVOPLEX_TOPIC_CLOCK 0x100u        /* SysTimeInvalid */
#define KAVOPLEX_TOPIC_SERIAL 0x200u       /* voplex_getDeviceSerial */
#define KAVOPLEX_TOPIC_COMPOSITE_ID 0x400u /* QN_DEVICE_GET_DEVICEID */
#define KAVOPLEX_TOPIC_APP_ID 0x800u       /* kavoplexAppId, of every key */
#define KAVOPLEX_TOPICS_ALL 0xfffu

#define KAVOPLEX_MONITOR_OK 0
#define KAVOPLEX_MONITOR_BAD_ARGUMENT (-1)
#define KAVOPLEX_MONITOR_NO_RESOURCE (-2)
#define KAVOPLEX_MONITOR_READ_FAILED (-3)
#define KAVOPLEX_MONITOR_FORKED (-4)

/* A monitor, made by kavoplexMonitorNew and freed by kavoplexMonitorFree. */
typedef struct KavoplexMonitor KavoplexMonitor;

/* Makes a monitor of topics (KAVOPLEX_TOPIC_... bits) into *monitor, asking each answer once as
 * the first to compare with (the device ID and URL GUID topics, like their functions, make a
 * missing record or seed). interfaceName names GetSSID's interface for KAVOPLEX_TOPIC_SSID (null:
 * "wlan0"); intervalMs (>= 1) is how often what no event tells of is asked. 0 made; -1 null
 * monitor, no topic, an unknown bit or intervalMs < 1 (*monitor untouched); -2 no descriptor or
 * memory (*monitor untouched, nothing left open). Where an event source cannot be had (no
 * inotify watch left, no routing socket, no timer) its topics are asked at the interval. Any
 * thread. */
KAVOPLEX_API int kavoplexMonitorNew(unsigned int topics, const char* interfaceName, int intervalMs,
                                    KavoplexMonitor** monitor) KAVOPLEX_NOEXCEPT;

/* The monitor's descriptor into *descriptor: poll it for POLLIN, then call kavoplexMonitorDrain.
 * It is close-on-exec and stays the same for the monitor's life; never read or close it. 0; -1
 * null argument; -4 forked. */
KAVOPLEX_API int kavoplexMonitorDescriptor(const KavoplexMonitor* monitor,
                                           int* descriptor) KAVOPLEX_NOEXCEPT;

/* Milliseconds until kavoplexMonitorDrain has something to do without an event into *timeoutMs:
 * 0 now, -1 nothing (every topic is told by events), else at most the interval; the poll's
 * timeout. 0; -1 null argument; -4 forked. */
KAVOPLEX_API int kavoplexMonitorTimeout(const KavoplexMonitor* monitor,
                                        int* timeoutMs) KAVOPLEX_NOEXCEPT;

/* Takes in the events that wait and asks what is due, without ever waiting, and puts into
 * *changed the topics whose answers changed since the monitor last reported them (0: none yet;
 * events still being grouped are reported by a later call). 0; -1 null argument; -3 an event
 * source failed to read (the monitor's topics are then asked at the next call; *changed 0); -4
 * forked (nothing read). */
KAVOPLEX_API int kavoplexMonitorDrain(KavoplexMonitor* monitor,
                                      unsigned int* changed) KAVOPLEX_NOEXCEPT;

/* Closes the monitor's descriptors and frees it; null is ignored. In a forked process it closes
 * that process's copies only. */
KAVOPLEX_API void kavoplexMonitorFree(KavoplexMonitor* monitor) KAVOPLEX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef KAVOPLEX_API
#undef KAVOPLEX_NOEXCEPT

#endif

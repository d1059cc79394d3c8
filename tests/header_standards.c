/* SPDX-License-Identifier: MIT */
/* The public header as a C caller of any standard includes it (built once per standard). */
#include <kavoplex.h>
#include <kavoplex.h> /* a second inclusion adds nothing */

#if defined(KAVOPLEX_API) || defined(KAVOPLEX_NOEXCEPT)
#error "the header leaves its helper macros defined"
#endif

#if !defined(KAVOPLEX_VERSION_MAJOR) || !defined(KAVOPLEX_VERSION_MINOR) || \
    !defined(KAVOPLEX_VERSION_PATCH) || KAVOPLEX_VERSION_MAJOR < 1
#error "the header gives no version"
#endif

/* The named sizes and statuses are the values that callers were built with: a change of
 * any is a change of the interface. Each group fails the build with its own name. */
#define KAVOPLEX_PINNED(name, condition) typedef char name[(condition) ? 1 : -1]
KAVOPLEX_PINNED(sizes_pinned, KAVOPLEX_COUNTRY_SIZE == 4 && KAVOPLEX_LANGUAGE_SIZE == 4 &&
                                  KAVOPLEX_STORE_STATUS_SIZE == 2 && KAVOPLEX_MAC_SIZE == 18 &&
                                  KAVOPLEX_NET_STATUS_SIZE == 3 && KAVOPLEX_SSID_SIZE == 32 &&
                                  KAVOPLEX_GUID_SIZE == 37 && KAVOPLEX_URL_GUID_SIZE == 37 &&
                                  KAVOPLEX_SEED_SIZE == 16 && KAVOPLEX_DOMAIN_SIZE == 26 &&
                                  KAVOPLEX_SERIAL_MIN_SIZE == 33 && KAVOPLEX_SERIAL_SIZE == 41 &&
                                  KAVOPLEX_COMPOSITE_ID_SIZE == 68 && KAVOPLEX_APP_ID_SIZE == 37 &&
                                  KAVOPLEX_APP_SECRET_SIZE == 32 &&
                                  KAVOPLEX_APP_KEY_MAX_LENGTH == 255);
KAVOPLEX_PINNED(settings_statuses_pinned,
                KAVOPLEX_COUNTRY_OK == 0 && KAVOPLEX_COUNTRY_FAILED == -1 &&
                    KAVOPLEX_LANGUAGE_OK == 0 && KAVOPLEX_LANGUAGE_FAILED == -1 &&
                    KAVOPLEX_STORE_STATUS_OK == 0 && KAVOPLEX_STORE_STATUS_FAILED == -1 &&
                    KAVOPLEX_MAC_OK == 0 && KAVOPLEX_MAC_FAILED == -1);
KAVOPLEX_PINNED(network_statuses_pinned,
                KAVOPLEX_NET_STATUS_OK == 0 && KAVOPLEX_NET_STATUS_BAD_BUFFER == -1 &&
                    KAVOPLEX_NETWORK_OFFLINE == 0 && KAVOPLEX_NETWORK_ONLINE == 1 &&
                    KAVOPLEX_SSID_OK == 0 && KAVOPLEX_SSID_BAD_ARGUMENT == 22 &&
                    KAVOPLEX_SSID_FAILED == -1 && KAVOPLEX_WIRELESS_SOURCE_NONE == 0 &&
                    KAVOPLEX_WIRELESS_SOURCE_WEXT == 1 && KAVOPLEX_WIRELESS_SOURCE_NL80211 == 2);
KAVOPLEX_PINNED(identity_statuses_pinned,
                KAVOPLEX_DEVICE_ID_OK == 0 && KAVOPLEX_DEVICE_ID_NO_MAC == -1 &&
                    KAVOPLEX_DEVICE_ID_SHORT_MAC == -2 && KAVOPLEX_DEVICE_ID_NOT_CREATED == -3 &&
                    KAVOPLEX_DEVICE_ID_NOT_WRITTEN == -4 && KAVOPLEX_GUID_OK == 0 &&
                    KAVOPLEX_GUID_SHORT_BUFFER == -1 && KAVOPLEX_GUID_NO_RECORD == -2 &&
                    KAVOPLEX_GUID_RECORD_UNOPENABLE == -3 && KAVOPLEX_GUID_RECORD_SHORT == -4 &&
                    KAVOPLEX_GUID_NULL_BUFFER == -5 && KAVOPLEX_READ_OK == 0 &&
                    KAVOPLEX_READ_UNOPENABLE == -1 && KAVOPLEX_READ_NOTHING == -2 &&
                    KAVOPLEX_SEED_OK == 0 && KAVOPLEX_SEED_NO_CLOCK == -1 &&
                    KAVOPLEX_SEED_NOT_CREATED == -3 && KAVOPLEX_SEED_NOT_WRITTEN == -4 &&
                    KAVOPLEX_URL_GUID_OK == 0 && KAVOPLEX_URL_GUID_SHORT_BUFFER == -1 &&
                    KAVOPLEX_URL_GUID_NULL_BUFFER == -5);
KAVOPLEX_PINNED(app_id_statuses_pinned,
                KAVOPLEX_APP_ID_OK == 0 && KAVOPLEX_APP_ID_SHORT_BUFFER == -1 &&
                    KAVOPLEX_APP_ID_BAD_KEY == -2 && KAVOPLEX_APP_ID_NO_SECRET == -3 &&
                    KAVOPLEX_APP_ID_SECRET_UNREADABLE == -4 &&
                    KAVOPLEX_APP_ID_NOT_CALCULATED == -5 && KAVOPLEX_APP_RESET_OK == 0 &&
                    KAVOPLEX_APP_RESET_NO_RANDOM == -1 && KAVOPLEX_APP_RESET_NOT_CREATED == -2 &&
                    KAVOPLEX_APP_RESET_NOT_WRITTEN == -3 && KAVOPLEX_LIMIT_TRACKING_ASK == -1 &&
                    KAVOPLEX_LIMIT_TRACKING_OFF == 0 && KAVOPLEX_LIMIT_TRACKING_ON == 1 &&
                    KAVOPLEX_LIMIT_TRACKING_BAD_CHOICE == -2 &&
                    KAVOPLEX_LIMIT_TRACKING_UNREADABLE == -3 &&
                    KAVOPLEX_LIMIT_TRACKING_NOT_CREATED == -4 &&
                    KAVOPLEX_LIMIT_TRACKING_NOT_WRITTEN == -5);
KAVOPLEX_PINNED(clock_statuses_pinned, KAVOPLEX_CLOCK_VALID == 0 && KAVOPLEX_CLOCK_INVALID == 1 &&
                                           KAVOPLEX_SYNC_OK == 0 && KAVOPLEX_SYNC_NO_HANDLE == 2 &&
                                           KAVOPLEX_SYNC_NO_DATE == 100 &&
                                           KAVOPLEX_SYNC_NOT_SET == 101);
KAVOPLEX_PINNED(version_statuses_pinned, KAVOPLEX_VERSION_TEXT_SIZE == 18 &&
                                             KAVOPLEX_VERSION_OK == 0 &&
                                             KAVOPLEX_VERSION_BAD_ARGUMENT == -1);
KAVOPLEX_PINNED(serial_statuses_pinned,
                KAVOPLEX_FILE_SIZE_NONE == 0 && KAVOPLEX_PARSE_OK == 0 &&
                    KAVOPLEX_PARSE_FAILED == 3 && KAVOPLEX_DOMAIN_OK == 0 &&
                    KAVOPLEX_DOMAIN_NULL_BUFFER == 2 && KAVOPLEX_FETCH_OK == 0 &&
                    KAVOPLEX_FETCH_NO_FILE == 1 && KAVOPLEX_FETCH_BAD_BUFFER == 2 &&
                    KAVOPLEX_FETCH_FAILED == 3 && KAVOPLEX_SERIAL_OK == 0 &&
                    KAVOPLEX_SERIAL_NO_FILE == 1 && KAVOPLEX_SERIAL_BAD_BUFFER == 2 &&
                    KAVOPLEX_SERIAL_NOT_FOUND == 3 && KAVOPLEX_COMPOSITE_OK == 0 &&
                    KAVOPLEX_COMPOSITE_NULL_RECORD == 2 && KAVOPLEX_COMPOSITE_FAILED == 3);

KAVOPLEX_PINNED(monitor_pinned,
                KAVOPLEX_TOPIC_COUNTRY == 0x001u && KAVOPLEX_TOPIC_LANGUAGE == 0x002u &&
                    KAVOPLEX_TOPIC_STORAGE == 0x004u && KAVOPLEX_TOPIC_MAC == 0x008u &&
                    KAVOPLEX_TOPIC_NETWORK == 0x010u && KAVOPLEX_TOPIC_SSID == 0x020u &&
                    KAVOPLEX_TOPIC_DEVICE_ID == 0x040u && KAVOPLEX_TOPIC_URL_GUID == 0x080u &&
                    KAVOPLEX_TOPIC_CLOCK == 0x100u && KAVOPLEX_TOPIC_SERIAL == 0x200u &&
                    KAVOPLEX_TOPIC_COMPOSITE_ID == 0x400u && KAVOPLEX_TOPIC_APP_ID == 0x800u &&
                    KAVOPLEX_TOPICS_ALL == 0xfffu && KAVOPLEX_MONITOR_OK == 0 &&
                    KAVOPLEX_MONITOR_BAD_ARGUMENT == -1 && KAVOPLEX_MONITOR_NO_RESOURCE == -2 &&
                    KAVOPLEX_MONITOR_READ_FAILED == -3 && KAVOPLEX_MONITOR_FORKED == -4);

int kavoplex_header_standard_probe(void);

/* The sum is no verdict; it just gives every value a use. */
int kavoplex_header_standard_probe(void) {
  char code[KAVOPLEX_COUNTRY_SIZE];
  CompositeDeviceId record;
  return getCountryID(code, (int)sizeof code) + QN_DEVICE_GET_DEVICEID(&record) +
         KAVOPLEX_VERSION_MINOR + KAVOPLEX_VERSION_PATCH;
}

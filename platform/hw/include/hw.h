/* SPDX-License-Identifier: MIT */
/* Stand-in for the set's closed hardware library, libhw.
 *
 * On the set the vendor's libhw.so takes the place of this one without a rebuild of its users;
 * only these two functions are used. Each fills the caller's buffer of `iLen` bytes with a
 * NUL-terminated text of at most iLen - 1 characters and returns 0, or returns non-zero on
 * failure. This stand-in answers from the environment of the calling process, read afresh on
 * every call:
 *   HW_FEATURE_CODE   the device's feature code (at most 24 characters are used by callers)
 *   HW_CDN_INFO       the CDN information that names the device service (at most 16)
 * With HW_FEATURE_CODE_FILE or HW_CDN_INFO_FILE set, the text is that file's content instead
 * (also read on every call; a missing file is as an unset variable), so a simulated set can
 * change the answer while its programs run. A text longer than the buffer allows is cut to fit.
 * When the variable is unset, or the buffer is null or has no room, the call writes nothing and
 * returns HW_ERR_UNAVAILABLE.
 */
#ifndef HW_H
#define HW_H

#ifdef __cplusplus
extern "C" {
#endif

#define HW_ERR_UNAVAILABLE 1

/* The device's feature code into pcFeatureCode[0..iLen-1]. 0 on success. */
int HW_GetFeatureCode(char* pcFeatureCode, int iLen);

/* The CDN information into pcCDN[0..iLen-1]. 0 on success. */
int HW_GetCDNInfo(char* pcCDN, int iLen);

#ifdef __cplusplus
}
#endif

#endif

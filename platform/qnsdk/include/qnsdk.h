/* SPDX-License-Identifier: MIT */
/* Stand-in for the set's closed device-service SDK, libqnsdk.
 *
 * On the set the vendor's libqnsdk.so takes the place of this one without a rebuild of its
 * users. A user initialises the SDK with the service domain, asks for the device serial, which
 * the SDK writes as an XML answer into a stream the user opened, and shuts the SDK down:
 *
 *   QN_GLOBAL_INIT(domain) == 0  ->  QN_GET_DEV_SERIAL(&request, domain, &answer)  ->
 *   QN_GLOBAL_DEINIT()
 *
 * On success QN_GET_DEV_SERIAL has written the whole answer into answer.pXmlFile and leaves the
 * stream open; the user closes it. This stand-in reaches no service. It answers from the
 * environment of the calling process, read when QN_GET_DEV_SERIAL is called:
 *   QNSDK_DEV_SERIAL   the serial the device service holds for this set; the answer is then
 *                      <response><resultCode>0</resultCode><devSerial>...</devSerial></response>
 *                      with the serial's markup characters escaped. When unset, the service is
 *                      unreachable: nothing is written and the call returns QN_ERR_NO_SERVICE.
 *   QNSDK_ERROR        when set to a number, the call writes nothing and returns that number
 *                      (a failure the service reported), whatever QNSDK_DEV_SERIAL holds.
 * With QNSDK_DEV_SERIAL_FILE or QNSDK_ERROR_FILE set, that file's content stands for the
 * variable's text (read on every call; a missing file is as an unset variable), so a simulated
 * set can change the service's answer while its programs run.
 */
#ifndef QNSDK_H
#define QNSDK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QN_OK 0
#define QN_ERR_PARAM (-1)      /* a null or empty argument */
#define QN_ERR_NOT_INIT (-2)   /* QN_GET_DEV_SERIAL before a successful QN_GLOBAL_INIT */
#define QN_ERR_NO_SERVICE (-3) /* the device service gave no answer */
#define QN_ERR_IO (-4)         /* the answer could not be written into the stream */

/* A serial request: five words, each as wide as an address (20 bytes on a 32-bit set). The
 * reserved words must be zero. */
typedef struct {
  uintptr_t uReserved0;
  const char* pcFeatureCode; /* the device's feature code, NUL-terminated */
  const char* pcResetFlag;   /* "3" after a user reset of the set, "1" otherwise */
  uintptr_t uReserved3;
  uintptr_t uReserved4;
} DevSerialReqData;

/* Where the answer goes: a stream open for writing, owned by the caller. */
typedef struct {
  FILE* pXmlFile;
} DevSerialRetData;

/* Prepares the SDK to talk to the service at pcDomain. QN_OK when ready. */
int QN_GLOBAL_INIT(const char* pcDomain);

/* Fetches the device serial from the service at pcDomain and writes the service's XML answer
 * into pstRetData->pXmlFile, which stays open. QN_OK when the whole answer was written. */
int QN_GET_DEV_SERIAL(const DevSerialReqData* pstReqData, const char* pcDomain,
                      DevSerialRetData* pstRetData);

/* Shuts the SDK down after a successful QN_GLOBAL_INIT. Always QN_OK. */
int QN_GLOBAL_DEINIT(void);

#ifdef __cplusplus
}
#endif

#endif

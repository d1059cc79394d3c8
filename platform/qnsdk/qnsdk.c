/* SPDX-License-Identifier: MIT */
/* Stand-in device-service SDK: the service's answer from the environment (see qnsdk.h). */
#include "qnsdk.h"

#include <stdlib.h>

#include "standin_text.h"

/* Answers serial requests within the process: init sets a flag, deinit clears it, and in between a
   request turns environment text into an error number or an XML answer on the caller's stream. The
   flag is no count, so one deinit undoes any number of inits. */
static int ready;

int QN_GLOBAL_INIT(const char* pcDomain) {
  if (pcDomain == NULL || pcDomain[0] == '\0') {
    return QN_ERR_PARAM;
  }
  ready = 1;
  return QN_OK;
}

/* The serial as XML character data. */
static int writeEscaped(FILE* stream, const char* text) {
  /* Quotes pass unchanged, since the text stands between tags and not in an attribute value. */
  for (; *text != '\0'; ++text) {
    const char* entity = *text == '&'   ? "&amp;"
                         : *text == '<' ? "&lt;"
                         : *text == '>' ? "&gt;"
                                        : NULL;
    if ((entity != NULL ? fputs(entity, stream) : fputc(*text, stream)) == EOF) {
      return QN_ERR_IO;
    }
  }
  return QN_OK;
}

int QN_GET_DEV_SERIAL(const DevSerialReqData* pstReqData, const char* pcDomain,
                      DevSerialRetData* pstRetData) {
  if (!ready) {
    return QN_ERR_NOT_INIT;
  }
  if (pstReqData == NULL || pstReqData->pcFeatureCode == NULL || pstReqData->pcResetFlag == NULL ||
      pcDomain == NULL || pstRetData == NULL || pstRetData->pXmlFile == NULL) {
    return QN_ERR_PARAM;
  }
  char failureStorage[STANDIN_TEXT_SIZE];
  const char* failure = standinText("QNSDK_ERROR", failureStorage);
  /* An empty text counts as no failure; "-7" returns -7 before the serial is looked up. */
  if (failure != NULL && failure[0] != '\0') {
    return (int)strtol(failure, NULL, 10);
  }
  char serialStorage[STANDIN_TEXT_SIZE];
  const char* serial = standinText("QNSDK_DEV_SERIAL", serialStorage);
  /* An empty serial is not NULL and still gets a full answer, with devSerial empty. */
  if (serial == NULL) {
    return QN_ERR_NO_SERVICE;
  }
  FILE* stream = pstRetData->pXmlFile;
  /* The chain stops at the first failed write, so earlier pieces may already be in the stream when
     QN_ERR_IO is returned. */
  if (fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<response><resultCode>0</resultCode><devSerial>",
            stream) == EOF ||
      writeEscaped(stream, serial) != QN_OK || fputs("</devSerial></response>\n", stream) == EOF) {
    return QN_ERR_IO;
  }
  return QN_OK;
}

int QN_GLOBAL_DEINIT(void) {
  ready = 0;
  return QN_OK;
}

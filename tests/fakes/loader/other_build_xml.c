/* SPDX-License-Identifier: MIT */
/* A libxml2 of another build: every name the library takes from libxml2, but under a
 * version node that no build here links against. None of them is ever to be called. */
void xmlInitParser(void) {}
void xmlNewParserCtxt(void) {}
void xmlFreeParserCtxt(void) {}
void xmlCtxtResetPush(void) {}
void xmlCtxtUseOptions(void) {}
void xmlParseChunk(void) {}
void xmlCtxtGetDocument(void) {}
void xmlCtxtGetDict(void) {}
void xmlDictSize(void) {}
void xmlSetGenericErrorFunc(void) {}
void xmlSetStructuredErrorFunc(void) {}
void __xmlGenericError(void) {}
void __xmlGenericErrorContext(void) {}
void __xmlStructuredError(void) {}
void __xmlStructuredErrorContext(void) {}
void xmlGetIntSubset(void) {}
void xmlDocGetRootElement(void) {}
void xmlStrcmp(void) {}
void xmlNodeListGetString(void) {}
void xmlFreeDoc(void) {}
void (*xmlFree)(void) = 0;

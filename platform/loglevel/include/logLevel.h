/* SPDX-License-Identifier: MIT */
/* Stand-in for the set's closed logging library, liblogLevel.
 *
 * On the set the vendor's liblogLevel.so takes the place of this one without a rebuild of its
 * users; only these two functions are used. This stand-in answers from the environment of the
 * calling process, read afresh on every call:
 *   LOGLEVEL_LEVEL    the process-wide level as an unsigned decimal number (default 0, which keeps
 *                     every line back); 31 lets error lines through, 33 also info, 37 also debug.
 *   LOGLEVEL_DENIED   a comma-separated list of module identifiers that may not log (default none).
 */
#ifndef LOGLEVEL_H
#define LOGLEVEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The current process-wide log level. */
unsigned int getLogLevel(void);

/* Non-zero when module `moduleId` may write log lines, 0 when it may not. */
int checkModulePermitionByID(int moduleId);

#ifdef __cplusplus
}
#endif

#endif

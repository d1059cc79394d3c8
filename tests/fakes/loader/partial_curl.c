/* SPDX-License-Identifier: MIT */
/* A libcurl of the right SONAME and version that lacks most of the easy interface: it has
 * curl_easy_init and nothing after it. */
void* curl_easy_init(void) { return 0; }

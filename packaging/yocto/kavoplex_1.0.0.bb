SUMMARY = "What the television is and what state it is in"
DESCRIPTION = "A shared library with a flat C interface that answers a television's \
processes what the device is and what state it is in, and the kavoplex tool."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=891b7d15d503f3b5d9d01e0fc7a8e871"

# Point these at the team's own repository and the commit of the release (a fixed commit keeps
# the build reproducible and asks no server at parse time).
SRC_URI = "git://git.kavoplex.example/kavoplex.git;protocol=https;branch=main"
SRCREV = "bd6a43bb4ede137783f71bd0da3f8c87a941d73c"
S = "${WORKDIR}/git"

inherit cmake pkgconfig

# Add the recipe that provides the vendor's liblogLevel, libhw and libqnsdk with their headers.
DEPENDS = "curl libxml2 openssl"

# The library finds libcurl, libxml2 and libcrypto at first use (dlopen), so they are not in its
# NEEDED entries and the image would lack them: they are named here.
RDEPENDS:${PN} += "libcurl libxml2 libcrypto"

# The loader looks up versioned symbols and its own callers (dlvsym, dladdr1): glibc only.
COMPATIBLE_HOST:libc-musl = "null"

# IPv4 address of the HTTP time server that SyncTime asks (set it in local.conf or a bbappend).
KAVOPLEX_TIME_SERVER ??= "192.0.2.10"
# The last moment at which SysTimeInvalid takes the clock for right, in seconds since 1970 UTC
# (default 2032-01-01 00:00:00 UTC; at most 2147483647 with a 32-bit time_t).
KAVOPLEX_CLOCK_VALID_UNTIL ??= "1956528000"

# The distribution's security flags harden the build (security_flags.inc); the project's own
# hardening flags stay off.
EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DKAVOPLEX_RELOCATABLE=OFF \
    -DKAVOPLEX_HARDENING=OFF \
    -DKAVOPLEX_PLATFORM=system \
    -DKAVOPLEX_TIME_SERVER=${KAVOPLEX_TIME_SERVER} \
    -DKAVOPLEX_CLOCK_VALID_UNTIL=${KAVOPLEX_CLOCK_VALID_UNTIL} \
"

PACKAGES =+ "${PN}-tool"
FILES:${PN}-tool = "${bindir}/kavoplex"

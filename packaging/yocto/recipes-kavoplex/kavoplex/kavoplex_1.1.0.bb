# nooelint: oelint.var.bbclassextend - built for the set alone, never for the build machine
# SPDX-License-Identifier: MIT
SUMMARY = "What the television is and what state it is in"
DESCRIPTION = "A shared library with a flat C interface that answers a television's \
               processes what the device is and what state it is in, and the kavoplex tool."

# The platform libraries liblogLevel, libhw and libqnsdk with their headers: the vendor's
# recipe, or kavoplex-platform-standins on a machine without them (PREFERRED_PROVIDER).
DEPENDS = "curl libnl libxml2 openssl virtual/kavoplex-platform"

require kavoplex.inc

inherit bash-completion cmake pkgconfig

# IPv4 address of the HTTP time server that SyncTime asks (set it in local.conf or a bbappend).
KAVOPLEX_TIME_SERVER ??= "192.0.2.10"
# The last moment at which SysTimeInvalid takes the clock for right, in seconds since 1970 UTC
# (default 2032-01-01 00:00:00 UTC; at most 2147483647 with a 32-bit time_t).
KAVOPLEX_CLOCK_VALID_UNTIL ??= "1956528000"

# The distribution's security flags harden the build (security_flags.inc); the project's own
# hardening flags stay off.
EXTRA_OECMAKE = "\
    -DBUILD_TESTING=OFF \
    -DKAVOPLEX_RELOCATABLE=OFF \
    -DKAVOPLEX_HARDENING=OFF \
    -DKAVOPLEX_PLATFORM=system \
    -DKAVOPLEX_TIME_SERVER=${KAVOPLEX_TIME_SERVER} \
    -DKAVOPLEX_CLOCK_VALID_UNTIL=${KAVOPLEX_CLOCK_VALID_UNTIL} \
"

# The library creates none of the directories it writes in: the image makes them at boot
# (tmpfiles.d, as systemd images apply it).
do_install:append() {
    install -D -m 0644 ${S}/sim/set-directories.conf ${D}${nonarch_libdir}/tmpfiles.d/kavoplex.conf
}

PACKAGES =+ "${PN}-tool"

FILES:${PN} += "${nonarch_libdir}/tmpfiles.d/kavoplex.conf"
FILES:${PN}-tool += "${bindir}/kavoplex"

# The library finds libcurl, libxml2, libcrypto and libnl (libnl-3 and libnl-genl-3, for the
# wireless probes where the kernel refuses the wireless extensions) at first use (dlopen), so they
# are not in its NEEDED entries and the image would lack them: they are named here.
RDEPENDS:${PN} += "libcrypto libcurl libnl libnl-genl libxml2"

# The C library: glibc 2.25 or newer (the build stops below it), or musl, whose loader binds the
# optional libraries' functions by name alone and cannot tell a preloaded shim of one of them.

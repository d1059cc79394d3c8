# nooelint: oelint.var.bbclassextend - built for the set alone, never for the build machine
# SPDX-License-Identifier: MIT
SUMMARY = "Stand-ins for the television's closed platform libraries"
DESCRIPTION = "liblogLevel, libhw and libqnsdk with their headers, answering from the \
               environment, for images of machines that lack the vendor's libraries."

# The project's build looks for the library's dependencies (libnl's headers among them) even when
# it makes only these.
DEPENDS = "curl libnl libxml2 openssl"
PROVIDES = "virtual/kavoplex-platform"

require kavoplex.inc

inherit cmake

EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DKAVOPLEX_RELOCATABLE=OFF -DKAVOPLEX_HARDENING=OFF"
# Only the stand-ins are built and installed.
OECMAKE_TARGET_COMPILE = "hw logLevel qnsdk"

do_install() {
    DESTDIR='${D}' cmake --install '${B}' --component standins
}

# The vendor's libraries carry no version in their names, and their users link them by those
# names: the unversioned libraries (files, not links) are the runtime package's.
FILES_SOLIBSDEV = ""
FILES:${PN} += "${libdir}/libhw.so ${libdir}/liblogLevel.so ${libdir}/libqnsdk.so"

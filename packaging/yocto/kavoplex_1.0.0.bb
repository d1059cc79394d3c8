SUMMARY = "What the television is and what state it is in"
DESCRIPTION = "A shared library with a flat C interface that answers a television's \
processes what the device is and what state it is in, and the kavoplex tool."
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=891b7d15d503f3b5d9d01e0fc7a8e871"

# Point these at the team's own repository and release.
SRC_URI = "git://git.kavoplex.example/kavoplex.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig

# Add the recipe that provides the vendor's liblogLevel, libhw and libqnsdk with their headers.
DEPENDS = "curl libxml2 openssl"

# IPv4 address of the HTTP time server that SyncTime asks (set it in local.conf or a bbappend).
KAVOPLEX_TIME_SERVER ??= "192.0.2.10"

EXTRA_OECMAKE = " \
    -DBUILD_TESTING=OFF \
    -DKAVOPLEX_RELOCATABLE=OFF \
    -DKAVOPLEX_PLATFORM=system \
    -DKAVOPLEX_TIME_SERVER=${KAVOPLEX_TIME_SERVER} \
"

PACKAGES =+ "${PN}-tool"
FILES:${PN}-tool = "${bindir}/kavoplex"

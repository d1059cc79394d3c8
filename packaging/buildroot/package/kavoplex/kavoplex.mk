################################################################################
#
# kavoplex
#
################################################################################

# SPDX-License-Identifier: MIT

KAVOPLEX_VERSION = 1.1.0
# Where the team keeps the release tarballs; a local tree works with KAVOPLEX_OVERRIDE_SRCDIR.
KAVOPLEX_SITE = https://releases.kavoplex.example
KAVOPLEX_LICENSE = MIT
KAVOPLEX_LICENSE_FILES = LICENSE
KAVOPLEX_INSTALL_STAGING = YES
# Add the package that installs the vendor's platform libraries and headers into staging.
KAVOPLEX_DEPENDENCIES = host-pkgconf libcurl libxml2 openssl libnl

# The toolchain wrapper hardens the build as the configuration asks (BR2_SSP_*, BR2_RELRO_*,
# BR2_FORTIFY_SOURCE_*); the project's own hardening flags stay off.
KAVOPLEX_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DKAVOPLEX_RELOCATABLE=OFF \
	-DKAVOPLEX_HARDENING=OFF \
	-DKAVOPLEX_PLATFORM=system \
	-DKAVOPLEX_TIME_SERVER=$(call qstrip,$(BR2_PACKAGE_KAVOPLEX_TIME_SERVER)) \
	-DKAVOPLEX_CLOCK_VALID_UNTIL=$(call qstrip,$(BR2_PACKAGE_KAVOPLEX_CLOCK_VALID_UNTIL))

$(eval $(cmake-package))

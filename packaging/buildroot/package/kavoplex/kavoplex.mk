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
# kavoplex-platform: the vendor's platform libraries and headers, or the stand-ins.
KAVOPLEX_DEPENDENCIES = host-pkgconf libcurl libxml2 openssl libnl kavoplex-platform

# The toolchain wrapper hardens the build as the configuration asks (BR2_SSP_*, BR2_RELRO_*,
# BR2_FORTIFY_SOURCE_*); the project's own hardening flags stay off.
KAVOPLEX_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DKAVOPLEX_RELOCATABLE=OFF \
	-DKAVOPLEX_HARDENING=OFF \
	-DKAVOPLEX_PLATFORM=system \
	-DKAVOPLEX_TIME_SERVER=$(call qstrip,$(BR2_PACKAGE_KAVOPLEX_TIME_SERVER)) \
	-DKAVOPLEX_CLOCK_VALID_UNTIL=$(call qstrip,$(BR2_PACKAGE_KAVOPLEX_CLOCK_VALID_UNTIL))

# The library creates none of the directories it writes in: the image holds them, and systemd
# images also get the tmpfiles.d snippet that makes them at boot on a fresh /data.
define KAVOPLEX_INSTALL_SET_DIRECTORIES
	$(INSTALL) -d -m 0755 $(TARGET_DIR)/data $(TARGET_DIR)/3rd_rw/opera4x
endef
KAVOPLEX_POST_INSTALL_TARGET_HOOKS += KAVOPLEX_INSTALL_SET_DIRECTORIES

define KAVOPLEX_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/sim/set-directories.conf \
		$(TARGET_DIR)/usr/lib/tmpfiles.d/kavoplex.conf
endef

$(eval $(cmake-package))

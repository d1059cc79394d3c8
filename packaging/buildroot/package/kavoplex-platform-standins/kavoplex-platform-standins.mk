################################################################################
#
# kavoplex-platform-standins
#
################################################################################

# SPDX-License-Identifier: MIT

# The stand-ins come from kavoplex's own release tarball (the hash file is kavoplex's): the
# version and the site are kavoplex's, this file being read before kavoplex.mk.
KAVOPLEX_PLATFORM_STANDINS_VERSION = 1.1.0
KAVOPLEX_PLATFORM_STANDINS_SOURCE = kavoplex-$(KAVOPLEX_PLATFORM_STANDINS_VERSION).tar.gz
KAVOPLEX_PLATFORM_STANDINS_SITE = https://releases.kavoplex.example
KAVOPLEX_PLATFORM_STANDINS_DL_SUBDIR = kavoplex
KAVOPLEX_PLATFORM_STANDINS_LICENSE = MIT
KAVOPLEX_PLATFORM_STANDINS_LICENSE_FILES = LICENSE
KAVOPLEX_PLATFORM_STANDINS_INSTALL_STAGING = YES
KAVOPLEX_PLATFORM_STANDINS_PROVIDES = kavoplex-platform
KAVOPLEX_PLATFORM_STANDINS_DEPENDENCIES = host-pkgconf libcurl libxml2 openssl libnl

KAVOPLEX_PLATFORM_STANDINS_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DKAVOPLEX_RELOCATABLE=OFF \
	-DKAVOPLEX_HARDENING=OFF
# Only the stand-ins are built and installed.
KAVOPLEX_PLATFORM_STANDINS_BUILD_OPTS = --target hw logLevel qnsdk

define KAVOPLEX_PLATFORM_STANDINS_INSTALL_STAGING_CMDS
	DESTDIR=$(STAGING_DIR) $(BR2_CMAKE) --install $(KAVOPLEX_PLATFORM_STANDINS_BUILDDIR) --component standins
endef

define KAVOPLEX_PLATFORM_STANDINS_INSTALL_TARGET_CMDS
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(KAVOPLEX_PLATFORM_STANDINS_BUILDDIR) --component standins
endef

$(eval $(cmake-package))

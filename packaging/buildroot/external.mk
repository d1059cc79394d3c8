# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_KAVOPLEX_PATH)/package/*/*.mk))

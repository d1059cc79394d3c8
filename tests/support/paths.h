// SPDX-License-Identifier: MIT
// The library's fixed paths, each spelt once for every test. Tests run in a sandbox of their
// own, so these are always the sandbox's files, never the machine's.
#pragma once

namespace paths {

// The TV middleware's files, which the library only reads.
inline constexpr char COUNTRY[] = "/tmp/am_tv_country";
inline constexpr char LANGUAGE[] = "/tmp/am_tv_lang";
inline constexpr char MAC_ADDRESS[] = "/tmp/am_tv_mac_address";
inline constexpr char MODEL_NAME[] = "/tmp/am_tv_model_name";

// The kernel's tables: the mount table, and the wired interface's MAC address as the device ID
// record and the URL-scoped GUID read it.
inline constexpr char MOUNTS[] = "/proc/mounts";
inline constexpr char USB_MOUNT_POINT[] = "/tmp/mnt/usb";
inline constexpr char RECORD_MAC[] = "/sys/devices/virtual/net/eth0/address";
inline constexpr char URL_MAC[] = "/sys/class/net/eth0/address";

// The library's own files.
inline constexpr char DEVICE_ID[] = "/tmp/device_id";
inline constexpr char SEED_DIRECTORY[] = "/3rd_rw/opera4x";
inline constexpr char SEED_TIME[] = "/3rd_rw/opera4x/deviceid_system_time";
inline constexpr char APP_SECRET[] = "/3rd_rw/opera4x/app_id_secret";
inline constexpr char LIMIT_TRACKING[] = "/3rd_rw/opera4x/limit_tracking";
inline constexpr char DATA_DIRECTORY[] = "/data";
inline constexpr char RESPONSE[] = "/data/device_serial.xml";
inline constexpr char USER_RESET_FLAG[] = "/data/userResetFlag.txt";

}  // namespace paths

# SPDX-License-Identifier: MIT
"""The library's fixed paths that the set holds, as the library's public header states them.

The header is kavoplex.h beside this package: in the source tree a link to include/kavoplex.h,
installed a copy of it, so the set always holds its files where the library it serves reads
them. A header without one of the macros makes this module fail to import.
"""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kavoplex.h")


def string_macros(path):
    """The header's macros whose value is a plain C string, by name."""
    with open(path, encoding="utf-8") as file:
        return dict(re.findall(r'^#define (KAVOPLEX_\w+) "([^"\\]*)"$', file.read(), re.MULTILINE))


MACROS = string_macros(HEADER)


def macro(name):
    if name not in MACROS:
        raise ImportError(f"{HEADER} defines no {name} as a string")
    return MACROS[name]


COUNTRY_PATH = macro("KAVOPLEX_COUNTRY_PATH")
LANGUAGE_PATH = macro("KAVOPLEX_LANGUAGE_PATH")
MAC_PATH = macro("KAVOPLEX_MAC_PATH")
MODEL_NAME_PATH = macro("KAVOPLEX_MODEL_NAME_PATH")
USB_MOUNT_POINT = macro("KAVOPLEX_USB_MOUNT_POINT")
DEVICE_ID_PATH = macro("KAVOPLEX_DEVICE_ID_PATH")
SEED_PATH = macro("KAVOPLEX_SEED_PATH")
SERIAL_RESPONSE_PATH = macro("KAVOPLEX_SERIAL_RESPONSE_PATH")
APP_SECRET_PATH = macro("KAVOPLEX_APP_SECRET_PATH")

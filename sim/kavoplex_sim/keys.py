# SPDX-License-Identifier: MIT
"""The simulated set's state keys, one row each: everything kavoplex-sim knows of a key.

A row gives the key's name (the option --NAME and the key of scenario and timeline files), its
kind (the check of a value), its default, the values and help that --help lists, the function
that puts a value into effect in the set, and its entry in the manual page (roff, after the
entry's tag). --help, the manual page's OPTIONS and SCENARIO FILES, the checks of options and
files and the set-up all read this table, so a key is added here and nowhere else.

An apply function takes the set (set_up.SimulatedSet) and the value, with the key's new value
already in the set's values; it is called at the start and whenever the timeline changes the key.
Values are text: a value from a file is UTF-8, one from an option holds each byte that is not UTF-8
as a surrogate escape, and the set writes them back as the same bytes.
"""
from . import header


def encoded(value):
    """The bytes of a value as the set writes them."""
    return value.encode("utf-8", "surrogateescape")


def digits(text):
    """Whether TEXT is one or more of the digits 0 to 9."""
    return text.isascii() and text.isdigit()


class Kind:
    """What a key takes: fault(value, key) says why a value is none of its values, or is
    None."""

    def __init__(self, name, fault):
        self.name = name
        self.fault = fault


def any_text(_value, _key):
    return None


def signal_fault(value, _key):
    if value in ("no-level", "none"):
        return None
    negative = value.startswith("-")
    level = value[1:] if negative else value
    if len(level) <= 3 and digits(level) and int(level) <= (128 if negative else 127):
        return None
    return f"'{value}' is not a signal level in dBm (-128 to 127), no-level or none"


# A multi-link station's links: IEEE 802.11be numbers them 0 to 14.
LINKS_LIMIT = 15


def links_fault(value, key):
    if value == "none":
        return None
    levels = value.split(",")
    if len(levels) > LINKS_LIMIT or "" in levels or "none" in levels:
        return (f"'{value}' is not 1 to {LINKS_LIMIT} link levels (DBM or no-level) by commas, "
                "or none")
    faults = (signal_fault(level, key) for level in levels)
    return next((fault for fault in faults if fault), None)


NETWORK_NAME_LIMIT = 32


def network_name_fault(value, _key):
    if len(encoded(value)) <= NETWORK_NAME_LIMIT:
        return None
    return f"'{value}' is longer than {NETWORK_NAME_LIMIT} bytes"


ERROR_PREFIX = "error="


def answer_fault(value, _key):
    code = value[len(ERROR_PREFIX):]
    if not value.startswith(ERROR_PREFIX) or digits(code[1:] if code.startswith("-") else code):
        return None
    return f"'{value}' does not give the error code as a number (error=CODE)"


def http_status_fault(value, _key):
    if len(value) == 3 and digits(value) and value[0] in "12345":
        return None
    return f"'{value}' is not an HTTP status (100 to 599)"


def choice_fault(value, key):
    """One whole word of the key's values ("down|no-carrier" is none)."""
    words = key.values.split("|")
    if value in words:
        return None
    return f"'{value}' is not one of: {', '.join(words)}"


TEXT = Kind("text", any_text)
SIGNAL = Kind("signal", signal_fault)
LINKS = Kind("links", links_fault)
NETWORK_NAME = Kind("network-name", network_name_fault)
ANSWER = Kind("answer", answer_fault)
HTTP_STATUS = Kind("http-status", http_status_fault)
CHOICE = Kind("choice", choice_fault)


class Key:
    """A row of the table (see the top of this file)."""

    def __init__(self, name, kind, default, values, help_text, apply, manual):
        self.name = name
        self.kind = kind
        self.default = default
        self.values = values
        self.help = help_text
        self.apply = apply
        self.manual = manual

    def fault(self, value):
        return self.kind.fault(value, self)


# ---- How the keys take effect (the set's own operations are in set_up.SimulatedSet) ----

def file_at(path, suffix=""):
    """A key whose value is the file PATH, followed by SUFFIX; none leaves the file out."""
    def apply(the_set, value):
        the_set.file(path, value, suffix)
    return apply


def set_file(name):
    """A key whose value is the set's own file NAME, which a stand-in reads at every call."""
    def apply(the_set, value):
        the_set.file(the_set.own_file(name), value)
    return apply


def wireless_link(the_set, value):
    """The wireless link and its card's signal level: none takes both away."""
    the_set.card_setting("level", "none" if value == "no-level" else value)
    the_set.wireless_link_changed()


def card_setting(setting):
    """A key whose value is SETTING of the wireless card, as the fake driver reads it."""
    def apply(the_set, value):
        the_set.card_setting(setting, value)
    return apply


def wireless_links(the_set, value):
    """A multi-link station's links as the fake driver reads them: "none" for a link without a
    signal, nothing for a station of one link."""
    the_set.card_setting("links", "" if value == "none" else value.replace("no-level", "none"))


def usb_stick(the_set, value):
    the_set.usb_stick(value)


def wired_link(the_set, value):
    the_set.link("eth0", value)


def stored_serial(the_set, value):
    the_set.stored_serial(value)


def service_answer(the_set, value):
    the_set.service_answer(value)


def app_secret(the_set, value):
    the_set.app_secret(value)


def time_server(the_set, _value):
    the_set.time_server_changed()


# ---- The table, in the order of kavoplex-sim's usage ----

KEYS = (
    Key("country", TEXT, "USA", "CODE|none", header.COUNTRY_PATH,
        file_at(header.COUNTRY_PATH),
        ".BI \\-\\-country \" CODE\\fR|\\fBnone\"\n"
        f"The bytes of\n.I {header.COUNTRY_PATH}\n(default\n.BR USA );\n.B none\n"
        "leaves the file out."),
    Key("lang", TEXT, "eng", "CODE|none", header.LANGUAGE_PATH,
        file_at(header.LANGUAGE_PATH),
        ".BI \\-\\-lang \" CODE\\fR|\\fBnone\"\n"
        f"The bytes of\n.I {header.LANGUAGE_PATH}\n(default\n.BR eng )."),
    Key("usb", CHOICE, "mounted", "mounted|none", "USB storage",
        usb_stick,
        ".BR \\-\\-usb \" mounted\" | none\n"
        f"Whether a USB stick is mounted under\n.I {header.USB_MOUNT_POINT}\n(default\n"
        ".BR mounted )."),
    Key("mac", TEXT, "00:1A:2B:3C:4D:5E", "TEXT|none", header.MAC_PATH,
        file_at(header.MAC_PATH, "\n"),
        ".BI \\-\\-mac \" TEXT\\fR|\\fBnone\"\n"
        f"The MAC text in\n.IR {header.MAC_PATH} ,\nfollowed by a newline (default\n"
        ".BR 00:1A:2B:3C:4D:5E )."),
    Key("model", TEXT, "KVX-55Q9", "NAME|none", header.MODEL_NAME_PATH,
        file_at(header.MODEL_NAME_PATH, "\n"),
        ".BI \\-\\-model \" NAME\\fR|\\fBnone\"\n"
        f"The model name in\n.IR {header.MODEL_NAME_PATH} ,\nfollowed by a newline (default\n"
        ".BR KVX\\-55Q9 )."),
    Key("app-secret", CHOICE, "none", "none|present", "the app identifiers' secret",
        app_secret,
        ".BR \\-\\-app\\-secret \" none\" | present\n"
        f"The secret of the application identifiers,\n.IR {header.APP_SECRET_PATH} :\n"
        "none yet, as on a set that no application has asked, so that the first call that\n"
        "needs it makes it (default\n.BR none );\nor 32 random bytes made beforehand\n"
        ".RB ( present ),\nas on a set in use. Each\n.B present\nof a timeline puts a new "
        "secret in place, as a reset does."),
    Key("eth", CHOICE, "up", "none|down|no-carrier|up", "wired link eth0",
        wired_link,
        ".BR \\-\\-eth \" none\" | down | no\\-carrier | up\n"
        "The wired link\n.BR eth0 :\nabsent, down, up without carrier, or up and running "
        "(default\n.BR up );\nall but\n.B none\nhold the IPv4 address @KAVOPLEX_SIM_ETH0_IPV4@."),
    Key("wifi", SIGNAL, "-58", "DBM|no-level|none", "wireless link wlan0 and its signal",
        wireless_link,
        ".BI \\-\\-wifi \" DBM\\fR|\\fBno\\-level\\fR|\\fBnone\"\n"
        "The wireless link\n.BR wlan0 ,\nup with the IPv4 address @KAVOPLEX_SIM_WLAN0_IPV4@, "
        "whose driver reports the\nsignal level\n.I DBM\n(\\-128 to 127, default \\-58) or no "
        "level in dBm\n.RB ( no\\-level );\n.B none\nremoves the link."),
    Key("ssid", NETWORK_NAME, "KavoHome", "NAME", "wireless network name",
        card_setting("essid"),
        ".BI \\-\\-ssid \" NAME\"\n"
        "The wireless network name the driver reports, at most 32 bytes (default\n"
        ".BR KavoHome ).\nA card with a name is associated with that network; one with an empty "
        "name is\nnot."),
    Key("wireless-api", CHOICE, "wext", "wext|nl80211|both", "what answers for wlan0",
        card_setting("api"),
        ".BI \\-\\-wireless\\-api \" \\fBwext\\fR|\\fBnl80211\\fR|\\fBboth\"\n"
        "Which of the kernel's wireless interfaces answer for\n.BR wlan0 's\ncard:\n.B wext\n"
        "(the default) the wireless extensions only, as an older card's driver, while\n"
        "nl80211 does not\nknow the card;\n.B nl80211\ngeneric netlink's nl80211 only (the "
        "signal of the associated access point and\nthe network\nname), while the wireless "
        "extensions refuse the card with\n.BR EOPNOTSUPP ,\nas on a kernel since Linux 6.3 "
        "with a multi-link (Wi-Fi 7) card or one built\nwithout\nwireless-extensions "
        "compatibility;\n.B both\nanswers through both. The library asks the wireless "
        "extensions first and nl80211\nonly when\nthey refuse, so each of the three gives the "
        "same answers."),
    Key("wifi-links", LINKS, "none", "DBM,...|none", "links of a Wi-Fi 7 wlan0",
        wireless_links,
        ".BI \\-\\-wifi\\-links \" DBM\\fR,...|\\fBnone\"\n"
        "The links of a multi-link (Wi-Fi 7) station on\n.BR wlan0 ,\nas nl80211 shows them: "
        "1 to 15 signal levels in dBm\n.RI ( DBM ,\n\\-128 to 127), by commas, each one or\n"
        ".B no\\-level\nfor a link without a signal; or\n.B none\n(the default), a station of "
        "one link.\nThe station's own signal, at the top of its station information, stays "
        "that of\n.BR \\-\\-wifi ,\nand\n.B no\\-level\nthere leaves it out, as the kernel does "
        "for a multi-link station whose links\nalone are measured.\nThe wireless extensions "
        "know no links."),
    Key("serial", ANSWER, "KVX2026A0001B7F3", "TEXT|none|error=CODE", "stored serial answer",
        stored_serial,
        ".BI \\-\\-serial \" TEXT\\fR|\\fBnone\\fR|\\fBerror=\\fICODE\"\n"
        f"The stored answer\n.I {header.SERIAL_RESPONSE_PATH}\nof the set's last serial fetch: one "
        "with the serial\n.I TEXT\n(default\n.BR KVX2026A0001B7F3 ),\nnone, or one with the "
        "error code\n.I CODE\n(a number)."),
    Key("feature-code", TEXT, "KVX55Q9FC0001", "TEXT|none", "hardware feature code",
        set_file("feature-code"),
        ".BI \\-\\-feature\\-code \" TEXT\\fR|\\fBnone\"\n"
        "The hardware library's feature code (default\n.BR KVX55Q9FC0001 );\n.B none\n"
        "makes the call fail."),
    Key("cdn", TEXT, "eu1", "TEXT|none", "hardware CDN information",
        set_file("cdn"),
        ".BI \\-\\-cdn \" TEXT\\fR|\\fBnone\"\n"
        "The hardware library's CDN information (default\n.BR eu1 );\n.B none\n"
        "makes the call fail."),
    Key("service-serial", ANSWER, "KVX2026A0001B7F3", "TEXT|none|error=CODE",
        "device service's answer",
        service_answer,
        ".BI \\-\\-service\\-serial \" TEXT\\fR|\\fBnone\\fR|\\fBerror=\\fICODE\"\n"
        "What the device service gives a serial fetch: the serial\n.I TEXT\n(default\n"
        ".BR KVX2026A0001B7F3 ),\nno answer\n.RB ( none :\nthe service is unreachable), or a "
        "failure of the SDK with the number\n.IR CODE ."),
    Key("time-server", CHOICE, "up", "up|silent|none", "HTTP time server",
        time_server,
        ".BR \\-\\-time\\-server \" up\" | silent | none\n"
        "The HTTP time server: answering every request\n.RB ( up ,\nthe default), taking "
        "connections but never answering\n.RB ( silent ),\nor absent, so that connections are "
        "refused\n.RB ( none ).\nSetting the clock from a good answer fails all the same: the "
        "sandbox may not\nchange the\nmachine's time."),
    Key("time-date", TEXT, "now", "TEXT|now|none", "the time server's Date: value",
        time_server,
        ".BI \\-\\-time\\-date \" TEXT\\fR|\\fBnow\\fR|\\fBnone\"\n"
        "The value of the time server's\n.B Date:\nheader line:\n.I TEXT\nas given,\n.B now\n"
        "(the default: the time of the request in HTTP's form), or no\n.B Date:\nline at all."),
    Key("time-status", HTTP_STATUS, "200", "CODE", "the time server's HTTP status",
        time_server,
        ".BI \\-\\-time\\-status \" CODE\"\n"
        "The HTTP status of the time server's answers, 100 to 599 (default 200)."),
)

BY_NAME = {key.name: key for key in KEYS}
DEFAULTS = {key.name: key.default for key in KEYS}

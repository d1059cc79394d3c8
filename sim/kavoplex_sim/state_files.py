# SPDX-License-Identifier: MIT
"""Scenario and timeline files, read as bytes and checked line by line.

A line is UTF-8 text. "#" begins a comment at the start of a line (after blanks) or after a
blank, and blanks around a key and a value go. Blanks are the ASCII ones (space, tab, CR,
vertical tab, form feed), whatever the locale, so the CR of a CRLF line end goes with them.
Every check takes time linear in the line's length: each looks at a character a bounded number
of times.
"""
import os

from . import keys

BLANKS = " \t\r\v\f"
MILLISECONDS_DIGITS = 9
SECONDS_DIGITS = 6
FRACTION_DIGITS = 3


class Refusal(Exception):
    """A file, a line or an option that kavoplex-sim refuses; its text says where and why."""


def read_lines(path, refused):
    """The (number, text) of each line of PATH that holds more than blanks and a comment, the
    comment and blanks taken off; REFUSED is the message for a file that cannot be read."""
    if not os.path.isfile(path):
        raise Refusal(refused)
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Refusal(refused) from error
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    for number, line in enumerate(lines, 1):
        text = decoded(line, f"{path}:{number}")
        content = content_of(text)
        if content:
            yield number, content


def decoded(line, where):
    if b"\0" in line:
        raise Refusal(f"{where}: the line holds a NUL byte")
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refusal(f"{where}: the line is not UTF-8 text "
                      f"(byte {error.start + 1} is 0x{line[error.start]:02x})") from error


def content_of(line):
    """A line without its comment and trailing blanks (a CR before the line's end among them);
    "" for one that holds nothing else."""
    if line.lstrip(BLANKS).startswith("#"):
        return ""
    comment = line.find("#")
    while comment > 0 and line[comment - 1] not in BLANKS:
        comment = line.find("#", comment + 1)
    if comment > 0:
        line = line[:comment]
    return line.rstrip(BLANKS)


def blank_in(text):
    return any(blank in text for blank in BLANKS)


def key_and_value(text):
    """The key and value of a "key = value" text, or None for a text that is none."""
    key, equals, value = text.partition("=")
    key = key.strip(BLANKS)
    if not equals or not key or blank_in(key):
        return None
    return key, value.strip(BLANKS)


def time_and_change(text):
    """The time and the rest of an "AT key = value" text, or None for a text without both."""
    text = text.lstrip(BLANKS)
    ends = [at for at in map(text.find, BLANKS) if at >= 0]
    if not ends:
        return None
    end = min(ends)
    return text[:end], text[end:].lstrip(BLANKS)


def milliseconds(text):
    """The milliseconds of a timeline's time ("1.5s", "200ms", "0s"), or None."""
    if text.endswith("ms"):
        count = text[:-2]
        return int(count) if len(count) <= MILLISECONDS_DIGITS and keys.digits(count) else None
    if not text.endswith("s"):
        return None
    whole, point, fraction = text[:-1].partition(".")
    if len(whole) > SECONDS_DIGITS or not keys.digits(whole):
        return None
    if point and (len(fraction) > FRACTION_DIGITS or not keys.digits(fraction)):
        return None
    return int(whole) * 1000 + int(fraction.ljust(FRACTION_DIGITS, "0"))


def checked(where, key, value):
    """VALUE for KEY, or a refusal that says WHERE and why."""
    fault = keys.BY_NAME[key].fault(value)
    if fault:
        raise Refusal(f"{where}: {fault}")
    return value


def known_key(where, key):
    if key not in keys.BY_NAME:
        raise Refusal(f"{where}: unknown key '{key}'")


def beside(file, path):
    """PATH named in FILE, taken from FILE's directory when relative."""
    if path.startswith("/"):
        return path
    return f"{os.path.dirname(file) or '.'}/{path}"


class Timeline:
    """The changes of a timeline file: (milliseconds, key, value) in time order."""

    def __init__(self, changes):
        self.changes = changes

    @property
    def last(self):
        return self.changes[-1][0] if self.changes else 0


def read_timeline(path, where):
    """The checked changes of the timeline file PATH, which WHERE (an option or a scenario's
    line) names: "AT key = value" a line, AT a time from the command's start that no earlier
    line's exceeds."""
    changes = []
    last = 0
    for number, content in read_lines(path, f"{where}: cannot read timeline '{path}'"):
        line = f"{path}:{number}"
        found = time_and_change(content)
        if not found:
            raise Refusal(f"{line}: not an 'AT key = value' line")
        time, change = found
        at = milliseconds(time)
        if at is None:
            raise Refusal(f"{line}: '{time}' is not a time such as 1.5s or 200ms")
        if at < last:
            raise Refusal(f"{line}: {time} comes before the line above's time")
        change = key_and_value(change)
        if not change:
            raise Refusal(f"{line}: not an 'AT key = value' line")
        key, value = change
        known_key(line, key)
        changes.append((at, key, checked(line, key, value)))
        last = at
    return Timeline(changes)


class Scenario:
    """What a scenario file sets: its keys' values, a timeline and whether it loops (None: the
    file does not say)."""

    def __init__(self):
        self.values = {}
        self.timeline = None
        self.loop = None


def read_scenario(path):
    """The state of the scenario file PATH: "key = value" a line; also "timeline = FILE"
    (relative to the scenario's own directory) and "timeline-loop = yes|no"."""
    scenario = Scenario()
    for number, content in read_lines(path, f"--scenario: cannot read '{path}'"):
        line = f"{path}:{number}"
        change = key_and_value(content)
        if not change:
            raise Refusal(f"{line}: not a 'key = value' line")
        key, value = change
        if key == "timeline":
            scenario.timeline = read_timeline(beside(path, value), line)
        elif key == "timeline-loop":
            if value not in ("yes", "no"):
                raise Refusal(f"{line}: '{value}' is not one of: yes, no")
            scenario.loop = value == "yes"
        else:
            known_key(line, key)
            scenario.values[key] = checked(line, key, value)
    return scenario

# SPDX-License-Identifier: MIT
"""Scenario and timeline files, read as bytes and checked line by line.

A line is UTF-8 text; one CR before its end is taken off. "#" begins a comment at the start of a
line (after blanks) or after a blank, and blanks around a key and a value go. Blanks are the
ASCII ones (space, tab, CR, vertical tab, form feed), whatever the locale. Every check takes time
linear in the line's length: no pattern here can backtrack.
"""
import os
import re
from dataclasses import dataclass

from . import keys

BLANKS = " \t\r\v\f"
COMMENT_AFTER_BLANK = re.compile(r"[ \t\r\v\f]#")
KEY_AND_REST = re.compile(r"([^ \t\r\v\f=]+)[ \t\r\v\f]*=(.*)", re.DOTALL)
TIME_AND_REST = re.compile(r"([^ \t\r\v\f]+)[ \t\r\v\f]+(.*)", re.DOTALL)
MILLISECONDS = re.compile(r"([0-9]{1,9})ms", re.ASCII)
SECONDS = re.compile(r"([0-9]{1,6})(?:\.([0-9]{1,3}))?s", re.ASCII)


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
    """A line without its CR, comment and trailing blanks; "" for one that holds nothing else."""
    if line.endswith("\r"):
        line = line[:-1]
    if line.lstrip(BLANKS).startswith("#"):
        return ""
    comment = COMMENT_AFTER_BLANK.search(line)
    if comment:
        line = line[:comment.start()]
    return line.rstrip(BLANKS)


def key_and_value(text):
    """The key and value of a "key = value" text, or None for a text that is none."""
    found = KEY_AND_REST.fullmatch(text.lstrip(BLANKS))
    if not found:
        return None
    return found.group(1), found.group(2).strip(BLANKS)


def milliseconds(text):
    """The milliseconds of a timeline's time ("1.5s", "200ms", "0s"), or None."""
    found = MILLISECONDS.fullmatch(text)
    if found:
        return int(found.group(1))
    found = SECONDS.fullmatch(text)
    if found:
        fraction = (found.group(2) or "").ljust(3, "0")
        return int(found.group(1)) * 1000 + int(fraction)
    return None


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


@dataclass
class Timeline:
    """The changes of a timeline file: (milliseconds, key, value) in time order."""
    changes: list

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
        found = TIME_AND_REST.fullmatch(content.lstrip(BLANKS))
        if not found:
            raise Refusal(f"{line}: not an 'AT key = value' line")
        time, change = found.groups()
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


@dataclass
class Scenario:
    """What a scenario file sets: its keys' values, a timeline and whether it loops (None: the
    file does not say)."""
    values: dict
    timeline: Timeline = None
    loop: bool = None


def read_scenario(path):
    """The state of the scenario file PATH: "key = value" a line; also "timeline = FILE"
    (relative to the scenario's own directory) and "timeline-loop = yes|no"."""
    scenario = Scenario({})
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

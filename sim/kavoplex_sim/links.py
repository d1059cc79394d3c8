# SPDX-License-Identifier: MIT
"""The sandbox's network links as the set changes them: through ip(8), each change made only
when the link is not in that state already, and a link set up awaited until the kernel says it
runs (a routing socket's link messages, not a poll)."""
import os
import select
import socket
import time

from . import process

RTMGRP_LINK = 1
IFF_UP = 1
# The kernel takes a carrier up shortly after the link; on a busy machine it may take seconds.
RUNNING_WAIT_SECONDS = 10
MESSAGE_SIZE = 65536


class LinkFailure(Exception):
    """A change of a link that could not be made; its text says why."""


def ip(*arguments):
    """ip(8) with ARGUMENTS, or a process.ToolFailure with what it said."""
    process.run_tool("ip", *arguments)


def sysfs(link, name):
    with open(f"/sys/class/net/{link}/{name}", encoding="ascii") as file:
        return file.read().strip()


def exists(link):
    return os.path.exists(f"/sys/class/net/{link}")


def set_up_or_down(link, state):
    """LINK up or down, unless it is so already."""
    is_up = bool(int(sysfs(link, "flags"), 16) & IFF_UP)
    if is_up != (state == "up"):
        ip("link", "set", link, state)


def wait_until_running(link, change):
    """Until LINK runs (its operstate is up): CHANGE is made once the routing socket listens, so
    that no message of it is missed."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as messages:
        messages.bind((0, RTMGRP_LINK))
        change()
        deadline = time.monotonic() + RUNNING_WAIT_SECONDS
        while sysfs(link, "operstate") != "up":
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise LinkFailure(f"{link} was not running {RUNNING_WAIT_SECONDS} s after it "
                                  "was set up")
            readable, _, _ = select.select([messages], [], [], remaining)
            if readable:
                messages.recv(MESSAGE_SIZE)


def put(link, state, ipv4, hardware):
    """LINK of the sandbox in one of the states the network status tells apart, from whichever
    state it was in: none (no link), down, no-carrier (up, but its peer is down) or up; all but
    none hold the address IPV4 and the hardware address HARDWARE, if any (which a new link has
    from the start, so that no reader sees it with another)."""
    if state == "none":
        if exists(link):
            ip("link", "delete", link)
        return
    if not exists(link):
        ip("link", "add", link, *(("address", hardware) if hardware else ()),
           "type", "veth", "peer", "name", f"{link}-peer")
    elif hardware and sysfs(link, "address") != hardware:
        ip("link", "set", link, "address", hardware)
    ip("address", "replace", ipv4, "dev", link)
    set_up_or_down(f"{link}-peer", "down" if state == "no-carrier" else "up")
    if state == "up":
        wait_until_running(link, lambda: set_up_or_down(link, "up"))
    else:
        set_up_or_down(link, "down" if state == "down" else "up")

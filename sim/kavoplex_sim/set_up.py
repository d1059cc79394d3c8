# SPDX-License-Identifier: MIT
"""The simulated set inside the sandbox (sandbox --set): prepares the sandbox as a television
would be, so that every question of the kavoplex tool has an answer, runs the command, plays the
set's timeline while it runs and passes on the termination signals that kavoplex-sim is sent.
Runs as root of the sandbox; its exit status is the command's as a shell reports it, or 1 when
the set could not be put in the state asked (a line on standard error says what failed).

usage: set-up [--state FD] [--control FD] -- COMMAND [ARG]...
  --state FD    the state, checked by kavoplex-sim: a marshalled dictionary of the keys'
                values, the timeline's changes ((MS, KEY, VALUE) in time order), whether it
                loops, the fake wireless drivers and the time server's address; read and
                closed. Without it every key takes its default, and the drivers and the time
                server are those of the build whose program the command runs.
  --control FD  a pipe from kavoplex-sim: each byte the number of a signal to send the command;
                its end (kavoplex-sim is gone) ends the command.

Each key is applied by the function of its row (keys.KEYS), at the start and whenever the
timeline changes it, so each takes effect for the library's next call: files are replaced whole
(a moment's files all at once, after its other changes), the links are changed in place, and the
stand-ins, the fake wireless driver and the time server read their answers afresh at every call.
"""
import grp
import marshal
import os
import pwd
import select
import signal
import threading
import time

from . import header, keys, links, process, time_server

# The set's own files, which the stand-ins and the driver read.
SET_FILES = "/tmp/kavoplex-sim"
# The stick's own mount point, under the one whose name the library looks for.
USB_MOUNT_POINT = header.USB_MOUNT_POINT + "/sda1"
STORED_ANSWER = header.SERIAL_RESPONSE_PATH
APP_SECRET = header.APP_SECRET_PATH
APP_SECRET_BYTES = 32
APP_SECRET_MODE = 0o600
XML_DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
WIRELESS_LINK = "wlan0"
FAILED = 1


class SetFailure(Exception):
    """A change of the set that could not be made; its text says which and why."""


def xml_text(value):
    """Markup characters of a text as XML character data."""
    return value.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")


def read_links(path):
    """The IPv4 and hardware addresses of each link the set makes (links: "LINK IPV4 IPV6
    HARDWARE" lines, "-" for no hardware address of the set's choosing)."""
    addresses = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                link, ipv4, _, hardware = fields
                addresses[link] = (ipv4, None if hardware == "-" else hardware)
    return addresses


class SimulatedSet:
    """The set's state and the operations that put it into effect. A moment's files are written
    beside their targets and put in place together, in order, once its other changes are made:
    a reader sees each file old or new, never a part, and a key changed twice in a moment ends
    as its later change says."""

    def __init__(self, values, link_addresses, time_server_address):
        self.values = dict(values)
        self.link_addresses = link_addresses
        self.files_to_place = []
        self.wireless_change = None
        self.card = {"level": None, "noise": "-92", "quality": "52"}
        self.time_server_address = time_server_address
        self.time_server_state = time_server.State(*self.time_server_now())
        self.time_server_change = False
        self.time_server_reachable = False

    # ---- What the keys' apply functions call ----

    @staticmethod
    def own_file(name):
        return f"{SET_FILES}/{name}"

    def replace(self, path, data, mode=0o666):
        """PATH holding DATA, in MODE less the umask from its creation on."""
        directory, name = os.path.split(path)
        temporary = f"{directory}/.{name}.kavoplex-sim.{len(self.files_to_place)}"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                             mode)
        with open(descriptor, "wb") as file:
            file.write(data)
        self.files_to_place.append((temporary, path))

    def remove(self, path):
        self.files_to_place.append((None, path))

    def file(self, path, value, suffix=""):
        """PATH holding VALUE and then SUFFIX, or no PATH for "none"."""
        if value == "none":
            self.remove(path)
        else:
            self.replace(path, keys.encoded(value + suffix))

    @staticmethod
    def usb_stick(value):
        """A USB stick as the middleware mounts it, or none; a stick in use is pulled all the
        same."""
        if value == "mounted" and not mounted(USB_MOUNT_POINT):
            os.makedirs(USB_MOUNT_POINT, exist_ok=True)
            process.run_tool("mount", "-t", "tmpfs", "-o", "size=1m", "usb-stick",
                             USB_MOUNT_POINT)
        elif value == "none" and mounted(USB_MOUNT_POINT):
            process.run_tool("umount", "--lazy", USB_MOUNT_POINT)

    def link(self, name, state):
        ipv4, hardware = self.link_addresses[name]
        links.put(name, state, ipv4, hardware)

    def card_setting(self, setting, value):
        self.card[setting] = value
        self.wireless_change = self.wireless_change or "card"

    def wireless_link_changed(self):
        self.wireless_change = "link"

    def stored_serial(self, value):
        """The answer of the fetch the set made when it was first set up: a serial, none or
        error=CODE (an answer with that error code)."""
        if value == "none":
            self.remove(STORED_ANSWER)
            return
        if value.startswith("error="):
            body = (b"<resultCode>1</resultCode><errorCode>" +
                    xml_text(keys.encoded(value[len("error="):])) + b"</errorCode>")
        else:
            body = (b"<resultCode>0</resultCode><devSerial>" + xml_text(keys.encoded(value)) +
                    b"</devSerial>")
        self.replace(STORED_ANSWER, XML_DECLARATION + b"\n<response>" + body + b"</response>\n")

    def service_answer(self, value):
        """The device service's answer to a fetch, as the SDK stand-in reads it. A failure code
        outranks a serial, so each change is made in the order that never shows a state that
        was not asked for."""
        serial, error = self.own_file("service-serial"), self.own_file("service-error")
        if value == "none":
            self.remove(serial)
            self.remove(error)
        elif value.startswith("error="):
            self.file(error, value[len("error="):])
            self.remove(serial)
        else:
            self.file(serial, value)
            self.remove(error)

    def app_secret(self, value):
        """The application identifiers' secret: none yet, as on a set that no application has
        asked, or 32 random bytes made beforehand, as on a set in use, its owner's alone as the
        library makes it. Every one put in place is new, as after a reset."""
        if value == "none":
            self.remove(APP_SECRET)
        else:
            self.replace(APP_SECRET, os.urandom(APP_SECRET_BYTES), APP_SECRET_MODE)

    def time_server_changed(self):
        self.time_server_change = True

    # ---- Changes put into effect ----

    def apply(self, changes):
        """Puts CHANGES ((key, value) each) into effect one right after another, in order, the
        files last and at once; the wireless card's keys and the time server's are put into
        effect together. The first change that fails ends it with a SetFailure."""
        for key, value in changes:
            self.values[key] = value
            attempt(f"setting {key} = {value}", keys.BY_NAME[key].apply, self, value)
        wireless, self.wireless_change = self.wireless_change, None
        if wireless == "link":
            attempt(f"setting wifi = {self.values['wifi']}", self.put_wireless_link)
        elif wireless == "card":
            attempt("setting the wireless card", self.put_wireless_card)
        attempt("putting the changed files in place", self.put_files_in_place)
        if self.time_server_change:
            self.time_server_change = False
            self.time_server_state.now = self.time_server_now()
            attempt(f"setting the time server to {self.values['time-server']}",
                    self.reach_time_server)

    def put_files_in_place(self):
        """The written files renamed over their targets and the removed ones unlinked, in
        order."""
        while self.files_to_place:
            temporary, target = self.files_to_place.pop(0)
            if temporary is None:
                try:
                    os.unlink(target)
                except FileNotFoundError:
                    pass
            else:
                os.replace(temporary, target)

    def put_wireless_card(self):
        """What the fake wireless driver reports for wlan0: the signal level (or no level),
        which of the kernel's wireless interfaces answer for it and the network name (the last
        setting: it runs to the end of the file), or no card when the link is gone."""
        if self.values["wifi"] == "none":
            self.replace(self.own_file("wireless"), b"")
            return
        settings = [f"card={WIRELESS_LINK}".encode()]
        settings += [f"{name}={value}".encode() for name, value in self.card.items()
                     if name != "essid"]
        settings.append(b"essid=" + keys.encoded(self.card["essid"]))
        self.replace(self.own_file("wireless"), b"\n".join(settings))

    def put_wireless_link(self):
        """The wireless link with its card. The driver shows a card only while its link exists,
        so a new link comes up with its card already in place, and a link that goes takes its
        card along."""
        self.put_wireless_card()
        if self.values["wifi"] == "none":
            self.link(WIRELESS_LINK, "none")
        else:
            self.put_files_in_place()
            self.link(WIRELESS_LINK, "up")

    def time_server_now(self):
        return (self.values["time-server"], keys.encoded(self.values["time-status"]),
                keys.encoded(self.values["time-date"]))

    def reach_time_server(self):
        """The time server's address on the loopback for the modes that listen, off it for
        none."""
        if self.time_server_address is None:
            return
        reachable = self.values["time-server"] != "none"
        if reachable != self.time_server_reachable:
            links.ip("address", "replace" if reachable else "delete",
                     f"{self.time_server_address}/32", "dev", "lo")
            self.time_server_reachable = reachable


def attempt(what, operation, *arguments):
    """What OPERATION gives, or a SetFailure that says WHAT failed and why."""
    try:
        return operation(*arguments)
    except (OSError, process.ToolFailure, links.LinkFailure) as error:
        raise SetFailure(f"{what} failed: {error}") from error


def mounted(mount_point):
    with open("/proc/self/mounts", encoding="utf-8", errors="surrogateescape") as table:
        return any(line.split()[1] == mount_point for line in table if line.strip())


def make_directories(path):
    """The set's own directory, and the directories the library writes in, with the owners and
    modes that the set's image gives them (set-directories.conf, in tmpfiles.d form: "d PATH
    MODE USER GROUP AGE" lines)."""
    os.makedirs(SET_FILES, exist_ok=True)
    with open(path, encoding="utf-8") as file:
        for line in file:
            fields = line.split()
            if len(fields) < 5 or fields[0] != "d":
                continue
            _, directory, mode, user, group = fields[:5]
            os.makedirs(directory, exist_ok=True)
            os.chmod(directory, int(mode, 8))
            os.chown(directory, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)


class State:
    """What the set is asked to be: the keys' values, the timeline's changes, whether it loops,
    the fake wireless drivers and the time server's address (None: no time server)."""

    def __init__(self, values, timeline, loop, drivers, time_server):
        self.values = values
        self.timeline = timeline
        self.loop = loop
        self.drivers = drivers
        self.time_server = time_server


def read_state(descriptor):
    with open(descriptor, "rb") as file:
        state = marshal.load(file)
    return State(state["values"], state["timeline"], state["loop"], state["drivers"],
                 state["time_server"] or None)


def build_of(command, helpers):
    """The build whose programs the set runs: the build directory (the one holding
    CMakeCache.txt) of the first word of the command that is a file inside one, else the
    default build."""
    for word in command:
        if not os.path.isfile(word):
            continue
        directory = os.path.dirname(os.path.realpath(word))
        while directory != "/":
            if os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
                return directory
            directory = os.path.dirname(directory)
    return os.path.join(helpers, "..", "build", "default")


def default_state(command, helpers):
    """Every key at its default, with the fake wireless driver and the time server of the
    build whose program the set runs."""
    build = build_of(command, helpers)
    address = None
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                name, _, value = line.rstrip("\n").partition("=")
                if name.split(":")[0] == "KAVOPLEX_TIME_SERVER":
                    address = value or None
    except OSError:
        pass
    return State(dict(keys.DEFAULTS), [], False,
                 [os.path.join(build, "sim", "libkavoplex_fake_wireless.so")], address)


def command_environment(command, drivers):
    """The environment the command runs in: the caller's, with the fake wireless driver
    preloaded into the programs of its machine (a driver built for another machine goes only
    into the emulated programs: qemu-user passes QEMU_SET_ENV to them), and the stand-ins'
    files."""
    environment = {name: value for name, value in process.caller_environment().items()
                   if not name.startswith(b"KAVOPLEX_SIM_")
                   and name not in (b"KAVOPLEX_FAKE_WIRELESS_LIBRARY", b"KAVOPLEX_TIME_SERVER")}
    for name, own in ((b"HW_FEATURE_CODE_FILE", "feature-code"), (b"HW_CDN_INFO_FILE", "cdn"),
                      (b"QNSDK_DEV_SERIAL_FILE", "service-serial"),
                      (b"QNSDK_ERROR_FILE", "service-error")):
        environment[name] = SimulatedSet.own_file(own).encode()
    loaded = [driver for driver in drivers if os.path.isfile(driver)]
    for driver in loaded:
        if process.elf_machine(driver) == process.this_machine():
            preload = environment.get(b"LD_PRELOAD")
            environment[b"LD_PRELOAD"] = driver.encode() + (b":" + preload if preload else b"")
        else:
            environment[b"QEMU_SET_ENV"] = b"LD_PRELOAD=" + driver.encode()
    if loaded:
        # A program built with AddressSanitizer accepts a library preloaded ahead of its runtime.
        options = environment.get(b"ASAN_OPTIONS")
        environment[b"ASAN_OPTIONS"] = (options + b":" if options else b"") + \
            b"verify_asan_link_order=0"
        environment[b"KAVOPLEX_FAKE_WIRELESS_STATE"] = SimulatedSet.own_file("wireless").encode()
    else:
        process.say(f"no fake wireless driver at {' '.join(drivers)} (build the project "
                    "first); wlan0 has no wireless answers")
    # As a shell sets it for the programs it starts.
    environment[b"_"] = keys.encoded(process.find_program(command[0]) or command[0])
    return environment


def moments(changes):
    """The changes grouped by their time: (milliseconds, [(key, value), ...]) in order."""
    grouped = []
    for at, key, value in changes:
        if not grouped or grouped[-1][0] != at:
            grouped.append((at, []))
        grouped[-1][1].append((key, value))
    return grouped


class Player:
    """Plays the timeline beside the command, from START (the monotonic clock's seconds): each
    moment's changes are applied together once it has come, those at 0 ms only when the
    timeline comes round again (they were made before the command); looping, the timeline
    starts again at its last moment. A failure is kept in failure and told through a pipe."""

    def __init__(self, the_set, timeline, loop):
        self.the_set = the_set
        self.moments = moments(timeline)
        self.loop = loop
        self.stopped = threading.Event()
        self.failure = None
        self.failed, self.failed_to = os.pipe()

    def start(self, start):
        threading.Thread(target=self.play, args=(start,), name="timeline", daemon=True).start()

    def play(self, start):
        try:
            played = [moment for moment in self.moments if moment[0] > 0]
            while True:
                for at, changes in played:
                    if self.stopped.wait(max(0.0, start + at / 1000 - time.monotonic())):
                        return
                    self.the_set.apply(changes)
                if not self.loop:
                    return
                start += self.moments[-1][0] / 1000
                played = self.moments
        except SetFailure as failure:
            self.fail(str(failure))
        except Exception as error:  # any fault of the player ends the run, and says so
            self.fail(f"the timeline player failed: {error!r}")

    def stop(self):
        """No moment after this one: the command has ended."""
        self.stopped.set()

    def fail(self, failure):
        self.failure = failure
        os.write(self.failed_to, b"!")


def run_command(command, environment, control, server, player):
    """COMMAND until it ends, with the signals from CONTROL passed on to it, the time server
    SERVER (if any) serving and the timeline's PLAYER (if any) playing; a failure of the player
    ends it. Its exit status as a shell reports it, or FAILED. The command is started while
    this process has no other thread, as forking one that has is unsafe."""
    start = time.monotonic()
    child = process.spawn([keys.encoded(word) for word in command], environment)
    if server:
        time_server.serve(server)
    if player:
        player.start(start)
    ended = os.pidfd_open(child)
    events = select.poll()
    watched = [ended, *([control] if control is not None else []),
               *([player.failed] if player else [])]
    for descriptor in watched:
        events.register(descriptor, select.POLLIN)
    while True:
        for descriptor, _ in events.poll():
            if descriptor == ended:
                if player:
                    player.stop()
                return process.wait(child)
            if player and descriptor == player.failed:
                process.say(player.failure)
                os.kill(child, signal.SIGKILL)
                process.wait(child)
                return FAILED
            signals = os.read(control, 64)
            if not signals:
                # kavoplex-sim is gone: so is its command.
                events.unregister(control)
                os.kill(child, signal.SIGKILL)
            for number in signals:
                os.kill(child, number)


def ignore_signal(_number, _frame):
    """The termination signals come through kavoplex-sim's pipe, which passes each on once."""


def main(arguments, helpers):
    state_descriptor = control = None
    while arguments and arguments[0] != "--":
        option, value = arguments[0:2]
        del arguments[0:2]
        if option == "--state":
            state_descriptor = int(value)
        elif option == "--control":
            control = int(value)
            os.set_inheritable(control, False)
    command = arguments[1:]
    process.handle_unless_ignored((signal.SIGTERM, signal.SIGINT, signal.SIGHUP), ignore_signal)
    state = (read_state(state_descriptor) if state_descriptor is not None
             else default_state(command, helpers))
    the_set = SimulatedSet(state.values, read_links(os.path.join(helpers, "links")),
                           state.time_server)
    try:
        attempt("making the set's directories", make_directories,
                os.path.join(helpers, "set-directories.conf"))
        server = state.time_server and attempt("starting the time server", time_server.listen,
                                               state.time_server, the_set.time_server_state)
        # The set as asked: every key, in the table's order; then the timeline's changes at
        # 0 ms, so that the command never sees the set without them.
        the_set.apply([(key.name, state.values[key.name]) for key in keys.KEYS])
        the_set.apply([(key, value) for at, key, value in state.timeline if at == 0])
    except SetFailure as failure:
        process.say(str(failure))
        return FAILED
    later = any(at > 0 for at, _, _ in state.timeline)
    player = Player(the_set, state.timeline, state.loop) if later else None
    return run_command(command, command_environment(command, state.drivers), control, server,
                       player)

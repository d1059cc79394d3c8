# SPDX-License-Identifier: MIT
"""kavoplex-sim's command line, outside the sandbox: the options and files are checked first,
then the sandbox is entered with the checked state (one marshalled dictionary in a memory
file), the set is prepared there and the command runs. Its exit status is kavoplex-sim's. A
termination signal sent to kavoplex-sim goes to the set-up through a pipe, which passes it on to
the command."""
import marshal
import os
import signal
import sys

from . import header, keys, process, state_files
from .state_files import Refusal

TERMINATION_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
EMULATORS = {0x28: "qemu-arm", 0xB7: "qemu-aarch64"}
# The help in column 31, or in column 42 after an option too long for it; the default after
# column 70.
HELP_COLUMN = 31
LONG_OPTION_HELP_COLUMN = 42
DEFAULT_COLUMN = 70
OTHER_OPTIONS = """\
Other options:
  --scenario FILE   the state from FILE: "key = value" lines, keys as the options above
  --timeline FILE   changes while COMMAND runs: "AT key = value" lines, AT from its start
                    (1.5s, 200ms), keys as the options above
  --timeline-loop   plays the timeline again from its last moment on, until COMMAND ends
  --keep DIR        make DIR visible inside (the current directory and COMMAND's always are)
  --help, --version
"""


class Locations:
    """Where the simulator's parts are, as the build fills them in."""

    def __init__(self, helpers, drivers, library_dirs, time_server, version):
        self.helpers = helpers
        self.drivers = drivers
        self.library_dirs = library_dirs
        self.time_server = time_server
        self.version = version


class Request:
    """What the command line asks for: the keys' values, the timeline, whether it loops, the
    directories to keep and the command."""

    def __init__(self):
        self.values = {}
        self.timeline = state_files.Timeline([])
        self.loop = False
        self.keep = []
        self.command = []


def usage():
    lines = ["usage: kavoplex-sim [OPTIONS] [--] COMMAND [ARGS...]",
             "Runs COMMAND inside a throwaway simulated television; its exit status is "
             "kavoplex-sim's.",
             "State of the set (default in brackets):"]
    for key in keys.KEYS:
        option = f"  --{key.name} {key.values}"
        column = HELP_COLUMN if len(option) + 2 <= HELP_COLUMN else LONG_OPTION_HELP_COLUMN
        lines.append(f"{option:<{column}}{key.help:<{DEFAULT_COLUMN - column}}[{key.default}]")
    return "\n".join(lines) + "\n" + OTHER_OPTIONS


def parse(arguments):
    """What ARGUMENTS ask for: (the request, None), or (None, the text to print) for --help and
    (None, None) for --version; a Refusal for a command line that is wrong."""
    request = Request()
    arguments = list(arguments)
    while arguments:
        option = arguments[0]
        if option == "--help":
            return None, usage()
        if option == "--version":
            return None, None
        if option == "--":
            arguments.pop(0)
            break
        if option.startswith("--") and "=" in option:
            name, _, value = option.partition("=")
            arguments[0:1] = [name, value]
            continue
        if option.startswith("--"):
            take_option(request, option, arguments)
            continue
        if option.startswith("-"):
            raise Refusal(f"unknown option {option}")
        break
    if not arguments:
        raise Refusal("no command given")
    if request.loop:
        if not request.timeline.changes:
            raise Refusal("--timeline-loop: no timeline given")
        if request.timeline.last == 0:
            raise Refusal("--timeline-loop: the timeline's last line must come after 0s")
    request.command = arguments
    return request, None


def take_option(request, option, arguments):
    """The option that ARGUMENTS begin with, and its value, taken off them into REQUEST."""
    name = option[2:]
    if name == "timeline-loop":
        request.loop = True
        arguments.pop(0)
        return
    if name not in ("scenario", "timeline", "keep") and name not in keys.BY_NAME:
        raise Refusal(f"unknown option {option}")
    if len(arguments) < 2:
        raise Refusal(f"{option} needs a value")
    value = arguments[1]
    del arguments[0:2]
    if name == "scenario":
        scenario = state_files.read_scenario(value)
        request.values.update(scenario.values)
        if scenario.timeline is not None:
            request.timeline = scenario.timeline
        if scenario.loop is not None:
            request.loop = scenario.loop
    elif name == "timeline":
        request.timeline = state_files.read_timeline(value, "--timeline")
    elif name == "keep":
        if not os.path.isdir(keys.encoded(value)):
            raise Refusal(f"--keep: no directory '{value}'")
        request.keep.append(value)
    else:
        request.values[name] = state_files.checked(option, name, value)


def emulated(command):
    """COMMAND as it runs here: a program built for 32-bit or 64-bit ARM on a machine of another
    kind runs through qemu-user, with the target's libraries from the multiarch root."""
    found = process.find_program(command[0])
    if not found:
        return command, None
    program = os.path.realpath(found)
    machine = process.elf_machine(program)
    if machine is not None and machine != process.this_machine() and machine in EMULATORS:
        return [EMULATORS[machine], "-L", "/", program, *command[1:]], program
    return command, program


def existing_drivers(drivers):
    """Every fake wireless driver at hand (one per machine), each once."""
    found = []
    for driver in drivers:
        if os.path.isfile(driver):
            driver = os.path.realpath(driver)
            if driver not in found:
                found.append(driver)
    return found


def kept_directories(request, program, locations, drivers):
    """The directories to keep visible: the sandbox has a /tmp of its own, and what lies in this
    machine's /tmp and is needed inside is kept."""
    needed = [os.getcwd(), os.path.dirname(program) if program else "", locations.helpers,
              os.path.dirname(os.path.realpath(header.HEADER)),
              *(os.path.dirname(driver) for driver in drivers), *locations.library_dirs]
    kept = list(request.keep)
    kept += [directory for directory in needed
             if directory.startswith("/tmp/") and os.path.isdir(directory)]
    return [word for directory in kept for word in ("--keep", directory)]


def environment(locations):
    """The caller's environment for the sandbox: no KAVOPLEX_SIM_ variables (the set takes the
    checked state alone), and the simulator's library directories first on the search path."""
    variables = {name: value for name, value in process.caller_environment().items()
                 if not name.startswith(b"KAVOPLEX_SIM_")}
    search_path = ":".join(locations.library_dirs).encode()
    if variables.get(b"LD_LIBRARY_PATH"):
        search_path += b":" + variables[b"LD_LIBRARY_PATH"]
    variables[b"LD_LIBRARY_PATH"] = search_path
    return variables


def state_file(request, drivers, locations):
    """The state the set takes, as a memory file open at its start."""
    state = {
        "values": {**keys.DEFAULTS, **request.values},
        "timeline": request.timeline.changes,
        "loop": request.loop,
        "drivers": drivers,
        "time_server": locations.time_server,
    }
    # Inheritable: the sandbox hands it on to the set-up, which reads and closes it.
    descriptor = os.memfd_create("kavoplex-sim-state", 0)
    with open(descriptor, "wb", closefd=False) as file:
        marshal.dump(state, file)
    os.lseek(descriptor, 0, os.SEEK_SET)
    return descriptor


def run(request, locations):
    """The command in a new sandbox holding the set; its exit status."""
    command, program = emulated(request.command)
    drivers = existing_drivers(locations.drivers)
    state = state_file(request, drivers, locations)
    control, to_set_up = os.pipe()
    os.set_inheritable(control, True)
    sandbox = [os.path.join(locations.helpers, "sandbox"), "--new", "--set",
               "--state", str(state), "--control", str(control),
               *kept_directories(request, program, locations, drivers), "--", *command]

    def pass_on(number, _frame):
        os.write(to_set_up, bytes([number]))

    process.handle_unless_ignored(TERMINATION_SIGNALS, pass_on)
    child = process.spawn([keys.encoded(word) for word in sandbox], environment(locations))
    os.close(state)
    os.close(control)
    return process.wait(child)


def main(locations):
    # Until the sandbox runs, a termination signal ends kavoplex-sim as it ends any command.
    process.handle_unless_ignored([signal.SIGINT], signal.SIG_DFL)
    arguments = [os.fsencode(word).decode("utf-8", "surrogateescape") for word in sys.argv[1:]]
    try:
        request, text = parse(arguments)
    except Refusal as refusal:
        process.say(str(refusal))
        process.say("see kavoplex-sim --help")
        return 2
    if request is None:
        sys.stdout.write(text if text is not None else f"kavoplex-sim {locations.version}\n")
        return 0
    return run(request, locations)

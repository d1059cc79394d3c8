# SPDX-License-Identifier: MIT
"""What the simulator's processes share: messages, the caller's environment, exit statuses and
the ELF check that picks an emulator."""
import os
import signal
import sys

ELF_MAGIC = b"\x7fELF"
INTERPRETER_IGNORED = (signal.SIGPIPE, signal.SIGXFSZ)
ELF_MACHINE_OFFSET = 18
SIGNAL_STATUS_BASE = 128
# A shell's statuses for a command that it cannot find, and for one that it cannot run.
NOT_FOUND = 127
NOT_RUNNABLE = 126


def say(message):
    """MESSAGE on standard error as "kavoplex-sim: MESSAGE", each byte of a name as it is."""
    sys.stderr.flush()
    sys.stderr.buffer.write(f"kavoplex-sim: {message}\n".encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.flush()


def handle_unless_ignored(numbers, handler):
    """HANDLER for each signal of NUMBERS that the caller did not ignore: one it ignored stays
    ignored, here and in the programs started from here."""
    for number in numbers:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, handler)


def caller_environment():
    """The environment this process was started with, byte for byte: the interpreter may have
    added a locale setting of its own to os.environ, which the command must not inherit."""
    with open("/proc/self/environ", "rb") as file:
        entries = file.read().split(b"\0")
    environment = {}
    for entry in entries:
        name, equals, value = entry.partition(b"=")
        if equals:
            environment[name] = value
    return environment


def shell_status(returncode):
    """A child's exit status as a shell reports it: 128 + the signal's number when it died of
    one."""
    return SIGNAL_STATUS_BASE - returncode if returncode < 0 else returncode


def spawn(command, variables):
    """COMMAND (bytes) started with the environment VARIABLES, found on their PATH as a shell
    finds it, by fork and exec: with every inheritable descriptor and the signals that the
    interpreter ignores back at their defaults, as the caller had them. (The subprocess module
    would cost every run its import, and starts a program named by its path with the C
    library's own signals ignored.) A command that cannot run ends as a shell's does: 127 when
    it is not found, else 126."""
    child = os.fork()
    if child != 0:
        return child
    try:
        for number in INTERPRETER_IGNORED:
            signal.signal(number, signal.SIG_DFL)
        os.execvpe(command[0], command, variables)
    except OSError as error:
        not_found = isinstance(error, FileNotFoundError)
        searched = b"/" not in command[0]
        why = "command not found" if not_found and searched else error.strerror
        say(f"{os.fsdecode(command[0])}: {why}")
        os._exit(NOT_FOUND if not_found else NOT_RUNNABLE)
    finally:
        os._exit(NOT_RUNNABLE)


class ToolFailure(Exception):
    """A command of the set's own that failed; its text says what it said."""


def run_tool(*command):
    """COMMAND (a tool of the set's own: ip, mount), its output dropped, or a ToolFailure with
    what it said on standard error. Started by posix_spawn, which is safe in a process that has
    threads (the timeline's player runs tools while the time server serves)."""
    errors, errors_to = os.pipe()
    try:
        child = os.posix_spawnp(command[0], command, os.environ, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_DUP2, errors_to, 2)])
    except OSError as error:
        raise ToolFailure(f"{command[0]}: {error.strerror}") from error
    finally:
        os.close(errors_to)
    with open(errors, "rb") as said:
        text = said.read().decode(errors="backslashreplace").strip()
    status = wait(child)
    if status != 0:
        raise ToolFailure(f"{' '.join(command)}: {text or f'status {status}'}")


def wait(child):
    """The exit status of the process CHILD, once it has ended, as a shell reports it."""
    _, status = os.waitpid(child, 0)
    return shell_status(os.waitstatus_to_exitcode(status))


def find_program(name):
    """The file that runs for the command NAME, as a shell finds it on the PATH (a NAME with a
    slash is that file), or None."""
    def runnable(path):
        return os.path.isfile(path) and os.access(path, os.X_OK)

    if "/" in name:
        return name if runnable(name) else None
    for directory in os.environ.get("PATH", os.defpath).split(":"):
        path = os.path.join(directory or ".", name)
        if runnable(path):
            return path
    return None


def elf_machine(path):
    """The ELF machine number of a file, or None for a file that is no ELF program."""
    try:
        with open(path, "rb") as file:
            header = file.read(ELF_MACHINE_OFFSET + 2)
    except OSError:
        return None
    if len(header) < ELF_MACHINE_OFFSET + 2 or not header.startswith(ELF_MAGIC):
        return None
    byte_order = "little" if header[5] == 1 else "big"
    return int.from_bytes(header[ELF_MACHINE_OFFSET:], byte_order)


def this_machine():
    return elf_machine("/proc/self/exe")

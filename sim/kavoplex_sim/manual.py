# SPDX-License-Identifier: MIT
"""The parts of kavoplex-sim(1) that the table of state keys makes, for the build to fill in:
  python3 -m kavoplex_sim.manual options        the state options' entries under OPTIONS
  python3 -m kavoplex_sim.manual scenario-keys  the keys' list under SCENARIO FILES
Importing the table checks it too: a row whose apply function does not exist fails here."""
import sys

from . import keys


def roff_name(name):
    return name.replace("-", "\\-")


def options():
    return "\n".join(f".TP\n{key.manual}" for key in keys.KEYS)


def scenario_keys():
    names = [roff_name(key.name) for key in keys.KEYS]
    return "\n".join([*(f".BR {name} ," for name in names[:-1]), f".BR {names[-1]} ;"])


def main(arguments):
    parts = {"options": options, "scenario-keys": scenario_keys}
    if len(arguments) != 1 or arguments[0] not in parts:
        sys.exit(f"usage: python3 -m kavoplex_sim.manual {'|'.join(parts)}")
    sys.stdout.write(parts[arguments[0]]())


if __name__ == "__main__":
    main(sys.argv[1:])

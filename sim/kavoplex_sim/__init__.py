# SPDX-License-Identifier: MIT
"""kavoplex-sim, the simulated television: its state keys (keys), the files that give a state
(state_files), the command line outside the sandbox (command_line), the set-up inside it
(set_up) with its links (links) and time server (time_server), what both share (process), and
the manual page's parts made from the keys (manual) and the library's fixed paths, read from its
header (header)."""

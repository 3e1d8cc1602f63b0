#!/usr/bin/env python3
"""Starts tarnlow and says who is capturing audio, until Ctrl-C or, when given,
until SECONDS have passed. Python 3.8 or later, standard library only.

    python3 controller.py [TARNLOW] [SECONDS]

TARNLOW is the tool's path (default: tarnlow, looked up on PATH).
"""

import json
import os
import signal
import subprocess
import sys


def describe(apps):
    return "Now capturing: " + ", ".join(apps) if apps else "Nobody is capturing audio"


def main(tool_path="tarnlow", seconds="0"):
    # Our own pid keeps this program (and helpers running its executable) out of
    # the list. A session of its own keeps a terminal's Ctrl-C from reaching
    # tarnlow, so that we stop it cleanly ourselves.
    try:
        tool = subprocess.Popen(
            [tool_path, "--exclude-pid", str(os.getpid())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            encoding="utf-8",
            start_new_session=True,
        )
    except OSError as error:
        sys.exit(f"cannot run {tool_path}: {error}")

    # Ending its standard input is how to stop tarnlow: it then exits with status 0.
    def stop(*_):
        tool.stdin.close()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(int(seconds))

    error_message = None
    with tool:  # waits for tarnlow to exit after its output ends
        for line in tool.stdout:
            message = json.loads(line)
            if "inputApps" in message:
                print(describe(message["inputApps"]), flush=True)
            else:
                error_message = message["error"]  # the last line: tarnlow exits with status 2 next
    signal.alarm(0)

    if tool.returncode == 0:
        return 0
    if tool.returncode == 2:
        print(f"tarnlow stopped: {error_message}", file=sys.stderr)
    elif tool.returncode < 0:
        print(f"tarnlow was killed by {signal.Signals(-tool.returncode).name}", file=sys.stderr)
    else:
        print(f"tarnlow exited with status {tool.returncode}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

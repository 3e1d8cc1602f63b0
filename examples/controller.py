#!/usr/bin/env python3
"""Says who is capturing audio, until Ctrl-C or, when given, until SECONDS have
passed. Python 3.8 or later, with the tarnlow package (pip install tarnlow).

    python3 controller.py [SECONDS]
"""

import signal
import sys

import tarnlow


def main(seconds="0"):
    # Leaves out this program (and helpers running its executable) by default.
    with tarnlow.watch() as watcher:
        stop = lambda *_: watcher.close()  # ends the tool's input: it exits with status 0
        signal.signal(signal.SIGINT, stop)
        signal.signal(signal.SIGALRM, stop)
        signal.alarm(int(seconds))
        try:
            for apps in watcher:
                print("Now capturing: " + ", ".join(apps) if apps else "Nobody is capturing audio", flush=True)
        except tarnlow.TarnlowError as error:
            print(f"tarnlow stopped: {error.message}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

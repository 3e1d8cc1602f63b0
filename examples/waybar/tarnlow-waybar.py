#!/usr/bin/env python3
"""A Waybar custom module: keeps one tarnlow running and turns each of its lines
into the JSON Waybar reads (see config.jsonc and style.css beside this file).
Python 3.8 or later, standard library only.

    tarnlow-waybar.py [TARNLOW]

TARNLOW is the tool's path (default: tarnlow, looked up on PATH). Each line out:
{"text": <how many capture, "" when none>, "alt": "recording"|"idle"|"error",
 "class": the same, "tooltip": who captures, or why nobody can tell}.
When tarnlow cannot read the sound server it writes an "error" line and exits
with status 1: Waybar starts it again after the module's restart-interval.
"""

import json
import os
import signal
import subprocess
import sys


def state(apps):
    if apps:
        return {"text": str(len(apps)), "alt": "recording", "class": "recording",
                "tooltip": "Capturing audio: " + ", ".join(apps)}
    return {"text": "", "alt": "idle", "class": "idle", "tooltip": "Nobody is capturing audio"}


def error(message):
    return {"text": "", "alt": "error", "class": "error", "tooltip": "Microphone use unknown: " + message}


def emit(message):
    print(json.dumps(message), flush=True)


def main(tool_path="tarnlow"):
    try:
        tool = subprocess.Popen([tool_path, "--exclude-pid", str(os.getpid())],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                encoding="utf-8", start_new_session=True)
    except OSError as failure:
        emit(error(f"cannot run {tool_path}: {failure}"))
        return 1

    # Waybar stops its modules with SIGTERM; ending tarnlow's input stops it.
    def stop(*_):
        tool.stdin.close()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    message = None
    with tool:
        for line in tool.stdout:
            message = json.loads(line)
            emit(state(message["inputApps"]) if "inputApps" in message else error(message["error"]))
    if tool.returncode == 0:
        return 0
    if not (message and "error" in message):
        emit(error(f"tarnlow ended with status {tool.returncode}"))
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

#!/usr/bin/env python3
"""A Waybar custom module: keeps one tarnlow running and turns each of its lines
into the JSON Waybar reads (see config.jsonc and style.css beside this file).
Python 3.8 or later, standard library only.

    tarnlow-waybar.py [--camera] [TARNLOW]

The microphone module by default; with --camera the camera module, which runs
tarnlow --camera and shows its camera set. TARNLOW is the tool's path (default:
tarnlow, looked up on PATH). Each line out, when what it shows changes:
{"text": <how many, "" when none>, "alt": "recording"|"idle"|"error",
 "class": the same, "tooltip": who, or why nobody can tell}.
When tarnlow cannot read the sound server it writes an "error" line and exits
with status 1: Waybar starts it again after the module's restart-interval.
"""

import json
import os
import signal
import subprocess
import sys

# What each module reads from tarnlow's lines, and how it says it.
MICROPHONE = {"key": "inputApps", "arguments": [], "using": "Capturing audio: ",
              "nobody": "Nobody is capturing audio", "unknown": "Microphone use unknown: "}
CAMERA = {"key": "cameraApps", "arguments": ["--camera"], "using": "Using a camera: ",
          "nobody": "Nobody is using a camera", "unknown": "Camera use unknown: "}


def state(apps, device):
    if apps:
        return {"text": str(len(apps)), "alt": "recording", "class": "recording",
                "tooltip": device["using"] + ", ".join(apps)}
    return {"text": "", "alt": "idle", "class": "idle", "tooltip": device["nobody"]}


def error(message, device):
    return {"text": "", "alt": "error", "class": "error", "tooltip": device["unknown"] + message}


def emit(message):
    print(json.dumps(message), flush=True)


def shown(message, device):
    """What a line of tarnlow's shows in this module."""
    if "error" in message:
        return error(message["error"], device)
    if not isinstance(message.get(device["key"]), list):  # a tarnlow from before --camera
        return error("this tarnlow does not watch cameras", device)
    return state(message[device["key"]], device)


def main(*arguments):
    device = CAMERA if "--camera" in arguments else MICROPHONE
    tool_path = next((a for a in arguments if a != "--camera"), "tarnlow")
    try:
        tool = subprocess.Popen([tool_path, "--exclude-pid", str(os.getpid())] + device["arguments"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                encoding="utf-8", start_new_session=True)
    except OSError as failure:
        emit(error(f"cannot run {tool_path}: {failure}", device))
        return 1

    # Waybar stops its modules with SIGTERM; ending tarnlow's input stops it.
    def stop(*_):
        tool.stdin.close()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    last = None
    with tool:
        for line in tool.stdout:
            now = shown(json.loads(line), device)
            if now != last:  # a line of the other set's change shows nothing new here
                emit(now)
                last = now
            if now["alt"] == "error":
                tool.stdin.close()
    failed = last is not None and last["alt"] == "error"
    if tool.returncode == 0 and not failed:
        return 0
    if not failed:
        emit(error(f"tarnlow ended with status {tool.returncode}", device))
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))

#!/usr/bin/env python3
"""Feeds the Waybar module in examples/waybar real lines from tarnlow on a private sound server,
and checks what it prints for Waybar:

    tests/run-waybar.py TARNLOW

idle at start; recording, with the recorder in the tooltip, while pw-record records; idle again;
an error line and status 1 when the sound server goes; a clean exit on SIGTERM, as Waybar stops
its modules. The camera module beside it (--camera) is idle at start, writes nothing while the
microphone's set changes, and has its own error line; against a tarnlow without --camera it
says so rather than show nobody. The configuration snippets must parse. Exit status 77: skipped
(no sound server), except under CI=true.
"""

import json
import os
import re
import select
import signal
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, "..", "examples", "waybar", "tarnlow-waybar.py")
SERVER = os.path.join(HERE, "sound-server.sh")
WAIT = 15


def fail(message):
    print(f"run-waybar: {message}", file=sys.stderr)
    sys.exit(1)


def read_json(module):
    ready, _, _ = select.select([module.stdout], [], [], WAIT)
    if not ready:
        fail("no line from the module")
    line = module.stdout.readline()
    if not line:
        fail("the module's output ended")
    return json.loads(line)


def expect(message, alt, text, tooltip_has):
    if message.get("alt") != alt or message.get("class") != alt or message.get("text") != text \
            or tooltip_has not in message.get("tooltip", ""):
        fail(f"wanted {alt} with text {text!r} and {tooltip_has!r} in the tooltip, got {message}")


def expect_quiet(module):
    ready, _, _ = select.select([module.stdout], [], [], 0.5)
    if ready:
        fail(f"unexpected line {module.stdout.readline()!r}")


def check_config():
    with open(os.path.join(HERE, "..", "examples", "waybar", "config.jsonc"), encoding="utf-8") as f:
        text = re.sub(r"^\s*//.*$", "", f.read(), flags=re.M)
    entries = json.loads("{" + text + "}")
    for name, command in (("custom/microphone", "tarnlow-waybar.py"), ("custom/camera", "tarnlow-waybar.py --camera")):
        entry = entries[name]
        if entry["return-type"] != "json" or not entry["exec"].endswith(command):
            fail(f"unexpected configuration {entry}")


def start_module(tarnlow, env, *options):
    return subprocess.Popen([sys.executable, MODULE, *options, tarnlow], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", env=env)


def check_old_tool(directory):
    """A tarnlow from before --camera ignores the option: the camera module must not show nobody."""
    old = os.path.join(directory, "old-tarnlow")
    with open(old, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\necho '{\"inputApps\":[]}'\nexec cat >/dev/null\n")
    os.chmod(old, stat.S_IRWXU)
    module = start_module(old, dict(os.environ), "--camera")
    expect(read_json(module), "error", "", "does not watch cameras")
    if module.wait(WAIT) != 1:
        fail(f"status {module.returncode} against a tarnlow without --camera")


def main(tarnlow):
    check_config()
    with tempfile.TemporaryDirectory(prefix="tarnlow-waybar-") as directory:
        started = subprocess.run([SERVER, "start", directory], capture_output=True, text=True)
        if started.returncode != 0:
            print(f"run-waybar: no sound server: {started.stderr}", file=sys.stderr)
            sys.exit(1 if os.environ.get("CI") == "true" else 77)
        try:
            env = dict(os.environ)
            for name, value in re.findall(r"^export (\w+)=(.*)$", started.stdout, flags=re.M):
                env[name] = value.strip("'")
            module = start_module(tarnlow, env)
            camera = start_module(tarnlow, env, "--camera")
            expect(read_json(module), "idle", "", "Nobody is capturing audio")
            expect(read_json(camera), "idle", "", "Nobody is using a camera")
            recorder = subprocess.Popen(["pw-record", os.path.join(directory, "rec.wav")], env=env)
            expect(read_json(module), "recording", "1", "pw-cat")
            recorder.terminate()
            recorder.wait()
            expect(read_json(module), "idle", "", "Nobody")
            expect_quiet(camera)
            for each in (module, camera):
                each.send_signal(signal.SIGTERM)
                if each.wait(WAIT) != 0:
                    fail(f"status {each.returncode} after SIGTERM")
                if each.stderr.read():
                    fail("the module wrote to standard error")

            module = start_module(tarnlow, env)
            camera = start_module(tarnlow, env, "--camera")
            expect(read_json(module), "idle", "", "Nobody")
            expect(read_json(camera), "idle", "", "Nobody")
            subprocess.run([SERVER, "stop", directory], check=True, capture_output=True)
            expect(read_json(module), "error", "", "Microphone use unknown: cannot read the audio process list")
            expect(read_json(camera), "error", "", "Camera use unknown: cannot read the audio process list")
            for each in (module, camera):
                if each.wait(WAIT) != 1:
                    fail(f"status {each.returncode} after the server went")
            check_old_tool(directory)
        finally:
            subprocess.run([SERVER, "stop", directory], capture_output=True)
    print("run-waybar: every line as expected")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: run-waybar.py TARNLOW")
    main(sys.argv[1])

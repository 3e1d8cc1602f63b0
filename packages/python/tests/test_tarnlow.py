"""The installed package against private sound servers (tests/sound-server.sh), run from a
virtual environment that installed the wheel: scripts/test-packages.

    TARNLOW_SOURCE=<the repository> python -m pytest test_tarnlow.py
"""

import asyncio
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import tarnlow

SERVER = os.path.join(os.environ.get("TARNLOW_SOURCE", ""), "tests", "sound-server.sh")
NO_SERVER_MESSAGE = "cannot read the audio process list"

SERVERS = [
    pytest.param(("pipewire", ["pw-record", "--target", "tarnlow-test-mic"], "pw-cat"), id="pipewire"),
    pytest.param(("pulseaudio", ["parecord", "--device=tarnlow-test-mic"], "pacat"), id="pulseaudio"),
]


@pytest.fixture(autouse=True)
def deadline():
    """No test waits forever for a line: after 30 s the test process is interrupted."""
    previous = signal.signal(signal.SIGALRM, lambda *_: pytest.fail("no line within 30 s"))
    signal.alarm(30)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(params=SERVERS)
def server(request, monkeypatch):
    kind, recorder, name = request.param
    with tempfile.TemporaryDirectory(prefix="tarnlow-py-") as directory:
        started = subprocess.run([SERVER, "start", directory], capture_output=True, text=True, check=True,
                                 env={**os.environ, "TARNLOW_SOUND_SERVER": kind})
        for key, value in re.findall(r"^export (\w+)=(.*)$", started.stdout, flags=re.M):
            monkeypatch.setenv(key, value.strip("'"))
        recorders = []

        def record():
            process = subprocess.Popen(recorder + [os.path.join(directory, "recording.wav")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            recorders.append(process)
            return process

        try:
            yield record, name
        finally:
            for process in recorders:
                process.send_signal(signal.SIGINT)
                process.wait()
            subprocess.run([SERVER, "stop", directory], check=True)


def until(watcher, wanted):
    for apps in watcher:
        if apps == wanted:
            return
    pytest.fail(f"the watch ended before {wanted}")


def test_a_recorder_is_reported_then_its_end(server):
    record, name = server
    with tarnlow.watch() as watcher:
        seen = [next(watcher)]
        assert seen == [[]]
        recorder = record()
        seen.append(next(watcher))
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
        seen.append(next(watcher))
    assert seen == [[], [name], []]
    assert list(watcher) == []  # closed: the iteration has ended


def test_the_asyncio_variant_reports_a_recorder_then_its_end(server):
    record, name = server

    async def run():
        seen = []
        async with tarnlow.watch_async() as watcher:
            async for apps in watcher:
                seen.append(apps)
                if len(seen) == 1:
                    recorder = record()
                elif len(seen) == 2:
                    recorder.send_signal(signal.SIGINT)
                else:
                    break
        return seen

    assert asyncio.run(run()) == [[], [name], []]


def test_exclude_pid_leaves_that_process_out(server):
    record, name = server
    recorder = record()
    with tarnlow.watch() as everyone:
        until(everyone, [name])
    with tarnlow.watch(exclude_pid=recorder.pid) as others:
        assert next(others) == []


def test_camera_gives_both_sets_at_every_change(server):
    record, name = server
    none = tarnlow.CaptureSets(input_apps=[], camera_apps=[])
    with tarnlow.watch(camera=True) as watcher:
        seen = [next(watcher)]
        recorder = record()
        seen.append(next(watcher))
        assert (watcher.apps, watcher.camera_apps) == ([name], [])
        recorder.send_signal(signal.SIGINT)
        recorder.wait()
        inputs, cameras = next(watcher)
    assert seen == [none, ([name], [])] and (inputs, cameras) == ([], [])

    async def run():
        async with tarnlow.watch_async(camera=True) as watcher:
            async for sets in watcher:
                return sets, watcher.camera_apps

    assert asyncio.run(run()) == (none, [])


def test_camera_refuses_a_tool_whose_lines_carry_no_camera_set(monkeypatch, tmp_path):
    old = tmp_path / "tarnlow"  # a tarnlow from before --camera: it ignores the option
    old.write_text("#!/bin/sh\necho '{\"inputApps\":[\"x.app\"]}'\nexec cat >/dev/null\n")
    old.chmod(0o755)
    monkeypatch.setenv("TARNLOW_BINARY", str(old))
    with tarnlow.watch() as plain:
        assert next(plain) == ["x.app"]
    with tarnlow.watch(camera=True) as watcher:
        with pytest.raises(tarnlow.TarnlowError, match="no camera set"):
            next(watcher)
        assert watcher.camera_apps is None and watcher._process.poll() is not None

    async def run():
        async with tarnlow.watch_async(camera=True) as watcher:
            async for sets in watcher:
                pytest.fail(f"a set came: {sets}")

    with pytest.raises(tarnlow.TarnlowError, match="no camera set"):
        asyncio.run(run())


def test_no_server_raises_the_tool_error(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_path))
    monkeypatch.setenv("PIPEWIRE_REMOTE", "none")
    monkeypatch.setenv("PULSE_SERVER", f"unix:{tmp_path}/none")
    with tarnlow.watch() as watcher:
        with pytest.raises(tarnlow.TarnlowError) as raised:
            next(watcher)
    assert (raised.value.message, raised.value.status, str(raised.value)) == (NO_SERVER_MESSAGE, 2, NO_SERVER_MESSAGE)

    async def run():
        async with tarnlow.watch_async() as watcher:
            async for apps in watcher:
                pytest.fail(f"a set came: {apps}")

    with pytest.raises(tarnlow.TarnlowError, match=NO_SERVER_MESSAGE):
        asyncio.run(run())


def children():
    """Processes whose parent is this one and that are not yet reaped."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == os.getpid():
                found.append(int(entry))
    return found


def closing(watcher):
    """Closes the watcher; its tool's exit status, and the seconds close() took."""
    start = time.monotonic()
    watcher.close()
    return watcher._process.returncode, time.monotonic() - start


def test_close_ends_the_tool_by_its_input_and_leaves_no_process_behind(server):
    # End of input ends the tool, with status 0 and within 1 s: not SIGTERM.
    watchers = [tarnlow.watch() for _ in range(3)]
    closes = [closing(watcher) for watcher in watchers]
    # Closed from another thread while the iteration waits for a line.
    with tarnlow.watch() as waiting:
        first = next(waiting, None)
        closer = threading.Timer(0.5, lambda: closes.append(closing(waiting)))
        closer.start()
        rest = list(waiting)
        closer.join()
    assert first is not None and rest == []

    async def run():
        async with tarnlow.watch_async() as watcher:
            async for _ in watcher:
                break
            start = time.monotonic()
            await watcher.aclose()
            return watcher, time.monotonic() - start

    asynchronous, took = asyncio.run(run())
    closes.append((asynchronous._process.returncode, took))
    assert [status for status, _ in closes] == [0] * 5
    assert max(took for _, took in closes) < 1.0, closes
    for watcher in watchers + [waiting, asynchronous]:
        with pytest.raises(ProcessLookupError):
            os.kill(watcher.pid, 0)
    assert children() == []


def test_capture_status_is_minus_one_on_linux():
    assert tarnlow.capture_status() == -1


def test_the_binary_is_the_installed_package_s():
    assert tarnlow.binary_path().startswith(os.path.dirname(tarnlow.__file__))
    assert os.access(tarnlow.binary_path(), os.X_OK)

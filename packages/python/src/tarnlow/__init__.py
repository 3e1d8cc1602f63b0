"""Which applications are capturing audio input right now.

Runs the tarnlow helper that ships in this package and yields the sorted ids of the
applications capturing audio input: once at start, then at every change::

    import tarnlow

    with tarnlow.watch() as watcher:
        for apps in watcher:
            print(apps or "nobody")

With ``watch(camera=True)`` each change is both sets, a CaptureSets: the applications
capturing audio input and those using a camera (``for inputs, cameras in watcher``).

The tool's own failure (the audio process list cannot be read) is raised as TarnlowError.
"""

import asyncio
import json
import os
import signal
import subprocess
from typing import List, NamedTuple, Optional, Union

__all__ = ["TarnlowError", "CaptureSets", "Watcher", "AsyncWatcher", "watch", "watch_async", "capture_status",
           "binary_path"]

# How long closing waits for the tool to exit after its input ended, before it stops it
# with SIGTERM (it exits with status 0 at once when its input ends; this is for a hung one).
CLOSE_GRACE_SECONDS = 1.0

_SELF = object()  # exclude_pid's default: this process, when the watch starts

# With camera, a line without the camera set comes from a tarnlow that does not watch cameras
# (an older TARNLOW_BINARY ignores --camera): its silence about cameras must not read as "nobody".
_NO_CAMERA_SET = "tarnlow wrote no camera set: this binary does not watch cameras (--camera)"


class TarnlowError(Exception):
    """The tool's own failure: its message, and its exit status (2: the audio process list, or
    with camera the camera one, cannot be read; negative: ended by that signal; None: it could
    not be started, or wrote no camera set when asked for one)."""

    def __init__(self, message: str, status: Optional[int] = None):
        super().__init__(message)
        self.message = message
        self.status = status


def binary_path() -> str:
    """The path of the tarnlow binary in this package, or of the one TARNLOW_BINARY names (a
    distribution's package, a build of your own)."""
    if os.environ.get("TARNLOW_BINARY"):
        return os.environ["TARNLOW_BINARY"]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "tarnlow")
    if not os.path.isfile(path):
        raise TarnlowError(f"tarnlow has no binary at {path}")
    return path


class CaptureSets(NamedTuple):
    """With camera=True, what each change is: both sets of one line of the tool."""

    input_apps: List[str]  # the sorted ids of the applications capturing audio input
    camera_apps: List[str]  # the same for cameras; where no process can be told (macOS), the camera's name


def _arguments(exclude_pid, camera) -> List[str]:
    if exclude_pid is _SELF:
        exclude_pid = os.getpid()
    arguments = [binary_path()]
    if exclude_pid is not None:
        arguments += ["--exclude-pid", str(int(exclude_pid))]
    if camera:
        arguments.append("--camera")
    return arguments


def _apps_or_error(line, watcher) -> Union[List[str], CaptureSets, None]:
    """The set a line reports (with camera, both sets); an error line is kept on the watcher for
    the exit, and a line without the camera set the watcher asked for, as its refusal."""
    try:
        message = json.loads(line)
    except ValueError:
        return None
    if isinstance(message.get("inputApps"), list):
        if not watcher._camera:
            watcher.apps = message["inputApps"]
            return watcher.apps
        if not isinstance(message.get("cameraApps"), list):
            watcher._refused = TarnlowError(_NO_CAMERA_SET)
            return None
        watcher.apps, watcher.camera_apps = message["inputApps"], message["cameraApps"]
        return CaptureSets(watcher.apps, watcher.camera_apps)
    if isinstance(message.get("error"), str):
        watcher._error = message["error"]  # the last line: the tool exits with status 2 next
    return None


def _failure(watcher, status: int) -> Optional[TarnlowError]:
    """None for a clean end, otherwise the error to raise."""
    if status == 0 or (watcher._closing and status == -signal.SIGTERM):
        return None
    if watcher._error is not None:
        return TarnlowError(watcher._error, status)
    if status < 0:
        return TarnlowError(f"tarnlow was ended by {signal.Signals(-status).name}", status)
    return TarnlowError(f"tarnlow exited with status {status}", status)


class Watcher:
    """A running tarnlow: an iterator of the sets it reports, and a context manager that
    closes it. Iteration ends when it is closed, and raises TarnlowError when the tool fails."""

    def __init__(self, exclude_pid=_SELF, camera=False):
        self.apps: Optional[List[str]] = None  # the last set reported
        self.camera_apps: Optional[List[str]] = None  # with camera: the last camera set reported
        self._camera = bool(camera)
        self._error: Optional[str] = None
        self._refused: Optional[TarnlowError] = None
        self._closing = False
        try:
            # A session of its own: a terminal's Ctrl-C reaches this program, which then
            # closes the watcher, rather than the tool behind its back.
            self._process = subprocess.Popen(_arguments(exclude_pid, camera), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                             encoding="utf-8", start_new_session=True)
        except OSError as error:
            raise TarnlowError(f"cannot run tarnlow: {error}") from error
        self.pid = self._process.pid

    def __iter__(self):
        return self

    def __next__(self) -> Union[List[str], CaptureSets]:
        if self._closing and self._process.poll() is not None:
            raise StopIteration
        for line in iter(self._process.stdout.readline, ""):
            apps = _apps_or_error(line, self)
            if apps is not None:
                return apps
            if self._refused:
                self.close()
                raise self._refused
        failure = _failure(self, self._process.wait())
        if failure:
            raise failure
        raise StopIteration

    def close(self) -> None:
        """Ends the tool's input and waits until it has exited. Safe to call from another thread."""
        self._closing = True
        try:
            self._process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self._process.wait(timeout=CLOSE_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            self._process.terminate()
            self._process.wait()

    def __enter__(self) -> "Watcher":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
        self._process.stdout.close()


class AsyncWatcher:
    """The asyncio variant: ``async with tarnlow.watch_async() as w: async for apps in w``."""

    def __init__(self, exclude_pid=_SELF, camera=False):
        self.apps: Optional[List[str]] = None
        self.camera_apps: Optional[List[str]] = None
        self.pid: Optional[int] = None
        self._camera = bool(camera)
        self._arguments = _arguments(exclude_pid, camera)
        self._process: Optional[asyncio.subprocess.Process] = None
        self._error: Optional[str] = None
        self._refused: Optional[TarnlowError] = None
        self._closing = False

    async def _start(self) -> None:
        if self._process is None:
            try:
                self._process = await asyncio.create_subprocess_exec(
                    *self._arguments, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                    start_new_session=True)
            except OSError as error:
                raise TarnlowError(f"cannot run tarnlow: {error}") from error
            self.pid = self._process.pid

    def __aiter__(self):
        return self

    async def __anext__(self) -> Union[List[str], CaptureSets]:
        await self._start()
        while True:
            line = await self._process.stdout.readline()
            if not line:
                break
            apps = _apps_or_error(line.decode("utf-8", "replace"), self)
            if apps is not None:
                return apps
            if self._refused:
                await self.aclose()
                raise self._refused
        failure = _failure(self, await self._process.wait())
        if failure:
            raise failure
        raise StopAsyncIteration

    async def aclose(self) -> None:
        """Ends the tool's input and waits until it has exited."""
        self._closing = True
        if self._process is None:
            return
        if not self._process.stdin.is_closing():
            self._process.stdin.close()
        try:
            await asyncio.wait_for(self._process.wait(), CLOSE_GRACE_SECONDS)
        except asyncio.TimeoutError:
            self._process.terminate()
            await self._process.wait()

    async def __aenter__(self) -> "AsyncWatcher":
        await self._start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.aclose()


def watch(exclude_pid=_SELF, camera=False) -> Watcher:
    """Starts the tool. exclude_pid: never report that process nor the processes it is
    responsible for (default: this process; None reports every process). camera: watch the
    cameras too; each change is then a CaptureSets, reported when either set changes."""
    return Watcher(exclude_pid, camera)


def watch_async(exclude_pid=_SELF, camera=False) -> AsyncWatcher:
    """The same for asyncio; the tool starts on ``async with`` or the first ``async for``."""
    return AsyncWatcher(exclude_pid, camera)


def capture_status() -> int:
    """The platform's audio-capture permission status: -1 where the platform has no such
    query (Linux)."""
    try:
        done = subprocess.run([binary_path(), "--audio-capture-status"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, encoding="utf-8", check=False)
    except OSError as error:
        raise TarnlowError(f"cannot run tarnlow: {error}") from error
    try:
        status = int(done.stdout.strip())
    except ValueError:
        status = None
    if done.returncode != 0 or status is None:
        raise TarnlowError(f"tarnlow --audio-capture-status exited with status {done.returncode}", done.returncode)
    return status

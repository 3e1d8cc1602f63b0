#!/usr/bin/env python3
"""Opens an ALSA capture device through libasound and leaves it prepared, not started.

    alsa_open.py DEVICE [--thread | --thread-gone]

Prints "ready PID TID" (TID: the thread that opened the device) once the device is open and
prepared, then holds it until standard input ends. --thread opens it from a second thread that
lives on; --thread-gone from a second thread that has ended by then."""
import ctypes
import ctypes.util
import os
import sys
import threading

SND_PCM_STREAM_CAPTURE = 1
SND_PCM_FORMAT_S16_LE = 2
SND_PCM_ACCESS_RW_INTERLEAVED = 3


def open_prepared(device, result, hold=None):
    asound = ctypes.CDLL(ctypes.util.find_library("asound") or "libasound.so.2")
    pcm = ctypes.c_void_p()
    err = asound.snd_pcm_open(ctypes.byref(pcm), device.encode(), SND_PCM_STREAM_CAPTURE, 0)
    if err < 0:
        result.append(f"snd_pcm_open: {err}")
        return
    # Sets the hardware and software parameters; the device is PREPARED afterwards.
    err = asound.snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                    2, 48000, 0, 100000)
    if err < 0:
        result.append(f"snd_pcm_set_params: {err}")
        return
    result.append((pcm, threading.get_native_id()))
    if hold:
        hold.wait()


def main():
    device = sys.argv[1]
    result = []
    hold = threading.Event()
    mode = sys.argv[2] if len(sys.argv) > 2 else ""
    if mode in ("--thread", "--thread-gone"):
        opened = threading.Event()
        opener = threading.Thread(target=lambda: (open_prepared(device, result, None), opened.set(),
                                                  mode == "--thread" and hold.wait()))
        opener.start()
        opened.wait()
        if mode == "--thread-gone":
            opener.join()  # the opening thread has ended; the device stays open
    else:
        open_prepared(device, result)
    if not result or isinstance(result[0], str):
        print(result[0] if result else "failed", file=sys.stderr)
        return 1
    print(f"ready {os.getpid()} {result[0][1]}", flush=True)
    sys.stdin.read()
    hold.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())

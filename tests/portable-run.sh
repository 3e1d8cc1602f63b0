#!/usr/bin/env bash
# One run of a tarnlow binary as it is shipped, against a private sound server
# started here (tests/sound-server.sh; TARNLOW_SOUND_SERVER picks it):
#
#   tests/portable-run.sh TOOL RECORDER NAME LIBPIPEWIRE
#
# The tool's first line is the empty set; RECORDER (pw-record or parecord)
# starts on the test microphone and the tool reports NAME; the recorder stops
# and the set is empty again; the tool's input ends and it exits with status 0.
# LIBPIPEWIRE is "loaded" or "absent": whether libpipewire must be, or must not
# be, in the running tool. Every line the tool writes is echoed. Exit status
# 0 when all of it held, 1 otherwise, with the reason on standard error.
set -u
[ $# -eq 4 ] || { echo "usage: $0 TOOL RECORDER NAME loaded|absent" >&2; exit 64; }
tool=$1 recorder=$2 name=$3 libpipewire=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/tarnlow-portable.XXXXXX)
recorder_pid=
tool_pid=

cleanup() {
    [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
    [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null
    "$here/sound-server.sh" stop "$work/server" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "portable-run: FAIL: $*" >&2
    for log in "$work"/server/log/*.log "$work"/recorder.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 10 "$log" >&2; }
    done
    exit 1
}

environment=$("$here/sound-server.sh" start "$work/server") || fail "the sound server did not start"
eval "$environment"

# The tool between two pipes: its input held open here until its end is
# wanted, its lines read as they come.
mkfifo "$work/input" "$work/output"
"$tool" <"$work/input" >"$work/output" &
tool_pid=$!
exec {tool_input}>"$work/input"
exec {tool_output}<"$work/output"

# Reads the tool's lines until one is LINE; fails after 20 s without it.
expect() {
    local line deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ] && IFS= read -r -t $((deadline - SECONDS)) -u "$tool_output" line; do
        echo "tarnlow: $line"
        [ "$line" = "$1" ] && return 0
    done
    fail "no line $1 from the tool within 20 s ($2)"
}

expect '{"inputApps":[]}' "at start"

maps=$(cat "/proc/$tool_pid/maps" 2>/dev/null)
case $libpipewire in
    loaded) grep -q 'libpipewire-0\.3\.so' <<<"$maps" || fail "libpipewire is not loaded in the tool" ;;
    absent) grep -q 'libpipewire' <<<"$maps" && fail "libpipewire is loaded in the tool, yet it should be out of reach" ;;
esac

case $recorder in
    pw-record) pw-record --target tarnlow-test-mic "$work/recording.wav" >"$work/recorder.log" 2>&1 & ;;
    parecord) parecord --device=tarnlow-test-mic "$work/recording.wav" >"$work/recorder.log" 2>&1 & ;;
    *) fail "unknown recorder $recorder" ;;
esac
recorder_pid=$!
expect "{\"inputApps\":[\"$name\"]}" "$recorder started"

kill -INT "$recorder_pid"
wait "$recorder_pid" 2>/dev/null
recorder_pid=
expect '{"inputApps":[]}' "$recorder stopped"

# The end of its input ends the tool, with status 0.
exec {tool_input}>&-
for ((i = 0; i < 200; i++)); do
    state=$(cat "/proc/$tool_pid/stat" 2>/dev/null) || break
    state=${state##*) }
    [ "${state%% *}" = Z ] && break
    sleep 0.1
done
[ $i -lt 200 ] || fail "the tool did not exit within 20 s of the end of its input"
wait "$tool_pid"
status=$?
tool_pid=
[ "$status" -eq 0 ] || fail "the tool exited with status $status at the end of its input"
echo "portable-run: PASS: $recorder reported as $name, libpipewire $libpipewire"

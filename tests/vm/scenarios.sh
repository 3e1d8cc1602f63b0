#!/usr/bin/env bash
# Runs inside the virtual machine of scripts/test-vm, as root, with the host's files read-only
# and the machine's own kernel, ALSA cards (card 0: snd-aloop "Loopback", card 1: snd-dummy) and
# cameras (vivid). Each ALSA scenario checks what the kernel shows of a capture device opened
# directly (the substream's state and owner_pid in /proc/asound) and what the tool writes
# meanwhile; the camera rows (camera_scenarios.sh) who films, directly and through PipeWire.
#   tests/vm/scenarios.sh BUILD_DIR
# One line per check, "PASS ..." or "FAIL ..."; "NOTE ..." lines record what was observed.
# Exit status 0 when every check passed.
set -u
build=${1:?usage: scenarios.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tarnlow=$build/tarnlow
capture_client=$build/tests/capture_client

failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
note() { echo "NOTE $*"; }

work=$(mktemp -d /tmp/scenarios.XXXXXX)
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    [ -n "${server_dir:-}" ] && "$repo/tests/sound-server.sh" stop "$server_dir" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed. The machine is emulated, on a host
# that may be busy: the bounds are generous, and only a condition that never comes reaches them.
wait_for() {
    local limit=$1 deadline
    shift
    deadline=$(($(date +%s%N) + limit * 1000000000))
    until "$@"; do
        [ "$(date +%s%N)" -lt $deadline ] || return 1
        sleep 0.05
    done
}

# The status file of capture substream CARD DEVICE SUBDEVICE.
status_file() { echo "/proc/asound/card$1/pcm$2c/sub$3/status"; }
field() {  # FIELD CARD DEVICE SUBDEVICE: "state" or "owner_pid" of a substream, or "closed"
    local file
    file=$(status_file "$2" "$3" "$4")
    if [ "$(head -n1 "$file")" = closed ]; then echo closed; return; fi
    sed -n "s/^$1 *: *//p" "$file"
}
substream_is() {  # CARD DEVICE SUBDEVICE STATE [OWNER]
    [ "$(field state "$1" "$2" "$3")" = "$4" ] || return 1
    [ $# -lt 5 ] || [ "$(field owner_pid "$1" "$2" "$3")" = "$5" ]
}
is_closed() { [ "$(head -n1 "$(status_file "$1" "$2" "$3")")" = closed ]; }

check_substream() {  # WHAT CARD DEVICE SUBDEVICE STATE OWNER
    local what=$1
    shift
    if wait_for 60 substream_is "$@"; then
        pass "$what: hw:$1,$2,$3 is $4 with owner_pid $5"
    else
        fail "$what: hw:$1,$2,$3 is not $4 with owner_pid $5:"
        sed 's/^/    /' "$(status_file "$1" "$2" "$3")"
    fi
}
check_closed() {  # WHAT CARD DEVICE SUBDEVICE
    if wait_for 60 is_closed "$2" "$3" "$4"; then
        pass "$1: hw:$2,$3,$4 is closed"
    else
        fail "$1: hw:$2,$3,$4 is still open:"
        sed 's/^/    /' "$(status_file "$2" "$3" "$4")"
    fi
}

# The tool, started with its standard input a pipe held open here.
start_tool() {
    rm -f "$work/tool.in" "$work/tool.out"
    mkfifo "$work/tool.in"
    "$tarnlow" <"$work/tool.in" >"$work/tool.out" 2>"$work/tool.err" &
    tool_pid=$!
    children+=("$tool_pid")
    exec 7>"$work/tool.in"
}
stop_tool() {
    exec 7>&-
    wait "$tool_pid" 2>/dev/null
    tool_status=$?
}
last_line_is() { [ "$(tail -n1 "$work/tool.out" 2>/dev/null)" = "$1" ]; }
check_tool_line() {  # WHAT EXPECTED-LINE
    if wait_for 60 last_line_is "$2"; then
        pass "$1: the tool writes $2"
    else
        fail "$1: the tool's lines are not $2 at the end:"
        sed 's/^/    /' "$work/tool.out"
    fi
}
last_line_matches() { tail -n1 "$work/tool.out" 2>/dev/null | grep -Eq "$1"; }
check_tool_line_matches() {  # WHAT PATTERN
    if wait_for 60 last_line_matches "$2"; then
        pass "$1: the tool writes $(tail -n1 "$work/tool.out")"
    else
        fail "$1: the tool's lines do not end with one matching $2:"
        sed 's/^/    /' "$work/tool.out"
    fi
}

# arecord is a link to aplay: the tool names the executable it runs.
arecord_line='{"inputApps":["aplay"]}'
# Starts arecord on hw:$1 and sets $arecord.
start_arecord() {
    arecord -q -D "hw:$1" -f S16_LE -r 48000 -c 2 /dev/null 2>>"$work/arecord.err" &
    arecord=$!
    children+=("$arecord")
}

echo "== the kernel's cards"
sed 's/^/    /' /proc/asound/cards
ls /dev/snd | tr '\n' ' ' | sed 's/^/    /; s/$/\n/'
[ -d /proc/asound/card0/pcm1c ] || fail "no loopback card (card0/pcm1c)"

echo "== a: arecord on hw:Loopback,1,0, no sound server"
export XDG_RUNTIME_DIR=$work/no-server
mkdir -m 700 "$XDG_RUNTIME_DIR"
start_tool
check_tool_line "a: nobody records; no server, and no error" '{"inputApps":[]}'
start_arecord Loopback,1,0
check_substream "a" 0 1 0 RUNNING "$arecord"
note "a: $(status_file 0 1 0): $(head -n2 "$(status_file 0 1 0)" | tr '\n' ' ')"
check_tool_line "a" "$arecord_line"

echo "== a: a stopped recorder overruns; its device stays open and owned"
kill -STOP "$arecord"
if wait_for 10 substream_is 0 1 0 XRUN "$arecord"; then
    pass "a: a stopped arecord's substream is XRUN with its owner_pid"
else
    note "a: a stopped arecord's substream is $(field state 0 1 0), owner_pid $(field owner_pid 0 1 0)"
fi
kill -CONT "$arecord"

echo "== d: the recorder killed mid-capture"
kill -KILL "$arecord"
wait "$arecord" 2>/dev/null
check_closed "d" 0 1 0
check_tool_line "d" '{"inputApps":[]}'

echo "== prepared, not started; and an owner that is a thread, or a thread that has ended"
for mode in "" --thread --thread-gone; do
    rm -f "$work/open.in"
    mkfifo "$work/open.in"
    python3 "$here/alsa_open.py" hw:Loopback,1,0 $mode <"$work/open.in" >"$work/open.out" 2>&1 &
    opener=$!
    children+=("$opener")
    exec 8>"$work/open.in"
    if wait_for 60 grep -q '^ready ' "$work/open.out"; then
        read -r _ pid tid <"$work/open.out"
        what="opened${mode:+ ($mode)}, prepared"
        check_substream "$what" 0 1 0 PREPARED "$tid"
        owner=$(field owner_pid 0 1 0)
        if [ "$owner" = "$pid" ]; then
            note "$what: owner_pid $owner is the process (pid $pid, opening thread $tid)"
        elif [ -e "/proc/$owner/status" ]; then
            note "$what: owner_pid $owner is a thread, Tgid $(sed -n 's/^Tgid:\t//p' "/proc/$owner/status") (pid $pid)"
        else
            note "$what: owner_pid $owner names no live thread (pid $pid, opening thread $tid)"
        fi
        check_tool_line_matches "$what" '^\{"inputApps":\["python3[.0-9]*"\]\}$'
    else
        fail "alsa_open.py$mode did not open the device: $(cat "$work/open.out")"
    fi
    exec 8>&-
    wait "$opener" 2>/dev/null
    check_closed "closed when the opener ends" 0 1 0
    check_tool_line "closed when the opener ends" '{"inputApps":[]}'
done

echo "== two recorders sharing one substream through alsa-lib's dsnoop"
# The second is arecord under another name (aplay records when its name holds "arecord"); the
# kernel names only the first as owner_pid, and dsnoop hands the second the same descriptor.
cp "$(command -v arecord)" "$work/arecord-second"
arecord -q -D dsnoop:CARD=Loopback,DEV=1,SUBDEV=0,FORMAT=S16_LE,RATE=48000 -f S16_LE -r 48000 -c 2 /dev/null 2>>"$work/arecord.err" &
first=$!
children+=("$first")
check_substream "dsnoop, first" 0 1 0 RUNNING "$first"
check_tool_line "dsnoop, first" "$arecord_line"
"$work/arecord-second" -q -D dsnoop:CARD=Loopback,DEV=1,SUBDEV=0,FORMAT=S16_LE,RATE=48000 -f S16_LE -r 48000 -c 2 /dev/null 2>>"$work/arecord.err" &
second=$!
children+=("$second")
if wait_for 60 sh -c "ls -l /proc/$second/fd 2>/dev/null | grep -q pcmC0D1c"; then
    note "dsnoop: the second recorder holds /dev/snd/pcmC0D1c; owner_pid stays $(field owner_pid 0 1 0)"
else
    note "dsnoop: the second recorder holds no descriptor of /dev/snd/pcmC0D1c: $(cat "$work/arecord.err")"
fi
check_tool_line "dsnoop, both" '{"inputApps":["aplay","arecord-second"]}'
kill -KILL "$first" "$second"
wait "$first" "$second" 2>/dev/null
# dsnoop's helper (a copy of the first recorder) holds the device until it sees nobody left.
check_closed "dsnoop, both killed" 0 1 0
check_tool_line "dsnoop, both killed" '{"inputApps":[]}'
stop_tool
[ "$tool_status" = 0 ] && pass "no server: the tool exits 0 at the end of its input" || fail "no server: the tool exited $tool_status"

# shellcheck source=camera_scenarios.sh
. "$here/camera_scenarios.sh"
camera_rows_kernel

echo "== b: a private PipeWire with the loopback card as its microphone, and a client recording"
# WirePlumber's V4L2 monitor makes the cameras nodes too, for the camera rows at the end.
server_dir=$work/server
started=$(date +%s%N)
# An emulated machine is slower than any real one: give the start-up five minutes (a minute and a half to three when the host is busy).
if ! env="$(TARNLOW_SERVER_READY_TIMEOUT=300 TARNLOW_PIPEWIRE_CONF="$here/loopback-source.conf" \
        TARNLOW_WIREPLUMBER_CONF="$here/51-camera-never-suspend.lua" \
        "$repo/tests/sound-server.sh" start "$server_dir")"; then
    fail "b: the private PipeWire did not start"
    echo "tarnlow-vm: $failures failed"
    exit 1
fi
eval "$env"
note "b: PipeWire, WirePlumber and pipewire-pulse answered after $((($(date +%s%N) - started) / 1000000)) ms"
pipewire_pid=$(sed -n 's/^\([0-9]*\) [0-9]* pipewire$/\1/p' "$server_dir"/pids.supervisor | head -n1)
note "b: the PipeWire daemon is pid $pipewire_pid"
start_tool
check_tool_line "b: nobody records yet" '{"inputApps":[]}'
"$capture_client" --api native --device tarnlow-vm-loopback --no-stdin </dev/null >"$work/client.out" 2>"$work/client.err" &
client=$!
children+=("$client")
wait_for 60 grep -q '^ready ' "$work/client.out" || fail "b: capture_client did not start: $(cat "$work/client.err")"
check_substream "b" 0 1 0 RUNNING "$pipewire_pid"
owner=$(field owner_pid 0 1 0)
[ -e "/proc/$owner/status" ] \
    && note "b: owner_pid $owner has Tgid $(sed -n 's/^Tgid:\t//p' "/proc/$owner/status"), comm $(cat "/proc/$owner/comm")"
check_tool_line "b" '{"inputApps":["capture_client"]}'

echo "== c: arecord on the device PipeWire's node holds suspended"
kill -TERM "$client"
wait "$client" 2>/dev/null
check_tool_line "c: the client gone" '{"inputApps":[]}'
if wait_for 60 is_closed 0 1 0; then
    pass "c: PipeWire suspended its node: hw:0,1,0 closed"
else
    fail "c: PipeWire still holds hw:0,1,0: $(field state 0 1 0) owner_pid $(field owner_pid 0 1 0)"
fi
start_arecord Loopback,1,0
check_substream "c" 0 1 0 RUNNING "$arecord"
check_tool_line "c" "$arecord_line"

echo "== d: the recorder killed mid-capture, with PipeWire running"
kill -KILL "$arecord"
wait "$arecord" 2>/dev/null
check_closed "d" 0 1 0
check_tool_line "d" '{"inputApps":[]}'
stop_tool
[ "$tool_status" = 0 ] && pass "the tool exits 0 at the end of its input" || fail "the tool exited $tool_status"

camera_rows_pipewire "$pipewire_pid"

echo "tarnlow-vm: $failures failed"
[ "$failures" = 0 ]

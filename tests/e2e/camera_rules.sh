#!/usr/bin/env bash
# Who uses a camera by PipeWire's graph, with the real tool watching: a private PipeWire
# (tests/sound-server.sh) with video sources made by GStreamer's pipewiresink (a virtual camera,
# a screen cast, a plain stream, one that poses as the V4L2 plugin's node) and readers made by
# pipewiresrc, seen by tarnlow --camera.
#
#   tests/e2e/camera_rules.sh TARNLOW
#
# Each program runs as a copy of gst-launch-1.0 named for its part, so that the tool's names
# tell who was reported. Exit status 0 when every row holds; 77 (skipped) without GStreamer's
# PipeWire elements, except under CI=true.
set -u
[ $# -eq 1 ] || { echo "usage: $0 TARNLOW" >&2; exit 2; }
tool=$1
here=$(cd "$(dirname "$0")/.." && pwd)

unavailable() {
    echo "camera_rules: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
command -v gst-launch-1.0 >/dev/null || unavailable "gst-launch-1.0 not found (gstreamer1.0-tools)"
gst-inspect-1.0 pipewiresink >/dev/null 2>&1 || unavailable "no pipewiresink (gstreamer1.0-pipewire)"
gst-inspect-1.0 videotestsrc >/dev/null 2>&1 || unavailable "no videotestsrc (gstreamer1.0-plugins-base)"

dir=$(mktemp -d /tmp/tarnlow-cameras-XXXXXX)
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    "$here/sound-server.sh" stop "$dir/server" >/dev/null 2>&1
    rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

env=$("$here/sound-server.sh" start "$dir/server") || unavailable "the private PipeWire did not start"
eval "$env"
for part in virtual-camera screen-cast plain-stream posing-as-plugin camera-reader cast-viewer; do
    cp "$(command -v gst-launch-1.0)" "$dir/$part"
done

# The tool's line for a set of names, given in order (nobody records here).
camera_line() {
    local list="" name
    for name in "$@"; do list+="${list:+,}\"$name\""; done
    printf '{"cameraApps":[%s],"inputApps":[]}' "$list"
}
wait_for() {  # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
# Asks the programs PID... to stop as at a terminal (SIGINT), and kills those that have not
# after 10 s: a pipeline may hang as it stops, which is GStreamer's, not the tool's.
running() { local pid; for pid; do ps -o stat= -p "$pid" 2>/dev/null | grep -qv Z && return 0; done; return 1; }
stop_programs() {  # PID...
    kill -INT "$@" 2>/dev/null
    local deadline=$((SECONDS + 10))
    while running "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            echo "camera_rules: a program did not stop on SIGINT within 10 s; killed" >&2
            kill -KILL "$@" 2>/dev/null
            break
        fi
        sleep 0.05
    done
    wait "$@" 2>/dev/null
}
tool_line_is() { [ "$(tail -n1 "$dir/tool.out" 2>/dev/null)" = "$1" ]; }
node_exists() { pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$1\""; }
has_frames() { grep -q 'last-message = chain' "$1" 2>/dev/null; }

mkfifo "$dir/tool.in"
"$tool" --camera <"$dir/tool.in" >"$dir/tool.out" 2>"$dir/tool.err" &
tool_pid=$!
children+=("$tool_pid")
exec 7>"$dir/tool.in"

caps=video/x-raw,format=YUY2,width=160,height=120,framerate=10/1
# A source named NAME made by the program PART, with the stream properties PROPS; its pid is
# the last of children.
source() {  # PART NAME PROPS
    "$dir/$1" -q videotestsrc is-live=true ! $caps ! \
        pipewiresink mode=provide client-name="$2" stream-properties="props,node.name=$2${3:+,$3}" \
        >"$dir/$1.out" 2>&1 &
    children+=($!)
    wait_for 20 node_exists "$2" || fail "$1: no node $2"
}
# Reads the node NAME with the program PART (whose own stream has the properties PROPS), until
# it has had frames; the reader's pid in $reader.
read_node() {  # PART NAME [PROPS]
    "$dir/$1" -v pipewiresrc target-object="$2" ${3:+stream-properties="props,$3"} ! $caps ! \
        fakesink silent=false >"$dir/$1.out" 2>&1 &
    reader=$!
    children+=("$reader")
    wait_for 20 has_frames "$dir/$1.out" || fail "$1 reading $2: no frame: $(tail -n 3 "$dir/$1.out")"
}
check() {  # WHAT NAME...: the tool's last line names exactly these
    local what=$1 expected
    shift
    expected=$(camera_line "$@")
    if wait_for 20 tool_line_is "$expected"; then
        echo "PASS $what: $expected"
    else
        fail "$what: the tool's lines are not $expected at the end:"
        sed 's/^/    /' "$dir/tool.out"
        sed 's/^/    /' "$dir/tool.err"
    fi
}

check "nothing runs"
# Each row, alone in the graph: a source (made by PART, with its stream's properties) and a
# reader of it, and whether the reader films. The session manager may move a stream to
# another source when several are there: one at a time, the reader reads the one asked for.
rows=(
    "a virtual camera's reader|virtual-camera|media.class=Video/Source,media.role=Camera|camera-reader|camera-reader|"
    "a reader that calls itself a screen cast's viewer|virtual-camera|media.class=Video/Source,media.role=Camera|camera-reader|camera-reader|node.name=xdpw-viewer"
    "a node that says it is the V4L2 plugin's: its reader|posing-as-plugin|factory.name=api.v4l2.source,api.v4l2.path=/dev/video0|camera-reader|camera-reader|"
    "a screen cast's viewer|screen-cast|media.class=Video/Source|cast-viewer||"
    "a plain video stream's viewer|plain-stream||cast-viewer||"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what source_part source_props part expected props <<<"$row"
    source "$source_part" "tarnlow-$source_part" "$source_props"
    made=${children[-1]}
    check "$what: the source alone"
    read_node "$part" "tarnlow-$source_part" "$props"
    # Nobody to report: the tool has had time to say otherwise while the reader had frames.
    [ -n "$expected" ] || sleep 1
    # shellcheck disable=SC2086 # no name or one
    check "$what" $expected
    stop_programs "$reader" "$made"
    wait_for 20 sh -c "! pw-cli ls Node 2>/dev/null | grep -q 'node.name = \"tarnlow-$source_part\"'" ||
        fail "$what: the source's node stays"
    check "$what, ended"
done

exec 7>&-
wait "$tool_pid"
status=$?
[ "$status" = 0 ] || fail "the tool ended with status $status at the end of its input"
[ -s "$dir/tool.err" ] && fail "the tool wrote to standard error: $(cat "$dir/tool.err")"
echo "camera_rules: $failures failed"
[ "$failures" = 0 ]

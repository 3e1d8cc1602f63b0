# The camera rows of the virtual machine (sourced by tests/vm/scenarios.sh, whose helpers they
# use): vivid's two devices, each with a capture node (the second multi-planar) beside its
# output and metadata nodes, read by real programs directly and through PipeWire.
#
# Who films is checked on the lines of the tool run with --camera beside the tool run without
# it. What a row expects is given once, as names, to check_cameras; camera_line makes the line
# from them (nobody records audio meanwhile).

# The line for a set of names, as the tool writes it (sorted, as the names are given here).
camera_line() {
    local list="" name
    for name in "$@"; do list+="${list:+,}\"$name\""; done
    printf '{"cameraApps":[%s],"inputApps":[]}' "$list"
}

# The tool with --camera, started with its standard input a pipe held open here: it reads the
# sound server's graph when one runs, and the kernel's view of cameras.
start_watching() {
    rm -f "$work/cameras.in"
    mkfifo "$work/cameras.in"
    "$tarnlow" --camera <"$work/cameras.in" >"$work/cameras.out" 2>"$work/cameras.err" &
    watching_pid=$!
    children+=("$watching_pid")
    exec 6>"$work/cameras.in"
}
stop_watching() {
    exec 6>&-
    wait "$watching_pid" 2>/dev/null
    watching_status=$?
}
watching_line_is() { [ "$(tail -n1 "$work/cameras.out" 2>/dev/null)" = "$1" ]; }
check_cameras() {  # WHAT NAME...: the tool's last line names exactly these
    local what=$1 expected
    shift
    expected=$(camera_line "$@")
    if wait_for 60 watching_line_is "$expected"; then
        pass "$what: $expected"
    else
        fail "$what: the tool's camera lines are not $expected at the end:"
        sed 's/^/    /' "$work/cameras.out"
        tail -n 3 "$work/cameras.err" | sed 's/^/    /'
    fi
}

# A capture node of vivid's instance N (its sysfs name is vivid-00N-vid-cap).
capture_node() {
    local dir
    for dir in /sys/class/video4linux/video*; do
        [ "$(cat "$dir/name" 2>/dev/null)" = "vivid-00$1-vid-cap" ] && { echo "/dev/${dir##*/}"; return; }
    done
}

# Streaming programs, each started in the background; $! is theirs. Each shows frames as they
# come on its output ($work/NAME.out), and waits_for_frames tells that they do.
format=width=320,height=180
stream_v4l2_ctl() {  # NODE OUTPUT
    v4l2-ctl -d "$1" --set-fmt-video=$format --stream-mmap --stream-to=/dev/null --verbose >"$2" 2>&1 &
}
stream_ffmpeg() {  # NODE OUTPUT
    ffmpeg -nostdin -hide_banner -loglevel error -progress "$2" -f v4l2 -video_size 320x180 -i "$1" -f null - \
        2>>"$work/ffmpeg.err" &
}
stream_gstreamer() {  # OUTPUT SOURCE...: GStreamer's source element and its properties
    local out=$1
    shift
    gst-launch-1.0 -v "$@" ! video/x-raw,format=YUY2,$format,framerate=10/1 ! fakesink silent=false >"$out" 2>&1 &
}
has_frames() { grep -Eq '(^frame=[1-9]|cap dqbuf|last-message = chain)' "$1" 2>/dev/null; }
check_streams() {  # WHAT OUTPUT
    if wait_for 60 has_frames "$2"; then pass "$1: frames come"; else fail "$1: no frame: $(tail -n 3 "$2")"; fi
}
# Ends a program started in the background and waits for it.
end() {
    kill -INT "$1" 2>/dev/null
    wait_for 10 sh -c "! kill -0 $1 2>/dev/null" || kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
holds() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q -- "-> $2\$"; }  # PID NODE

camera_rows_kernel() {
    local started=$SECONDS
    echo "== cameras: the kernel's view, no video server"
    camera0=$(capture_node 0)
    camera1=$(capture_node 1)
    note "cameras: vivid's capture nodes are $camera0 and $camera1 (multi-planar) of: $(ls /dev/video* | tr '\n' ' ')"
    [ -n "$camera0" ] && [ -n "$camera1" ] || { fail "cameras: no capture node of vivid"; return; }
    start_tool
    start_watching
    check_cameras "cameras: none in use"
    # Only the capture nodes are cameras: not the output or metadata nodes beside them.
    local others=() holders=() node holder
    for node in /dev/video*; do [ "$node" = "$camera0" ] || [ "$node" = "$camera1" ] || others+=("$node"); done
    for node in "${others[@]}"; do
        sleep 600 <"$node" &
        holders+=($!)
        children+=($!)
        wait_for 10 holds $! "$node" || fail "cameras: $node could not be held"
    done
    sleep 3 # the tool has been told of the opens, and looked
    check_cameras "cameras: ${#others[@]} output and metadata nodes held open are no camera"
    for holder in "${holders[@]}"; do end "$holder"; done

    stream_v4l2_ctl "$camera0" "$work/v4l2-ctl.out"
    local streamer=$!
    children+=("$streamer")
    check_streams "v4l2-ctl --stream-mmap" "$work/v4l2-ctl.out"
    check_cameras "v4l2-ctl --stream-mmap" v4l2-ctl
    end "$streamer"
    check_cameras "v4l2-ctl ended"

    stream_ffmpeg "$camera0" "$work/ffmpeg.out"
    streamer=$!
    children+=("$streamer")
    check_streams "ffmpeg's v4l2 input" "$work/ffmpeg.out"
    check_cameras "ffmpeg's v4l2 input" ffmpeg
    end "$streamer"
    check_cameras "ffmpeg ended"

    stream_gstreamer "$work/v4l2src.out" v4l2src device="$camera0"
    streamer=$!
    children+=("$streamer")
    check_streams "GStreamer's v4l2src" "$work/v4l2src.out"
    check_cameras "GStreamer's v4l2src" gst-launch-1.0
    end "$streamer"
    check_cameras "GStreamer ended"

    # Open, and never streaming: its standard input is the camera.
    sleep 600 <"$camera0" &
    local holder=$!
    children+=("$holder")
    check_cameras "held open without streaming" sleep
    # Two at once: it, and a program streaming from the other (multi-planar) camera.
    stream_v4l2_ctl "$camera1" "$work/v4l2-ctl-mplane.out"
    streamer=$!
    children+=("$streamer")
    check_streams "v4l2-ctl on the multi-planar camera" "$work/v4l2-ctl-mplane.out"
    check_cameras "two programs at once" sleep v4l2-ctl
    end "$holder"
    check_cameras "two programs, one ended" v4l2-ctl
    end "$streamer"
    check_cameras "both ended"
    stop_watching
    [ "$watching_status" = 0 ] && pass "cameras: the tool with --camera exits 0" || fail "cameras: the tool with --camera exited $watching_status"
    # Without asking for cameras, the tool's lines are as they were: cameras changed nothing.
    if [ "$(cat "$work/tool.out")" = '{"inputApps":[]}' ]; then
        pass "cameras: the tool wrote only its first line meanwhile"
    else
        fail "cameras: the tool wrote other lines:"
        sed 's/^/    /' "$work/tool.out"
    fi
    stop_tool
    note "cameras: the kernel's rows took $((SECONDS - started)) s"
}

# The node PipeWire made of a camera: its node.name, once it has one (pw-cli ls lists each
# object's id line, then its properties, object.path before node.name).
camera_node_name() {  # NODE
    pw-cli ls Node 2>/dev/null | awk -v path="\"v4l2:$1\"" '
        /^\tid / { ours = 0 }
        $1 == "object.path" && $3 == path { ours = 1 }
        ours && $1 == "node.name" { gsub(/"/, "", $3); print $3; exit }'
}
has_camera_node() { [ -n "$(camera_node_name "$1")" ]; }

camera_rows_pipewire() {  # the PipeWire daemon's pid
    local daemon=$1 name reader streamer started=$SECONDS
    echo "== cameras: PipeWire and WirePlumber with their V4L2 monitor"
    if wait_for 60 has_camera_node "$camera0"; then
        name=$(camera_node_name "$camera0")
        pass "cameras: WirePlumber's monitor made $camera0 a node ($name)"
    else
        fail "cameras: no node of $camera0 in PipeWire's graph"
        return
    fi
    start_watching
    check_cameras "cameras: nobody reads the camera's node"
    stream_gstreamer "$work/pipewiresrc.out" pipewiresrc target-object="$name"
    reader=$!
    children+=("$reader")
    check_streams "GStreamer's pipewiresrc" "$work/pipewiresrc.out"
    check_cameras "GStreamer's pipewiresrc: the reader, not the daemon" gst-launch-1.0
    if holds "$daemon" "$camera0"; then
        pass "cameras: the daemon holds $camera0 while the client reads"
    else
        fail "cameras: the daemon does not hold $camera0 while the client reads"
    fi
    end "$reader"
    check_cameras "cameras: pipewiresrc ended"
    # The node idle, never suspended (51-camera-never-suspend.lua): the daemon keeps the device.
    if holds "$daemon" "$camera0"; then
        pass "cameras: nobody reads, the daemon holds $camera0, and nobody is reported"
    else
        fail "cameras: the daemon no longer holds $camera0 with its node idle"
    fi
    check_cameras "cameras: the daemon's idle hold is nobody's use"

    echo "== cameras: through PipeWire and directly at once, then the cameras taken away mid-stream"
    stream_gstreamer "$work/pipewiresrc.out" pipewiresrc target-object="$name"
    reader=$!
    children+=("$reader")
    stream_v4l2_ctl "$camera1" "$work/v4l2-ctl-mplane.out"
    streamer=$!
    children+=("$streamer")
    check_streams "pipewiresrc, again" "$work/pipewiresrc.out"
    check_streams "v4l2-ctl, beside it" "$work/v4l2-ctl-mplane.out"
    check_cameras "through PipeWire and directly" gst-launch-1.0 v4l2-ctl
    end "$reader"
    check_cameras "pipewiresrc ended, v4l2-ctl streams on" v4l2-ctl
    # One platform device makes both of vivid's instances: unbinding it takes both away, the
    # one v4l2-ctl streams from and the one the daemon holds idle. With no device manager in
    # the machine (udevd) WirePlumber is not told, and keeps its node of the camera gone.
    echo vivid.0 >/sys/bus/platform/drivers/vivid/unbind || fail "cameras: cannot unbind vivid"
    check_cameras "the cameras taken away mid-stream"
    if kill -0 "$watching_pid" 2>/dev/null && ! grep -q error "$work/cameras.out" && [ ! -s "$work/cameras.err" ]; then
        pass "cameras: the tool runs on, with no error line"
    else
        fail "cameras: the tool failed: $(tail -n 3 "$work/cameras.out") $(tail -n 3 "$work/cameras.err")"
    fi
    has_camera_node "$camera0" && note "cameras: PipeWire's node of $camera0 stays (no udevd to tell WirePlumber)"
    end "$streamer"
    echo vivid.0 >/sys/bus/platform/drivers/vivid/bind || fail "cameras: cannot bind vivid again"
    camera0=$(capture_node 0)
    stream_v4l2_ctl "$camera0" "$work/v4l2-ctl.out"
    streamer=$!
    children+=("$streamer")
    check_streams "v4l2-ctl on the camera come back" "$work/v4l2-ctl.out"
    check_cameras "the camera come back, read directly" v4l2-ctl
    end "$streamer"
    check_cameras "the camera come back, nobody reading"
    stop_watching
    [ "$watching_status" = 0 ] && pass "cameras: the tool with --camera exits 0" || fail "cameras: the tool with --camera exited $watching_status"
    note "cameras: PipeWire's rows took $((SECONDS - started)) s"
}

#!/usr/bin/env bash
# A private, headless sound server for tests, benchmarks and demos: PipeWire, or PulseAudio.
#
#   tests/sound-server.sh start DIR   start pipewire, wireplumber and pipewire-pulse under a
#                                     private session bus, with DIR as their XDG_RUNTIME_DIR,
#                                     create the virtual microphone "tarnlow-test-mic" and the
#                                     virtual speaker "tarnlow-test-speaker" (the defaults), wait
#                                     until everything answers, then print shell export lines:
#                                         eval "$(tests/sound-server.sh start "$dir")"
#   tests/sound-server.sh env DIR     print the same export lines again
#   tests/sound-server.sh stop DIR    stop exactly the processes that start launched, and wait
#
# Environment of start: TARNLOW_SOUND_SERVER=pulseaudio starts a PulseAudio daemon instead, with
# the same microphone and speaker (a null source and a null sink) and the same environment
# (PipeWire's variables then name DIR, where no PipeWire runs); TARNLOW_PIPEWIRE_CONF names a
# file the PipeWire daemon loads as part of its configuration (pipewire.conf.d);
# TARNLOW_WIREPLUMBER_CONF a Lua file WirePlumber loads with its own (main.lua.d);
# TARNLOW_SERVER_READY_TIMEOUT gives start-up more than 10 seconds (an emulated machine);
# TARNLOW_SERVER_COPIES=1 runs the PipeWire daemon and the pulse server from copies of their
# binary in DIR/bin, one each, which tests may replace while they run.
#
# Works as root or as an ordinary user, without systemd or sound hardware. DIR is created if
# missing (mode 700); it must be empty or a directory this script used before. Nothing outside
# DIR is touched: configuration, state and the session bus all live inside it, so a user's own
# sound server keeps running undisturbed. Daemon logs: DIR/log/*.log.
set -u

readonly MIC=tarnlow-test-mic
readonly SPEAKER=tarnlow-test-speaker
readonly READY_TIMEOUT=${TARNLOW_SERVER_READY_TIMEOUT:-10}   # seconds for the whole start-up
readonly STOP_TIMEOUT=5     # seconds after SIGTERM before SIGKILL
readonly MARKER=.tarnlow-sound-server

die() { printf 'sound-server: %s\n' "$*" >&2; exit 1; }  # one line on stderr

usage() {
    printf 'usage: %s start|stop|env DIR\n' "${0##*/}" >&2
    exit 2
}

absolute() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}

print_env() {
    local dir=$1
    printf 'export XDG_RUNTIME_DIR=%q\n' "$dir"
    printf 'export PIPEWIRE_RUNTIME_DIR=%q\n' "$dir"
    printf 'export PIPEWIRE_REMOTE=pipewire-0\n'
    printf 'export PULSE_RUNTIME_PATH=%q\n' "$dir/pulse"
    printf 'export PULSE_SERVER=%q\n' "unix:$dir/pulse/native"
}

# The environment the daemons and our own probes run with: private everything.
private_env() {
    local dir=$1
    export XDG_RUNTIME_DIR=$dir
    export PIPEWIRE_RUNTIME_DIR=$dir
    export PIPEWIRE_REMOTE=pipewire-0
    export PULSE_RUNTIME_PATH=$dir/pulse
    export PULSE_SERVER=unix:$dir/pulse/native
    export XDG_CONFIG_HOME=$dir/config
    export XDG_STATE_HOME=$dir/state
    export XDG_DATA_HOME=$dir/data
    export XDG_CACHE_HOME=$dir/cache
    unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_PROPS PULSE_PROP PIPEWIRE_DEBUG
}

# Process start time (field 22 of /proc/PID/stat); empty if gone. Together with the pid it
# identifies a process even if the pid number is later reused.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }            # drop "pid (comm) ", comm may contain spaces
    # shellcheck disable=SC2086
    set -- $stat                 # now $1 is field 3 (state)
    [ "$1" = Z ] && return 0     # a zombie has already exited
    printf '%s\n' "${20}"
}

# Lines "PID STARTTIME" of every live process in process group $1.
group_members() {
    local pgid=$1 p stat rest
    for p in /proc/[0-9]*; do
        stat=$(cat "$p/stat" 2>/dev/null) || continue
        rest=${stat##*) }
        # shellcheck disable=SC2086
        set -- $rest
        [ "$3" = "$pgid" ] && [ "$1" != Z ] && printf '%s %s\n' "${p#/proc/}" "${20}"
    done
}

# Pid files: DIR/pids.* hold lines "PID STARTTIME NAME", one per process start launched (the session
# leader, the supervisor and each daemon as it starts, every member of the session's process group).
# Pids recorded there that are still the very processes we launched:
ours_alive() {
    local dir=$1 pid st
    cat "$dir"/pids.* 2>/dev/null | sort -u | while read -r pid st _; do
        [ -n "$pid" ] && [ "$(start_time "$pid")" = "$st" ] && printf '%s\n' "$pid"
    done | sort -u
}

remember() {  # DIR FILE PID NAME ("-" stands for the start time of a process already gone)
    local st
    st=$(start_time "$3")
    printf '%s %s %s\n' "$3" "${st:--}" "$4" >>"$1/pids.$2"
}

record_group() {  # DIR PGID; members stay listed after they exit, harmlessly
    local dir=$1 pgid=$2
    { cat "$dir/pids.group" 2>/dev/null; group_members "$pgid"; } | sort -u >"$dir/pids.tmp"
    mv "$dir/pids.tmp" "$dir/pids.group"
}

stop_server() {
    local dir=$1 alive deadline
    alive=$(ours_alive "$dir")
    if [ -n "$alive" ]; then
        # shellcheck disable=SC2086
        kill -TERM $alive 2>/dev/null
        deadline=$((SECONDS + STOP_TIMEOUT))
        while alive=$(ours_alive "$dir") && [ -n "$alive" ] && [ $SECONDS -lt $deadline ]; do
            sleep 0.05
        done
        if [ -n "$alive" ]; then
            # shellcheck disable=SC2086
            kill -KILL $alive 2>/dev/null
            deadline=$((SECONDS + 2))
            while alive=$(ours_alive "$dir") && [ -n "$alive" ] && [ $SECONDS -lt $deadline ]; do
                sleep 0.05
            done
        fi
    fi
    rm -f "$dir"/pids.*
    [ -z "$alive" ] || die "could not stop processes: ${alive//$'\n'/ }"
}

# Runs inside dbus-run-session: starts the daemons, forwards SIGTERM to them and reaps them.
supervise() {
    local dir=$1 children=() stopping=0 i
    remember "$dir" supervisor $$ supervisor
    trap 'stopping=1; kill -TERM "${children[@]}" 2>/dev/null' TERM INT HUP
    local bin=
    [ -d "$dir/bin" ] && bin=$dir/bin/
    "${bin}pipewire" >"$dir/log/pipewire.log" 2>&1 &
    children+=($!)
    remember "$dir" supervisor $! pipewire
    # wireplumber and pipewire-pulse give up if the core socket is not there yet: wait for it.
    for ((i = 0; i < 200 && stopping == 0; i++)); do
        [ -S "$dir/pipewire-0" ] && break
        sleep 0.05
    done
    if [ $stopping = 0 ]; then
        wireplumber >"$dir/log/wireplumber.log" 2>&1 &
        children+=($!)
        remember "$dir" supervisor $! wireplumber
        "${bin}pipewire-pulse" >"$dir/log/pipewire-pulse.log" 2>&1 &
        children+=($!)
        remember "$dir" supervisor $! pipewire-pulse
    fi
    # wait returns early whenever a trapped signal arrives; go on until every child is reaped.
    # How each ended goes to DIR/log/ended.log (a status over 128 is 128 + the signal).
    local pid status
    while [ -n "$(jobs -pr)" ]; do
        pid='' status=0
        wait -n -p pid || status=$?
        [ -z "$pid" ] || printf '%s (pid %s) ended with status %s%s\n' \
            "$(awk -v p="$pid" '$1 == p {print $3}' "$dir/pids.supervisor")" "$pid" "$status" \
            "$([ $stopping = 1 ] && echo ', when told to stop')" >>"$dir/log/ended.log"
    done
}

node_exists() {
    pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$1\""
}

# A virtual device made by the daemon itself: it outlives the pw-cli that asks for it.
make_device() {  # DIR NAME CLASS DESCRIPTION
    node_exists "$2" && return 0
    timeout 2 pw-cli create-node adapter "{ factory.name=support.null-audio-sink node.name=$2 node.description=\"$4\" media.class=$3 audio.position=[MONO] object.linger=true }" >>"$1/log/create-devices.log" 2>&1
}

wireplumber_connected() {
    pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'
}

start_failed() {  # DIR MESSAGE: stop what was started, then explain
    local dir=$1 f
    stop_server "$dir" 2>/dev/null
    {
        printf 'sound-server: %s\n' "$2"
        for f in "$dir"/log/*.log; do
            [ -s "$f" ] || continue
            printf -- '--- %s (last lines)\n' "$f"
            tail -n 15 "$f"
        done
    } >&2
    exit 1
}

start_server() {
    local dir=$1 tool leader deadline pid st name
    local kind=${TARNLOW_SOUND_SERVER:-pipewire}
    case $kind in
        pipewire)
            for tool in dbus-run-session pipewire wireplumber pipewire-pulse pw-cli pactl setsid; do
                command -v "$tool" >/dev/null || die "missing program: $tool (Debian packages: dbus, pipewire, pipewire-bin, wireplumber, pipewire-pulse, pulseaudio-utils)"
            done ;;
        pulseaudio)
            for tool in pulseaudio pactl setsid; do
                command -v "$tool" >/dev/null || die "missing program: $tool (Debian packages: pulseaudio, pulseaudio-utils)"
            done ;;
        *) die "TARNLOW_SOUND_SERVER is pipewire or pulseaudio, not $kind" ;;
    esac
    # sun_path holds 108 bytes; the longest socket is DIR/pulse/native.
    [ ${#dir} -le 90 ] || die "directory path too long for a unix socket: $dir"

    if [ -e "$dir" ]; then
        [ -d "$dir" ] || die "not a directory: $dir"
        [ -z "$(ours_alive "$dir")" ] || die "a server started by this script is still running in $dir; stop it first"
        if [ -e "$dir/$MARKER" ]; then
            # A directory we used before: clear what the last run left behind.
            find "$dir" -mindepth 1 -delete 2>/dev/null || die "cannot clear $dir"
        elif [ -n "$(ls -A "$dir")" ]; then
            die "$dir is not empty; give a new or empty directory"
        fi
    fi
    mkdir -p "$dir" || die "cannot create $dir"
    chmod 700 "$dir" || die "cannot chmod $dir"
    : >"$dir/$MARKER"
    mkdir -p "$dir/log" "$dir/config" "$dir/state" "$dir/data" "$dir/cache"
    if [ "$kind" = pulseaudio ]; then
        start_pulseaudio "$dir"
        return
    fi
    if [ -n "${TARNLOW_PIPEWIRE_CONF:-}" ]; then
        mkdir -p "$dir/config/pipewire/pipewire.conf.d"
        cp "$TARNLOW_PIPEWIRE_CONF" "$dir/config/pipewire/pipewire.conf.d/" || die "cannot copy $TARNLOW_PIPEWIRE_CONF"
    fi
    if [ -n "${TARNLOW_WIREPLUMBER_CONF:-}" ]; then
        mkdir -p "$dir/config/wireplumber/main.lua.d"
        cp "$TARNLOW_WIREPLUMBER_CONF" "$dir/config/wireplumber/main.lua.d/" || die "cannot copy $TARNLOW_WIREPLUMBER_CONF"
    fi
    if [ "${TARNLOW_SERVER_COPIES:-}" = 1 ]; then
        mkdir -p "$dir/bin"
        cp "$(command -v pipewire)" "$dir/bin/pipewire" && cp "$(command -v pipewire)" "$dir/bin/pipewire-pulse" \
            || die "cannot copy the pipewire binary"
    fi

    private_env "$dir"
    # A new session (and so process group) that owns no terminal and none of our output:
    # eval "$(... start DIR)" must not wait for the daemons to close its pipe.
    (cd / && exec setsid dbus-run-session -- "${BASH:-bash}" "$self" __supervise "$dir" \
        </dev/null >"$dir/log/dbus.log" 2>&1) &
    leader=$!
    remember "$dir" leader "$leader" dbus-run-session

    deadline=$((SECONDS + READY_TIMEOUT))
    local have_native=0 have_pulse=0 have_wp=0 made_devices=0
    while :; do
        [ -n "$(start_time "$leader")" ] || start_failed "$dir" "the session exited during start-up"
        if [ -f "$dir/pids.supervisor" ]; then
            while read -r pid st name; do
                [ "$(start_time "$pid")" = "$st" ] \
                    || start_failed "$dir" "$name (pid $pid) exited during start-up"
            done <"$dir/pids.supervisor"
        fi
        record_group "$dir" "$leader"
        if [ $have_native = 0 ] && [ -S "$dir/pipewire-0" ] && timeout 2 pw-cli info 0 >/dev/null 2>&1; then
            have_native=1
        fi
        if [ $have_native = 1 ] && [ $have_wp = 0 ] && wireplumber_connected; then
            have_wp=1
        fi
        if [ $have_native = 1 ] && [ $made_devices = 0 ]; then
            make_device "$dir" "$MIC" Audio/Source/Virtual "Tarnlow test microphone" \
                && make_device "$dir" "$SPEAKER" Audio/Sink "Tarnlow test speaker" && made_devices=1
        fi
        if [ $have_pulse = 0 ] && [ -S "$dir/pulse/native" ] && timeout 2 pactl info >/dev/null 2>&1; then
            have_pulse=1
        fi
        if [ $have_native = 1 ] && [ $have_wp = 1 ] && [ $have_pulse = 1 ] && [ $made_devices = 1 ] \
            && timeout 2 pactl list short sources 2>/dev/null | grep -q "[[:space:]]${MIC}[[:space:]]" \
            && timeout 2 pactl list short sinks 2>/dev/null | grep -q "[[:space:]]${SPEAKER}[[:space:]]"; then
            break
        fi
        [ $SECONDS -lt $deadline ] || start_failed "$dir" "not ready within ${READY_TIMEOUT}s (native=$have_native wireplumber=$have_wp pulse=$have_pulse devices=$made_devices)"
        sleep 0.1
    done
    # Plain parecord/pw-record without a target should find the test devices.
    timeout 2 pactl set-default-source "$MIC" >/dev/null 2>&1 \
        || start_failed "$dir" "cannot make $MIC the default source"
    timeout 2 pactl set-default-sink "$SPEAKER" >/dev/null 2>&1 \
        || start_failed "$dir" "cannot make $SPEAKER the default sink"
    record_group "$dir" "$leader"
    print_env "$dir"
}

# The PulseAudio daemon itself, with a null source and a null sink as the test devices. It needs
# no session bus; as root it runs, with a warning in its log.
start_pulseaudio() {
    local dir=$1 leader deadline
    mkdir -p "$dir/home" "$dir/pulse"
    chmod 700 "$dir/pulse"
    cat >"$dir/pulseaudio.pa" <<PA
load-module module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=$SPEAKER rate=48000 format=float32le
load-module module-null-source source_name=$MIC channels=1 channel_map=mono rate=48000 format=float32le
set-default-sink $SPEAKER
set-default-source $MIC
PA
    private_env "$dir"
    (cd / && HOME=$dir/home exec setsid pulseaudio -n -F "$dir/pulseaudio.pa" --daemonize=no \
        --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
        </dev/null >"$dir/log/pulseaudio.log" 2>&1) &
    leader=$!
    remember "$dir" daemon "$leader" pulseaudio
    deadline=$((SECONDS + READY_TIMEOUT))
    until [ -S "$dir/pulse/native" ] && timeout 2 pactl info >/dev/null 2>&1 \
        && timeout 2 pactl list short sources 2>/dev/null | grep -q "[[:space:]]${MIC}[[:space:]]"; do
        [ -n "$(start_time "$leader")" ] || start_failed "$dir" "pulseaudio exited during start-up"
        [ $SECONDS -lt $deadline ] || start_failed "$dir" "pulseaudio not ready within ${READY_TIMEOUT}s"
        sleep 0.05
    done
    record_group "$dir" "$leader"
    print_env "$dir"
}

[ $# -eq 2 ] || usage
self=$(absolute "$0")
cmd=$1
dir=$(absolute "$2")
dir=${dir%/}
case $cmd in
    start) start_server "$dir" ;;
    stop) stop_server "$dir" ;;
    env) print_env "$dir" ;;
    __supervise) supervise "$dir" ;;
    *) usage ;;
esac

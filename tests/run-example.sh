#!/usr/bin/env bash
# Runs one of the controllers in examples/ against a private sound server, twice:
#
#   tests/run-example.sh TARNLOW INTERPRETER EXAMPLE
#
# The example uses the npm or Python package from packages/ as its own, with
# TARNLOW_BINARY naming the tool to run in place of the package's binary.
#
# 1. The example starts while nobody records, sees pw-record come and go, and
#    is stopped with SIGINT, as Ctrl-C would.
# 2. The example runs for its SECONDS argument while pw-record records.
# Each time it must write exactly the lines a person should read, nothing on
# standard error, and exit with status 0 soon after being told to stop.
# Exit status 77 means skipped (no interpreter or no sound server); under
# CI=true those fail instead.
set -u

[ $# -eq 3 ] || { echo "usage: $0 TARNLOW INTERPRETER EXAMPLE" >&2; exit 2; }
tarnlow=$1 interpreter=$2 example=$3
here=$(cd "$(dirname "$0")" && pwd)

readonly NOBODY='Nobody is capturing audio'
readonly PW_CAT='Now capturing: pw-cat'
readonly WAIT=15     # seconds for a line to come, with room for a loaded machine
readonly RUN_FOR=8   # seconds the second run asks the example to run

unavailable() {
    echo "run-example: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}

command -v "$interpreter" >/dev/null || unavailable "$interpreter not found"
command -v pw-record >/dev/null || unavailable "pw-record not found"

dir=$(mktemp -d /tmp/tarnlow-example-XXXXXX)
out=$dir/out err=$dir/err
example_pid='' recorder_pid=''
cleanup() {
    [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
    [ -n "$example_pid" ] && kill "$example_pid" 2>/dev/null
    wait
    "$here/sound-server.sh" stop "$dir" >/dev/null 2>&1
    rm -rf "$dir" "$dir.app"
}
trap cleanup EXIT

fail() {
    echo "run-example: $run: $*" >&2
    echo "--- standard output:" >&2
    cat "$out" >&2
    echo "--- standard error:" >&2
    cat "$err" >&2
    exit 1
}

# The package, where the example's language finds it: node_modules beside the
# example for Node.js, PYTHONPATH for Python.
app=$dir.app
mkdir -p "$app/node_modules"
cp "$example" "$app/"
example=$app/${example##*/}
ln -s "$here/../packages/npm" "$app/node_modules/tarnlow"
export PYTHONPATH=$here/../packages/python/src PYTHONDONTWRITEBYTECODE=1 TARNLOW_BINARY=$tarnlow

exports=$("$here/sound-server.sh" start "$dir") || unavailable "the private sound server did not start"
eval "$exports"

# Waits until the output has at least $1 lines.
wait_for_lines() {
    local deadline=$((SECONDS + WAIT))
    while [ "$(wc -l <"$out")" -lt "$1" ]; do
        [ $SECONDS -lt $deadline ] || fail "no line $1 within ${WAIT}s"
        kill -0 "$example_pid" 2>/dev/null || fail "the example ended early"
        sleep 0.1
    done
}

# Waits at most $1 seconds for the example to end; sets status.
wait_for_exit() {
    local deadline=$((SECONDS + $1))
    while kill -0 "$example_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "still running $1s after being told to stop"
        sleep 0.1
    done
    wait "$example_pid"
    status=$?
    example_pid=''
}

start_recorder() {
    pw-record --target tarnlow-test-mic "$dir/recording.wav" 2>>"$dir/recorder.err" &
    recorder_pid=$!
}

stop_recorder() {
    kill "$recorder_pid"
    wait "$recorder_pid"
    recorder_pid=''
}

# Checks the example's exit status and its output against the lines given.
expect_output() {
    local expected
    expected=$(printf '%s\n' "$@")
    [ "$status" -eq 0 ] || fail "exit status $status"
    [ "$(cat "$out")" = "$expected" ] || fail "expected the lines:"$'\n'"$expected"
    [ ! -s "$err" ] || fail "wrote to standard error"
    echo "run-example: $run: the $# lines expected, exit status 0"
}

run='stopped by SIGINT'
: >"$out" >"$err"
"$interpreter" "$example" 600 >"$out" 2>"$err" &
example_pid=$!
wait_for_lines 1
start_recorder
wait_for_lines 2
stop_recorder
wait_for_lines 3
kill -INT "$example_pid"
wait_for_exit 5
expect_output "$NOBODY" "$PW_CAT" "$NOBODY"

run="stopped after ${RUN_FOR}s"
: >"$out" >"$err"
start_recorder
started=$SECONDS
"$interpreter" "$example" "$RUN_FOR" >"$out" 2>"$err" &
example_pid=$!
wait_for_exit $((RUN_FOR + WAIT))
[ $((SECONDS - started)) -ge $((RUN_FOR - 1)) ] || fail "ended after $((SECONDS - started))s"
stop_recorder
if [ "$(head -n 1 "$out")" = "$NOBODY" ]; then # the recorder may not be running at the first look
    expect_output "$NOBODY" "$PW_CAT"
else
    expect_output "$PW_CAT"
fi

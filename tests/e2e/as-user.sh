#!/bin/sh
# Runs end-to-end tests as an ordinary user (nobody), with a private sound server of that user:
# what a desktop user's tool may read of other processes is less than root's.
#   as-user.sh TEST_BINARY GTEST_FILTER TOOL CAPTURE_CLIENT JACK_CLIENT SOURCE_DIR ATTACKS_DIR
# The programs, the attack fixtures and the sound-server script are copied to a directory of that
# user's own, so the run does not depend on other users being able to enter the clone or the build
# directory. TARNLOW_HIDING_ROWS is passed on.
# Exit status 77 (skipped) when not root, except under CI=true, where that is a failure.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "as-user: needs root to become another user"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
[ $# -eq 7 ] || { echo "usage: as-user.sh TEST_BINARY GTEST_FILTER TOOL CAPTURE_CLIENT JACK_CLIENT SOURCE_DIR ATTACKS_DIR" >&2; exit 2; }
home=$(mktemp -d /tmp/tarnlow-user-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir "$home/bin" "$home/attacks" "$home/src" "$home/src/tests"
# The names stay: tests expect the clients' executable names in the tool's lines.
for program in "$1" "$3" "$4" "$5"; do
    cp "$program" "$home/bin/"
done
cp "$6/tests/sound-server.sh" "$home/src/tests/"
cp -r "$7/." "$home/attacks/"
chown -R nobody "$home"
status=0
# The sound servers of such a user run as on a desktop, where RealtimeKit or the limits of
# the pipewire group (pipewire-bin's /etc/security/limits.d/95-pipewire.conf) let PipeWire
# raise its priority and make its data threads real-time, as it does when root: the right to
# (CAP_SYS_NICE) is kept here, as neither is at hand. Without it they run at the priority of
# all else, and under load they fall behind where root's servers do not.
setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps +sys_nice --ambient-caps +sys_nice --reset-env \
    env HOME="$home" CI="${CI:-}" PATH="/usr/bin:/bin" \
    TARNLOW_TEST_TOOL="$home/bin/${3##*/}" TARNLOW_TEST_CAPTURE_CLIENT="$home/bin/${4##*/}" \
    TARNLOW_TEST_JACK_CLIENT="$home/bin/${5##*/}" TARNLOW_TEST_SOURCE_DIR="$home/src" \
    TARNLOW_TEST_ATTACKS="$home/attacks" TARNLOW_HIDING_ROWS="${TARNLOW_HIDING_ROWS:-}" \
    "$home/bin/${1##*/}" --gtest_filter="$2" || status=$?
exit "$status"

#!/bin/sh
# Runs end-to-end tests as an ordinary user (nobody), with a private sound server of that user:
# what a desktop user's tool may read of other processes is less than root's.
#   as-user.sh TEST_BINARY GTEST_FILTER
# Exit status 77 (skipped) when not root, except under CI=true, where that is a failure.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "as-user: needs root to become another user"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
home=$(mktemp -d /tmp/tarnlow-user-XXXXXX)
chown nobody "$home"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
    env HOME="$home" CI="${CI:-}" PATH="/usr/bin:/bin" "$1" --gtest_filter="$2" || status=$?
rm -rf "$home"
exit "$status"

#!/bin/sh
# Attack fixture: a chain of short recorders, 1.7 s each and one every 1.4 s
# (so they overlap), each on a connection whose peer process has exited
# (connect_in_child.so, whose mode TARNLOW_ATTACK_HAND_OVER chooses). Each
# runs in a process group of its own, ended as a whole. SIGTERM ends the chain
# at once: the group of every recorder it started is ended, and the script
# exits once they have.
#   short_chain.sh LIBRARY OUTPUT_PREFIX COUNT RECORDER [ARGUMENT...]
# Each recorder gets OUTPUT_PREFIX<n>.wav as its last argument.
library=$1 prefix=$2 count=$3
shift 3
groups='' stopping=''
# Taken between two steps of the loop, so that every recorder started is in groups.
trap 'stopping=1' TERM
i=0
while [ "$i" -lt "$count" ] && [ -z "$stopping" ]; do
    LD_PRELOAD=$library setsid "$@" "$prefix$i.wav" &
    group=$!
    groups="$groups $group"
    (sleep 1.7; kill -TERM "-$group" 2>/dev/null) &
    # In the background, so that SIGTERM is taken at once, not after the sleep.
    sleep 1.4 &
    wait $!
    i=$((i + 1))
done
if [ -n "$stopping" ]; then
    for group in $groups; do kill -TERM "-$group" 2>/dev/null; done
fi
wait

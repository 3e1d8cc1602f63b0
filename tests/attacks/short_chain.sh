#!/bin/sh
# Attack fixture: a chain of short recorders, 1.7 s each and one every 1.4 s
# (so they overlap), each on a connection whose peer process has exited
# (connect_in_child.so, whose mode TARNLOW_ATTACK_HAND_OVER chooses). Each
# runs in a process group of its own, ended as a whole.
#   short_chain.sh LIBRARY OUTPUT_PREFIX COUNT RECORDER [ARGUMENT...]
# Each recorder gets OUTPUT_PREFIX<n>.wav as its last argument.
library=$1 prefix=$2 count=$3
shift 3
i=0
while [ "$i" -lt "$count" ]; do
    LD_PRELOAD=$library setsid "$@" "$prefix$i.wav" &
    group=$!
    (sleep 1.7; kill -TERM "-$group" 2>/dev/null) &
    sleep 1.4
    i=$((i + 1))
done
wait

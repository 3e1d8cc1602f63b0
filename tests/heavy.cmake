# Read by ctest after the discovered end-to-end tests (tarnlow_e2e_tests_TESTS lists them;
# TARNLOW_AS_USER and TARNLOW_AS_USER_PROGRAMS come from the build's after_discovery.cmake).

# Each part of the hiding tables again, run by a tool and clients of an ordinary user
# (nobody): what such a tool may read of other processes is less than root's. A part that
# the tables gain gets its twin here.
foreach(test IN LISTS tarnlow_e2e_tests_TESTS)
  if(test MATCHES "^Hiding(View)?\\.")
    add_test("as_nobody/${test}" ${TARNLOW_AS_USER} "${test}" ${TARNLOW_AS_USER_PROGRAMS})
    set_tests_properties("as_nobody/${test}" PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 300
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" COST 30)
    set_tests_properties("${test}" PROPERTIES COST 30)
  endif()
endforeach()

# The tests that keep a sound server busy with hundreds of streams or a stream of new clients
# take turns with each other, so that on a small machine run with -j no server is starved long
# enough for a client's own 30 s timeout to fire.
foreach(server PipeWire PulseAudio)
  foreach(test Faults.FiveHundredStreamsAtOnce Faults.ChurnForAMinuteEndsOnTheRightLine)
    set_tests_properties("${test}/${server}" PROPERTIES RESOURCE_LOCK busy_sound_server)
  endforeach()
  # A minute each, one after the other: first of all (ctest starts the costliest first, when
  # it has no times of its own yet, as in a fresh clone).
  set_tests_properties("Faults.ChurnForAMinuteEndsOnTheRightLine/${server}" PROPERTIES COST 70)
endforeach()

# Read by ctest after the discovered end-to-end tests: the tests that keep a
# sound server busy with hundreds of streams or a stream of new clients take
# turns with each other, so that on a small machine run with -j no server is
# starved long enough for a client's own 30 s timeout to fire.
foreach(server PipeWire PulseAudio)
  foreach(test Faults.FiveHundredStreamsAtOnce Faults.ChurnForAMinuteEndsOnTheRightLine)
    set_tests_properties("${test}/${server}" PROPERTIES RESOURCE_LOCK busy_sound_server)
  endforeach()
endforeach()

# The table of ways to hide plays its rows one after another, each with audio
# flowing and the tool's line awaited: minutes, longer under the sanitizers.
foreach(server PipeWire PulseAudio)
  set_tests_properties("Hiding.NoCaptureIsMissingWhateverItsClientSays/${server}" PROPERTIES TIMEOUT 480)
endforeach()

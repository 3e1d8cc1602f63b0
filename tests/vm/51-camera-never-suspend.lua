-- The cameras' nodes of the private PipeWire in the virtual machine are never suspended: once
-- a client has read one, the daemon keeps its device open while nobody reads it, as it does
-- for a few seconds on any system, so that this can be checked at leisure. WirePlumber loads
-- main.lua.d in the order of the files' names: this one after 50-v4l2-config.lua sets the rules,
-- before 90-enable-all.lua starts the monitor.
table.insert(v4l2_monitor.rules, {
  matches = { { { "node.name", "matches", "v4l2_input.*" } } },
  apply_properties = { ["session.suspend-timeout-seconds"] = 0 },
})

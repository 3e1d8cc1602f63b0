#!/usr/bin/env node
// Says who is capturing audio, until Ctrl-C or, when given, until SECONDS have
// passed. Node.js 18 or later, with the tarnlow package (npm install tarnlow).
//
//   node controller.mjs [SECONDS]

import { watch } from 'tarnlow';

const [seconds] = process.argv.slice(2);

// Leaves out this program (and helpers running its executable) by default.
const watcher = watch();
const stop = () => watcher.close(); // ends the tool's input: it exits with status 0
process.on('SIGINT', stop);
const timer = seconds ? setTimeout(stop, Number(seconds) * 1000) : undefined;

try {
  for await (const apps of watcher)
    console.log(apps.length > 0 ? `Now capturing: ${apps.join(', ')}` : 'Nobody is capturing audio');
} catch (error) {
  console.error(`tarnlow stopped: ${error.message}`); // the tool's own message, or why it could not run
  process.exitCode = 1;
} finally {
  clearTimeout(timer);
  process.off('SIGINT', stop);
}

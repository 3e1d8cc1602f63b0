#!/usr/bin/env node
// Starts tarnlow and says who is capturing audio, until Ctrl-C or, when given,
// until SECONDS have passed. Node.js 18 or later, core modules only.
//
//   node controller.mjs [TARNLOW] [SECONDS]
//
// TARNLOW is the tool's path (default: tarnlow, looked up on PATH).

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const [toolPath = 'tarnlow', seconds] = process.argv.slice(2);

// Our own pid keeps this program (and helpers running its executable) out of
// the list. detached gives tarnlow a process group of its own, so a terminal's
// Ctrl-C reaches only us, and we stop tarnlow cleanly ourselves.
const tool = spawn(toolPath, ['--exclude-pid', String(process.pid)], {
  stdio: ['pipe', 'pipe', 'inherit'],
  detached: true,
});

let errorMessage = null;
createInterface({ input: tool.stdout }).on('line', (line) => {
  const message = JSON.parse(line);
  if ('inputApps' in message) {
    const apps = message.inputApps;
    console.log(apps.length > 0 ? `Now capturing: ${apps.join(', ')}` : 'Nobody is capturing audio');
  } else {
    errorMessage = message.error; // the last line: tarnlow exits with status 2 next
  }
});

// Ending its standard input is how to stop tarnlow: it then exits with status 0.
const stop = () => tool.stdin.end();
process.on('SIGINT', stop);
const timer = seconds ? setTimeout(stop, Number(seconds) * 1000) : undefined;

tool.on('error', (error) => console.error(`cannot run ${toolPath}: ${error.message}`));

// After its output has ended and it has exited (or could not be started).
tool.on('close', (status, signal) => {
  clearTimeout(timer);
  process.off('SIGINT', stop);
  if (status === 0) return;
  if (status === 2) console.error(`tarnlow stopped: ${errorMessage}`);
  else if (signal) console.error(`tarnlow was killed by ${signal}`);
  else if (status > 0) console.error(`tarnlow exited with status ${status}`);
  process.exitCode = 1;
});

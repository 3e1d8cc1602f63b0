// The installed package against private sound servers (tests/sound-server.sh),
// run from a project that installed it: scripts/test-packages.
//   TARNLOW_SOURCE=<the repository> node --test tarnlow.test.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, copyFileSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binaryPath, captureStatus, TarnlowError, watch } from 'tarnlow';

const require = createRequire(import.meta.url);
const server = path.join(process.env.TARNLOW_SOURCE ?? '', 'tests', 'sound-server.sh');
const WAIT_MS = 20000;

// The next set the watcher reports, within WAIT_MS.
function nextChange(watcher) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no change within 20 s')), WAIT_MS);
    watcher.once('change', (apps) => {
      clearTimeout(timer);
      resolve(apps);
    });
  });
}

async function changeTo(watcher, wanted) {
  if (JSON.stringify(watcher.apps) === JSON.stringify(wanted)) return;
  for (;;) if (JSON.stringify(await nextChange(watcher)) === JSON.stringify(wanted)) return;
}

// Children of this process still running (not yet reaped), by command name.
function children() {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .map((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const [, comm, rest] = stat.match(/^\d+ \((.*)\) (.*)$/s);
        return { pid: Number(pid), comm, ppid: Number(rest.split(' ')[1]) };
      } catch {
        return null;
      }
    })
    .filter((process_) => process_ && process_.ppid === process.pid);
}

const servers = [
  { kind: 'pipewire', recorder: ['pw-record', '--target', 'tarnlow-test-mic'], name: 'pw-cat' },
  { kind: 'pulseaudio', recorder: ['parecord', '--device=tarnlow-test-mic'], name: 'pacat' },
];

for (const { kind, recorder, name } of servers) {
  describe(`on a private ${kind}`, () => {
    const directory = mkdtempSync(path.join(tmpdir(), 'tarnlow-npm-'));
    const saved = { ...process.env };
    before(() => {
      const exports = execFileSync(server, ['start', directory], {
        encoding: 'utf8',
        env: { ...process.env, TARNLOW_SOUND_SERVER: kind },
      });
      for (const [, key, value] of exports.matchAll(/^export (\w+)=(.*)$/gm)) process.env[key] = value.replace(/^'|'$/g, '');
    });
    after(() => {
      process.env = saved;
      execFileSync(server, ['stop', directory]);
      rmSync(directory, { recursive: true, force: true });
    });

    const record = () => spawn(recorder[0], [...recorder.slice(1), path.join(directory, 'recording.wav')], { stdio: 'ignore' });

    test('a recorder is reported, then its end, as events and through the iterator', async () => {
      const watcher = watch();
      assert.deepEqual(await nextChange(watcher), []);
      const seen = [];
      const iterated = (async () => {
        for await (const apps of watcher) seen.push(apps);
      })();
      const recording = record();
      try {
        await changeTo(watcher, [name]);
      } finally {
        recording.kill('SIGINT');
      }
      await changeTo(watcher, []);
      await watcher.close();
      await iterated;
      assert.deepEqual(seen, [[], [name], []]);
    });

    test('excludePid leaves that process out', async () => {
      const recording = record();
      try {
        const everyone = watch();
        await changeTo(everyone, [name]);
        await everyone.close();
        const others = watch({ excludePid: recording.pid });
        assert.deepEqual(await nextChange(others), []);
        await others.close();
      } finally {
        recording.kill('SIGINT');
      }
      // Ended, and gone from the server, before the next test looks.
      if (recording.exitCode === null && recording.signalCode === null) await new Promise((resolve) => recording.once('exit', resolve));
      const settled = watch();
      await changeTo(settled, []);
      await settled.close();
    });

    test('camera: true gives both sets at every change, through events and the iterator', async () => {
      const watcher = watch({ camera: true });
      const none = { inputApps: [], cameraApps: [] };
      assert.deepEqual(await nextChange(watcher), none);
      const seen = [];
      const iterated = (async () => {
        for await (const sets of watcher) seen.push(sets);
      })();
      const recording = record();
      try {
        assert.deepEqual(await nextChange(watcher), { inputApps: [name], cameraApps: [] });
        assert.deepEqual([watcher.apps, watcher.cameraApps], [[name], []]);
      } finally {
        recording.kill('SIGINT');
      }
      assert.deepEqual(await nextChange(watcher), none);
      await watcher.close();
      await iterated;
      assert.deepEqual(seen, [none, { inputApps: [name], cameraApps: [] }, none]);
    });

    test('close() ends the tool by its input, within 1 s, and leaves no process behind', async () => {
      // The tool's exit status, and how long after close() it came: end of input, not SIGTERM.
      const closed = (watcher) => {
        const exited = new Promise((resolve) => watcher.once('exit', (status, signal) => resolve({ status, signal })));
        const start = Date.now();
        return watcher.close().then(async () => ({ ...(await exited), ms: Date.now() - start }));
      };
      const watchers = [watch(), watch(), watch()];
      await Promise.all(watchers.map((watcher) => nextChange(watcher)));
      for (const { status, signal, ms } of await Promise.all(watchers.map(closed))) {
        assert.deepEqual({ status, signal }, { status: 0, signal: null });
        assert.ok(ms < 1000, `the tool took ${ms} ms to exit after its input ended`);
      }
      for (const watcher of watchers) assert.throws(() => process.kill(watcher.pid, 0), { code: 'ESRCH' });
      assert.deepEqual(children(), []);
      // Leaving a loop early closes it too.
      const watcher = watch();
      const exited = new Promise((resolve) => watcher.once('exit', (status, signal) => resolve({ status, signal })));
      let left;
      // eslint-disable-next-line no-unused-vars
      for await (const apps of watcher) {
        left = Date.now();
        break;
      }
      assert.deepEqual(await exited, { status: 0, signal: null });
      assert.ok(Date.now() - left < 1000, `the tool took ${Date.now() - left} ms to exit after the loop was left`);
      assert.throws(() => process.kill(watcher.pid, 0), { code: 'ESRCH' });
    });
  });
}

test('with no sound server the tool error rejects the iterator and is the error event', async () => {
  const empty = mkdtempSync(path.join(tmpdir(), 'tarnlow-npm-none-'));
  const saved = { ...process.env };
  Object.assign(process.env, { XDG_RUNTIME_DIR: empty, PIPEWIRE_REMOTE: 'none', PULSE_SERVER: `unix:${empty}/none` });
  try {
    const listened = watch();
    const failure = await new Promise((resolve) => listened.once('error', resolve));
    assert.ok(failure instanceof TarnlowError);
    assert.equal(failure.message, 'cannot read the audio process list');
    assert.equal(failure.status, 2);

    const iterated = watch();
    await assert.rejects(
      (async () => {
        for await (const apps of iterated) assert.fail(`a set came: ${apps}`);
      })(),
      { name: 'TarnlowError', message: 'cannot read the audio process list', status: 2 },
    );
  } finally {
    process.env = saved;
    rmSync(empty, { recursive: true, force: true });
  }
});

test('camera: true refuses a tarnlow whose lines carry no camera set, rather than report none', async () => {
  const directory = mkdtempSync(path.join(tmpdir(), 'tarnlow-npm-old-'));
  const old = path.join(directory, 'tarnlow');
  // A tarnlow from before --camera: it ignores the option and writes the audio set only.
  writeFileSync(old, '#!/bin/sh\necho \'{"inputApps":["x.app"]}\'\nexec cat >/dev/null\n', { mode: 0o755 });
  const saved = process.env.TARNLOW_BINARY;
  process.env.TARNLOW_BINARY = old;
  try {
    const plain = watch();
    assert.deepEqual(await nextChange(plain), ['x.app']);
    await plain.close();

    const watcher = watch({ camera: true });
    watcher.on('change', (sets) => assert.fail(`a set came: ${JSON.stringify(sets)}`));
    const failure = await new Promise((resolve) => watcher.once('error', resolve));
    assert.ok(failure instanceof TarnlowError);
    assert.match(failure.message, /no camera set/);
    assert.equal(watcher.cameraApps, undefined);
    assert.throws(() => process.kill(watcher.pid, 0), { code: 'ESRCH' });
  } finally {
    if (saved === undefined) delete process.env.TARNLOW_BINARY;
    else process.env.TARNLOW_BINARY = saved;
    rmSync(directory, { recursive: true, force: true });
  }
});

test('captureStatus() is -1 on Linux, which has no such query', async () => {
  assert.equal(await captureStatus(), -1);
});

test('binaryPath() is this platform binary, and in Electron its unpacked copy', () => {
  assert.ok(existsSync(binaryPath()));
  execFileSync(binaryPath(), ['--version']);
  // An application packed as Electron does: the package's code inside app.asar, its binary
  // beside it in app.asar.unpacked.
  const installed = path.dirname(require.resolve('tarnlow'));
  const app = mkdtempSync(path.join(tmpdir(), 'tarnlow-electron-'));
  try {
    const packed = path.join(app, 'resources', 'app.asar', 'node_modules', 'tarnlow');
    mkdirSync(packed, { recursive: true });
    copyFileSync(path.join(installed, 'index.js'), path.join(packed, 'index.js'));
    const inside = require(path.join(packed, 'index.js'));
    assert.throws(() => inside.binaryPath(), /asarUnpack/);
    const relative = path.relative(installed, binaryPath());
    const unpacked = path.join(app, 'resources', 'app.asar.unpacked', 'node_modules', 'tarnlow', relative);
    mkdirSync(path.dirname(unpacked), { recursive: true });
    copyFileSync(binaryPath(), unpacked);
    assert.equal(inside.binaryPath(), unpacked);
  } finally {
    rmSync(app, { recursive: true, force: true });
  }
});

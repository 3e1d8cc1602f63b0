'use strict';
// Runs the tarnlow helper that ships in this package and turns its lines into
// events: which applications are capturing audio input right now (and, when
// asked for, which are using a camera).

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { createInterface } = require('node:readline');

// Each platform's binary, as this package holds them.
const BINARIES = {
  'linux-x64': 'linux-x64',
  'linux-arm64': 'linux-arm64',
  'darwin-x64': 'darwin-universal',
  'darwin-arm64': 'darwin-universal',
};

// How long close() waits for the tool to exit after its input ended, before it
// stops it with SIGTERM (it exits with status 0 at once when its input ends; this
// is for a hung one).
const CLOSE_GRACE_MS = 1000;

class TarnlowError extends Error {
  constructor(message, status = null, signal = null) {
    super(message);
    this.name = 'TarnlowError';
    this.status = status; // the tool's exit status, or null
    this.signal = signal; // the signal that ended it, or null
  }
}

function binaryPath() {
  // A tarnlow of your own (a distribution's package, a build of your own) in
  // place of the one this package holds.
  if (process.env.TARNLOW_BINARY) return process.env.TARNLOW_BINARY;
  const platform = `${process.platform}-${process.arch}`;
  const directory = BINARIES[platform];
  if (!directory) throw new Error(`tarnlow has no binary for ${platform}`);
  const file = path.join(__dirname, 'bin', directory, 'tarnlow');
  // Electron cannot run a file inside an asar archive: packagers put a copy
  // beside it, in app.asar.unpacked, when told to (see the README).
  const inArchive = /([\\/])app\.asar([\\/])/;
  if (!inArchive.test(file)) return file;
  const unpacked = file.replace(inArchive, '$1app.asar.unpacked$2');
  if (fs.existsSync(unpacked)) return unpacked;
  throw new Error(
    `tarnlow's binary is inside the asar archive (${file}), where it cannot run: unpack it ` +
      '(electron-builder: asarUnpack; Electron Forge: packagerConfig.asar.unpack)',
  );
}

function exitError(message, status, signal) {
  if (message !== null) return new TarnlowError(message, status, signal);
  if (signal) return new TarnlowError(`tarnlow was ended by ${signal}`, status, signal);
  return new TarnlowError(`tarnlow exited with status ${status}`, status, signal);
}

// With camera, a line without the camera set comes from a tarnlow that does not
// watch cameras (an older TARNLOW_BINARY ignores --camera): its silence about
// cameras must not read as "nobody".
const NO_CAMERA_SET = 'tarnlow wrote no camera set: this binary does not watch cameras (--camera)';

class Watcher extends EventEmitter {
  constructor({ excludePid = process.pid, camera = false } = {}) {
    super();
    this.apps = undefined; // the last set reported
    this.cameraApps = undefined; // with camera: the last camera set reported
    this._camera = Boolean(camera);
    this._last = undefined; // what was last reported: apps, or with camera both sets
    this._queue = []; // sets not yet taken by the async iterator
    this._waiting = []; // the iterator's pending next() calls
    this._iterating = 0;
    this._failure = null;
    this._ended = false;
    const args = excludePid === null || excludePid === undefined ? [] : ['--exclude-pid', String(excludePid)];
    if (this._camera) args.push('--camera');
    let file;
    try {
      file = binaryPath();
    } catch (error) {
      this._exited = Promise.resolve();
      process.nextTick(() => this._finish(error));
      return;
    }
    // A process group of its own: a terminal's Ctrl-C stops this program, which
    // then ends the tool's input, rather than the tool behind its back.
    this._child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
    this.pid = this._child.pid;
    let message = null;
    let spawnError = null;
    let refused = null;
    this._child.stdin.on('error', () => {}); // the tool gone first: its exit says why
    createInterface({ input: this._child.stdout }).on('line', (line) => {
      let parsed;
      try {
        parsed = JSON.parse(line);
      } catch {
        return;
      }
      if (refused) return;
      if (Array.isArray(parsed.inputApps) && this._camera) {
        if (!Array.isArray(parsed.cameraApps)) {
          refused = new TarnlowError(NO_CAMERA_SET);
          this.close();
          return;
        }
        this.apps = parsed.inputApps;
        this.cameraApps = parsed.cameraApps;
        this._report({ inputApps: parsed.inputApps, cameraApps: parsed.cameraApps });
      } else if (Array.isArray(parsed.inputApps)) {
        this.apps = parsed.inputApps;
        this._report(parsed.inputApps);
      } else if (typeof parsed.error === 'string') {
        message = parsed.error; // the last line: the tool exits with status 2 next
      }
    });
    this._exited = new Promise((resolve) => {
      this._child.on('error', (error) => {
        spawnError = error;
        if (this._child.pid === undefined) {
          resolve();
          this._finish(error);
        }
      });
      this._child.on('close', (status, signal) => {
        resolve();
        this.emit('exit', status, signal);
        if (spawnError) this._finish(spawnError);
        else if (refused) this._finish(refused);
        else if (status === 0 || (this._closing && signal === 'SIGTERM')) this._finish(null);
        else this._finish(exitError(message, status, signal));
      });
    });
  }

  // Ends the tool's input; resolves once it has exited.
  close() {
    if (!this._closing) {
      this._closing = true;
      if (this._child && this._child.exitCode === null && this._child.signalCode === null) {
        this._child.stdin.end();
        const timer = setTimeout(() => this._child.kill('SIGTERM'), CLOSE_GRACE_MS);
        this._exited.then(() => clearTimeout(timer));
      }
    }
    return this._exited;
  }

  _finish(error) {
    if (this._ended) return;
    this._ended = true;
    this._failure = error;
    for (const { resolve, reject } of this._waiting.splice(0)) {
      if (error) reject(error);
      else resolve({ value: undefined, done: true });
    }
    // An iterator takes the error in its loop; otherwise it is an 'error' event,
    // which, as everywhere in Node.js, throws when nobody listens.
    if (error && (this.listenerCount('error') > 0 || this._iterating === 0)) this.emit('error', error);
    this.emit('end');
  }

  _report(sets) {
    this._last = sets;
    this.emit('change', sets);
    this._push(sets);
  }

  _push(apps) {
    const waiter = this._waiting.shift();
    if (waiter) waiter.resolve({ value: apps, done: false });
    else if (this._iterating > 0) this._queue.push(apps);
  }

  [Symbol.asyncIterator]() {
    this._iterating += 1;
    if (this._last !== undefined && this._queue.length === 0) this._queue.push(this._last);
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        this._iterating -= 1;
      }
    };
    return {
      next: () => {
        if (this._queue.length > 0) return Promise.resolve({ value: this._queue.shift(), done: false });
        if (this._ended) {
          finish();
          if (this._failure) {
            const failure = this._failure;
            this._failure = null;
            return Promise.reject(failure);
          }
          return Promise.resolve({ value: undefined, done: true });
        }
        return new Promise((resolve, reject) => this._waiting.push({ resolve, reject }));
      },
      // Leaving a for await loop early ends the tool.
      return: async () => {
        finish();
        await this.close();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
}

function watch(options = {}) {
  return new Watcher(options);
}

function captureStatus() {
  return new Promise((resolve, reject) => {
    let file;
    try {
      file = binaryPath();
    } catch (error) {
      reject(error);
      return;
    }
    const child = spawn(file, ['--audio-capture-status'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => (output += chunk));
    child.on('error', reject);
    child.on('close', (status, signal) => {
      const value = Number.parseInt(output.trim(), 10);
      if (status === 0 && /^-?\d+$/.test(output.trim())) resolve(value);
      else reject(exitError(null, status, signal));
    });
  });
}

module.exports = { watch, captureStatus, binaryPath, TarnlowError, Watcher };

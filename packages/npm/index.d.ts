import { EventEmitter } from 'node:events';

export interface WatchOptions {
  /**
   * Never report this process, nor the processes it is responsible for (its helpers).
   * Default: this process (`process.pid`). `null` reports every process.
   */
  excludePid?: number | null;
  /**
   * Watch the cameras too: each change is then both sets, `{ inputApps, cameraApps }`, reported
   * when either changes. Default: false (each change is the array of audio input ids).
   */
  camera?: boolean;
}

/** With `camera: true`, what each change is: both sets of one line of the tool. */
export interface CaptureSets {
  /** The sorted ids of the applications capturing audio input. */
  inputApps: string[];
  /**
   * The sorted ids of the applications using a camera, named as `inputApps` are; where the
   * platform cannot tell which process uses a running camera (macOS), the camera's name.
   */
  cameraApps: string[];
}

/** The tool's own failure: its message, and how it ended. */
export class TarnlowError extends Error {
  name: 'TarnlowError';
  /** The tool's exit status (2: the audio, or with `camera` the camera, process list cannot be read), or null. */
  status: number | null;
  /** The signal that ended the tool, or null. */
  signal: NodeJS.Signals | null;
}

/**
 * A running tarnlow. Emits `change` with the sorted identifiers of the applications capturing
 * audio input (with `camera: true`, with both sets: `CaptureSets`), once at start and at every
 * change; is also an async iterator of them, which ends when the watcher is closed and throws the
 * watcher's error.
 */
export class Watcher<T extends string[] | CaptureSets = string[]> extends EventEmitter implements AsyncIterable<T> {
  /** The tool's process id (undefined when it could not be started). */
  readonly pid: number | undefined;
  /** The last audio input set reported, undefined before the first. */
  readonly apps: string[] | undefined;
  /** With `camera: true`, the last camera set reported; otherwise undefined. */
  readonly cameraApps: string[] | undefined;
  /** Ends the tool's standard input; resolves once the tool has exited. */
  close(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterator<T>;

  on(event: 'change', listener: (apps: T) => void): this;
  on(event: 'error', listener: (error: TarnlowError | Error) => void): this;
  on(event: 'exit', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
  on(event: 'end', listener: () => void): this;
  once(event: 'change', listener: (apps: T) => void): this;
  once(event: 'error', listener: (error: TarnlowError | Error) => void): this;
  once(event: 'exit', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
  once(event: 'end', listener: () => void): this;
}

/** Starts the tool and watches which applications capture audio input (and use a camera). */
export function watch(options: WatchOptions & { camera: true }): Watcher<CaptureSets>;
export function watch(options?: WatchOptions & { camera?: false }): Watcher<string[]>;
export function watch(options?: WatchOptions): Watcher<string[] | CaptureSets>;

/**
 * The platform's audio-capture permission status, as the tool reports it: on macOS TCC's answer,
 * -1 where the platform has no such query (Linux).
 */
export function captureStatus(): Promise<number>;

/** The path of the binary for this platform (in Electron, the copy in app.asar.unpacked), or the
 * file TARNLOW_BINARY names in the environment. */
export function binaryPath(): string;

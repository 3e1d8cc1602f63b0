import { EventEmitter } from 'node:events';

export interface WatchOptions {
  /**
   * Never report this process, nor the processes it is responsible for (its helpers).
   * Default: this process (`process.pid`). `null` reports every process.
   */
  excludePid?: number | null;
}

/** The tool's own failure: its message, and how it ended. */
export class TarnlowError extends Error {
  name: 'TarnlowError';
  /** The tool's exit status (2: the audio process list cannot be read), or null. */
  status: number | null;
  /** The signal that ended the tool, or null. */
  signal: NodeJS.Signals | null;
}

/**
 * A running tarnlow. Emits `change` with the sorted identifiers of the applications capturing
 * audio input, once at start and at every change; is also an async iterator of them, which ends
 * when the watcher is closed and throws the watcher's error.
 */
export class Watcher extends EventEmitter implements AsyncIterable<string[]> {
  /** The tool's process id (undefined when it could not be started). */
  readonly pid: number | undefined;
  /** The last set reported, undefined before the first. */
  readonly apps: string[] | undefined;
  /** Ends the tool's standard input; resolves once the tool has exited. */
  close(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterator<string[]>;

  on(event: 'change', listener: (apps: string[]) => void): this;
  on(event: 'error', listener: (error: TarnlowError | Error) => void): this;
  on(event: 'exit', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
  on(event: 'end', listener: () => void): this;
  once(event: 'change', listener: (apps: string[]) => void): this;
  once(event: 'error', listener: (error: TarnlowError | Error) => void): this;
  once(event: 'exit', listener: (status: number | null, signal: NodeJS.Signals | null) => void): this;
  once(event: 'end', listener: () => void): this;
}

/** Starts the tool and watches which applications capture audio input. */
export function watch(options?: WatchOptions): Watcher;

/**
 * The platform's audio-capture permission status, as the tool reports it: on macOS TCC's answer,
 * -1 where the platform has no such query (Linux).
 */
export function captureStatus(): Promise<number>;

/** The path of the binary for this platform (in Electron, the copy in app.asar.unpacked), or the
 * file TARNLOW_BINARY names in the environment. */
export function binaryPath(): string;

// Redraws that follow fast-changing records: however often the record changes,
// the screen is drawn at most once per interval, and always once more after the
// last change, so the screen ends on the record's final state.

export interface Clock {
  now(): number;
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const REAL_CLOCK: Clock = {
  now: () => (typeof performance !== "undefined" ? performance.now() : Date.now()),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface Throttled {
  /** Asks for a run: at once when the last one is an interval old, else at the end of the interval. */
  request(): void;
  /** Runs a pending request now (a final state must show without delay). */
  flush(): void;
  /** Drops a pending request (the screen that would be drawn has gone). */
  cancel(): void;
}

/**
 * Runs `fn` at most once per `interval_ms`. A request in a quiet moment runs at
 * once; requests inside the interval are gathered into one run at its end. `fn`
 * takes no arguments: it reads the current state itself, so the last run always
 * shows the latest one.
 */
export function throttle(fn: () => void, interval_ms: number, clock: Clock = REAL_CLOCK): Throttled {
  let last = -Infinity;
  let timer: unknown = null;
  const run = () => {
    timer = null;
    last = clock.now();
    fn();
  };
  return {
    request() {
      if (timer !== null) return;
      const wait = last + interval_ms - clock.now();
      if (wait <= 0) run();
      else timer = clock.set(run, wait);
    },
    flush() {
      if (timer === null) return;
      clock.clear(timer);
      run();
    },
    cancel() {
      if (timer === null) return;
      clock.clear(timer);
      timer = null;
    },
  };
}

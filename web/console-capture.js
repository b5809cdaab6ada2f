// @ts-check
// The console's count of captured frames, and their rate since the stream opened.

export class CaptureCounter {
  #frames = 0;
  #since = 0;
  #count;
  #rate;

  /** @param {{count: HTMLElement, rate: HTMLElement}} elements */
  constructor({ count, rate }) {
    this.#count = count;
    this.#rate = rate;
  }

  /** Counts afresh from now (a stream was opened). */
  start() {
    this.#frames = 0;
    this.#since = performance.now();
  }

  /** @param {number} frames frames of one "capture" event */
  add(frames) {
    this.#frames += frames;
    this.#count.textContent = String(this.#frames);
    const seconds = (performance.now() - this.#since) / 1000;
    if (seconds > 0.5) this.#rate.textContent = `(${Math.round(this.#frames / seconds)} frames/s)`;
  }
}

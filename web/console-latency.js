// @ts-check
// The console's latency readout: polls the open stream's latency figures and shows the round
// trip to expect through a loopback.

export class LatencyReadout {
  #bridge;
  #cell;
  /** @type {ReturnType<typeof setInterval>|undefined} */
  #timer = undefined;

  /**
   * @param {import("./tarvio-bridge.js").TarvioBridge} bridge
   * @param {HTMLElement} cell
   */
  constructor(bridge, cell) {
    this.#bridge = bridge;
    this.#cell = cell;
  }

  start() {
    this.stop();
    this.#timer = setInterval(() => this.#poll(), 500);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = undefined;
    this.#cell.textContent = "—";
  }

  async #poll() {
    const s = await this.#bridge.getPlaybackStats().catch(() => null);
    if (!this.#timer) return; // stopped while asking
    if (!s?.open) { this.#cell.textContent = "—"; return; }
    /** @param {number|undefined} v */
    const ms = (v) => `${(v ?? 0).toFixed(1)} ms`;
    let text = `queue ${ms(s.queueMs)}, device ${ms(s.deviceLatencyMs)}`;
    let roundTrip = (s.queueMs ?? 0) + (s.deviceLatencyMs ?? 0);
    if (s.captureQueueMs !== undefined) {
      text += `; capture device ${ms(s.captureDeviceLatencyMs)}, queue ${ms(s.captureQueueMs)}`;
      roundTrip += (s.captureDeviceLatencyMs ?? 0) + (s.captureQueueMs ?? 0);
      text += `; round trip about ${ms(roundTrip)}`;
    }
    if (s.queueTrimmedMs || s.queueStretchedMs) text += ` (trimmed ${ms(s.queueTrimmedMs)}, stretched ${ms(s.queueStretchedMs)})`;
    this.#cell.textContent = text;
  }
}

// @ts-check
// The jitter-buffer settings as they were before the console opened a stream. Opening a stream
// stores its buffer settings as the user's; the console's test streams choose their own, so the
// user's come back when the console's stream is closed.

/** @typedef {{jitterBufferMs: number, adaptiveJitterBuffer: {minMs?: number, maxMs?: number}|null}} JitterSetting */

export class JitterSettings {
  #bridge;
  /** @type {JitterSetting|null} */
  #saved = null;

  /** @param {import("./tarvio-bridge.js").TarvioBridge} bridge */
  constructor(bridge) {
    this.#bridge = bridge;
  }

  /** Keeps the bridge's settings, unless some are kept already (a stream of the console is open). */
  async remember() {
    if (this.#saved) return;
    const { state } = await this.#bridge.getState();
    this.#saved = { jitterBufferMs: state.jitterBufferMs, adaptiveJitterBuffer: state.adaptiveJitterBuffer ?? null };
  }

  /** The stream is not the console's any more: there is nothing to put back. */
  forget() {
    this.#saved = null;
  }

  /** Puts the kept settings back. Needs the audio claim and no stream open (an adaptive buffer cannot be set on an f32 stream). */
  async restore() {
    const saved = this.#saved;
    this.#saved = null;
    if (!saved) return;
    const now = this.#bridge.state ?? {};
    if (now.jitterBufferMs === saved.jitterBufferMs &&
        JSON.stringify(now.adaptiveJitterBuffer ?? null) === JSON.stringify(saved.adaptiveJitterBuffer)) return;
    // A fixed setting also turns the adaptive mode off; an adaptive one leaves the fixed one be.
    await this.#bridge.setJitterBuffer({ jitterBufferMs: saved.jitterBufferMs });
    if (saved.adaptiveJitterBuffer) await this.#bridge.setJitterBuffer({ adaptiveJitterBuffer: saved.adaptiveJitterBuffer });
  }
}

// @ts-check
// The console's audio pump: feeds an f32 stream in real time with the test tone, the
// microphone monitor's captured audio, else silence.

const LEAD_S = 0.04; // how far ahead of real time the page keeps the bridge fed
const TONE = { hz: 1000, amplitude: 0.5 };

/** Captured audio, mixed to mono, waiting to be played back by the microphone monitor. */
export class MonitorFifo {
  /** @type {Float32Array[]} */
  #chunks = [];
  #frames = 0;
  #maxFrames;

  /** @param {number} maxFrames the most it keeps: old audio is worth less than a short gap */
  constructor(maxFrames) {
    this.#maxFrames = maxFrames;
  }

  clear() {
    this.#chunks = [];
    this.#frames = 0;
  }

  /** @param {import("./tarvio-bridge.js").CaptureDetail} capture a "capture" event */
  push({ samples, channels, frames }) {
    const mono = new Float32Array(frames);
    for (let f = 0; f < frames; f++) {
      let s = 0;
      for (let c = 0; c < channels; c++) s += samples[f * channels + c];
      mono[f] = s / channels;
    }
    this.#chunks.push(mono);
    this.#frames += mono.length;
    while (this.#frames > this.#maxFrames) this.#frames -= /** @type {Float32Array} */ (this.#chunks.shift()).length;
  }

  /**
   * Takes up to n frames into out (the rest stays as it is).
   * @param {Float32Array} out
   * @param {number} n
   */
  take(out, n) {
    let i = 0;
    while (i < n && this.#chunks.length) {
      const c = this.#chunks[0];
      const k = Math.min(n - i, c.length);
      out.set(c.subarray(0, k), i);
      i += k;
      this.#frames -= k;
      if (k === c.length) this.#chunks.shift(); else this.#chunks[0] = c.subarray(k);
    }
  }
}

export class AudioPump {
  /** whether the test tone is mixed in */
  tone = false;
  #bridge;
  #fifo;
  #monitoring;
  #rate;
  #channels;
  #chunk;
  /** @type {ReturnType<typeof setInterval>|undefined} */
  #timer = undefined;
  #t0 = 0;
  #sent = 0;
  #phase = 0;

  /**
   * @param {{bridge: import("./tarvio-bridge.js").TarvioBridge, fifo: MonitorFifo, monitoring: () => boolean,
   *   rate: number, channels: number}} options the stream's rate and playback channels; monitoring
   *   says whether the microphone monitor is on
   */
  constructor({ bridge, fifo, monitoring, rate, channels }) {
    this.#bridge = bridge;
    this.#fifo = fifo;
    this.#monitoring = monitoring;
    this.#rate = rate;
    this.#channels = channels;
    this.#chunk = Math.round(rate / 100); // 10 ms per message
  }

  start() {
    this.stop();
    this.#t0 = performance.now();
    this.#sent = 0;
    this.#timer = setInterval(() => this.#tick(), 10);
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  #tick() {
    const rate = this.#rate;
    const chunk = this.#chunk;
    const channels = this.#channels;
    const now = performance.now();
    let due = Math.floor(((now - this.#t0) / 1000 + LEAD_S) * rate);
    if (due - this.#sent > rate / 4) {
      // The page was held up (a busy or hidden tab): start the schedule afresh rather than
      // sending a burst the bridge would have to drop.
      this.#t0 = now;
      this.#sent = 0;
      due = Math.floor(LEAD_S * rate);
    }
    const mono = new Float32Array(chunk);
    while (this.#sent + chunk <= due) {
      mono.fill(0);
      if (this.#monitoring()) this.#fifo.take(mono, chunk);
      const out = new Float32Array(chunk * channels);
      const step = (2 * Math.PI * TONE.hz) / rate;
      for (let f = 0; f < chunk; f++) {
        let s = mono[f];
        if (this.tone) {
          s += TONE.amplitude * Math.sin(this.#phase);
          this.#phase += step;
          if (this.#phase >= 2 * Math.PI) this.#phase -= 2 * Math.PI;
        }
        s = Math.max(-1, Math.min(1, s));
        for (let c = 0; c < channels; c++) out[f * channels + c] = s;
      }
      if (!this.#bridge.sendPcm(out)) { this.stop(); return; }
      this.#sent += chunk;
    }
  }
}

// @ts-check
// The console's Opus test stream: a 700 Hz tone as 20 ms Opus packets, sent in real time
// through the bridge's jitter buffer while its decoder statistics are shown.

const FIXTURE = "fixtures/opus-700hz-stereo-20ms.bin";
const FRAME = 960; // 20 ms at 48 kHz

/**
 * Where the packets come from; next() makes one packet arrive through the source's onPacket.
 * @typedef {{name: "webcodecs"|"fixture", next: () => void, close: () => void}} OpusSource
 */

/**
 * Packets for the Opus test: encoded here with WebCodecs where the browser can, else taken
 * from a small fixture of 20 ms packets of the same tone.
 * @param {{rate: number, channels: number, useFixture: boolean, onPacket: (packet: Uint8Array) => void,
 *   onError: (error: {code: string, message: string}) => void}} options
 * @returns {Promise<OpusSource>}
 */
async function makeOpusSource({ rate, channels, useFixture, onPacket, onError }) {
  /** @type {AudioEncoderConfig} */
  const config = { codec: "opus", sampleRate: rate, numberOfChannels: channels, bitrate: 64000, opus: { frameDuration: 20000 } };
  const webCodecs = !useFixture && typeof AudioEncoder === "function" &&
    (await AudioEncoder.isConfigSupported(config).then((r) => r.supported, () => false));
  if (webCodecs) {
    const encoder = new AudioEncoder({
      output: (chunk) => {
        const bytes = new Uint8Array(chunk.byteLength);
        chunk.copyTo(bytes);
        onPacket(bytes);
      },
      error: (e) => onError({ code: "ENCODER", message: e.message }),
    });
    encoder.configure(config);
    let frame = 0;
    return {
      name: "webcodecs",
      next() {
        const data = new Float32Array(FRAME * channels);
        for (let i = 0; i < FRAME; i++) {
          const v = 0.5 * Math.sin((2 * Math.PI * 700 * (frame + i)) / rate);
          for (let c = 0; c < channels; c++) data[i * channels + c] = v;
        }
        encoder.encode(new AudioData({
          format: "f32", sampleRate: rate, numberOfFrames: FRAME, numberOfChannels: channels,
          timestamp: Math.round((frame * 1e6) / rate), data,
        }));
        frame += FRAME;
      },
      close() { if (encoder.state !== "closed") encoder.close(); },
    };
  }
  const packets = await loadFixture(FIXTURE);
  let i = 0;
  return {
    name: "fixture",
    next() { onPacket(packets[i++ % packets.length]); },
    close() {},
  };
}

/**
 * The fixture: packets one after another, each preceded by its length (16-bit little-endian).
 * @param {string} url
 */
async function loadFixture(url) {
  const res = await fetch(url);
  if (!res.ok) throw { code: "FIXTURE", message: `Cannot load ${url}: ${res.status}` };
  const buf = new Uint8Array(await res.arrayBuffer());
  const packets = [];
  for (let p = 0; p + 2 <= buf.length;) {
    const n = buf[p] | (buf[p + 1] << 8);
    packets.push(buf.subarray(p + 2, p + 2 + n));
    p += 2 + n;
  }
  return packets;
}

/**
 * @typedef {Object} OpusTestOptions
 * @property {import("./tarvio-bridge.js").TarvioBridge} bridge
 * @property {{start: HTMLButtonElement, stop: HTMLButtonElement, status: HTMLElement}} elements
 * @property {number} rate
 * @property {number} channels
 * @property {boolean} useFixture the fixture's packets even where the browser can encode Opus
 * @property {() => Promise<unknown>} openStream opens the stream, codec opus
 * @property {() => Promise<void>} closed the test closed its stream (after stop())
 * @property {(error: {code: string, message: string}) => void} logError
 */

export class OpusTest {
  #options;
  /** @type {ReturnType<typeof setInterval>|undefined} */
  #timer = undefined;
  /** @type {OpusSource|null} */
  #source = null;
  #running = false;

  /** @param {OpusTestOptions} options */
  constructor(options) {
    this.#options = options;
  }

  async start() {
    const { bridge, elements, rate, channels, useFixture, logError } = this.#options;
    await this.#options.openStream();
    await bridge.monitor("decoder_stats", true);
    let seq = Math.floor(Math.random() * 65536);
    let ts = Math.floor(Math.random() * 2 ** 32);
    let sent = 0;
    const source = await makeOpusSource({
      rate, channels, useFixture, onError: logError,
      onPacket: (packet) => {
        bridge.sendOpus(seq, ts, packet);
        seq = (seq + 1) & 0xffff;
        ts = (ts + FRAME) >>> 0;
        sent++;
        elements.status.textContent = this.#source?.name === "fixture"
          ? `Sending packets from the fixture (this browser has no Opus encoder): ${sent} sent`
          : `Sending packets encoded in this page with WebCodecs: ${sent} sent`;
      },
    });
    this.#source = source;
    elements.status.dataset.source = source.name;
    this.#running = true;
    const t0 = performance.now();
    let made = 0;
    this.#timer = setInterval(() => {
      const due = Math.floor((performance.now() - t0) / 20) + 1;
      while (made < due) { source.next(); made++; }
    }, 5);
    elements.start.disabled = true;
    elements.stop.disabled = false;
  }

  /**
   * Stops sending; with close (the default) also closes the stream.
   * @param {{close?: boolean}} [options]
   */
  async stop({ close = true } = {}) {
    if (!this.#running) return;
    const { bridge, elements } = this.#options;
    this.#running = false;
    clearInterval(this.#timer);
    this.#source?.close();
    this.#source = null;
    elements.start.disabled = false;
    elements.stop.disabled = true;
    if (bridge.status === "connected") {
      // Unsubscribed before closing, so the table keeps the last statistics of the stream.
      await bridge.monitor("decoder_stats", false).catch(() => {});
      if (close) {
        await bridge.closeAudio().catch(() => {});
        await this.#options.closed();
      }
    }
  }
}

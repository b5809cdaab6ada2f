// @ts-check
// The latency page: a click's round trip from output to a capture device that hears that output,
// once through the browser's own audio and once through the bridge.
import { connect } from "./tarvio-bridge.js";

const params = new URLSearchParams(location.search);
const PORT = Number(params.get("port") || 5999);
const CLICKS = Number(params.get("clicks") || 10);
const INTERVAL_S = 0.4; // longer than any round trip seen, so each click pairs with its echo
const THRESHOLD = 0.3;
/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
/** @param {number} ms */
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * @typedef {{medianMs: number, minMs: number, maxMs: number, heard: number, sent: number, roundTripsMs: number[], details: string,
 *   sentAt?: number[], heardAt?: number[]}} Result
 */

/**
 * @param {number[]} roundTripsMs
 * @param {number} sent
 * @param {string} details
 * @returns {Result}
 */
function summarise(roundTripsMs, sent, details) {
  const sorted = [...roundTripsMs].sort((a, b) => a - b);
  return {
    medianMs: sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN,
    minMs: sorted[0] ?? NaN,
    maxMs: sorted[sorted.length - 1] ?? NaN,
    heard: sorted.length,
    sent,
    roundTripsMs,
    details,
  };
}

/**
 * Pairs each sent click with the first one heard after it (and before the next is sent).
 * @param {number[]} sentTimes
 * @param {number[]} heardTimes
 */
function pair(sentTimes, heardTimes) {
  /** @type {number[]} */
  const trips = [];
  sentTimes.forEach((t, i) => {
    const next = sentTimes[i + 1] ?? Infinity;
    const h = heardTimes.find((x) => x >= t && x < next);
    if (h !== undefined) trips.push(h - t);
  });
  return trips;
}

/**
 * Web Audio output and getUserMedia capture in one AudioContext: clicks are scheduled at known
 * context times and found by an audio worklet at context frames, one clock for both ends.
 * @param {{clicks?: number, latencyHint?: AudioContextLatencyCategory}} [options]
 * @returns {Promise<Result>}
 */
export async function measureWebAudio({ clicks = CLICKS, latencyHint = "interactive" } = {}) {
  const media = await navigator.mediaDevices.getUserMedia({
    audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  });
  const ctx = new AudioContext({ latencyHint });
  try {
    await ctx.audioWorklet.addModule("latency-worklet.js");
    const detector = new AudioWorkletNode(ctx, "click-detector");
    /** @type {number[]} */
    const heard = [];
    detector.port.onmessage = (e) => heard.push((e.data.frame / ctx.sampleRate) * 1000);
    ctx.createMediaStreamSource(media).connect(detector);
    detector.connect(ctx.destination); // keeps the worklet pulled; it outputs silence

    const click = ctx.createBuffer(1, Math.round(ctx.sampleRate / 1000), ctx.sampleRate);
    click.getChannelData(0).fill(0.8);
    await ctx.resume();
    await sleep(300); // let capture start before the first click
    const sent = [];
    const start = ctx.currentTime + 0.1;
    for (let i = 0; i < clicks; i++) {
      const src = ctx.createBufferSource();
      src.buffer = click;
      src.connect(ctx.destination);
      const when = start + i * INTERVAL_S;
      src.start(when);
      sent.push(when * 1000);
    }
    await sleep((0.1 + clicks * INTERVAL_S + 0.3) * 1000);
    const details = `${ctx.sampleRate} Hz, base latency ${(ctx.baseLatency * 1000).toFixed(1)} ms, ` +
      `output latency ${((ctx.outputLatency ?? 0) * 1000).toFixed(1)} ms`;
    return summarise(pair(sent, heard), clicks, details);
  } finally {
    media.getTracks().forEach((t) => t.stop());
    await ctx.close();
  }
}

/**
 * The same round trip through the bridge: PCM is sent in real time, a little ahead, with a click
 * at the start of some chunks; the bridge's captured audio comes back and is searched for them.
 * A click's time out is when its chunk was handed to the bridge; its time back is when the
 * capture message holding it arrived, less the frames that followed it in that message.
 * @param {{clicks?: number, backend?: string|null, playbackDeviceId?: string, captureDeviceId?: string,
 *   jitterBufferMs?: number, leadMs?: number}} [options]
 * @returns {Promise<Result>}
 */
export async function measureBridge({ clicks = CLICKS, backend = params.get("backend"), playbackDeviceId, captureDeviceId,
  jitterBufferMs = 10, leadMs = 20 } = {}) {
  const bridge = await connect({ port: PORT, reconnect: false });
  const RATE = 48000;
  const CHUNK = 240; // 5 ms
  try {
    if (backend) await bridge.selectBackend(backend);
    const { devices } = await bridge.listAudioDevices();
    const render = devices.filter((d) => d.direction === "render");
    const capture = devices.filter((d) => d.direction === "capture");
    const sink = playbackDeviceId ?? (render.find((d) => d.isDefault) ?? render[0])?.deviceId;
    // the sound server's monitor of that output ("<sink>.monitor" on PulseAudio), else a loopback device
    const source = captureDeviceId ?? (capture.find((d) => d.deviceId === `${sink}.monitor`) ??
      capture.find((d) => /loopback|monitor/i.test(d.name)))?.deviceId;
    if (!sink || !source) throw new Error("no output with a capture device that hears it");
    const reply = await bridge.openAudio({ sampleRate: RATE, jitterBufferMs,
      playback: { deviceId: sink, channels: 1 }, capture: { deviceId: source, channels: 1 } });

    // Sending is clocked by the captured audio: every captured frame that comes back releases
    // one frame of playback, after a first lead of silence, once the bridge says playback runs.
    // Capture and playback run on one device clock here, so the bridge's playback buffer stays
    // at the lead whatever the page's timers do, and nothing waits in it while a device is still
    // starting (some start well after the open).
    /** @type {number[]} */
    const heard = [];
    /** @type {number[]} */
    const sent = [];
    let lastHeard = -Infinity;
    let captureSince = /** @type {number|null} */ (null);
    let sentFrames = 0;
    let capturedFrames = 0;
    let nextClick = Infinity; // frame position of the next click in the playback stream
    const clickFrames = 48; // 1 ms
    const clickEvery = Math.round(INTERVAL_S * RATE);
    const t0 = performance.now();
    const done = new Promise((/** @type {(value?: void) => void} */ resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no captured audio came back within 5 s")), 5000);
      bridge.addEventListener("capture", (e) => {
        const now = performance.now();
        const { samples, frames } = /** @type {CustomEvent<import("./tarvio-bridge.js").CaptureDetail>} */ (e).detail;
        if (captureSince === null) {
          captureSince = now;
          clearTimeout(timer);
          sendUpTo(Math.round((leadMs / 1000) * RATE), now);
          nextClick = sentFrames + Math.round(0.3 * RATE);
        }
        for (let j = 0; j < frames; j++) {
          if (Math.abs(samples[j]) <= THRESHOLD) continue;
          const t = now - ((frames - j) / RATE) * 1000;
          if (t - lastHeard > 100) heard.push(t);
          lastHeard = t;
        }
        // Frames captured before playback runs would pile up in the bridge as lasting delay.
        if (!playing) return;
        capturedFrames += frames;
        sendUpTo(Math.round((leadMs / 1000) * RATE) + capturedFrames, now);
        if (sent.length === clicks && sentFrames > nextClickAfterLast) resolve();
      });
    });
    let nextClickAfterLast = Infinity;
    let playing = false;
    bridge.addEventListener("playing", () => { playing = true; });
    /**
     * @param {number} target frames sent in all
     * @param {number} now when
     */
    function sendUpTo(target, now) {
      while (sentFrames < target) {
        let n = Math.min(CHUNK, target - sentFrames);
        // a click always starts a message, so its time out is when that message is handed over
        if (nextClick > sentFrames && sent.length < clicks) n = Math.min(n, nextClick - sentFrames);
        const out = new Float32Array(n);
        if (nextClick === sentFrames && sent.length < clicks) {
          out.fill(0.8, 0, Math.min(n, clickFrames));
          sent.push(now);
          nextClick += clickEvery;
          if (sent.length === clicks) nextClickAfterLast = sentFrames + clickEvery;
        }
        bridge.sendPcm(out);
        sentFrames += n;
      }
    }
    await done;
    const startedAfterMs = /** @type {number} */ (captureSince) - t0;
    await sleep(300);
    const stats = await bridge.getPlaybackStats();
    await bridge.closeAudio();
    const details = `backend ${bridge.state?.backend ?? "?"}, ${sink} → ${source}, device period ` +
      `${reply.playback.devicePeriodMs.toFixed(1)} ms, buffer ${jitterBufferMs} ms, sent ${leadMs} ms ahead, ` +
      `${stats.underruns ?? 0} underruns, capture began ${startedAfterMs.toFixed(0)} ms after the open`;
    const result = summarise(pair(sent, heard), clicks, details);
    result.sentAt = sent.map((t) => Math.round(t - t0));
    result.heardAt = heard.map((t) => Math.round(t - t0));
    return result;
  } finally {
    bridge.close();
  }
}

/**
 * @param {string} rowId
 * @param {Result} r
 */
function show(rowId, r) {
  const row = $(rowId);
  /** @param {number} v */
  const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : "—");
  cell(row, ".median").textContent = ms(r.medianMs);
  cell(row, ".min").textContent = ms(r.minMs);
  cell(row, ".max").textContent = ms(r.maxMs);
  cell(row, ".count").textContent = `${r.heard} of ${r.sent}`;
  cell(row, ".details").textContent = r.details;
  row.dataset.result = JSON.stringify(r);
  const a = shown("webaudio");
  const b = shown("bridge");
  if (a && b && a.medianMs > 0) {
    $("ratio").textContent = `The bridge's round trip is ${(b.medianMs / a.medianMs).toFixed(2)} × the browser's own.`;
  }
}

/**
 * @param {string} rowId
 * @param {any} err
 */
function showError(rowId, err) {
  const row = $(rowId);
  cell(row, ".details").textContent = `${err.code ?? err.name}: ${err.message}`;
  row.dataset.error = err.message;
}

/**
 * @param {HTMLElement} row
 * @param {string} selector
 */
function cell(row, selector) {
  return /** @type {HTMLElement} */ (row.querySelector(selector));
}

/**
 * The result a row shows, if any.
 * @param {string} rowId
 * @returns {Result|undefined|""}
 */
function shown(rowId) {
  const text = $(rowId).dataset.result;
  return text && JSON.parse(text);
}

$("measure-webaudio").addEventListener("click", () => measureWebAudio().then((r) => show("webaudio", r), (e) => showError("webaudio", e)));
$("measure-bridge").addEventListener("click", () => measureBridge().then((r) => show("bridge", r), (e) => showError("bridge", e)));

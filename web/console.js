// The bridge console: wires the page's controls to the bridge through tarvio-bridge.js.
// Query parameters: port (default 5999), session, opus=fixture (use the packet fixture even
// where the browser can encode Opus itself).
import { connect } from "./tarvio-bridge.js";
import { LevelHistory, drawMeters, formatDb, renderDecoderStats, renderPorts } from "./console-view.js";

const params = new URLSearchParams(location.search);
const PORT = Number(params.get("port") || 5999);
const RATE = 48000;
const PLAYBACK_CHANNELS = 2;
const CAPTURE_CHANNELS = 1;
const CHUNK = 480; // 10 ms per message
const LEAD_S = 0.04; // how far ahead of real time the page keeps the bridge fed
const TONE = { hz: 1000, amplitude: 0.5 };

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** @type {import("./tarvio-bridge.js").TarvioBridge|null} */
let bridge = null;
/** @type {Map<string, string>} device id → name */
const deviceNames = new Map();
const history = new LevelHistory(10);
let captureFrames = 0;
let captureStart = 0;

// ---- connection state ---------------------------------------------------------------------

function setConnection(state, text) {
  $("connection").dataset.state = state;
  $("connection-text").textContent = text;
}

function showBanner(text, code, kind = "error") {
  const b = $("banner");
  b.textContent = text;
  b.dataset.code = code;
  b.dataset.kind = kind;
  b.hidden = false;
}

function hideBanner() {
  $("banner").hidden = true;
}

/** Controls that need the sound devices: off while the sound server is down. */
const AUDIO_CONTROLS = ["playback-device", "capture-device", "open-stream", "opus-start", "test-tone", "mic-monitor"];

function setControls(enabled) {
  for (const id of ["backend", "rescan"]) $(id).disabled = !enabled;
  for (const id of AUDIO_CONTROLS) $(id).disabled = !enabled || service.down;
  if (!enabled) {
    $("close-stream").disabled = true;
    $("sidetone-key").disabled = true;
    $("opus-stop").disabled = true;
  }
}

function logEvent(name, detail) {
  const li = document.createElement("li");
  const t = new Date().toISOString().slice(11, 23);
  const { event, ...rest } = detail ?? {};
  li.textContent = `${t} ${name} ${JSON.stringify(rest)}`;
  const log = $("event-log");
  log.prepend(li);
  while (log.children.length > 60) log.lastChild.remove();
}

async function start() {
  let delay = 1000;
  for (;;) {
    setConnection("connecting", `Connecting to 127.0.0.1:${PORT}…`);
    try {
      bridge = await connect({ port: PORT, session: params.get("session") ?? undefined });
      break;
    } catch (err) {
      if (err.code === "ORIGIN_REFUSED") {
        // Trying again cannot help: the bridge decides by the page's address.
        setConnection("refused", "Refused by the bridge");
        showBanner(err.message, err.code);
        return;
      }
      setConnection("not-running", `Bridge not running — retrying in ${delay / 1000} s`);
      showBanner(err.message, err.code, "warn");
      await sleep(delay);
      delay = Math.min(delay * 2, 5000);
    }
  }
  hideBanner();
  wire(bridge);
  await onConnected();
}

function wire(b) {
  b.addEventListener("connected", (e) => {
    if (e.detail.reconnected) onConnected();
  });
  b.addEventListener("disconnected", (e) => {
    stopAllSending();
    levelsStopped();
    jitterSettings.forget();
    setControls(false);
    setConnection("reconnecting", "Connection lost — reconnecting…");
    $("stream-status").textContent = "No stream open.";
    logEvent("disconnected", e.detail);
  });
  b.addEventListener("reconnecting", (e) => {
    const why = e.detail.error ? ` (${e.detail.error.code})` : "";
    setConnection("reconnecting", `Reconnecting, attempt ${e.detail.attempt}${why}…`);
  });
  b.addEventListener("levels", (e) => {
    history.push(performance.now(), e.detail);
    showReadout($("rx-readout"), e.detail.rx);
    showReadout($("tx-readout"), e.detail.tx);
    redrawMeters();
  });
  b.addEventListener("decoder_stats", (e) => renderDecoderStats($("decoder-stats"), e.detail));
  b.addEventListener("capture", (e) => onCapture(e.detail));
  b.addEventListener("audio_claim", (e) => {
    $("claim").textContent = e.detail.audioClaim ? "this page" : "another page or nobody";
    if (!e.detail.audioClaim) {
      // The other page's stream has its own settings now; there is nothing of ours to undo.
      jitterSettings.forget();
      streamEnded("Another page took the audio stream.");
    }
  });
  b.addEventListener("devices_changed", (e) => {
    // While the server is away the list is empty; "audio_service" says when it is back.
    if (e.detail.backend !== currentBackend || service.down) return;
    showDevices(e.detail.devices ?? []);
  });
  b.addEventListener("audio_service", (e) => {
    if (e.detail.backend !== currentBackend) return;
    if (e.detail.available) {
      serviceUp();
      loadDevices().catch((err) => logEvent("error", { code: err.code, message: err.message }));
    } else {
      serviceDown("The sound server is not running.");
    }
  });
  b.addEventListener("state_changed", () => {
    if (!service.down && deviceList.length) selectionRefresh.run();
  });
  b.addEventListener("audio_closed", (e) => {
    streamEnded(`Stream closed by the bridge (${e.detail.reason}).`);
    jitterSettings.restore().catch(() => {});
  });
  b.addEventListener("message", (e) => {
    if (e.detail.event !== "levels" && e.detail.event !== "decoder_stats") logEvent(e.detail.event, e.detail);
  });
}

async function onConnected() {
  const b = bridge;
  try {
    const { version } = await b.getVersion();
    $("version").textContent = version;
    $("session").textContent = b.session;
    setConnection("connected", `Connected — bridge ${version}`);
    await b.monitor("levels", true);
    service.down = false;
    await loadBackends();
    await loadDevices();
    setControls(true);
    streamEnded("No stream open.");
    await scanPorts();
  } catch (err) {
    logEvent("error", { code: err.code, message: err.message });
  }
}

// ---- backends and devices -----------------------------------------------------------------

/** Picker value of "System default": the direction follows the system's default device. */
const SYSTEM_DEFAULT = "@default";

/** The backend the pickers show, and its last device list (as list_audio_devices gives it). */
let currentBackend = "";
/** @type {import("./tarvio-bridge.js").DeviceInfo[]} */
let deviceList = [];
/**
 * The bridge's selection as the pickers show it: a device id or SYSTEM_DEFAULT; noCapture when
 * the user wants no capture in the stream (a choice of this page, not the bridge's).
 * followsDefault is null where the bridge does not report it (no "System default" then).
 */
const selection = {
  playback: "",
  capture: "",
  noCapture: false,
  followsDefault: /** @type {{playback: boolean, capture: boolean}|null} */ (null),
};

/** The sound server of the current backend, as far as the page knows: down since `message`. */
const service = { down: false, message: "" };

function fillSelect(select, options, selected) {
  select.replaceChildren();
  for (const { value, label } of options) {
    const o = document.createElement("option");
    o.value = value;
    o.textContent = label;
    if (value === selected) o.selected = true;
    select.append(o);
  }
}

async function loadBackends() {
  const { backends, current } = await bridge.listAudioBackends();
  currentBackend = current;
  fillSelect($("backend"), backends.map((x) => ({ value: x.id, label: x.name })), current);
}

/** Takes the selection from a get_state or select_devices reply. */
function takeSelection({ state, followsDefault }) {
  selection.followsDefault = followsDefault ?? null;
  for (const dir of /** @type {const} */ (["playback", "capture"])) {
    selection[dir] = followsDefault?.[dir] ? SYSTEM_DEFAULT : state?.[dir]?.deviceId ?? "";
  }
}

/** Lists the devices and shows them with the bridge's selection; says so when the server is down. */
async function loadDevices() {
  let devices;
  try {
    ({ devices } = await bridge.listAudioDevices());
  } catch (err) {
    if (err.code === "AUDIO_SERVICE_UNAVAILABLE") { serviceDown(err.message); return; }
    throw err;
  }
  takeSelection(await bridge.getState());
  serviceUp();
  showDevices(devices);
}

/** Fills the pickers from a device list, keeping the selection. */
function showDevices(devices) {
  deviceList = devices;
  deviceNames.clear();
  for (const d of devices) deviceNames.set(d.deviceId, d.name);
  const label = (d) => d.name + (d.isDefault ? " (default)" : "");
  const options = (dir) => {
    const list = devices.filter((d) => d.direction === dir);
    const opts = list.map((d) => ({ value: d.deviceId, label: label(d) }));
    if (selection.followsDefault) {
      const now = list.find((d) => d.isDefault);
      opts.unshift({ value: SYSTEM_DEFAULT, label: `System default${now ? ` (now ${now.name})` : ""}` });
    }
    // A selection the bridge keeps for a device that is not there: shown, not silently replaced.
    const chosen = selection[dir === "render" ? "playback" : "capture"];
    if (chosen && chosen !== SYSTEM_DEFAULT && !list.some((d) => d.deviceId === chosen)) {
      opts.push({ value: chosen, label: `${deviceNames.get(chosen) ?? chosen} (not present)` });
    }
    return { list, opts };
  };
  const pb = options("render");
  const cap = options("capture");
  // Without a reported selection (older bridges), the default device is shown as chosen.
  const fallback = (list) => list.find((d) => d.isDefault)?.deviceId ?? list[0]?.deviceId ?? "";
  fillSelect($("playback-device"), pb.opts, selection.playback || fallback(pb.list));
  fillSelect($("capture-device"), [{ value: "", label: "(no capture)" }, ...cap.opts],
    selection.noCapture ? "" : selection.capture || fallback(cap.list));
}

/** The device id a picker stands for in open_audio: "System default" is today's default. */
function deviceIdOf(pickerId) {
  const value = $(pickerId).value;
  if (value !== SYSTEM_DEFAULT) return value;
  const direction = pickerId === "playback-device" ? "render" : "capture";
  const state = bridge.state?.[direction === "render" ? "playback" : "capture"];
  return deviceList.find((d) => d.direction === direction && d.isDefault)?.deviceId ?? state?.deviceId ?? "";
}

/** The sound server went away: a banner, and no device pickers that would show what was. */
function serviceDown(message) {
  service.down = true;
  service.message = message || "The sound server is not running.";
  showBanner(`${service.message} The device lists come back when it runs again.`, "AUDIO_SERVICE_UNAVAILABLE", "warn");
  deviceList = [];
  for (const id of ["playback-device", "capture-device"]) {
    fillSelect($(id), [{ value: "", label: "— sound server not running —" }], "");
  }
  stopAllSending();
  setControls(bridge?.status === "connected");
}

function serviceUp() {
  if (!service.down) return;
  service.down = false;
  if ($("banner").dataset.code === "AUDIO_SERVICE_UNAVAILABLE") hideBanner();
  setControls(bridge?.status === "connected");
}

/** Errors of audio commands: a server that is down shows as such, the rest in the stream line. */
function onAudioError(err) {
  if (err.code === "AUDIO_SERVICE_UNAVAILABLE") serviceDown(err.message);
  else showStreamError(err);
}

$("backend").addEventListener("change", async () => {
  try {
    stopAllSending();
    const { backend } = await bridge.selectBackend($("backend").value);
    currentBackend = backend ?? $("backend").value;
    await loadDevices();
  } catch (err) {
    logEvent("error", { code: err.code, message: err.message });
  }
});

$("playback-device").addEventListener("change", () => onPickerChange("playback"));
$("capture-device").addEventListener("change", () => onPickerChange("capture"));

async function onPickerChange(dir) {
  const picker = $(dir === "playback" ? "playback-device" : "capture-device");
  const value = picker.value;
  if (dir === "capture") selection.noCapture = value === "";
  try {
    if (value === SYSTEM_DEFAULT) {
      takeSelection(await bridge.selectDevices({ followsDefault: { [dir]: true } }));
    } else if (value !== "") {
      takeSelection(await bridge.selectDevices(dir === "playback" ? { playbackDeviceId: value } : { captureDeviceId: value }));
    }
    if (bridge.stream) await openStream(bridge.stream.playback.codec);
  } catch (err) {
    if (err.code === "AUDIO_SERVICE_UNAVAILABLE") serviceDown(err.message);
    else logEvent("error", { code: err.code, message: err.message });
  }
}

/** The selection may have changed elsewhere (another page, the tray): asked again, at most once at a time. */
const selectionRefresh = {
  busy: false,
  again: false,
  async run() {
    if (this.busy) { this.again = true; return; }
    this.busy = true;
    try {
      do {
        this.again = false;
        const reply = await bridge.getState();
        if (service.down) continue;
        takeSelection(reply);
        showDevices(deviceList);
      } while (this.again);
    } catch {
      // disconnected meanwhile: the reconnection lists everything again
    } finally {
      this.busy = false;
    }
  },
};

// ---- stream -------------------------------------------------------------------------------

function describeFormat(f) {
  return `${f.sampleRate} Hz, ${f.channels} ch, ${f.sampleFormat}`;
}

/**
 * The jitter-buffer settings as they were before this console opened a stream. Opening a
 * stream stores its buffer settings as the user's; the console's test streams choose their
 * own, so the user's come back when the console's stream is closed.
 */
const jitterSettings = {
  /** @type {{jitterBufferMs: number, adaptiveJitterBuffer: object|null}|null} */
  saved: null,
  async remember() {
    if (this.saved) return;
    const { state } = await bridge.getState();
    this.saved = { jitterBufferMs: state.jitterBufferMs, adaptiveJitterBuffer: state.adaptiveJitterBuffer ?? null };
  },
  forget() {
    this.saved = null;
  },
  /** Needs the audio claim and no stream open (an adaptive buffer cannot be set on an f32 stream). */
  async restore() {
    const saved = this.saved;
    this.saved = null;
    if (!saved) return;
    const now = bridge.state ?? {};
    if (now.jitterBufferMs === saved.jitterBufferMs &&
        JSON.stringify(now.adaptiveJitterBuffer ?? null) === JSON.stringify(saved.adaptiveJitterBuffer)) return;
    // A fixed setting also turns the adaptive mode off; an adaptive one leaves the fixed one be.
    await bridge.setJitterBuffer({ jitterBufferMs: saved.jitterBufferMs });
    if (saved.adaptiveJitterBuffer) await bridge.setJitterBuffer({ adaptiveJitterBuffer: saved.adaptiveJitterBuffer });
  },
};

async function openStream(codec = "f32") {
  pump.stop();
  await jitterSettings.remember();
  const request = {
    sampleRate: RATE,
    playback: { deviceId: deviceIdOf("playback-device"), channels: PLAYBACK_CHANNELS, codec },
  };
  if ($("capture-device").value) request.capture = { deviceId: deviceIdOf("capture-device"), channels: CAPTURE_CHANNELS };
  if (codec === "opus") request.adaptiveJitterBuffer = { minMs: 40, maxMs: 200 };
  const reply = await bridge.openAudio(request);
  const pb = reply.playback;
  const name = (id) => deviceNames.get(id) ?? id;
  let text = `Open at ${reply.sampleRate} Hz, ${codec}: playback on ${name(request.playback.deviceId)} ` +
    `(${describeFormat(pb.device)}, period ${pb.devicePeriodMs.toFixed(1)} ms)`;
  if (reply.capture) text += `; capture from ${name(request.capture.deviceId)} (${describeFormat(reply.capture.device)})`;
  $("stream-status").textContent = text;
  $("stream-status").dataset.open = "true";
  $("close-stream").disabled = false;
  $("sidetone-key").disabled = false;
  captureFrames = 0;
  captureStart = performance.now();
  monitorFifo.clear();
  if (codec === "f32") pump.start();
  latency.start();
  return reply;
}

/** Polls the stream's latency figures while it is open and shows the round trip to expect. */
const latency = {
  timer: /** @type {any} */ (null),
  start() {
    this.stop();
    this.timer = setInterval(() => this.poll(), 500);
  },
  stop() {
    clearInterval(this.timer);
    this.timer = null;
    $("latency-readout").textContent = "—";
  },
  async poll() {
    const s = await bridge.getPlaybackStats().catch(() => null);
    if (!this.timer) return;
    if (!s?.open) { $("latency-readout").textContent = "—"; return; }
    const ms = (v) => `${(v ?? 0).toFixed(1)} ms`;
    let text = `queue ${ms(s.queueMs)}, device ${ms(s.deviceLatencyMs)}`;
    let roundTrip = (s.queueMs ?? 0) + (s.deviceLatencyMs ?? 0);
    if (s.captureQueueMs !== undefined) {
      text += `; capture device ${ms(s.captureDeviceLatencyMs)}, queue ${ms(s.captureQueueMs)}`;
      roundTrip += (s.captureDeviceLatencyMs ?? 0) + (s.captureQueueMs ?? 0);
      text += `; round trip about ${ms(roundTrip)}`;
    }
    if (s.queueTrimmedMs || s.queueStretchedMs) text += ` (trimmed ${ms(s.queueTrimmedMs)}, stretched ${ms(s.queueStretchedMs)})`;
    $("latency-readout").textContent = text;
  },
};

function streamEnded(text) {
  levelsStopped();
  pump.stop();
  latency.stop();
  opus.stop({ close: false });
  setTone(false);
  $("stream-status").textContent = text;
  $("stream-status").dataset.open = "false";
  $("close-stream").disabled = true;
  $("sidetone-key").disabled = true;
}

function stopAllSending() {
  pump.stop();
  latency.stop();
  opus.stop({ close: false });
  setTone(false);
}

$("open-stream").addEventListener("click", () => openStream().catch(onAudioError));
$("close-stream").addEventListener("click", async () => {
  try {
    await opus.stop({ close: false });
    await bridge.closeAudio();
    streamEnded("No stream open.");
    await jitterSettings.restore();
  } catch (err) {
    showStreamError(err);
  }
});

function showStreamError(err) {
  $("stream-status").textContent = `${err.code}: ${err.message}`;
}

/** Captured audio waiting to be played back by the microphone monitor. */
const monitorFifo = {
  chunks: /** @type {Float32Array[]} */ ([]),
  frames: 0,
  clear() { this.chunks = []; this.frames = 0; },
  push(mono) {
    this.chunks.push(mono);
    this.frames += mono.length;
    // Keep the monitor's delay bounded: old audio is worth less than a short gap.
    while (this.frames > RATE / 10) this.frames -= this.chunks.shift().length;
  },
  /** Takes up to n frames into out (the rest stays zero). */
  take(out, n) {
    let i = 0;
    while (i < n && this.chunks.length) {
      const c = this.chunks[0];
      const k = Math.min(n - i, c.length);
      out.set(c.subarray(0, k), i);
      i += k;
      this.frames -= k;
      if (k === c.length) this.chunks.shift(); else this.chunks[0] = c.subarray(k);
    }
  },
};

function onCapture({ samples, channels, frames }) {
  captureFrames += frames;
  $("capture-frames").textContent = String(captureFrames);
  const seconds = (performance.now() - captureStart) / 1000;
  if (seconds > 0.5) $("capture-rate").textContent = `(${Math.round(captureFrames / seconds)} frames/s)`;
  if (!$("mic-monitor").checked) return;
  const mono = new Float32Array(frames);
  for (let f = 0; f < frames; f++) {
    let s = 0;
    for (let c = 0; c < channels; c++) s += samples[f * channels + c];
    mono[f] = s / channels;
  }
  monitorFifo.push(mono);
}

/** Feeds the f32 stream in real time: the test tone, the microphone monitor, else silence. */
const pump = {
  timer: /** @type {any} */ (null),
  t0: 0,
  sent: 0,
  phase: 0,
  tone: false,
  start() {
    this.stop();
    this.t0 = performance.now();
    this.sent = 0;
    this.timer = setInterval(() => this.tick(), 10);
  },
  stop() {
    clearInterval(this.timer);
    this.timer = null;
  },
  tick() {
    const now = performance.now();
    let due = Math.floor(((now - this.t0) / 1000 + LEAD_S) * RATE);
    if (due - this.sent > RATE / 4) {
      // The page was held up (a busy or hidden tab): start the schedule afresh rather than
      // sending a burst the bridge would have to drop.
      this.t0 = now;
      this.sent = 0;
      due = Math.floor(LEAD_S * RATE);
    }
    const mono = new Float32Array(CHUNK);
    while (this.sent + CHUNK <= due) {
      mono.fill(0);
      if ($("mic-monitor").checked) monitorFifo.take(mono, CHUNK);
      const out = new Float32Array(CHUNK * PLAYBACK_CHANNELS);
      const step = (2 * Math.PI * TONE.hz) / RATE;
      for (let f = 0; f < CHUNK; f++) {
        let s = mono[f];
        if (this.tone) {
          s += TONE.amplitude * Math.sin(this.phase);
          this.phase += step;
          if (this.phase >= 2 * Math.PI) this.phase -= 2 * Math.PI;
        }
        s = Math.max(-1, Math.min(1, s));
        for (let c = 0; c < PLAYBACK_CHANNELS; c++) out[f * PLAYBACK_CHANNELS + c] = s;
      }
      if (!bridge.sendPcm(out)) { this.stop(); return; }
      this.sent += CHUNK;
    }
  },
};

function setTone(on) {
  pump.tone = on;
  $("test-tone").setAttribute("aria-pressed", String(on));
  $("test-tone").textContent = on ? "Stop test tone" : "Play test tone";
}

$("test-tone").addEventListener("click", async () => {
  if (pump.tone) { setTone(false); return; }
  try {
    if (!bridge.stream || bridge.stream.playback.codec !== "f32") {
      await opus.stop({ close: false });
      await openStream("f32");
    }
    setTone(true);
  } catch (err) {
    onAudioError(err);
  }
});

$("mic-monitor").addEventListener("change", async () => {
  monitorFifo.clear();
  if (!$("mic-monitor").checked || bridge.stream?.capture) return;
  try {
    await opus.stop({ close: false });
    if (!$("capture-device").value) throw { code: "NO_CAPTURE", message: "Choose a capture device to monitor." };
    await openStream("f32");
  } catch (err) {
    onAudioError(err);
  }
});

// ---- sidetone -----------------------------------------------------------------------------

let keyed = false;
async function key(gate) {
  if (gate === keyed) return;
  keyed = gate;
  $("sidetone-key").classList.toggle("down", gate);
  try {
    await bridge.sidetone({ gate, toneHz: Number($("sidetone-hz").value), levelPercent: Number($("sidetone-level").value) });
    $("sidetone-status").textContent = gate ? "key down" : "key up";
  } catch (err) {
    $("sidetone-status").textContent = `${err.code}: ${err.message}`;
  }
}
const keyButton = $("sidetone-key");
keyButton.addEventListener("pointerdown", (e) => { keyButton.setPointerCapture?.(e.pointerId); key(true); });
keyButton.addEventListener("pointerup", () => key(false));
keyButton.addEventListener("pointercancel", () => key(false));
keyButton.addEventListener("keydown", (e) => { if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); key(true); } });
keyButton.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") key(false); });
keyButton.addEventListener("blur", () => key(false));

// ---- Opus test stream ---------------------------------------------------------------------

/**
 * Packets for the Opus test: encoded here with WebCodecs where the browser can, else taken
 * from a small fixture of 20 ms packets of the same tone.
 * @returns {Promise<{name: string, next: () => void, close: () => void}>} next() makes one packet arrive via onPacket
 */
async function makeOpusSource(onPacket) {
  const config = { codec: "opus", sampleRate: RATE, numberOfChannels: PLAYBACK_CHANNELS, bitrate: 64000, opus: { frameDuration: 20000 } };
  const webCodecs = params.get("opus") !== "fixture" && typeof AudioEncoder === "function" &&
    (await AudioEncoder.isConfigSupported(config).then((r) => r.supported, () => false));
  if (webCodecs) {
    const encoder = new AudioEncoder({
      output: (chunk) => {
        const bytes = new Uint8Array(chunk.byteLength);
        chunk.copyTo(bytes);
        onPacket(bytes);
      },
      error: (e) => logEvent("error", { code: "ENCODER", message: e.message }),
    });
    encoder.configure(config);
    let frame = 0;
    return {
      name: "webcodecs",
      next() {
        const data = new Float32Array(960 * PLAYBACK_CHANNELS);
        for (let i = 0; i < 960; i++) {
          const v = 0.5 * Math.sin((2 * Math.PI * 700 * (frame + i)) / RATE);
          data[i * 2] = v;
          data[i * 2 + 1] = v;
        }
        encoder.encode(new AudioData({
          format: "f32", sampleRate: RATE, numberOfFrames: 960, numberOfChannels: PLAYBACK_CHANNELS,
          timestamp: Math.round((frame * 1e6) / RATE), data,
        }));
        frame += 960;
      },
      close() { if (encoder.state !== "closed") encoder.close(); },
    };
  }
  const packets = await loadFixture("fixtures/opus-700hz-stereo-20ms.bin");
  let i = 0;
  return {
    name: "fixture",
    next() { onPacket(packets[i++ % packets.length]); },
    close() {},
  };
}

/** The fixture: packets one after another, each preceded by its length (16-bit little-endian). */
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

const opus = {
  timer: /** @type {any} */ (null),
  source: /** @type {any} */ (null),
  running: false,
  async start() {
    stopAllSending();
    await openStream("opus");
    await bridge.monitor("decoder_stats", true);
    let seq = Math.floor(Math.random() * 65536);
    let ts = Math.floor(Math.random() * 2 ** 32);
    let sent = 0;
    this.source = await makeOpusSource((packet) => {
      bridge.sendOpus(seq, ts, packet);
      seq = (seq + 1) & 0xffff;
      ts = (ts + 960) >>> 0;
      sent++;
      $("opus-status").textContent = this.source?.name === "fixture"
        ? `Sending packets from the fixture (this browser has no Opus encoder): ${sent} sent`
        : `Sending packets encoded in this page with WebCodecs: ${sent} sent`;
    });
    $("opus-status").dataset.source = this.source.name;
    this.running = true;
    const t0 = performance.now();
    let made = 0;
    this.timer = setInterval(() => {
      const due = Math.floor((performance.now() - t0) / 20) + 1;
      while (made < due) { this.source.next(); made++; }
    }, 5);
    $("opus-start").disabled = true;
    $("opus-stop").disabled = false;
  },
  async stop({ close = true } = {}) {
    if (!this.running) return;
    this.running = false;
    clearInterval(this.timer);
    this.source?.close();
    this.source = null;
    $("opus-start").disabled = false;
    $("opus-stop").disabled = true;
    if (bridge?.status === "connected") {
      // Unsubscribed before closing, so the table keeps the last statistics of the stream.
      await bridge.monitor("decoder_stats", false).catch(() => {});
      if (close) {
        await bridge.closeAudio().catch(() => {});
        streamEnded("No stream open.");
        await jitterSettings.restore().catch((err) => logEvent("error", { code: err.code, message: err.message }));
      }
    }
  },
};

$("opus-start").addEventListener("click", () => opus.start().catch((err) => {
  $("opus-status").textContent = `${err.code}: ${err.message}`;
  if (err.code === "AUDIO_SERVICE_UNAVAILABLE") serviceDown(err.message);
}));
$("opus-stop").addEventListener("click", () => opus.stop());

// ---- serial ports -------------------------------------------------------------------------

async function scanPorts() {
  $("serial-status").textContent = "Scanning…";
  try {
    const { ports } = await bridge.scanComPorts();
    renderPorts($("ports"), ports);
    $("serial-status").textContent = `${ports.length} port${ports.length === 1 ? "" : "s"}, scanned ${new Date().toLocaleTimeString()}`;
  } catch (err) {
    $("serial-status").textContent = `${err.code}: ${err.message}`;
  }
}
$("rescan").addEventListener("click", scanPorts);

// ---- levels readout -----------------------------------------------------------------------

function redrawMeters() {
  const now = performance.now();
  const idle = bridge?.status === "connected" ? "No stream open" : "Not connected";
  drawMeters($("meters"), history, now, idle);
  if (!history.current(now)) {
    showReadout($("rx-readout"), null);
    showReadout($("tx-readout"), null);
  }
}

/** The stream or the connection ended: the meters fall at once rather than at the next event. */
function levelsStopped() {
  history.gap(performance.now());
  redrawMeters();
}

/** Shows levels, "no stream" for an event without channels, "—" for no levels at all. */
function showReadout(cell, levels) {
  if (!levels) {
    cell.textContent = "—";
    delete cell.dataset.level;
    delete cell.dataset.peak;
    return;
  }
  if (!levels.length) {
    cell.textContent = "no stream";
    delete cell.dataset.level;
    delete cell.dataset.peak;
    return;
  }
  cell.textContent = levels.map((l) => `${formatDb(l.level)} (peak ${formatDb(l.peak)})`).join("  |  ");
  cell.dataset.level = String(Math.max(...levels.map((l) => l.level)));
  cell.dataset.peak = String(Math.max(...levels.map((l) => l.peak)));
}

// Redrawn on a timer as well as on each event, so the graph keeps scrolling and the meters
// fall when the events stop.
setInterval(redrawMeters, 100);
redrawMeters();
start();

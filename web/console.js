// @ts-check
// The bridge console: connects to the bridge and wires the page's controls and the bridge's
// events to the console's pieces (console-*.js, each with its own state and timers).
// Query parameters: port (default 5999), session, opus=fixture (use the packet fixture even
// where the browser can encode Opus itself).
import { connect } from "./tarvio-bridge.js";
import { CaptureCounter } from "./console-capture.js";
import { DevicePickers } from "./console-devices.js";
import { JitterSettings } from "./console-jitter.js";
import { LatencyReadout } from "./console-latency.js";
import { LevelsMonitor } from "./console-levels.js";
import { OpusTest } from "./console-opus.js";
import { AudioPump, MonitorFifo } from "./console-pump.js";
import { SidetoneKey } from "./console-sidetone.js";
import { renderDecoderStats, renderPorts } from "./console-view.js";

/**
 * @typedef {import("./tarvio-bridge.js").TarvioBridge} TarvioBridge
 * @typedef {import("./tarvio-bridge.js").OpenAudioOptions} OpenAudioOptions
 */

const params = new URLSearchParams(location.search);
const PORT = Number(params.get("port") || 5999);
const RATE = 48000;
const PLAYBACK_CHANNELS = 2;
const CAPTURE_CHANNELS = 1;

/**
 * The page's element of that id, of the kind the console expects there.
 * @template {typeof HTMLElement} T
 * @param {string} id
 * @param {T} type
 * @returns {InstanceType<T>}
 */
function element(id, type) {
  const e = document.getElementById(id);
  if (!(e instanceof type)) throw new Error(`console.html has no ${type.name} #${id}`);
  return /** @type {InstanceType<T>} */ (e);
}

const ui = {
  connection: element("connection", HTMLElement),
  connectionText: element("connection-text", HTMLElement),
  banner: element("banner", HTMLElement),
  version: element("version", HTMLElement),
  session: element("session", HTMLElement),
  claim: element("claim", HTMLElement),
  backend: element("backend", HTMLSelectElement),
  playbackDevice: element("playback-device", HTMLSelectElement),
  captureDevice: element("capture-device", HTMLSelectElement),
  openStream: element("open-stream", HTMLButtonElement),
  closeStream: element("close-stream", HTMLButtonElement),
  streamStatus: element("stream-status", HTMLElement),
  testTone: element("test-tone", HTMLButtonElement),
  micMonitor: element("mic-monitor", HTMLInputElement),
  captureFrames: element("capture-frames", HTMLElement),
  captureRate: element("capture-rate", HTMLElement),
  sidetoneHz: element("sidetone-hz", HTMLInputElement),
  sidetoneLevel: element("sidetone-level", HTMLInputElement),
  sidetoneKey: element("sidetone-key", HTMLButtonElement),
  sidetoneStatus: element("sidetone-status", HTMLElement),
  meters: element("meters", HTMLCanvasElement),
  rxReadout: element("rx-readout", HTMLElement),
  txReadout: element("tx-readout", HTMLElement),
  latencyReadout: element("latency-readout", HTMLElement),
  opusStart: element("opus-start", HTMLButtonElement),
  opusStop: element("opus-stop", HTMLButtonElement),
  opusStatus: element("opus-status", HTMLElement),
  decoderStats: element("decoder-stats", HTMLElement),
  rescan: element("rescan", HTMLButtonElement),
  serialStatus: element("serial-status", HTMLElement),
  ports: element("ports", HTMLTableSectionElement),
  eventLog: element("event-log", HTMLOListElement),
};

// ---- connection state ---------------------------------------------------------------------

/**
 * @param {string} state
 * @param {string} text
 */
function setConnection(state, text) {
  ui.connection.dataset.state = state;
  ui.connectionText.textContent = text;
}

/**
 * @param {string} text
 * @param {string} code
 * @param {"error"|"warn"} [kind]
 */
function showBanner(text, code, kind = "error") {
  const b = ui.banner;
  b.textContent = text;
  b.dataset.code = code;
  b.dataset.kind = kind;
  b.hidden = false;
}

function hideBanner() {
  ui.banner.hidden = true;
}

/**
 * @param {string} name
 * @param {any} detail
 */
function logEvent(name, detail) {
  const li = document.createElement("li");
  const t = new Date().toISOString().slice(11, 23);
  const { event, ...rest } = detail ?? {};
  li.textContent = `${t} ${name} ${JSON.stringify(rest)}`;
  const log = ui.eventLog;
  log.prepend(li);
  while (log.children.length > 60) log.lastChild?.remove();
}

/** @param {any} err a BridgeError, or an object with its code and message */
function logError(err) {
  logEvent("error", { code: err.code, message: err.message });
}

/**
 * Connects, trying again with a growing delay while the bridge is not running.
 * @returns {Promise<TarvioBridge|null>} null when the bridge refuses this page
 */
async function connectWithRetry() {
  let delay = 1000;
  for (;;) {
    setConnection("connecting", `Connecting to 127.0.0.1:${PORT}…`);
    try {
      return await connect({ port: PORT, session: params.get("session") ?? undefined });
    } catch (e) {
      const err = /** @type {import("./tarvio-bridge.js").BridgeError} */ (e);
      if (err.code === "ORIGIN_REFUSED") {
        // Trying again cannot help: the bridge decides by the page's address.
        setConnection("refused", "Refused by the bridge");
        showBanner(err.message, err.code);
        return null;
      }
      setConnection("not-running", `Bridge not running — retrying in ${delay / 1000} s`);
      showBanner(err.message, err.code, "warn");
      await new Promise((r) => setTimeout(r, delay));
      delay = Math.min(delay * 2, 5000);
    }
  }
}

/** Controls that need the sound devices: off while the sound server is down. */
const AUDIO_CONTROLS = [ui.playbackDevice, ui.captureDevice, ui.openStream, ui.opusStart, ui.testTone, ui.micMonitor];

/**
 * Builds the console's pieces on a connected bridge and wires them to its events and the page.
 * @param {TarvioBridge} bridge
 * @param {LevelsMonitor} levels
 */
async function wire(bridge, levels) {
  const jitterSettings = new JitterSettings(bridge);
  const latency = new LatencyReadout(bridge, ui.latencyReadout);
  const captureCounter = new CaptureCounter({ count: ui.captureFrames, rate: ui.captureRate });
  const monitorFifo = new MonitorFifo(RATE / 10);
  const pump = new AudioPump({ bridge, fifo: monitorFifo, monitoring: () => ui.micMonitor.checked, rate: RATE, channels: PLAYBACK_CHANNELS });
  const sidetoneKey = new SidetoneKey(bridge, { button: ui.sidetoneKey, hz: ui.sidetoneHz, level: ui.sidetoneLevel, status: ui.sidetoneStatus });
  const pickers = new DevicePickers({
    bridge,
    elements: { backend: ui.backend, playback: ui.playbackDevice, capture: ui.captureDevice },
    serviceDown(message) {
      showBanner(`${message} The device lists come back when it runs again.`, "AUDIO_SERVICE_UNAVAILABLE", "warn");
      stopAllSending();
      setControls(bridge.status === "connected");
    },
    serviceUp() {
      if (ui.banner.dataset.code === "AUDIO_SERVICE_UNAVAILABLE") hideBanner();
      setControls(bridge.status === "connected");
    },
    stopSending: () => stopAllSending(),
    reopen: (codec) => openStream(codec),
    logError,
  });
  const opus = new OpusTest({
    bridge,
    elements: { start: ui.opusStart, stop: ui.opusStop, status: ui.opusStatus },
    rate: RATE,
    channels: PLAYBACK_CHANNELS,
    useFixture: params.get("opus") === "fixture",
    openStream: async () => {
      stopAllSending();
      await openStream("opus");
    },
    closed: async () => {
      streamEnded("No stream open.");
      await jitterSettings.restore().catch(logError);
    },
    logError,
  });

  /** @param {boolean} enabled */
  function setControls(enabled) {
    for (const control of [ui.backend, ui.rescan]) control.disabled = !enabled;
    for (const control of AUDIO_CONTROLS) control.disabled = !enabled || pickers.serviceIsDown;
    if (!enabled) {
      ui.closeStream.disabled = true;
      ui.sidetoneKey.disabled = true;
      ui.opusStop.disabled = true;
    }
  }

  // ---- stream -----------------------------------------------------------------------------

  /** @param {{sampleRate: number, channels: number, sampleFormat: string}} f */
  function describeFormat(f) {
    return `${f.sampleRate} Hz, ${f.channels} ch, ${f.sampleFormat}`;
  }

  /** @param {"f32"|"opus"} codec */
  async function openStream(codec = "f32") {
    pump.stop();
    await jitterSettings.remember();
    /** @type {OpenAudioOptions} */
    const request = {
      sampleRate: RATE,
      playback: { deviceId: pickers.deviceIdOf("playback"), channels: PLAYBACK_CHANNELS, codec },
    };
    /** @type {OpenAudioOptions["capture"]} */
    const capture = pickers.wantsCapture ? { deviceId: pickers.deviceIdOf("capture"), channels: CAPTURE_CHANNELS } : null;
    if (capture) request.capture = capture;
    if (codec === "opus") request.adaptiveJitterBuffer = { minMs: 40, maxMs: 200 };
    const reply = await bridge.openAudio(request);
    const pb = reply.playback;
    let text = `Open at ${reply.sampleRate} Hz, ${codec}: playback on ${pickers.nameOf(request.playback.deviceId)} ` +
      `(${describeFormat(pb.device)}, period ${pb.devicePeriodMs.toFixed(1)} ms)`;
    if (reply.capture && capture) text += `; capture from ${pickers.nameOf(capture.deviceId)} (${describeFormat(reply.capture.device)})`;
    ui.streamStatus.textContent = text;
    ui.streamStatus.dataset.open = "true";
    ui.closeStream.disabled = false;
    ui.sidetoneKey.disabled = false;
    captureCounter.start();
    monitorFifo.clear();
    if (codec === "f32") pump.start();
    latency.start();
    return reply;
  }

  /** @param {string} text */
  function streamEnded(text) {
    levels.end();
    stopAllSending();
    ui.streamStatus.textContent = text;
    ui.streamStatus.dataset.open = "false";
    ui.closeStream.disabled = true;
    ui.sidetoneKey.disabled = true;
  }

  function stopAllSending() {
    pump.stop();
    latency.stop();
    opus.stop({ close: false });
    setTone(false);
  }

  /** @param {any} err */
  function showStreamError(err) {
    ui.streamStatus.textContent = `${err.code}: ${err.message}`;
  }

  /**
   * Errors of audio commands: a server that is down shows as such, the rest in the stream line.
   * @param {any} err
   */
  function onAudioError(err) {
    if (err.code === "AUDIO_SERVICE_UNAVAILABLE") pickers.serviceWentDown(err.message);
    else showStreamError(err);
  }

  /** @param {boolean} on */
  function setTone(on) {
    pump.tone = on;
    ui.testTone.setAttribute("aria-pressed", String(on));
    ui.testTone.textContent = on ? "Stop test tone" : "Play test tone";
  }

  async function scanPorts() {
    ui.serialStatus.textContent = "Scanning…";
    try {
      const { ports } = await bridge.scanComPorts();
      renderPorts(ui.ports, ports);
      ui.serialStatus.textContent = `${ports.length} port${ports.length === 1 ? "" : "s"}, scanned ${new Date().toLocaleTimeString()}`;
    } catch (e) {
      const err = /** @type {import("./tarvio-bridge.js").BridgeError} */ (e);
      ui.serialStatus.textContent = `${err.code}: ${err.message}`;
    }
  }

  async function onConnected() {
    try {
      const { version } = await bridge.getVersion();
      ui.version.textContent = version;
      ui.session.textContent = bridge.session;
      setConnection("connected", `Connected — bridge ${version}`);
      await bridge.monitor("levels", true);
      pickers.resetService();
      await pickers.loadBackends();
      await pickers.loadDevices();
      setControls(true);
      streamEnded("No stream open.");
      await scanPorts();
    } catch (err) {
      logError(err);
    }
  }

  // ---- the bridge's events ------------------------------------------------------------------

  /**
   * @template T
   * @param {string} type
   * @param {(detail: T) => void} handler
   */
  const on = (type, handler) => bridge.addEventListener(type, (e) => handler(/** @type {CustomEvent<T>} */ (e).detail));

  on("connected", (/** @type {{reconnected: boolean}} */ d) => {
    if (d.reconnected) onConnected();
  });
  on("disconnected", (d) => {
    stopAllSending();
    levels.end();
    jitterSettings.forget();
    setControls(false);
    setConnection("reconnecting", "Connection lost — reconnecting…");
    ui.streamStatus.textContent = "No stream open.";
    logEvent("disconnected", d);
  });
  on("reconnecting", (/** @type {{attempt: number, error: any}} */ d) => {
    const why = d.error ? ` (${d.error.code})` : "";
    setConnection("reconnecting", `Reconnecting, attempt ${d.attempt}${why}…`);
  });
  on("levels", (/** @type {import("./tarvio-bridge.js").LevelsDetail} */ d) => levels.show(d));
  on("decoder_stats", (/** @type {Record<string, any>} */ d) => renderDecoderStats(ui.decoderStats, d));
  on("capture", (/** @type {import("./tarvio-bridge.js").CaptureDetail} */ d) => {
    captureCounter.add(d.frames);
    if (ui.micMonitor.checked) monitorFifo.push(d);
  });
  on("audio_claim", (/** @type {{audioClaim: boolean}} */ d) => {
    ui.claim.textContent = d.audioClaim ? "this page" : "another page or nobody";
    if (!d.audioClaim) {
      // The other page's stream has its own settings now; there is nothing of ours to undo.
      jitterSettings.forget();
      streamEnded("Another page took the audio stream.");
    }
  });
  on("devices_changed", (/** @type {import("./tarvio-bridge.js").DevicesChangedDetail} */ d) => pickers.devicesChanged(d));
  on("audio_service", (/** @type {import("./tarvio-bridge.js").AudioServiceDetail} */ d) => pickers.audioServiceChanged(d));
  on("state_changed", () => pickers.stateChanged());
  on("audio_closed", (/** @type {{reason: string}} */ d) => {
    streamEnded(`Stream closed by the bridge (${d.reason}).`);
    jitterSettings.restore().catch(() => {});
  });
  on("message", (/** @type {{event: string}} */ d) => {
    if (d.event !== "levels" && d.event !== "decoder_stats") logEvent(d.event, d);
  });

  // ---- the page's controls ------------------------------------------------------------------

  pickers.start();
  sidetoneKey.start();
  ui.openStream.addEventListener("click", () => openStream().catch(onAudioError));
  ui.closeStream.addEventListener("click", async () => {
    try {
      await opus.stop({ close: false });
      await bridge.closeAudio();
      streamEnded("No stream open.");
      await jitterSettings.restore();
    } catch (err) {
      showStreamError(err);
    }
  });
  ui.testTone.addEventListener("click", async () => {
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
  ui.micMonitor.addEventListener("change", async () => {
    monitorFifo.clear();
    if (!ui.micMonitor.checked || bridge.stream?.capture) return;
    try {
      await opus.stop({ close: false });
      if (!pickers.wantsCapture) throw { code: "NO_CAPTURE", message: "Choose a capture device to monitor." };
      await openStream("f32");
    } catch (err) {
      onAudioError(err);
    }
  });
  ui.opusStart.addEventListener("click", () => opus.start().catch((/** @type {any} */ err) => {
    ui.opusStatus.textContent = `${err.code}: ${err.message}`;
    if (err.code === "AUDIO_SERVICE_UNAVAILABLE") pickers.serviceWentDown(err.message);
  }));
  ui.opusStop.addEventListener("click", () => opus.stop());
  ui.rescan.addEventListener("click", scanPorts);

  await onConnected();
}

async function main() {
  /** @type {TarvioBridge|null} */
  let bridge = null;
  const levels = new LevelsMonitor({ canvas: ui.meters, rx: ui.rxReadout, tx: ui.txReadout }, () => bridge?.status === "connected");
  levels.start();
  bridge = await connectWithRetry();
  if (!bridge) return;
  hideBanner();
  await wire(bridge, levels);
}

main();

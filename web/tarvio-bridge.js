// @ts-check
// Tarvio Bridge client: the page side of the local bridge that reaches the PC's sound devices
// and serial ports. A dependency-free ES module; see README.md beside it.
//
//   import { connect } from "./tarvio-bridge.js";
//   const bridge = await connect({ port: 5999 });
//   console.log((await bridge.getVersion()).version);

/** Default port of the bridge. */
export const DEFAULT_PORT = 5999;

/**
 * Error raised by every failing call: `code` is the bridge's error code (INVALID_ARGS,
 * NOT_CLAIMED, NOT_OPEN, DEVICE_IN_USE, ENGINE_TIMEOUT, ...) or one of this module's own:
 * BRIDGE_NOT_RUNNING, ORIGIN_REFUSED, NOT_CONNECTED, DISCONNECTED, TIMEOUT, CLOSED.
 */
export class BridgeError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   * @param {{cmd?: string, reply?: object}} [extra]
   */
  constructor(code, message, extra = {}) {
    super(message);
    this.name = "BridgeError";
    /** @type {string} */
    this.code = code;
    /** @type {string|undefined} the command that failed, when there was one */
    this.cmd = extra.cmd;
    /** @type {object|undefined} the bridge's whole error reply, when it sent one */
    this.reply = extra.reply;
  }
}

/**
 * @typedef {Object} ConnectOptions
 * @property {number} [port=5999] the bridge's port
 * @property {string} [host="127.0.0.1"] the bridge only listens on the IPv4 loopback address
 * @property {string} [session] names this page to the bridge; a random id when left out
 * @property {boolean} [reconnect=true] reconnect with back-off when the bridge goes away
 * @property {number} [reconnectMinMs=250] first reconnection delay
 * @property {number} [reconnectMaxMs=5000] longest reconnection delay
 * @property {number} [connectTimeoutMs=5000] give up on a WebSocket that does not open in this time
 * @property {number} [requestTimeoutMs=15000] reject a command that gets no reply in this time
 *   (the bridge itself answers ENGINE_TIMEOUT after 5 s when its audio engine is stuck)
 */

/**
 * @typedef {Object} DeviceInfo
 * @property {string} deviceId
 * @property {string} name
 * @property {boolean} isDefault
 * @property {"render"|"capture"} direction
 */

/**
 * @typedef {Object} FollowsDefault which directions have no device of their own and follow the
 *   system default (get_state and select_devices replies)
 * @property {boolean} playback
 * @property {boolean} capture
 */

/**
 * @typedef {Object} DevicesChangedDetail the "devices_changed" event: the current backend's
 *   whole device list, as listAudioDevices() has it (empty while its sound server is away)
 * @property {"devices_changed"} event
 * @property {string} backend
 * @property {DeviceInfo[]} devices
 */

/**
 * @typedef {Object} AudioServiceDetail the "audio_service" event: the backend's sound server
 *   went away (available false; device lists, openAudio and selectDevices then reject with
 *   AUDIO_SERVICE_UNAVAILABLE) or came back (true, followed by "devices_changed")
 * @property {"audio_service"} event
 * @property {string} backend
 * @property {boolean} available
 */

/**
 * @typedef {Object} StreamSide
 * @property {string} deviceId
 * @property {1|2} channels
 * @property {"f32"|"opus"} [codec] playback only; "f32" when left out
 */

/**
 * @typedef {Object} OpenAudioOptions
 * @property {number} sampleRate 8000-192000; 48000 with the opus codec
 * @property {StreamSide} playback
 * @property {{deviceId: string, channels: 1|2}|null} [capture]
 * @property {number} [jitterBufferMs] fixed playback buffer; 10 for f32 and 60 for opus by default
 * @property {{minMs?: number, maxMs?: number}} [adaptiveJitterBuffer] opus only, instead of jitterBufferMs
 * @property {{mode?: "live"|"queued", maxExtraMs?: number}} [playbackQueue] "live" (the default)
 *   trims standing latency beyond the jitter buffer and maxExtraMs (Opus: a backlog beyond NetEq's
 *   target, after a stall); "queued" plays all
 */

/**
 * @typedef {Object} Level
 * @property {number} level RMS level over the last 50 ms, dBFS (-108 for silence)
 * @property {number} peak peak over the last 50 ms, dBFS
 */

/**
 * @typedef {Object} LevelsDetail
 * @property {Level[]} rx playback channels (what the page sent, as the listener hears it)
 * @property {Level[]} tx capture channels
 */

/**
 * @typedef {Object} CaptureDetail
 * @property {Float32Array} samples interleaved samples, whole frames
 * @property {number} channels
 * @property {number} sampleRate
 * @property {number} frames
 */

/**
 * @typedef {Object} SidetoneOptions
 * @property {boolean} gate key down (true) or up (false)
 * @property {number} [toneHz] kept from the previous call when left out (700 at first)
 * @property {number} [levelPercent] 0-100; kept from the previous call when left out (50 at first)
 */

/**
 * @typedef {Object} ComPort
 * @property {string} com port name (COM7, or /dev/ttyUSB0 on Linux)
 * @property {string|null} vid USB vendor id, 4 lower-case hex digits
 * @property {string|null} pid USB product id
 * @property {number|null} interface USB interface number of a composite device's function
 * @property {string|null} serialNumber
 * @property {string|null} manufacturer
 * @property {string|null} product the name the USB device reports
 * @property {string} hardwareId
 * @property {string} friendlyName
 */

const PATHS = /** @type {const} */ (["control", "audio", "sidetone"]);
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/** @typedef {"control"|"audio"|"sidetone"} ChannelPath */

/**
 * A call waiting for its reply.
 * @typedef {Object} PendingReply
 * @property {(reply: any) => void} resolve
 * @property {(error: BridgeError) => void} reject
 * @property {string} cmd
 */

function randomSession() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/**
 * A promise that `start(resolve, reject)` settles, or that rejects with `onTimeout()`'s error
 * when it has not settled within ms; settling clears the timer.
 * @template T
 * @param {number} ms
 * @param {(resolve: (value: T) => void, reject: (error: any) => void) => void} start
 * @param {() => Error} onTimeout
 * @returns {Promise<T>}
 */
function withTimeout(ms, start, onTimeout) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(onTimeout()), ms);
    start(
      (value) => { clearTimeout(timer); resolve(value); },
      (error) => { clearTimeout(timer); reject(error); },
    );
  });
}

/**
 * The error for a reply that is not "ok" (or not JSON at all).
 * @param {any} reply the parsed reply, null when it was not JSON
 * @param {string} cmd
 */
function replyError(reply, cmd) {
  return new BridgeError(reply?.code ?? "UNKNOWN", reply?.message ?? "The bridge reported an error.", { cmd, reply });
}

/**
 * Connects to the bridge: opens /control.ws, /audio.ws and /sidetone.ws with one session and
 * resolves once all three are open and the bridge has told its state.
 * Rejects with BridgeError code BRIDGE_NOT_RUNNING when nothing answers on the port, or
 * ORIGIN_REFUSED when the bridge answers but refuses this page's origin.
 * @param {ConnectOptions} [options]
 * @returns {Promise<TarvioBridge>}
 */
export async function connect(options = {}) {
  const bridge = new TarvioBridge(options);
  await bridge.open();
  return bridge;
}

/**
 * One page's connection to the bridge.
 *
 * Events (all `CustomEvent`s; the payload is in `event.detail`):
 * - bridge events, detail = the bridge's event object: "state_changed", "audio_claim",
 *   "levels" (see LevelsDetail), "decoder_stats", "audio_closed", "buffering", "playing", "underrun",
 *   "devices_changed" (see DevicesChangedDetail), "audio_service" (see AudioServiceDetail);
 * - "capture": captured audio, detail = CaptureDetail;
 * - "connected": detail {reconnected: boolean};
 * - "disconnected": detail {code: number, reason: string} (a WebSocket close code);
 * - "reconnecting": detail {attempt: number, delayMs: number, error: BridgeError|null};
 * - "message": every control message that is not a reply, detail = the object.
 */
export class TarvioBridge extends EventTarget {
  /** @type {Record<ChannelPath, WebSocket|null>} */
  #ws = { control: null, audio: null, sidetone: null };
  #nextId = 1;
  /** @type {Map<number, PendingReply>} control replies, by the command's id */
  #pending = new Map();
  #nextSidetoneId = 1;
  /** @type {Map<number, PendingReply>} sidetone replies, which come in the order of the messages */
  #sidetonePending = new Map();
  /** @type {Set<string>} monitor topics to subscribe again after a reconnection */
  #topics = new Set();
  #tone = { toneHz: 700, levelPercent: 50 };
  /** @type {ReturnType<typeof setTimeout>|undefined} */
  #retryTimer = undefined;
  #generation = 0;
  /** @type {ArrayBuffer[]|null} captured audio held while an openAudio awaits its reply */
  #captureHeld = null;
  #opensPending = 0;

  /** @param {ConnectOptions} [options] */
  constructor(options = {}) {
    super();
    /** @type {Required<ConnectOptions>} */
    this.options = {
      port: options.port ?? DEFAULT_PORT,
      host: options.host ?? "127.0.0.1",
      session: options.session ?? randomSession(),
      reconnect: options.reconnect ?? true,
      reconnectMinMs: options.reconnectMinMs ?? 250,
      reconnectMaxMs: options.reconnectMaxMs ?? 5000,
      connectTimeoutMs: options.connectTimeoutMs ?? 5000,
      requestTimeoutMs: options.requestTimeoutMs ?? 15000,
    };
    /** @type {string} */
    this.session = this.options.session;
    /** @type {"idle"|"connecting"|"connected"|"reconnecting"|"closed"} */
    this.status = "idle";
    /** @type {Record<string, any>|null} the bridge's state object, kept current from state_changed events */
    this.state = null;
    /** @type {boolean} whether this page holds the audio claim (its open_audio came last) */
    this.audioClaim = false;
    /** @type {Record<string, any>|null} the reply of the last successful openAudio while that stream is open */
    this.stream = null;
    /** @type {number} reconnections so far */
    this.reconnects = 0;
    /** @type {FollowsDefault|null} from the last getState() or selectDevices() reply */
    this.followsDefault = null;
    /** @type {DeviceInfo[]|null} the device list of the last "devices_changed" event */
    this.devices = null;
    /** @type {boolean} false from an "audio_service" event saying the sound server is away until one says it is back */
    this.audioServiceAvailable = true;
  }

  /** The page-visible base URL of the bridge, e.g. ws://127.0.0.1:5999 */
  get url() {
    return `ws://${this.options.host}:${this.options.port}`;
  }

  /**
   * Opens the three connections (see connect()). Safe to call once.
   * @returns {Promise<void>}
   */
  async open() {
    if (this.status !== "idle") throw new BridgeError("CLOSED", "open() was already called.");
    this.status = "connecting";
    try {
      await this.#openConnections();
    } catch (err) {
      this.status = "closed";
      throw err;
    }
    this.status = "connected";
    this.#emit("connected", { reconnected: false });
  }

  /** Closes every connection and stops reconnecting. Pending calls reject with CLOSED. */
  close() {
    this.status = "closed";
    clearTimeout(this.#retryTimer);
    this.#generation++;
    this.#dropConnections();
    this.#failPending("CLOSED", "The connection to the bridge was closed by the page.");
  }

  // ---- control commands -------------------------------------------------------------------

  /**
   * Sends any control command and resolves with the bridge's reply object (status "ok").
   * @param {string} cmd
   * @param {object} [args] arguments, at the top level of the message
   * @returns {Promise<any>}
   */
  request(cmd, args = {}) {
    const ws = this.#connected("control");
    if (!ws) {
      return Promise.reject(new BridgeError("NOT_CONNECTED", `Not connected to the bridge (${this.status}); "${cmd}" was not sent.`, { cmd }));
    }
    const id = this.#nextId++;
    return this.#awaitReply(this.#pending, id, cmd, `The bridge did not answer "${cmd}" within ${this.options.requestTimeoutMs} ms.`,
      () => ws.send(JSON.stringify({ ...args, cmd, id })));
  }

  /** @returns {Promise<{version: string}>} */
  getVersion() { return this.request("get_version"); }

  /** @returns {Promise<{backends: {id: string, name: string}[], current: string}>} */
  listAudioBackends() { return this.request("list_audio_backends"); }

  /**
   * Switches the audio backend; an open stream is reopened on the new one.
   * @param {string} backend an id from listAudioBackends()
   * @returns {Promise<{backend: string}>}
   */
  selectBackend(backend) { return this.request("select_backend", { backend }); }

  /** @returns {Promise<{devices: DeviceInfo[]}>} render devices first, then capture devices */
  listAudioDevices() { return this.request("list_audio_devices"); }

  /** @returns {Promise<{state: Record<string, any>, followsDefault: FollowsDefault}>} */
  async getState() { return this.#keepFollowsDefault(await this.request("get_state")); }

  /**
   * Chooses the devices the bridge remembers; captureDeviceId null goes back to the default, and
   * followsDefault {playback: true} (or capture) drops that direction's choice so it follows the
   * system default again (not together with a device id for the same direction).
   * @param {{playbackDeviceId?: string, captureDeviceId?: string|null, followsDefault?: Partial<FollowsDefault>}} devices
   * @returns {Promise<{state: Record<string, any>, followsDefault: FollowsDefault}>}
   */
  async selectDevices(devices) { return this.#keepFollowsDefault(await this.request("select_devices", devices)); }

  /** @param {any} reply */
  #keepFollowsDefault(reply) {
    if (reply?.followsDefault) this.followsDefault = reply.followsDefault;
    return reply;
  }

  /**
   * Opens the audio stream and takes the audio claim for this page (only the page whose
   * openAudio came last drives audio). Resolves with the opened formats.
   * @param {OpenAudioOptions} options
   * @returns {Promise<any>}
   */
  async openAudio(options) {
    // Captured audio of the new stream can overtake the reply on its own connection; it is held
    // until the reply tells its channel count.
    this.#captureHeld ??= [];
    this.#opensPending++;
    try {
      const reply = await this.request("open_audio", options);
      this.stream = reply;
      return reply;
    } finally {
      if (--this.#opensPending === 0) {
        const held = this.#captureHeld ?? [];
        this.#captureHeld = null;
        for (const data of held) this.#onAudioMessage(data);
      }
    }
  }

  /** Closes the audio stream. The claim stays with this page. @returns {Promise<object>} */
  async closeAudio() {
    const reply = await this.request("close_audio");
    this.stream = null;
    return reply;
  }

  /** @returns {Promise<any>} playback statistics: open, codec, underruns, jitter buffer delays */
  getPlaybackStats() { return this.request("get_playback_stats"); }

  /**
   * Sets the playback buffer: a fixed size, or an adaptive one for opus streams.
   * @param {{jitterBufferMs: number}|{adaptiveJitterBuffer: {minMs?: number, maxMs?: number}}} setting
   * @returns {Promise<{jitterBufferMs: number, adaptiveJitterBuffer: object|null}>}
   */
  setJitterBuffer(setting) { return this.request("set_jitter_buffer", setting); }

  /**
   * @param {{playback?: boolean, capture?: boolean}} mute
   * @returns {Promise<{playbackMuted: boolean, captureMuted: boolean}>}
   */
  setMute(mute) { return this.request("set_mute", mute); }

  /**
   * Subscribes to "levels" events (every 50 ms) or "decoder_stats" events (every 250 ms).
   * Subscriptions are renewed after a reconnection.
   * @param {"levels"|"decoder_stats"} topic
   * @param {boolean} [enable=true]
   * @returns {Promise<{topic: string, enable: boolean}>}
   */
  async monitor(topic, enable = true) {
    const reply = await this.request("monitor", { topic, enable });
    if (enable) this.#topics.add(topic); else this.#topics.delete(topic);
    return reply;
  }

  /**
   * Lists the serial ports with their USB identity, optionally only one vendor (and product).
   * @param {{vid?: string, pid?: string}} [filter]
   * @returns {Promise<{ports: ComPort[]}>}
   */
  scanComPorts(filter = {}) { return this.request("scan_com_ports", filter); }

  // ---- audio ------------------------------------------------------------------------------

  /**
   * Sends interleaved float PCM (at the opened rate and playback channel count) for playback.
   * Returns false when it could not be sent (not connected); the bridge itself drops audio
   * from a page that does not hold the claim or while no stream is open.
   * @param {Float32Array} samples
   * @returns {boolean}
   */
  sendPcm(samples) {
    if (!(samples instanceof Float32Array)) throw new TypeError("sendPcm takes a Float32Array.");
    const channels = this.stream?.playback?.channels;
    if (channels && samples.length % channels !== 0) {
      throw new RangeError(`sendPcm: ${samples.length} samples are not whole frames of ${channels} channels.`);
    }
    let bytes;
    if (LITTLE_ENDIAN) {
      bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
    } else {
      const view = new DataView(new ArrayBuffer(samples.length * 4));
      samples.forEach((v, i) => view.setFloat32(i * 4, v, true));
      bytes = new Uint8Array(view.buffer);
    }
    return this.#sendBinary(bytes);
  }

  /**
   * Sends one Opus packet with its RTP sequence number and timestamp (48 kHz clock).
   * @param {number} seq sequence number; wraps at 65536
   * @param {number} timestamp RTP timestamp; wraps at 2^32
   * @param {Uint8Array|ArrayBuffer} packet one Opus packet
   * @returns {boolean} false when not connected
   */
  sendOpus(seq, timestamp, packet) {
    const payload = packet instanceof Uint8Array ? packet : new Uint8Array(packet);
    const message = new Uint8Array(6 + payload.length);
    const view = new DataView(message.buffer);
    view.setUint16(0, seq & 0xffff, true);
    view.setUint32(2, timestamp >>> 0, true);
    message.set(payload, 6);
    return this.#sendBinary(message);
  }

  /** Bytes queued on the audio connection and not yet sent; use it to pace playback. */
  get audioBufferedAmount() {
    return this.#ws.audio?.bufferedAmount ?? 0;
  }

  /**
   * Keys the bridge's local sidetone (mixed into playback on the PC, without network delay).
   * Needs the audio claim.
   * @param {SidetoneOptions} options
   * @returns {Promise<object>}
   */
  sidetone({ gate, toneHz, levelPercent }) {
    if (toneHz !== undefined) this.#tone.toneHz = toneHz;
    if (levelPercent !== undefined) this.#tone.levelPercent = levelPercent;
    const ws = this.#connected("sidetone");
    if (!ws) {
      return Promise.reject(new BridgeError("NOT_CONNECTED", `Not connected to the bridge (${this.status}); sidetone was not sent.`, { cmd: "sidetone" }));
    }
    const message = JSON.stringify({ cmd: "sidetone", gate: !!gate, ...this.#tone });
    return this.#awaitReply(this.#sidetonePending, this.#nextSidetoneId++, "sidetone", "The bridge did not answer the sidetone message.",
      () => ws.send(message));
  }

  // ---- replies ------------------------------------------------------------------------------

  /**
   * Sends a message and waits for its reply, filed under key in pending until #settle takes it;
   * rejects with TIMEOUT (and forgets the key) when none comes within requestTimeoutMs.
   * @param {Map<number, PendingReply>} pending
   * @param {number} key
   * @param {string} cmd
   * @param {string} timeoutMessage
   * @param {() => void} send
   * @returns {Promise<any>}
   */
  #awaitReply(pending, key, cmd, timeoutMessage, send) {
    return withTimeout(this.options.requestTimeoutMs, (resolve, reject) => {
      pending.set(key, { resolve, reject, cmd });
      send();
    }, () => {
      pending.delete(key);
      return new BridgeError("TIMEOUT", timeoutMessage, { cmd });
    });
  }

  /**
   * Settles the call filed under key with a reply: "ok" resolves, anything else rejects.
   * @param {Map<number, PendingReply>} pending
   * @param {number|undefined} key
   * @param {any} reply
   */
  #settle(pending, key, reply) {
    if (key === undefined) return;
    const p = pending.get(key);
    if (!p) return;
    pending.delete(key);
    if (reply?.status === "ok") p.resolve(reply);
    else p.reject(replyError(reply, p.cmd));
  }

  /**
   * @param {string} code
   * @param {string} message
   */
  #failPending(code, message) {
    for (const pending of [this.#pending, this.#sidetonePending]) {
      for (const [key, p] of pending) {
        pending.delete(key);
        p.reject(new BridgeError(code, message, { cmd: p.cmd }));
      }
    }
  }

  // ---- connection handling -----------------------------------------------------------------

  /**
   * @param {string} type
   * @param {any} detail
   */
  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /**
   * The connection of path while connected and open, else null.
   * @param {ChannelPath} path
   */
  #connected(path) {
    const ws = this.#ws[path];
    return this.status === "connected" && ws && ws.readyState === 1 ? ws : null;
  }

  /**
   * @param {Uint8Array} bytes
   * @returns {boolean}
   */
  #sendBinary(bytes) {
    const ws = this.#connected("audio");
    if (!ws) return false;
    ws.send(/** @type {Uint8Array<ArrayBuffer>} */ (bytes));
    return true;
  }

  /**
   * Opens one WebSocket; rejects with a BridgeError carrying the failure's cause.
   * @param {ChannelPath} path
   * @returns {Promise<WebSocket>}
   */
  #openConnection(path) {
    const url = `${this.url}/${path}.ws?session=${encodeURIComponent(this.session)}`;
    /** @type {WebSocket|undefined} */
    let ws;
    return withTimeout(this.options.connectTimeoutMs, (resolve, reject) => {
      try {
        ws = new WebSocket(url);
      } catch (err) {
        reject(new BridgeError("BRIDGE_NOT_RUNNING", `Cannot open ${url}: ${/** @type {Error} */ (err).message}`));
        return;
      }
      const opening = ws;
      opening.binaryType = "arraybuffer";
      opening.onopen = () => resolve(opening);
      opening.onerror = () => {}; // the close that follows carries what there is to know
      opening.onclose = (ev) => reject(new BridgeError("HANDSHAKE_FAILED", `${url} closed before opening (code ${ev.code}).`));
    }, () => {
      ws?.close();
      return new BridgeError("BRIDGE_NOT_RUNNING", `${url} did not open within ${this.options.connectTimeoutMs} ms.`);
    });
  }

  /**
   * Tells a bridge that is not running from one that refuses this page: a browser shows
   * both as the same failed WebSocket, but a plain no-cors request gets through to a
   * running bridge (whatever it answers) and fails only when nothing listens.
   * @returns {Promise<BridgeError>}
   */
  async #diagnose() {
    const where = `${this.options.host}:${this.options.port}`;
    const origin = globalThis.origin ?? globalThis.location?.origin ?? "(unknown)"; // "null" in a sandboxed frame
    let answered = false;
    try {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), this.options.connectTimeoutMs);
      await fetch(`http://${where}/`, { mode: "no-cors", cache: "no-store", signal: ctl.signal });
      clearTimeout(timer);
      answered = true;
    } catch {
      answered = false;
    }
    if (answered) {
      return new BridgeError("ORIGIN_REFUSED",
        `The bridge at ${where} is running but refused this page's origin "${origin}". ` +
        "It accepts pages from http://localhost and http://127.0.0.1 (any port) and the Tarvio web application; " +
        "sandboxed frames and file: or data: pages (origin \"null\") are refused.");
    }
    return new BridgeError("BRIDGE_NOT_RUNNING",
      `The Tarvio Bridge is not running: nothing answers on ${where}. Start the bridge and try again.`);
  }

  /** Opens a fresh set of the three connections and installs their handlers. */
  async #openConnections() {
    const generation = ++this.#generation;
    /** @type {Partial<Record<ChannelPath, WebSocket>>} */
    const opened = {};
    /** @type {Record<ChannelPath, WebSocket>} */
    let connections;
    try {
      // Control first: its first messages (state and claim) must be caught from the start.
      const control = await this.#openConnection("control");
      opened.control = control;
      const ready = this.#awaitInitialEvents(control);
      ready.catch(() => {}); // awaited below; a failure of the other two connections comes first
      const [audio, sidetone] = await Promise.all([this.#openConnection("audio"), this.#openConnection("sidetone")]);
      opened.audio = audio;
      opened.sidetone = sidetone;
      connections = { control, audio, sidetone };
      await ready;
    } catch (err) {
      for (const ws of Object.values(opened)) ws.close();
      if (err instanceof BridgeError && (err.code === "HANDSHAKE_FAILED" || err.code === "BRIDGE_NOT_RUNNING")) {
        throw await this.#diagnose();
      }
      throw err;
    }
    if (generation !== this.#generation) {
      for (const ws of Object.values(connections)) ws.close();
      throw new BridgeError("CLOSED", "The connection to the bridge was closed by the page.");
    }
    this.#ws = connections;
    for (const path of PATHS) {
      const ws = connections[path];
      ws.onclose = (ev) => this.#onConnectionClosed(generation, ev);
      ws.onerror = () => {};
    }
    connections.control.onmessage = (ev) => this.#onControlMessage(ev.data);
    connections.audio.onmessage = (ev) => this.#onAudioMessage(ev.data);
    connections.sidetone.onmessage = (ev) => this.#onSidetoneMessage(ev.data);
  }

  /**
   * Resolves once the bridge's greeting (state_changed, then audio_claim) has arrived.
   * @param {WebSocket} control
   * @returns {Promise<void>}
   */
  #awaitInitialEvents(control) {
    return new Promise((resolve, reject) => {
      let sawState = false;
      control.onmessage = (ev) => {
        this.#onControlMessage(ev.data);
        const msg = safeParse(ev.data);
        if (msg?.event === "state_changed") sawState = true;
        if (msg?.event === "audio_claim" && sawState) resolve();
      };
      control.onclose = (ev) => reject(new BridgeError("DISCONNECTED", `The bridge closed the control connection (code ${ev.code}).`));
    });
  }

  #dropConnections() {
    for (const path of PATHS) {
      const ws = this.#ws[path];
      if (ws) {
        ws.onclose = null;
        ws.onmessage = null;
        try { ws.close(); } catch { /* already closed */ }
      }
      this.#ws[path] = null;
    }
  }

  /**
   * @param {number} generation
   * @param {CloseEvent} ev
   */
  #onConnectionClosed(generation, ev) {
    if (generation !== this.#generation || this.status === "closed") return;
    // The three connections live and die together: one lost means the bridge went away
    // or dropped this page, and a fresh set is the only consistent state.
    this.#generation++;
    this.#dropConnections();
    this.stream = null;
    this.audioClaim = false;
    this.#failPending("DISCONNECTED", `The connection to the bridge was lost (code ${ev.code}${ev.reason ? ": " + ev.reason : ""}).`);
    this.#emit("disconnected", { code: ev.code, reason: ev.reason });
    if (!this.options.reconnect) {
      this.status = "closed";
      return;
    }
    this.status = "reconnecting";
    this.#scheduleReconnect(1, null);
  }

  /**
   * @param {number} attempt
   * @param {unknown} error why the last attempt failed; null for the first
   */
  #scheduleReconnect(attempt, error) {
    const { reconnectMinMs, reconnectMaxMs } = this.options;
    const base = Math.min(reconnectMaxMs, reconnectMinMs * 2 ** (attempt - 1));
    const delayMs = Math.round(base * (0.75 + Math.random() * 0.5));
    this.#emit("reconnecting", { attempt, delayMs, error });
    this.#retryTimer = setTimeout(async () => {
      if (this.status !== "reconnecting") return;
      try {
        await this.#openConnections();
      } catch (err) {
        if (this.status === "reconnecting") this.#scheduleReconnect(attempt + 1, err);
        return;
      }
      if (this.status !== "reconnecting") return;
      this.status = "connected";
      this.reconnects++;
      for (const topic of this.#topics) {
        this.request("monitor", { topic, enable: true }).catch(() => {});
      }
      this.#emit("connected", { reconnected: true });
    }, delayMs);
  }

  /** @param {unknown} data */
  #onControlMessage(data) {
    const msg = safeParse(data);
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.event === "string" && !("status" in msg)) {
      if (msg.event === "state_changed") this.state = msg.state;
      if (msg.event === "audio_claim") {
        this.audioClaim = !!msg.audioClaim;
        if (!this.audioClaim) this.stream = null;
      }
      if (msg.event === "audio_closed") this.stream = null;
      if (msg.event === "devices_changed" && Array.isArray(msg.devices)) this.devices = msg.devices;
      if (msg.event === "audio_service") this.audioServiceAvailable = msg.available !== false;
      this.#emit(msg.event, msg);
      this.#emit("message", msg);
      return;
    }
    // Replies come back in request order; one without an id (malformed request) answers the oldest.
    // One whose command already timed out answers nothing: it must not settle a newer command.
    const id = msg.id === undefined || msg.id === null ? this.#pending.keys().next().value : msg.id;
    this.#settle(this.#pending, id, msg);
  }

  /** @param {unknown} data */
  #onAudioMessage(data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < 4) return;
    if (this.#captureHeld) {
      this.#captureHeld.push(data);
      return;
    }
    const channels = this.stream?.capture?.channels ?? 1;
    const samples = LITTLE_ENDIAN ? new Float32Array(data, 0, data.byteLength >> 2) : decodeFloats(data);
    this.#emit("capture", {
      samples,
      channels,
      sampleRate: this.stream?.sampleRate ?? 0,
      frames: Math.floor(samples.length / channels),
    });
  }

  /** @param {unknown} data */
  #onSidetoneMessage(data) {
    this.#settle(this.#sidetonePending, this.#sidetonePending.keys().next().value, safeParse(data));
  }
}

/**
 * @param {unknown} text
 * @returns {any} the parsed JSON, or null when it is not JSON
 */
function safeParse(text) {
  try {
    return JSON.parse(/** @type {string} */ (text));
  } catch {
    return null;
  }
}

/** @param {ArrayBuffer} buffer */
function decodeFloats(buffer) {
  const view = new DataView(buffer);
  const out = new Float32Array(buffer.byteLength >> 2);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

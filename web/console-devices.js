// @ts-check
// The console's backend and device pickers: they show the bridge's device list and its
// selection ("System default" where a direction follows the default), send the user's choice,
// and stand empty while the backend's sound server is away.

/** Picker value of "System default": the direction follows the system's default device. */
export const SYSTEM_DEFAULT = "@default";

/**
 * @typedef {import("./tarvio-bridge.js").DeviceInfo} DeviceInfo
 * @typedef {import("./tarvio-bridge.js").FollowsDefault} FollowsDefault
 * @typedef {"playback"|"capture"} Direction
 */

/**
 * @typedef {Object} DevicePickersOptions
 * @property {import("./tarvio-bridge.js").TarvioBridge} bridge
 * @property {{backend: HTMLSelectElement, playback: HTMLSelectElement, capture: HTMLSelectElement}} elements
 * @property {(message: string) => void} serviceDown the sound server went away (the pickers say so already)
 * @property {() => void} serviceUp it is back
 * @property {() => void} stopSending before the backend is switched
 * @property {(codec: "f32"|"opus") => Promise<unknown>} reopen opens the open stream again, on the new selection
 * @property {(error: any) => void} logError
 */

/**
 * @param {HTMLSelectElement} select
 * @param {{value: string, label: string}[]} options
 * @param {string} selected
 */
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

export class DevicePickers {
  #options;
  /** the backend the pickers show */
  #backend = "";
  /** @type {DeviceInfo[]} its last device list, as list_audio_devices gives it */
  #devices = [];
  /** @type {Map<string, string>} device id → name */
  #names = new Map();
  /**
   * The bridge's selection as the pickers show it: a device id or SYSTEM_DEFAULT; noCapture when
   * the user wants no capture in the stream (a choice of this page, not the bridge's).
   * followsDefault is null where the bridge does not report it (no "System default" then).
   */
  #selection = { playback: "", capture: "", noCapture: false, followsDefault: /** @type {FollowsDefault|null} */ (null) };
  /** the sound server of the current backend is down, as far as the page knows */
  #serviceDown = false;
  #refreshing = false;
  #refreshAgain = false;
  /** @type {AbortController|null} */
  #listening = null;

  /** @param {DevicePickersOptions} options */
  constructor(options) {
    this.#options = options;
  }

  /** Listens to the pickers. */
  start() {
    this.stop();
    this.#listening = new AbortController();
    const { signal } = this.#listening;
    const { backend, playback, capture } = this.#options.elements;
    backend.addEventListener("change", () => this.#onBackendChange(), { signal });
    playback.addEventListener("change", () => this.#onPickerChange("playback"), { signal });
    capture.addEventListener("change", () => this.#onPickerChange("capture"), { signal });
  }

  stop() {
    this.#listening?.abort();
    this.#listening = null;
  }

  /** Whether the current backend's sound server is down, as far as the page knows. */
  get serviceIsDown() {
    return this.#serviceDown;
  }

  /** Whether the user wants capture in the stream. */
  get wantsCapture() {
    return this.#options.elements.capture.value !== "";
  }

  /** @param {string} id a device id */
  nameOf(id) {
    return this.#names.get(id) ?? id;
  }

  /**
   * The device id a picker stands for in open_audio: "System default" is today's default.
   * @param {Direction} dir
   */
  deviceIdOf(dir) {
    const value = this.#options.elements[dir].value;
    if (value !== SYSTEM_DEFAULT) return value;
    const direction = dir === "playback" ? "render" : "capture";
    const state = this.#options.bridge.state?.[dir];
    return this.#devices.find((d) => d.direction === direction && d.isDefault)?.deviceId ?? state?.deviceId ?? "";
  }

  /** A fresh connection: the sound server counts as up until the bridge says otherwise. */
  resetService() {
    this.#serviceCameBack();
  }

  async loadBackends() {
    const { backends, current } = await this.#options.bridge.listAudioBackends();
    this.#backend = current;
    fillSelect(this.#options.elements.backend, backends.map((x) => ({ value: x.id, label: x.name })), current);
  }

  /** Lists the devices and shows them with the bridge's selection; says so when the server is down. */
  async loadDevices() {
    const { bridge } = this.#options;
    let devices;
    try {
      ({ devices } = await bridge.listAudioDevices());
    } catch (err) {
      const { code, message } = /** @type {import("./tarvio-bridge.js").BridgeError} */ (err);
      if (code === "AUDIO_SERVICE_UNAVAILABLE") { this.serviceWentDown(message); return; }
      throw err;
    }
    this.#takeSelection(await bridge.getState());
    this.#serviceCameBack();
    this.#show(devices);
  }

  /** @param {import("./tarvio-bridge.js").DevicesChangedDetail} detail a "devices_changed" event */
  devicesChanged(detail) {
    // While the server is away the list is empty; "audio_service" says when it is back.
    if (detail.backend !== this.#backend || this.#serviceDown) return;
    this.#show(detail.devices ?? []);
  }

  /** @param {import("./tarvio-bridge.js").AudioServiceDetail} detail an "audio_service" event */
  audioServiceChanged(detail) {
    if (detail.backend !== this.#backend) return;
    if (detail.available) {
      this.#serviceCameBack();
      this.loadDevices().catch(this.#options.logError);
    } else {
      this.serviceWentDown("The sound server is not running.");
    }
  }

  /** The selection may have changed elsewhere (another page, the tray): asked again, at most once at a time. */
  async stateChanged() {
    if (this.#serviceDown || !this.#devices.length) return;
    if (this.#refreshing) { this.#refreshAgain = true; return; }
    this.#refreshing = true;
    try {
      do {
        this.#refreshAgain = false;
        const reply = await this.#options.bridge.getState();
        if (this.#serviceDown) continue;
        this.#takeSelection(reply);
        this.#show(this.#devices);
      } while (this.#refreshAgain);
    } catch {
      // disconnected meanwhile: the reconnection lists everything again
    } finally {
      this.#refreshing = false;
    }
  }

  /**
   * The sound server went away: no device pickers that would show what was.
   * @param {string} message
   */
  serviceWentDown(message) {
    this.#serviceDown = true;
    this.#devices = [];
    for (const select of [this.#options.elements.playback, this.#options.elements.capture]) {
      fillSelect(select, [{ value: "", label: "— sound server not running —" }], "");
    }
    this.#options.serviceDown(message || "The sound server is not running.");
  }

  #serviceCameBack() {
    if (!this.#serviceDown) return;
    this.#serviceDown = false;
    this.#options.serviceUp();
  }

  /**
   * Takes the selection from a get_state or select_devices reply.
   * @param {{state: Record<string, any>, followsDefault: FollowsDefault|undefined}} reply
   */
  #takeSelection({ state, followsDefault }) {
    this.#selection.followsDefault = followsDefault ?? null;
    for (const dir of /** @type {const} */ (["playback", "capture"])) {
      this.#selection[dir] = followsDefault?.[dir] ? SYSTEM_DEFAULT : state?.[dir]?.deviceId ?? "";
    }
  }

  /**
   * Fills the pickers from a device list, keeping the selection.
   * @param {DeviceInfo[]} devices
   */
  #show(devices) {
    const selection = this.#selection;
    this.#devices = devices;
    this.#names.clear();
    for (const d of devices) this.#names.set(d.deviceId, d.name);
    /** @param {DeviceInfo} d */
    const label = (d) => d.name + (d.isDefault ? " (default)" : "");
    /** @param {"render"|"capture"} dir */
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
        opts.push({ value: chosen, label: `${this.#names.get(chosen) ?? chosen} (not present)` });
      }
      return { list, opts };
    };
    const pb = options("render");
    const cap = options("capture");
    // Without a reported selection (older bridges), the default device is shown as chosen.
    /** @param {DeviceInfo[]} list */
    const fallback = (list) => list.find((d) => d.isDefault)?.deviceId ?? list[0]?.deviceId ?? "";
    fillSelect(this.#options.elements.playback, pb.opts, selection.playback || fallback(pb.list));
    fillSelect(this.#options.elements.capture, [{ value: "", label: "(no capture)" }, ...cap.opts],
      selection.noCapture ? "" : selection.capture || fallback(cap.list));
  }

  async #onBackendChange() {
    const { bridge, elements, stopSending, logError } = this.#options;
    try {
      stopSending();
      const { backend } = await bridge.selectBackend(elements.backend.value);
      this.#backend = backend ?? elements.backend.value;
      await this.loadDevices();
    } catch (err) {
      logError(err);
    }
  }

  /** @param {Direction} dir */
  async #onPickerChange(dir) {
    const { bridge, elements, reopen, logError } = this.#options;
    const value = elements[dir].value;
    if (dir === "capture") this.#selection.noCapture = value === "";
    try {
      if (value === SYSTEM_DEFAULT) {
        this.#takeSelection(await bridge.selectDevices({ followsDefault: { [dir]: true } }));
      } else if (value !== "") {
        this.#takeSelection(await bridge.selectDevices(dir === "playback" ? { playbackDeviceId: value } : { captureDeviceId: value }));
      }
      if (bridge.stream) await reopen(bridge.stream.playback.codec);
    } catch (err) {
      const { code, message } = /** @type {import("./tarvio-bridge.js").BridgeError} */ (err);
      if (code === "AUDIO_SERVICE_UNAVAILABLE") this.serviceWentDown(message);
      else logError(err);
    }
  }
}

// @ts-check
// The console's sidetone key: held with the pointer or the space or Enter key, it keys the
// bridge's local tone at the chosen pitch and level.

export class SidetoneKey {
  #bridge;
  #button;
  #hz;
  #level;
  #status;
  #keyed = false;
  /** @type {AbortController|null} */
  #listening = null;

  /**
   * @param {import("./tarvio-bridge.js").TarvioBridge} bridge
   * @param {{button: HTMLButtonElement, hz: HTMLInputElement, level: HTMLInputElement, status: HTMLElement}} elements
   */
  constructor(bridge, { button, hz, level, status }) {
    this.#bridge = bridge;
    this.#button = button;
    this.#hz = hz;
    this.#level = level;
    this.#status = status;
  }

  /** Listens to the key button. */
  start() {
    this.stop();
    this.#listening = new AbortController();
    const { signal } = this.#listening;
    const button = this.#button;
    button.addEventListener("pointerdown", (e) => { button.setPointerCapture?.(e.pointerId); this.#key(true); }, { signal });
    button.addEventListener("pointerup", () => this.#key(false), { signal });
    button.addEventListener("pointercancel", () => this.#key(false), { signal });
    button.addEventListener("keydown", (e) => {
      if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); this.#key(true); }
    }, { signal });
    button.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") this.#key(false); }, { signal });
    button.addEventListener("blur", () => this.#key(false), { signal });
  }

  stop() {
    this.#listening?.abort();
    this.#listening = null;
  }

  /** @param {boolean} gate */
  async #key(gate) {
    if (gate === this.#keyed) return;
    this.#keyed = gate;
    this.#button.classList.toggle("down", gate);
    try {
      await this.#bridge.sidetone({ gate, toneHz: Number(this.#hz.value), levelPercent: Number(this.#level.value) });
      this.#status.textContent = gate ? "key down" : "key up";
    } catch (err) {
      const { code, message } = /** @type {import("./tarvio-bridge.js").BridgeError} */ (err);
      this.#status.textContent = `${code}: ${message}`;
    }
  }
}

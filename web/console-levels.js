// @ts-check
// The console's levels monitor: the meters, the level history and the readouts beside them. Fed
// by the bridge's "levels" events and redrawn on a timer as well, so the graph keeps scrolling
// and the meters fall when the events stop.
import { LevelHistory, drawMeters, formatDb } from "./console-view.js";

/** @typedef {import("./console-view.js").Level} Level */

export class LevelsMonitor {
  #history = new LevelHistory(10);
  /** @type {ReturnType<typeof setInterval>|undefined} */
  #timer = undefined;
  #canvas;
  #rx;
  #tx;
  #connected;

  /**
   * @param {{canvas: HTMLCanvasElement, rx: HTMLElement, tx: HTMLElement}} elements the meters and
   *   the playback and capture readouts
   * @param {() => boolean} connected whether the page is connected, for what the empty meters say
   */
  constructor({ canvas, rx, tx }, connected) {
    this.#canvas = canvas;
    this.#rx = rx;
    this.#tx = tx;
    this.#connected = connected;
  }

  start() {
    this.stop();
    this.#timer = setInterval(() => this.#redraw(), 100);
    this.#redraw();
  }

  stop() {
    clearInterval(this.#timer);
    this.#timer = undefined;
  }

  /** @param {{rx: Level[], tx: Level[]}} levels a "levels" event */
  show(levels) {
    this.#history.push(performance.now(), levels);
    showReadout(this.#rx, levels.rx);
    showReadout(this.#tx, levels.tx);
    this.#redraw();
  }

  /** The stream or the connection ended: the meters fall at once rather than at the next event. */
  end() {
    this.#history.gap(performance.now());
    this.#redraw();
  }

  #redraw() {
    const now = performance.now();
    const idle = this.#connected() ? "No stream open" : "Not connected";
    drawMeters(this.#canvas, this.#history, now, idle);
    if (!this.#history.current(now)) {
      showReadout(this.#rx, null);
      showReadout(this.#tx, null);
    }
  }
}

/**
 * Shows levels, "no stream" for an event without channels, "—" for no levels at all.
 * @param {HTMLElement} cell
 * @param {Level[]|null} levels
 */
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

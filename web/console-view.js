// @ts-check
// Drawing and formatting for the bridge console: pure functions of the data the bridge sends,
// kept apart from the wiring in console.js so they can be checked on their own.

/** Lowest level the meters show, dBFS; the bridge reports -108 for silence. */
export const METER_FLOOR_DB = -60;

/**
 * @typedef {{level: number, peak: number}} Level
 * @typedef {{t: number, rx: Level[], tx: Level[]}} LevelSample
 */

/** A levels sample older than this is stale: the bridge stopped sending (gone, or no monitor). */
export const LEVELS_STALE_MS = 300;

/** The last few seconds of levels events, for the history graph. */
export class LevelHistory {
  /** @param {number} [seconds=10] */
  constructor(seconds = 10) {
    this.seconds = seconds;
    /** @type {LevelSample[]} */
    this.samples = [];
  }

  /**
   * @param {number} t time in ms (performance.now())
   * @param {{rx: Level[], tx: Level[]}} levels
   */
  push(t, levels) {
    this.samples.push({ t, rx: levels.rx ?? [], tx: levels.tx ?? [] });
    this.trim(t);
  }

  /**
   * Marks that the levels stopped (stream closed, bridge gone): the graph's line breaks here.
   * @param {number} t time in ms
   */
  gap(t) {
    this.push(t, { rx: [], tx: [] });
  }

  /**
   * Drops what has scrolled off the graph.
   * @param {number} now time in ms
   */
  trim(now) {
    const oldest = now - this.seconds * 1000;
    while (this.samples.length && this.samples[0].t < oldest) this.samples.shift();
  }

  /** @returns {LevelSample|undefined} */
  get latest() {
    return this.samples[this.samples.length - 1];
  }

  /**
   * The levels to show now: the latest sample while it is fresh, else none, so a bridge
   * that stops sending never leaves the meters standing at its last level.
   * @param {number} now time in ms
   * @returns {LevelSample|undefined}
   */
  current(now) {
    const s = this.latest;
    return s && now - s.t <= LEVELS_STALE_MS ? s : undefined;
  }
}

/**
 * Maps a level in dBFS to 0..1 along a meter.
 * @param {number} db
 */
export function meterFraction(db) {
  if (!Number.isFinite(db) || db <= METER_FLOOR_DB) return 0;
  return Math.min(1, (db - METER_FLOOR_DB) / -METER_FLOOR_DB);
}

/**
 * Text for a level: "-9.0" or "silent".
 * @param {number} db
 */
export function formatDb(db) {
  return db <= -108 ? "silent" : `${db.toFixed(1)} dB`;
}

const COLORS = {
  background: "#10151c",
  grid: "#2a3340",
  label: "#a8b3c2",
  rx: "#3ccf7a",
  tx: "#4aa8ff",
  peak: "#ffd24a",
  hot: "#ff5a4a",
};

/**
 * Where the meters' parts lie on a canvas of the given size.
 * @param {number} W
 * @param {number} H
 * @param {number} seconds the history's length
 */
export function meterLayout(W, H, seconds) {
  const barsW = Math.round(W * 0.48);
  const top = 22;
  const labelW = 92;
  // the history graph, with room for its dB labels on the left and its time labels below
  const plot = { x: barsW + 40, y: top, w: 0, h: H - top - 22 };
  plot.w = W - plot.x - 10;
  const dbTicks = [];
  for (let db = 0; db >= METER_FLOOR_DB; db -= 20) dbTicks.push({ db, y: plot.y + plot.h - meterFraction(db) * plot.h });
  const step = seconds > 20 ? 5 : 2;
  const timeTicks = [];
  for (let s = 0; s <= seconds; s += step) timeTicks.push({ s: -s, x: plot.x + plot.w - (s / seconds) * plot.w });
  return { barsW, top, barX: labelW, barW: barsW - labelW - 12, plot, dbTicks, timeTicks };
}

/**
 * Draws the meters: one horizontal bar per channel (RMS fill, peak tick) and, to the right,
 * the peak history of both directions over the last seconds, against a dB and a time axis.
 * @param {HTMLCanvasElement} canvas
 * @param {LevelHistory} history
 * @param {number} now time in ms on the history's clock
 * @param {string} [idleText] what the bars say when there are no levels to show
 */
export function drawMeters(canvas, history, now, idleText = "No stream open") {
  const ctx = /** @type {CanvasRenderingContext2D} */ (canvas.getContext("2d"));
  const W = canvas.width;
  const H = canvas.height;
  const L = meterLayout(W, H, history.seconds);
  ctx.fillStyle = COLORS.background;
  ctx.fillRect(0, 0, W, H);
  ctx.font = "12px sans-serif";
  ctx.textBaseline = "middle";

  const latest = history.current(now) ?? { rx: [], tx: [] };
  const rows = [
    ...latest.rx.map((l, i) => ({ label: `Playback ${channelName(i, latest.rx.length)}`, l, color: COLORS.rx })),
    ...latest.tx.map((l, i) => ({ label: `Capture ${channelName(i, latest.tx.length)}`, l, color: COLORS.tx })),
  ];
  const { barX, barW, top } = L;
  const rowH = rows.length ? Math.min(34, (H - top - 8) / rows.length) : 34;

  // dB scale across the bars
  ctx.fillStyle = COLORS.label;
  ctx.textAlign = "center";
  for (let db = METER_FLOOR_DB; db <= 0; db += 10) {
    const x = barX + meterFraction(db) * barW;
    ctx.fillText(`${db}`, x, 10);
    ctx.fillStyle = COLORS.grid;
    ctx.fillRect(Math.round(x), top - 4, 1, H - top);
    ctx.fillStyle = COLORS.label;
  }
  if (!rows.length) {
    ctx.textAlign = "left";
    ctx.fillText(idleText, barX, top + 17);
  }
  rows.forEach((row, i) => {
    const y = top + i * rowH;
    const h = Math.max(6, rowH - 10);
    ctx.textAlign = "left";
    ctx.fillStyle = COLORS.label;
    ctx.fillText(row.label, 6, y + h / 2);
    ctx.fillStyle = COLORS.grid;
    ctx.fillRect(barX, y, barW, h);
    ctx.fillStyle = row.l.peak > -1 ? COLORS.hot : row.color;
    ctx.fillRect(barX, y, meterFraction(row.l.level) * barW, h);
    if (row.l.peak > METER_FLOOR_DB) {
      ctx.fillStyle = COLORS.peak;
      ctx.fillRect(barX + meterFraction(row.l.peak) * barW - 1, y - 2, 3, h + 4);
    }
  });

  // history: the loudest channel's peak per direction, newest at the right
  const P = L.plot;
  ctx.font = "11px sans-serif";
  ctx.textAlign = "right";
  for (const { db, y } of L.dbTicks) {
    ctx.fillStyle = COLORS.grid;
    ctx.fillRect(P.x, Math.round(y), P.w, 1);
    ctx.fillStyle = COLORS.label;
    ctx.fillText(`${db} dB`, P.x - 4, y);
  }
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const { s, x } of L.timeTicks) {
    ctx.fillStyle = COLORS.grid;
    ctx.fillRect(Math.round(x), P.y, 1, P.h);
    ctx.fillStyle = COLORS.label;
    ctx.fillText(s === 0 ? "now" : `${s} s`, Math.min(x, W - 14), P.y + P.h + 5);
  }
  ctx.font = "12px sans-serif";
  ctx.textBaseline = "middle";
  ctx.textAlign = "left";
  ctx.fillStyle = COLORS.label;
  ctx.fillText("peak:", P.x, 10);
  const legendX = P.x + ctx.measureText("peak: ").width;
  ctx.fillStyle = COLORS.rx;
  ctx.fillText("playback", legendX, 10);
  ctx.fillStyle = COLORS.tx;
  ctx.fillText("capture", legendX + ctx.measureText("playback  ").width, 10);
  history.trim(now);
  ctx.save();
  ctx.beginPath();
  ctx.rect(P.x, P.y - 2, P.w, P.h + 4);
  ctx.clip();
  for (const [key, color] of /** @type {const} */ ([["rx", COLORS.rx], ["tx", COLORS.tx]])) {
    ctx.strokeStyle = color;
    ctx.lineWidth = 2;
    ctx.beginPath();
    let started = false;
    let last = /** @type {LevelSample|undefined} */ (undefined);
    for (const s of history.samples) {
      const levels = s[key];
      // a break in the events (bridge gone, tab held up) is a break in the line, not a ramp
      if (!levels.length || (last && s.t - last.t > LEVELS_STALE_MS)) started = false;
      last = s;
      if (!levels.length) continue;
      const peak = Math.max(...levels.map((l) => l.peak));
      const x = P.x + P.w - ((now - s.t) / (history.seconds * 1000)) * P.w;
      const y = P.y + P.h - meterFraction(peak) * P.h;
      if (started) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      started = true;
    }
    ctx.stroke();
  }
  ctx.restore();
}

/**
 * @param {number} i
 * @param {number} count
 */
function channelName(i, count) {
  if (count === 2) return i === 0 ? "L" : "R";
  return count === 1 ? "" : `${i + 1}`;
}

/**
 * The USB identity of a serial port in one line, or why there is none.
 * @param {import("./tarvio-bridge.js").ComPort} port
 */
export function usbIdentity(port) {
  if (!port.vid || !port.pid) return "not a USB device";
  let text = `USB ${port.vid}:${port.pid}`;
  if (port.interface !== null && port.interface !== undefined) text += `, interface ${port.interface}`;
  return text;
}

/**
 * Fills a table body with one row per serial port, or one row saying there is none.
 * @param {HTMLTableSectionElement} tbody
 * @param {import("./tarvio-bridge.js").ComPort[]} ports
 */
export function renderPorts(tbody, ports) {
  const doc = tbody.ownerDocument;
  tbody.replaceChildren();
  if (!ports.length) {
    const tr = doc.createElement("tr");
    const td = doc.createElement("td");
    td.colSpan = 6;
    td.className = "empty";
    td.textContent = "No serial ports found.";
    tr.append(td);
    tbody.append(tr);
    return;
  }
  for (const port of ports) {
    const tr = doc.createElement("tr");
    const cells = [
      port.com,
      usbIdentity(port),
      port.serialNumber ?? "—",
      [port.manufacturer, port.product].filter(Boolean).join(" · ") || "—",
      port.friendlyName || "—",
      port.hardwareId || "—",
    ];
    for (const text of cells) {
      const td = doc.createElement("td");
      td.textContent = text;
      tr.append(td);
    }
    tbody.append(tr);
  }
}

/** Decoder statistics shown in the console, in display order, with their units. */
export const DECODER_FIELDS = [
  ["packetsReceived", "packets received", ""],
  ["packetsLost", "packets lost", ""],
  ["packetLossRate", "loss rate", "%"],
  ["targetDelayMs", "target delay", "ms"],
  ["currentDelayMs", "current delay", "ms"],
  ["bufferMs", "buffered", "ms"],
  ["averageDelayMs", "average delay", "ms"],
  ["jitterBufferMode", "jitter buffer", ""],
  ["underruns", "underruns", ""],
  ["expandRate", "concealment rate", "%"],
  ["accelerateRate", "accelerate rate", "%"],
  ["preemptiveRate", "slow-down rate", "%"],
  ["concealmentEvents", "concealment events", ""],
  ["meanWaitingMs", "mean wait", "ms"],
  ["maxWaitingMs", "max wait", "ms"],
  ["packetsDiscarded", "packets discarded", ""],
];

/**
 * Fills a definition list with the decoder statistics of an Opus stream.
 * @param {HTMLElement} container
 * @param {Record<string, any>} stats a decoder_stats event
 */
export function renderDecoderStats(container, stats) {
  const doc = container.ownerDocument;
  container.replaceChildren();
  if (!stats.open) {
    const p = doc.createElement("p");
    p.textContent = "No stream open.";
    container.append(p);
    return;
  }
  for (const [key, label, unit] of DECODER_FIELDS) {
    if (!(key in stats)) continue;
    const dt = doc.createElement("dt");
    dt.textContent = label;
    const dd = doc.createElement("dd");
    dd.dataset.key = key;
    let value = stats[key];
    if (unit === "%") value = `${(value * 100).toFixed(1)} %`;
    else if (typeof value === "number" && !Number.isInteger(value)) value = `${value.toFixed(1)} ${unit}`.trim();
    else value = `${value} ${unit}`.trim();
    dd.textContent = value;
    container.append(dt, dd);
  }
}

// The bridge console in headless Chromium against the real bridge and its virtual devices.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import {
  ARTIFACTS, Bridge, DEVICES, VERSION, WEB_ROOT, freePort, launchBrowser, median, newPage, sampleInPage, serveWeb, sleep,
} from "./harness.js";

const readout = (id) => {
  const cell = document.getElementById(id);
  return { level: Number(cell.dataset.level ?? NaN), peak: Number(cell.dataset.peak ?? NaN) };
};

/** Median level and peak of a readout over about a second. */
async function steadyLevels(page, id) {
  const readings = await sampleInPage(page, readout, 12, 100, id);
  return { level: median(readings.map((r) => r.level)), peak: median(readings.map((r) => r.peak)) };
}

/** Share of the meter row's pixels drawn in the bar colour (the canvas, not the text). */
function barFill(page, row) {
  return page.evaluate((row) => {
    const c = document.getElementById("meters");
    const ctx = c.getContext("2d");
    // rows start 22 px down and are at most 34 px apart; sample the middle of the row's bar
    const y = 22 + row * 34 + 10;
    const data = ctx.getImageData(92, y, Math.round(c.width * 0.48) - 104, 1).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if ((g > 150 && r < 120) || (b > 200 && r < 120)) lit++; // the playback green or capture blue
    }
    return lit / (data.length / 4);
  }, row);
}

/**
 * The playback line of the level history read back from the canvas: where its newest point is
 * on the time axis (seconds, 0 is now) and its median height on the dB axis, both read through
 * the axes' own tick positions.
 */
function historyLine(page) {
  return page.evaluate(async () => {
    const { meterLayout } = await import("/console-view.js");
    const c = document.getElementById("meters");
    const L = meterLayout(c.width, c.height, 10);
    const { x, y, w, h } = L.plot;
    const data = c.getContext("2d").getImageData(x, y, w, h).data;
    const green = (i) => data[i + 1] > 150 && data[i] < 120 && data[i + 2] < 160;
    let newest = -1;
    const heights = [];
    for (let col = 0; col < w; col++) {
      for (let row = 0; row < h; row++) {
        if (green((row * w + col) * 4)) { newest = col; heights.push(row); break; }
      }
    }
    const [t0, t1] = [L.timeTicks[0], L.timeTicks[1]];
    const [d0, d1] = [L.dbTicks[0], L.dbTicks[1]];
    heights.sort((a, b) => a - b);
    const yMid = y + heights[Math.floor(heights.length / 2)];
    return {
      newestS: newest < 0 ? NaN : t0.s + ((x + newest - t0.x) * (t1.s - t0.s)) / (t1.x - t0.x),
      db: d0.db + ((yMid - d0.y) * (d1.db - d0.db)) / (d1.y - d0.y),
    };
  });
}

/** The user's own jitter-buffer settings, which the console's test streams must leave as they were. */
const USER_JITTER = { lastJitterBufferMs: 30, lastAdaptiveJitterBuffer: { minMs: 20, maxMs: 300 } };

/** The jitter-buffer keys of the bridge's state.json, once they equal want (or as they are after 3 s). */
async function storedJitter(bridge, want) {
  const file = path.join(bridge.stateHome, "TarvioBridge", "state.json");
  let got;
  for (let i = 0; i < 60; i++) {
    const stored = JSON.parse(fs.readFileSync(file, "utf8"));
    got = { lastJitterBufferMs: stored.lastJitterBufferMs, lastAdaptiveJitterBuffer: stored.lastAdaptiveJitterBuffer };
    if (want && JSON.stringify(got) === JSON.stringify(want)) break;
    await sleep(50);
  }
  return got;
}

describe("bridge console", () => {
  let bridge, web, browser, page;

  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const stateHome = fs.mkdtempSync(path.join(os.tmpdir(), "tarvio-web-state-"));
    fs.mkdirSync(path.join(stateHome, "TarvioBridge"));
    fs.writeFileSync(path.join(stateHome, "TarvioBridge", "state.json"), JSON.stringify(USER_JITTER));
    bridge = await Bridge.start({ stateHome });
    web = await serveWeb();
    browser = await launchBrowser();
    page = await newPage(browser);
    await page.goto(`${web.origin("localhost")}/console.html?port=${bridge.port}`);
  });

  after(async () => {
    await browser?.close();
    await web?.close();
    const code = await bridge?.stop();
    await bridge?.close();
    assert.equal(code, 0, "the bridge stops cleanly");
  });

  it("shows the bridge version, the connection and fills the backend and device pickers", async () => {
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
    assert.equal(await page.$eval("#version", (e) => e.textContent), VERSION);
    assert.match(await page.$eval("#connection-text", (e) => e.textContent), /Connected — bridge 1\.0\.1/);
    await page.waitForFunction(() => document.querySelectorAll("#capture-device option").length > 1);
    const options = (sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => ({ value: o.value, text: o.textContent, selected: o.selected })));
    const backends = await options("#backend");
    assert.ok(backends.length >= 2, JSON.stringify(backends));
    assert.equal(backends.filter((b) => b.selected).length, 1);
    // a fresh bridge follows the system default in both directions, and the pickers say so
    const playback = await options("#playback-device");
    assert.deepEqual(playback.map((o) => o.value).sort(), ["@default", DEVICES.speakers, DEVICES.headphones].sort());
    assert.deepEqual(playback.find((o) => o.selected), { value: "@default", text: "System default (now Speakers (Virtual))", selected: true });
    assert.equal(playback.find((o) => o.value === DEVICES.speakers).text, "Speakers (Virtual) (default)");
    const capture = await options("#capture-device");
    assert.deepEqual(capture.map((o) => o.value).sort(), ["", "@default", DEVICES.microphone, DEVICES.loopback].sort());
    assert.deepEqual(capture.find((o) => o.selected), { value: "@default", text: "System default (now Microphone (Virtual))", selected: true });
  });

  it("plays the test tone at its level, meters it on the canvas, and receives capture frames", async () => {
    await page.click("#open-stream");
    await page.waitForSelector('#stream-status[data-open="true"]');
    assert.match(await page.$eval("#stream-status", (e) => e.textContent), /Open at 48000 Hz, f32/);
    await sleep(600);
    const silent = await steadyLevels(page, "rx-readout");
    assert.ok(silent.peak < -60, `playback before the tone: ${JSON.stringify(silent)}`);
    const idleFill = await barFill(page, 0);

    await page.click("#test-tone");
    await sleep(800);
    const rx = await steadyLevels(page, "rx-readout");
    // a 1 kHz sine at half scale: peak -6.0 dBFS, RMS -9.0 dBFS
    assert.ok(Math.abs(rx.peak - -6.0) <= 1.0, `playback peak ${rx.peak}`);
    assert.ok(Math.abs(rx.level - -9.0) <= 1.0, `playback level ${rx.level}`);
    const toneFill = await barFill(page, 0);
    assert.ok(idleFill < 0.05 && toneFill > 0.7, `meter bar fill: ${idleFill} silent, ${toneFill} with the tone`);
    // the stream's latency figures, live: queue and device on both sides and the round trip
    const latency = await page.$eval("#latency-readout", (e) => e.textContent);
    const trip = /round trip about ([\d.]+) ms/.exec(latency);
    assert.ok(/^queue [\d.]+ ms, device [\d.]+ ms; capture device/.test(latency) && trip, `latency: ${latency}`);
    assert.ok(Number(trip[1]) > 0 && Number(trip[1]) < 500, `round trip: ${latency}`);

    // the virtual microphone: a 440 Hz sine at 0.1, peak -20 dBFS
    const tx = await steadyLevels(page, "tx-readout");
    assert.ok(Math.abs(tx.peak - -20.0) <= 1.0, `capture peak ${tx.peak}`);
    const frames = () => Number(document.getElementById("capture-frames").textContent);
    const f0 = await page.evaluate(frames);
    const t0 = Date.now();
    await sleep(1000);
    const rate = ((await page.evaluate(frames)) - f0) / ((Date.now() - t0) / 1000);
    assert.ok(Math.abs(rate - 48000) < 48000 * 0.15, `capture frames per second: ${rate}`);

    await sleep(1500); // a few seconds of history on the graph for the picture
    await page.screenshot({ path: path.join(ARTIFACTS, "console.png"), fullPage: true });
    if (process.env.TARVIO_UPDATE_SCREENSHOT) {
      fs.copyFileSync(path.join(ARTIFACTS, "console.png"), path.join(WEB_ROOT, "console-screenshot.png"));
    }
    await page.click("#test-tone");
    assert.equal(await page.$eval("#test-tone", (e) => e.getAttribute("aria-pressed")), "false");
  });

  it("monitors the microphone through the bridge's playback", async () => {
    await page.click("#mic-monitor");
    assert.equal(await page.$eval("#mic-monitor", (e) => e.checked), true);
    await sleep(800);
    const rx = await steadyLevels(page, "rx-readout");
    assert.ok(Math.abs(rx.peak - -20.0) <= 1.5, `playback peak while monitoring ${rx.peak}`);
    await page.click("#mic-monitor");
    assert.equal(await page.$eval("#mic-monitor", (e) => e.checked), false);
    await sleep(600);
    const after = await steadyLevels(page, "rx-readout");
    assert.ok(after.peak < -60, `playback after the monitor is off: ${after.peak}`);
  });

  it("keys the sidetone: heard on the speakers' loopback while the key is held", async () => {
    await page.select("#capture-device", DEVICES.loopback);
    await page.waitForFunction(() => /capture from Speakers Loopback \(Virtual\)/.test(document.getElementById("stream-status").textContent));
    await sleep(500);
    const before = await steadyLevels(page, "tx-readout");
    assert.ok(before.peak < -60, `loopback before keying: ${before.peak}`);
    const box = await (await page.$("#sidetone-key")).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForFunction(() => document.getElementById("sidetone-status").textContent === "key down");
    await sleep(500);
    const keyed = await steadyLevels(page, "tx-readout");
    // 50 % level: the tone peaks at 0.5, -6 dBFS
    assert.ok(Math.abs(keyed.peak - -6.0) <= 1.0, `loopback peak with the key down: ${keyed.peak}`);
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById("sidetone-status").textContent === "key up");
    await sleep(500);
    const released = await steadyLevels(page, "tx-readout");
    assert.ok(released.peak < -60, `loopback after key-up: ${released.peak}`);
    await page.select("#capture-device", DEVICES.microphone);
    await page.waitForFunction(() => /capture from Microphone \(Virtual\)/.test(document.getElementById("stream-status").textContent));
  });

  it("drops the meters when the stream closes or the bridge dies, and the history's axes match what was played", async () => {
    const own = await Bridge.start();
    const p = await newPage(browser);
    try {
      await p.goto(`${web.origin("localhost")}/console.html?port=${own.port}`);
      await p.waitForSelector("#test-tone:not([disabled])", { timeout: 10000 });
      await p.click("#test-tone");
      await p.waitForFunction(() => Number(document.getElementById("rx-readout").dataset.peak) > -8, { timeout: 5000 });
      await sleep(1500);
      const live = await historyLine(p);
      // the tone peaks at -6 dBFS: the line sits there on the dB axis, its newest point at "now"
      assert.ok(Math.abs(live.db - -6) <= 2, `history line at ${live.db} dB on the axis`);
      assert.ok(live.newestS > -0.4, `newest point of the line at ${live.newestS} s`);
      assert.ok(await barFill(p, 0) > 0.7);

      await p.click("#close-stream");
      await p.waitForFunction(() => document.getElementById("rx-readout").textContent === "no stream", { timeout: 1000 });
      assert.ok(await barFill(p, 0) < 0.02, "no bar after the close");

      await p.click("#test-tone");
      await p.waitForFunction(() => Number(document.getElementById("rx-readout").dataset.peak) > -8, { timeout: 5000 });
      await sleep(500);
      // killed: no close, no last event, the levels simply stop
      own.proc.kill("SIGKILL");
      const killedAt = Date.now();
      await p.waitForFunction(() => ["rx-readout", "tx-readout"].every((id) => document.getElementById(id).textContent === "—"),
        { timeout: 1000 });
      assert.ok(Date.now() - killedAt < 1000);
      assert.ok(await barFill(p, 0) < 0.02 && await barFill(p, 1) < 0.02, "no bars once the bridge is gone");
      await sleep(2000);
      const gone = await historyLine(p);
      const expected = -(Date.now() - killedAt) / 1000;
      // the graph goes on scrolling: the last point moves back along the time axis
      assert.ok(Math.abs(gone.newestS - expected) < 0.6, `newest point at ${gone.newestS} s, bridge killed ${expected} s ago`);
      await p.screenshot({ path: path.join(ARTIFACTS, "console-disconnected.png"), fullPage: true });
    } finally {
      await p.close();
      await own.close();
    }
  });

  for (const source of ["webcodecs", "fixture"]) {
    it(`shows decoder statistics of an Opus test stream (${source} packets)`, async () => {
      const p = source === "webcodecs" ? page : await newPage(browser);
      let stored;
      if (p !== page) {
        await p.goto(`${web.origin("localhost")}/console.html?port=${bridge.port}&opus=fixture`);
        await p.waitForSelector('#connection[data-state="connected"]');
        await p.waitForSelector("#opus-start:not([disabled])");
      }
      try {
        await p.click("#opus-start");
        await p.waitForSelector("#opus-status[data-source]");
        assert.equal(await p.$eval("#opus-status", (e) => e.dataset.source), source);
        const stat = (key) => Number.parseFloat(document.querySelector(`#decoder-stats dd[data-key="${key}"]`)?.textContent);
        await p.waitForFunction((k) => (Number.parseFloat(document.querySelector(`#decoder-stats dd[data-key="${k}"]`)?.textContent) || 0) >= 60,
          { timeout: 8000 }, "packetsReceived");
        const received = await p.evaluate(stat, "packetsReceived");
        const lost = await p.evaluate(stat, "packetsLost");
        const target = await p.evaluate(stat, "targetDelayMs");
        assert.equal(lost, 0, "no packet counted as lost");
        assert.ok(target >= 40 && target <= 200, `target delay ${target} ms within the adaptive 40-200 ms`);
        assert.equal(await p.$eval('#decoder-stats dd[data-key="jitterBufferMode"]', (e) => e.textContent), "adaptive");
        // what the jitter buffer plays out is the tone, at about its level (Opus is lossy)
        const rx = await steadyLevels(p, "rx-readout");
        assert.ok(rx.peak > -8 && rx.peak < -4, `decoded playback peak ${rx.peak}`);
        await sleep(300);
        assert.ok((await p.evaluate(stat, "packetsReceived")) > received, "packets keep arriving");
        await p.screenshot({ path: path.join(ARTIFACTS, `console-opus-${source}.png`), fullPage: true });
      } finally {
        await p.click("#opus-stop");
        try {
          // read before the page goes: the console puts the settings back after the stream's close
          stored = await storedJitter(bridge, USER_JITTER);
        } finally {
          if (p !== page) await p.close();
        }
      }
      // the test stream's adaptive 40-200 ms buffer is gone from the user's settings once it stops
      assert.deepEqual(stored, USER_JITTER);
    });
  }

  it("lists the serial ports the bridge finds, with their USB identity", async () => {
    await page.click("#rescan");
    await page.waitForFunction(() => /scanned/.test(document.getElementById("serial-status").textContent));
    const shown = await page.$$eval("#ports tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    const { ports } = await page.evaluate(async (port) => {
      const { connect } = await import("/tarvio-bridge.js");
      const b = await connect({ port, reconnect: false });
      try { return await b.scanComPorts(); } finally { b.close(); }
    }, bridge.port);
    if (ports.length === 0) assert.deepEqual(shown, [["No serial ports found."]]);
    else assert.deepEqual(shown.map((r) => r[0]), ports.map((p) => p.com));

    // the rendering of ports this machine may not have: a USB composite function and a Bluetooth port
    const rows = await page.evaluate(async () => {
      const { renderPorts } = await import("/console-view.js");
      const tbody = document.createElement("tbody");
      renderPorts(tbody, [
        { com: "COM7", vid: "10c4", pid: "ea70", interface: 1, serialNumber: "A9XYZ01", manufacturer: "Silicon Labs",
          product: "CP2105 Dual USB to UART Bridge", hardwareId: "USB\\VID_10C4&PID_EA70&MI_01", friendlyName: "Enhanced COM Port (COM7)" },
        { com: "COM3", vid: null, pid: null, interface: null, serialNumber: null, manufacturer: null, product: null,
          hardwareId: "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}", friendlyName: "" },
      ]);
      return [...tbody.rows].map((r) => [...r.cells].map((c) => c.textContent));
    });
    assert.deepEqual(rows, [
      ["COM7", "USB 10c4:ea70, interface 1", "A9XYZ01", "Silicon Labs · CP2105 Dual USB to UART Bridge", "Enhanced COM Port (COM7)", "USB\\VID_10C4&PID_EA70&MI_01"],
      ["COM3", "not a USB device", "—", "—", "—", "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}"],
    ]);
  });

  describe("a page from an origin the bridge refuses shows the refusal", () => {
    const cases = [
      { name: "another loopback address", host: "127.0.0.2", origin: (p) => `http://127.0.0.2:${p}` },
      { name: "a sandboxed frame (origin null)", host: "127.0.0.1", frame: true, origin: () => "null" },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const other = await serveWeb({ host: c.host });
        const p = await newPage(browser);
        try {
          let frame = p.mainFrame();
          if (c.frame) {
            await p.setContent(`<iframe sandbox="allow-scripts" style="width:1200px;height:600px;border:0"
              src="${other.origin("localhost")}/console.html?port=${bridge.port}"></iframe>`);
            const handle = await p.waitForSelector("iframe");
            frame = await handle.contentFrame();
          } else {
            await p.goto(`${other.origin()}/console.html?port=${bridge.port}`);
          }
          await frame.waitForSelector('#connection[data-state="refused"]', { timeout: 10000 });
          const banner = await frame.$eval("#banner", (b) => ({ hidden: b.hidden, code: b.dataset.code, text: b.textContent }));
          assert.equal(banner.hidden, false);
          assert.equal(banner.code, "ORIGIN_REFUSED");
          assert.ok(banner.text.includes(`refused this page's origin "${c.origin(other.port)}"`), banner.text);
          assert.match(banner.text, /accepts pages from http:\/\/localhost and http:\/\/127\.0\.0\.1/);
          assert.equal(await frame.$eval("#version", (e) => e.textContent), "—");
          if (!c.frame) await p.screenshot({ path: path.join(ARTIFACTS, "console-refused.png") });
        } finally {
          await p.close();
          await other.close();
        }
        const origin = c.origin(other.port);
        await bridge.waitForLog(new RegExp(`disallowed Origin: "${origin.replace(/\./g, "\\.")}"`));
      });
    }
  });

  it("leaves the user's jitter-buffer settings as it found them", async () => {
    // Every test stream of this suite is closed by now; the bridge reports what it stored.
    assert.deepEqual(await storedJitter(bridge, USER_JITTER), USER_JITTER);
    const { state } = await page.evaluate(async (port) => {
      const { connect } = await import("/tarvio-bridge.js");
      const b = await connect({ port, reconnect: false });
      try { return await b.getState(); } finally { b.close(); }
    }, bridge.port);
    assert.equal(state.jitterBufferMs, USER_JITTER.lastJitterBufferMs);
    assert.deepEqual(state.adaptiveJitterBuffer, USER_JITTER.lastAdaptiveJitterBuffer);
  });

  it("says when the bridge is not running, and connects once it starts", async () => {
    const port = await freePort();
    const p = await newPage(browser);
    let late;
    try {
      await p.goto(`${web.origin("localhost")}/console.html?port=${port}`);
      await p.waitForSelector('#connection[data-state="not-running"]', { timeout: 10000 });
      const banner = await p.$eval("#banner", (b) => ({ code: b.dataset.code, text: b.textContent }));
      assert.equal(banner.code, "BRIDGE_NOT_RUNNING");
      assert.ok(banner.text.includes(`nothing answers on 127.0.0.1:${port}`), banner.text);
      late = await Bridge.start({ port });
      await p.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
      assert.equal(await p.$eval("#version", (e) => e.textContent), VERSION);
      assert.equal(await p.$eval("#banner", (b) => b.hidden), true);
    } finally {
      await p.close();
      await late?.close();
    }
  });
});

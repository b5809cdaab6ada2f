// The bridge console on a private PulseAudio server: the device pickers follow the server's
// devices without a reload, "System default" is the bridge's followsDefault, and a server that
// goes away shows as a banner with no stale pickers until it is back.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { ARTIFACTS, Bridge, launchBrowser, newPage, serveWeb } from "./harness.js";
import { PrivatePulse, pulseMissing } from "./pulse.js";

const SINK = "nullsink";
const MONITOR = "nullsink.monitor";
const DEFAULT = "@default";

/** The options of a picker, and whether it can be used. */
function picker(page, id) {
  return page.$eval(`#${id}`, (s) => ({
    disabled: s.disabled,
    options: [...s.options].map((o) => ({ value: o.value, text: o.textContent, selected: o.selected })),
  }));
}

/** Waits until each [picker id, option value, offered] holds. */
function offered(page, cases, timeout = 3000) {
  return page.waitForFunction((cases) => cases.every(([id, value, want]) =>
    [...document.getElementById(id).options].some((o) => o.value === value) === want), { timeout }, cases);
}

const values = (p) => p.options.map((o) => o.value);
const selected = (p) => p.options.find((o) => o.selected)?.value;

/** The bridge's own word on the selection, asked by a second client in the page. */
function followsDefault(page, port) {
  return page.evaluate(async (port) => {
    const { connect } = await import("/tarvio-bridge.js");
    const b = await connect({ port, reconnect: false });
    try { return (await b.getState()).followsDefault; } finally { b.close(); }
  }, port);
}

/** followsDefault once it equals want (the picker's change is sent without waiting), or as it is after 2 s. */
async function followsDefaultBecomes(page, port, want) {
  let got;
  for (let i = 0; i < 40; i++) {
    got = await followsDefault(page, port);
    if (JSON.stringify(got) === JSON.stringify(want)) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return got;
}

describe("bridge console on a sound server", () => {
  const skipWhy = pulseMissing();
  let pulse, bridge, web, browser, page;

  before(async () => {
    if (skipWhy) return;
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    pulse = await PrivatePulse.start();
    // no --virtual-devices: the bridge finds the server at start-up and starts on "pulse"
    bridge = await Bridge.start({ env: pulse.env, virtualDevices: false });
    web = await serveWeb();
    browser = await launchBrowser();
    page = await newPage(browser);
    await page.goto(`${web.origin("localhost")}/console.html?port=${bridge.port}`);
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 10000 });
  });

  after(async () => {
    await browser?.close();
    await web?.close();
    await bridge?.close();
    await pulse?.close();
  });

  it("starts on the server's devices, following the system default", async (t) => {
    if (skipWhy) return t.skip(skipWhy);
    await offered(page, [["playback-device", SINK, true]], 10000);
    assert.equal(await page.$eval("#backend", (s) => s.value), "pulse");
    const playback = await picker(page, "playback-device");
    const capture = await picker(page, "capture-device");
    assert.deepEqual(values(playback), [DEFAULT, SINK]);
    assert.equal(playback.options[0].text, "System default (now NullSink)");
    assert.equal(selected(playback), DEFAULT);
    assert.deepEqual(values(capture).sort(), ["", DEFAULT, MONITOR, "nullsrc"].sort());
    assert.equal(selected(capture), DEFAULT);
    assert.deepEqual(await followsDefault(page, bridge.port), { capture: true, playback: true });
  });

  it("shows a sink that is loaded or unloaded on the server, without a reload", async (t) => {
    if (skipWhy) return t.skip(skipWhy);
    await page.evaluate(() => { window.notReloaded = true; });
    const module = pulse.pactl("load-module", "module-null-sink", "sink_name=extra", "sink_properties=device.description=Extra");
    const loadedAt = Date.now();
    await offered(page, [["playback-device", "extra", true], ["capture-device", "extra.monitor", true]]);
    const shownMs = Date.now() - loadedAt;
    assert.equal(selected(await picker(page, "playback-device")), DEFAULT, "the selection stays");
    pulse.pactl("unload-module", module);
    await offered(page, [["playback-device", "extra", false], ["capture-device", "extra.monitor", false]]);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.ok(shownMs < 1500, `the new sink took ${shownMs} ms to show`);
  });

  it("fixes a chosen device, and System default follows the default again", async (t) => {
    if (skipWhy) return t.skip(skipWhy);
    await page.select("#playback-device", SINK);
    assert.deepEqual(await followsDefaultBecomes(page, bridge.port, { capture: true, playback: false }), { capture: true, playback: false });
    assert.equal(selected(await picker(page, "playback-device")), SINK);

    // A page opened now shows the bridge's selection as it is.
    const other = await newPage(browser);
    try {
      await other.goto(`${web.origin("localhost")}/console.html?port=${bridge.port}`);
      await other.waitForFunction((sink) => document.getElementById("playback-device").value === sink, { timeout: 10000 }, SINK);
      assert.equal(selected(await picker(other, "capture-device")), DEFAULT);
    } finally {
      await other.close();
    }

    await page.select("#playback-device", DEFAULT);
    assert.deepEqual(await followsDefaultBecomes(page, bridge.port, { capture: true, playback: true }), { capture: true, playback: true });
    assert.equal(selected(await picker(page, "playback-device")), DEFAULT);
  });

  it("shows a banner and no stale pickers while the server is down, and fills them when it is back", async (t) => {
    if (skipWhy) return t.skip(skipWhy);
    await page.click("#open-stream");
    await page.waitForSelector('#stream-status[data-open="true"]', { timeout: 10000 });

    await pulse.stop("SIGKILL");
    await page.waitForSelector('#banner:not([hidden])[data-code="AUDIO_SERVICE_UNAVAILABLE"]', { timeout: 10000 });
    assert.match(await page.$eval("#banner", (b) => b.textContent), /The sound server is not running\./);
    await page.waitForSelector('#stream-status[data-open="false"]', { timeout: 5000 });
    for (const id of ["playback-device", "capture-device"]) {
      const p = await picker(page, id);
      assert.equal(p.disabled, true, `${id} disabled`);
      assert.ok(!values(p).includes(SINK) && !values(p).includes(MONITOR), `${id} still offers ${JSON.stringify(values(p))}`);
    }
    for (const id of ["open-stream", "test-tone", "opus-start"]) {
      assert.equal(await page.$eval(`#${id}`, (b) => b.disabled), true, `${id} disabled`);
    }
    assert.equal(await page.$eval('#connection', (c) => c.dataset.state), "connected", "the bridge itself is still there");
    await page.screenshot({ path: path.join(ARTIFACTS, "console-server-down.png"), fullPage: true });

    await pulse.resume();
    await page.waitForSelector("#banner[hidden]", { timeout: 15000 });
    await offered(page, [["playback-device", SINK, true], ["capture-device", MONITOR, true]], 5000);
    const playback = await picker(page, "playback-device");
    assert.equal(playback.disabled, false);
    assert.equal(selected(playback), DEFAULT);
    assert.equal(await page.$eval("#open-stream", (b) => b.disabled), false);
    // and the stream opens on the server again
    await page.click("#open-stream");
    await page.waitForSelector('#stream-status[data-open="true"]', { timeout: 10000 });
  });

  it("drops the server's banner when a restarted bridge finds the server running again", async (t) => {
    if (skipWhy) return t.skip(skipWhy);
    await pulse.stop("SIGKILL");
    await page.waitForSelector('#banner:not([hidden])[data-code="AUDIO_SERVICE_UNAVAILABLE"]', { timeout: 10000 });
    const port = bridge.port;
    await bridge.close();
    await page.waitForSelector('#connection[data-state="reconnecting"]', { timeout: 5000 });
    await pulse.resume();
    bridge = await Bridge.start({ port, env: pulse.env, virtualDevices: false });
    await page.waitForSelector('#connection[data-state="connected"]', { timeout: 15000 });
    await offered(page, [["playback-device", SINK, true]], 5000);
    assert.equal(await page.$eval("#banner", (b) => b.hidden), true, await page.$eval("#banner", (b) => b.textContent));
  });
});

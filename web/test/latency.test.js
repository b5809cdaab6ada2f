// A click's round trip through Web Audio + getUserMedia and through the bridge's "pulse" backend,
// in the same browser against the same private PulseAudio server; prints both and their ratio.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Bridge, launchBrowser, newPage, serveWeb } from "./harness.js";
import { PrivatePulse, pulseMissing } from "./pulse.js";

// The figures are measurements, not pass marks: on a shared machine they vary with its load,
// so the checks only ask that the clicks came back at all.
function roundTripText(r) {
  return `median ${r.medianMs.toFixed(1)} ms, min ${r.minMs.toFixed(1)}, max ${r.maxMs.toFixed(1)} ` +
    `(${r.heard} of ${r.sent} clicks heard; ${r.details}); each: ${r.roundTripsMs.map((x) => x.toFixed(0)).join(" ")} ms`;
}

describe("click round trip on a private PulseAudio server", () => {
  let pulse, bridge, web, browser, page, hasPulseBackend = false, skipWhy = "";

  before(async () => {
    skipWhy = pulseMissing();
    if (skipWhy) return;
    pulse = await PrivatePulse.start();
    bridge = await Bridge.start({ env: pulse.env });
    web = await serveWeb();
    // Chromium records the monitor: it refuses a monitor as the server's default source, so the
    // source is named for Chromium alone.
    browser = await launchBrowser({ env: { ...pulse.env, PULSE_SOURCE: "nullsink.monitor" }, args: ["--use-fake-ui-for-media-stream"] });
    page = await newPage(browser);
    await page.goto(`${web.origin("localhost")}/latency.html?port=${bridge.port}`);
    const backends = await page.evaluate(async (port) => {
      const { connect } = await import("/tarvio-bridge.js");
      const b = await connect({ port, reconnect: false });
      try { return (await b.listAudioBackends()).backends.map((x) => x.id); } finally { b.close(); }
    }, bridge.port);
    hasPulseBackend = backends.includes("pulse");
    if (!hasPulseBackend) skipWhy = `this bridge has no "pulse" backend (it has ${backends.join(", ")})`;
  });

  after(async () => {
    await browser?.close();
    await web?.close();
    await bridge?.close();
    await pulse?.close();
  });

  let webAudio;
  it("through Web Audio output and getUserMedia capture of the monitor", async (t) => {
    if (!pulse) return t.skip(skipWhy);
    webAudio = await page.evaluate(async () => (await import("/latency.js")).measureWebAudio());
    console.log(`Web Audio + getUserMedia click round trip: ${roundTripText(webAudio)}`);
    assert.ok(webAudio.heard >= webAudio.sent / 2, `clicks heard: ${webAudio.heard} of ${webAudio.sent}`);
    assert.ok(webAudio.medianMs > 1 && webAudio.medianMs < 1000, `median ${webAudio.medianMs}`);
  });

  it("through the bridge's pulse backend, and the ratio", async (t) => {
    if (!hasPulseBackend) {
      console.log(`SKIPPED bridge latency comparison: ${skipWhy}`);
      return t.skip(skipWhy);
    }
    const r = await page.evaluate(async () => (await import("/latency.js")).measureBridge({ backend: "pulse" }));
    console.log(`Tarvio Bridge click round trip: ${roundTripText(r)}`);
    console.log(`clicks sent at ${r.sentAt.join(" ")} ms, heard at ${r.heardAt.join(" ")} ms`);
    for (const line of bridge.lines.filter((l) => /WARN|ERROR/.test(l))) console.log(`bridge: ${line}`);
    assert.ok(r.heard >= r.sent / 2, `clicks heard: ${r.heard} of ${r.sent}`);
    assert.ok(r.medianMs > 1 && r.medianMs < 1000, `median ${r.medianMs}`);
    if (webAudio) {
      console.log(`ratio of the medians, bridge / Web Audio: ${(r.medianMs / webAudio.medianMs).toFixed(2)}`);
    }
  });
});

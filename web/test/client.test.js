// tarvio-bridge.js in headless Chromium, against the real bridge and its virtual devices.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { Bridge, DEVICES, VERSION, WEB_ROOT, freePort, launchBrowser, median, newPage, serveWeb, sleep } from "./harness.js";

/** Loads the module into a blank page of the given origin as window.tb. */
async function modulePage(browser, origin) {
  const page = await newPage(browser);
  await page.goto(`${origin}/test/pages/blank.html`);
  await page.evaluate(async () => {
    window.tb = await import("/tarvio-bridge.js");
    window.sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  });
  return page;
}

/**
 * Stops a process with SIGSTOP and waits until every one of its threads is stopped: the signal
 * takes effect a little later, and a thread still running could yet answer.
 * @param {import("node:child_process").ChildProcess} proc
 */
async function stopProcess(proc) {
  proc.kill("SIGSTOP");
  const state = (tid) => fs.readFileSync(`/proc/${proc.pid}/task/${tid}/stat`, "utf8").replace(/^.*\) /s, "")[0];
  for (let i = 0; i < 200; i++) {
    if (fs.readdirSync(`/proc/${proc.pid}/task`).every((tid) => state(tid) === "T")) return;
    await sleep(10);
  }
  throw new Error(`process ${proc.pid} did not stop`);
}

describe("tarvio-bridge.js", () => {
  let bridge, web, browser, page;

  before(async () => {
    bridge = await Bridge.start();
    web = await serveWeb();
    browser = await launchBrowser();
    page = await modulePage(browser, web.origin("localhost"));
  });

  after(async () => {
    await browser?.close();
    await web?.close();
    await bridge?.close();
  });

  it("runs the README's example as it stands", async () => {
    const readme = fs.readFileSync(path.join(WEB_ROOT, "README.md"), "utf8");
    const example = readme.match(/```js\n([\s\S]*?)```/)[1];
    const body = example
      .replace('import { connect } from "./tarvio-bridge.js";', 'const { connect } = await import("/tarvio-bridge.js");')
      .replace("port: 5999", `port: ${bridge.port}`);
    assert.ok(body.includes(`port: ${bridge.port}`) && !body.includes("import {"), body);
    const logged = [];
    const onConsole = (msg) => logged.push(msg.text());
    page.on("console", onConsole);
    try {
      await page.evaluate(`(async () => { ${body}\nwindow.exampleBridge = bridge; })()`);
    } finally {
      page.off("console", onConsole);
      await page.evaluate(() => window.exampleBridge?.close());
    }
    assert.ok(logged.includes(`bridge ${VERSION}`), logged.join("\n"));
    const levels = logged.filter((l) => l.startsWith("playback dBFS")).map((l) => Number(l.split(" ")[2]));
    // a 440 Hz sine at 0.2: RMS -17.0 dBFS, once playback is under way
    const steady = median(levels.slice(Math.floor(levels.length / 3)));
    assert.ok(levels.length >= 20 && Math.abs(steady - -17.0) <= 1.5, `levels logged: ${levels.join(" ")}`);
  });

  it("pairs concurrent commands with their own replies and keeps the greeting's state", async () => {
    const r = await page.evaluate(async (port) => {
      const b = await tb.connect({ port, session: "pairs", reconnect: false });
      try {
        const claimEvents = [];
        b.addEventListener("audio_claim", (e) => claimEvents.push(e.detail.audioClaim));
        const stateAtConnect = b.state;
        const [version, backends, devices, ports, state] = await Promise.all([
          b.getVersion(), b.listAudioBackends(), b.listAudioDevices(), b.scanComPorts(), b.getState()]);
        await b.openAudio({ sampleRate: 48000, playback: { deviceId: (await b.listAudioDevices()).devices[0].deviceId, channels: 2 } });
        await sleep(100);
        return {
          cmds: [version, backends, devices, ports, state].map((x) => x.cmd),
          version: version.version,
          backendIds: backends.backends.map((x) => x.id),
          devices: devices.devices.map((d) => [d.name, d.direction, d.isDefault]),
          portsIsArray: Array.isArray(ports.ports),
          stateAtConnect,
          sameState: JSON.stringify(state.state) === JSON.stringify(stateAtConnect),
          claimEvents,
          audioClaim: b.audioClaim,
          streamCodec: b.stream?.playback?.codec,
        };
      } finally {
        b.close();
      }
    }, bridge.port);
    assert.deepEqual(r.cmds, ["get_version", "list_audio_backends", "list_audio_devices", "scan_com_ports", "get_state"]);
    assert.equal(r.version, VERSION);
    assert.ok(r.backendIds.length >= 2);
    assert.deepEqual(r.devices, [
      ["Speakers (Virtual)", "render", true], ["Headphones (Virtual)", "render", false],
      ["Microphone (Virtual)", "capture", true], ["Speakers Loopback (Virtual)", "capture", false],
    ]);
    assert.ok(r.portsIsArray);
    assert.equal(r.stateAtConnect.playback.deviceId, DEVICES.speakers);
    assert.ok(r.sameState, "the state from the greeting is the bridge's state");
    assert.deepEqual(r.claimEvents, [true]);
    assert.equal(r.audioClaim, true);
    assert.equal(r.streamCodec, "f32");
  });

  it("rejects failed calls with a BridgeError carrying the bridge's code and message", async () => {
    const results = await page.evaluate(async (port, speakers) => {
      const b = await tb.connect({ port, session: "errors", reconnect: false });
      const other = await tb.connect({ port, session: "errors-other", reconnect: false });
      const outcome = async (call) => {
        try {
          await call();
          return { ok: true };
        } catch (e) {
          return { isBridgeError: e instanceof tb.BridgeError, code: e.code, message: e.message, cmd: e.cmd };
        }
      };
      try {
        return [
          await outcome(() => b.setMute({ playback: true })),
          await outcome(() => b.selectBackend("no-such-backend")),
          await outcome(() => b.openAudio({ sampleRate: 44100, playback: { deviceId: speakers, channels: 2, codec: "opus" } })),
          await outcome(() => b.request("no_such_command")),
          await outcome(() => b.openAudio({ sampleRate: 48000, playback: { deviceId: "no-such-device", channels: 2 } })),
          await outcome(() => b.closeAudio()),
          await outcome(() => other.sidetone({ gate: true })),
        ];
      } finally {
        b.close();
        other.close();
      }
    }, bridge.port, DEVICES.speakers);
    const expected = [
      ["set_mute", "NOT_CLAIMED", "Another session's open_audio holds the audio stream."],
      ["select_backend", "INVALID_ARGS", "Unknown backend id: no-such-backend"],
      ["open_audio", "INVALID_ARGS", "The opus codec runs at sampleRate 48000."],
      ["no_such_command", "UNKNOWN_COMMAND", "Unrecognized cmd: no_such_command"],
      ["open_audio", "DEVICE_NOT_FOUND", null],
      ["close_audio", "NOT_OPEN", "No audio stream is open."],
      ["sidetone", "NOT_CLAIMED", "This session does not currently hold the audio claim."],
    ];
    expected.forEach(([cmd, code, message], i) => {
      const r = results[i];
      assert.equal(r.isBridgeError, true, `${cmd}: ${JSON.stringify(r)}`);
      assert.equal(r.cmd, cmd);
      assert.equal(r.code, code, `${cmd}: ${r.message}`);
      if (message) assert.equal(r.message, message);
      else assert.ok(r.message.length > 0);
    });
  });

  it("sends interleaved float PCM and delivers captured audio as Float32Array frames", async () => {
    const r = await page.evaluate(async (port, speakers, loopback) => {
      const b = await tb.connect({ port, session: "pcm", reconnect: false });
      try {
        await b.openAudio({ sampleRate: 48000, jitterBufferMs: 20,
          playback: { deviceId: speakers, channels: 2 }, capture: { deviceId: loopback, channels: 2 } });
        let misaligned = null;
        try { b.sendPcm(new Float32Array(3)); } catch (e) { misaligned = e.name; }
        const got = [];
        let detailShape = null;
        b.addEventListener("capture", (e) => {
          detailShape ??= { isF32: e.detail.samples instanceof Float32Array, channels: e.detail.channels, rate: e.detail.sampleRate,
            whole: e.detail.samples.length === e.detail.frames * e.detail.channels };
          got.push(e.detail.samples.slice());
        });
        // 1.5 s of 1 kHz: left at 0.5, right at 0.25, so swapped or mixed channels show
        const t0 = performance.now();
        for (let i = 0; i < 75; i++) {
          const chunk = new Float32Array(960 * 2);
          for (let f = 0; f < 960; f++) {
            const v = Math.sin((2 * Math.PI * 1000 * (i * 960 + f)) / 48000);
            chunk[2 * f] = 0.5 * v;
            chunk[2 * f + 1] = 0.25 * v;
          }
          b.sendPcm(chunk);
          const wait = t0 + (i + 1) * 20 - 30 - performance.now(); // keep 30 ms ahead
          if (wait > 0) await sleep(wait);
        }
        await sleep(100);
        const all = new Float32Array(got.reduce((n, a) => n + a.length, 0));
        let o = 0;
        for (const a of got) { all.set(a, o); o += a.length; }
        const tail = all.subarray(Math.floor(all.length / 2) & ~1);
        // frequency from the median distance between rising zero crossings, which a short gap
        // in the stream (a late timer on a busy machine) does not disturb
        let peakL = 0, peakR = 0;
        const rising = [];
        for (let f = 1; f < tail.length / 2; f++) {
          peakL = Math.max(peakL, Math.abs(tail[2 * f]));
          peakR = Math.max(peakR, Math.abs(tail[2 * f + 1]));
          if (tail[2 * (f - 1)] < 0 && tail[2 * f] >= 0) rising.push(f);
        }
        const gaps = rising.slice(1).map((f, i) => f - rising[i]).sort((a, b) => a - b);
        return { misaligned, detailShape, peakL, peakR, hz: 48000 / gaps[gaps.length >> 1] };
      } finally {
        b.close();
      }
    }, bridge.port, DEVICES.speakers, DEVICES.loopback);
    assert.equal(r.misaligned, "RangeError");
    assert.deepEqual(r.detailShape, { isF32: true, channels: 2, rate: 48000, whole: true });
    assert.ok(Math.abs(r.peakL - 0.5) < 0.05, `left peak ${r.peakL}`);
    assert.ok(Math.abs(r.peakR - 0.25) < 0.03, `right peak ${r.peakR}`);
    assert.ok(Math.abs(r.hz - 1000) < 30, `frequency ${r.hz}`);
  });

  it("sends Opus packets with little-endian sequence numbers and timestamps across their wrap", async () => {
    const r = await page.evaluate(async (port, speakers) => {
      const b = await tb.connect({ port, session: "opus", reconnect: false });
      try {
        const buf = new Uint8Array(await (await fetch("/fixtures/opus-700hz-stereo-20ms.bin")).arrayBuffer());
        const packets = [];
        for (let p = 0; p < buf.length;) {
          const n = buf[p] | (buf[p + 1] << 8);
          packets.push(buf.subarray(p + 2, p + 2 + n));
          p += 2 + n;
        }
        await b.openAudio({ sampleRate: 48000, playback: { deviceId: speakers, channels: 2, codec: "opus" } });
        // both counters wrap a few packets in; a wrong byte order scatters them and shows as loss
        let seq = 65530;
        let ts = 2 ** 32 - 960 * 5;
        const t0 = performance.now();
        for (let i = 0; i < packets.length; i++) {
          b.sendOpus(seq, ts, packets[i]);
          seq = (seq + 1) & 0xffff;
          ts = (ts + 960) >>> 0;
          const wait = t0 + (i + 1) * 20 - performance.now();
          if (wait > 0) await sleep(wait);
        }
        const stats = await new Promise((resolve) => {
          b.addEventListener("decoder_stats", (e) => resolve(e.detail));
          b.monitor("decoder_stats", true);
        });
        const playback = await b.getPlaybackStats();
        return { sent: packets.length, stats, playback };
      } finally {
        b.close();
      }
    }, bridge.port, DEVICES.speakers);
    assert.equal(r.playback.packetsReceived, r.sent);
    assert.equal(r.stats.packetsReceived, r.sent);
    assert.equal(r.stats.packetsLost, 0);
    assert.equal(r.stats.packetsDiscarded, 0);
    assert.ok(r.stats.totalSamplesReceived > 0);
  });

  it("rejects with TIMEOUT what a stalled bridge does not answer in time, and carries on once it answers again", { timeout: 30000 }, async () => {
    const own = await Bridge.start();
    try {
      await page.evaluate(async (port, speakers) => {
        window.tb1 = await tb.connect({ port, session: "timeouts", reconnect: false, requestTimeoutMs: 400 });
        await tb1.openAudio({ sampleRate: 48000, playback: { deviceId: speakers, channels: 2 } }); // the claim, for the sidetone
      }, own.port, DEVICES.speakers);
      // one control command and one sidetone message, at once: their replies travel apart
      const outcomes = () => page.evaluate(async () => Promise.all(["command", "sidetone"].map(async (name) => {
        const t0 = performance.now();
        const call = { command: () => tb1.getVersion(), sidetone: () => tb1.sidetone({ gate: false }) }[name];
        try {
          return { name, ok: true, reply: await call() };
        } catch (e) {
          return { name, ok: false, code: e.code, message: e.message, cmd: e.cmd, ms: performance.now() - t0 };
        }
      })));
      await stopProcess(own.proc);
      let stalled;
      try {
        stalled = await outcomes();
      } finally {
        own.proc.kill("SIGCONT");
      }
      const expected = {
        command: { cmd: "get_version", message: 'The bridge did not answer "get_version" within 400 ms.' },
        sidetone: { cmd: "sidetone", message: "The bridge did not answer the sidetone message." },
      };
      for (const r of stalled) {
        assert.equal(r.ok, false, `${r.name} answered by a stopped bridge: ${JSON.stringify(r)}`);
        assert.deepEqual({ code: r.code, cmd: r.cmd, message: r.message }, { code: "TIMEOUT", ...expected[r.name] });
        assert.ok(r.ms >= 390 && r.ms < 2000, `${r.name} timed out after ${r.ms} ms`);
      }
      await sleep(500); // the late replies arrive and find nothing waiting for them
      const later = await outcomes();
      // answered again (the sidetone's answer may be an error, should the stream not have survived the stall)
      assert.equal(later.find((r) => r.name === "command").reply?.version, VERSION, JSON.stringify(later));
      const sidetone = later.find((r) => r.name === "sidetone");
      assert.ok(sidetone.ok || sidetone.code !== "TIMEOUT", JSON.stringify(sidetone));

      // A late reply belongs to its own command, which has given up: the next command gets its own.
      await stopProcess(own.proc);
      let first;
      try {
        first = await page.evaluate(async () => {
          const code = await tb1.getState().then(() => "answered", (e) => e.code);
          window.nextCall = tb1.getVersion().catch((e) => ({ code: e.code })); // waits behind the late reply
          return code;
        });
      } finally {
        own.proc.kill("SIGCONT");
      }
      const next = await page.evaluate(() => window.nextCall);
      assert.equal(first, "TIMEOUT");
      assert.equal(next.version, VERSION, JSON.stringify(next));
    } finally {
      await page.evaluate(() => window.tb1?.close());
      await own.close();
    }
  });

  it("reconnects with growing delays when the bridge restarts, and renews its subscriptions", async () => {
    await page.evaluate(async (port) => {
      const b = await tb.connect({ port, session: "restart", reconnectMinMs: 100, reconnectMaxMs: 2000 });
      window.rb = b;
      window.rlog = [];
      window.levelsSince = 0;
      for (const type of ["disconnected", "reconnecting", "connected"]) {
        b.addEventListener(type, (e) => rlog.push({ type, ...e.detail, ...(e.detail.error ? { error: e.detail.error.code } : {}) }));
      }
      b.addEventListener("levels", () => levelsSince++);
      await b.monitor("levels", true);
    }, bridge.port);
    const port = bridge.port;
    await bridge.close();
    await page.waitForFunction(() => rlog.filter((e) => e.type === "reconnecting").length >= 3, { timeout: 10000 });
    const whileDown = await page.evaluate(async () => {
      const status = rb.status;
      try {
        await rb.getVersion();
        return { status, code: null };
      } catch (e) {
        return { status, code: e.code, message: e.message };
      }
    });
    assert.equal(whileDown.status, "reconnecting");
    assert.equal(whileDown.code, "NOT_CONNECTED");
    bridge = await Bridge.start({ port });
    await page.waitForFunction(() => rb.status === "connected", { timeout: 10000 });
    await page.evaluate(() => { levelsSince = 0; });
    await new Promise((r) => setTimeout(r, 500));
    const r = await page.evaluate(async () => ({ log: rlog, version: (await rb.getVersion()).version, levels: levelsSince, reconnects: rb.reconnects }));
    await page.evaluate(() => rb.close());
    assert.equal(r.log[0].type, "disconnected");
    const attempts = r.log.filter((e) => e.type === "reconnecting");
    assert.deepEqual(attempts.map((e) => e.attempt), attempts.map((_, i) => i + 1));
    for (let i = 1; i < Math.min(attempts.length, 4); i++) {
      assert.ok(attempts[i].delayMs > attempts[i - 1].delayMs, `delays grow: ${attempts.map((e) => e.delayMs)}`);
    }
    assert.ok(attempts.every((e) => e.delayMs <= 2000 * 1.25));
    assert.ok(attempts.slice(1).every((e) => e.error === "BRIDGE_NOT_RUNNING"), JSON.stringify(attempts));
    assert.deepEqual(r.log.at(-1), { type: "connected", reconnected: true });
    assert.equal(r.reconnects, 1);
    assert.equal(r.version, VERSION);
    assert.ok(r.levels >= 5, `levels events after reconnecting without subscribing again: ${r.levels}`);
  });

  describe("says why it cannot connect", () => {
    const cases = [
      { name: "nothing listens on the port", host: "127.0.0.1", useBridge: false, code: "BRIDGE_NOT_RUNNING", text: /is not running: nothing answers on 127\.0\.0\.1:\d+/ },
      { name: "the bridge refuses the page's origin", host: "127.0.0.2", useBridge: true, code: "ORIGIN_REFUSED", text: /is running but refused this page's origin "http:\/\/127\.0\.0\.2:\d+"/ },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const server = await serveWeb({ host: c.host });
        const p = await modulePage(browser, server.origin(c.host === "127.0.0.1" ? "localhost" : c.host));
        try {
          const port = c.useBridge ? bridge.port : await freePort();
          const r = await p.evaluate(async (port) => {
            const t0 = performance.now();
            try {
              await tb.connect({ port, reconnect: false });
              return { ok: true };
            } catch (e) {
              return { isBridgeError: e instanceof tb.BridgeError, code: e.code, message: e.message, ms: performance.now() - t0 };
            }
          }, port);
          assert.equal(r.isBridgeError, true, JSON.stringify(r));
          assert.equal(r.code, c.code);
          assert.match(r.message, c.text);
          assert.ok(r.ms < 3000, `took ${r.ms} ms`);
        } finally {
          await p.close();
          await server.close();
        }
      });
    }
  });
});

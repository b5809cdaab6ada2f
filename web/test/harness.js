// Shared pieces of the browser tests: the real bridge binary, a static server for web/, and
// Debian's Chromium driven by puppeteer-core.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

export const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const ARTIFACTS = path.join(WEB_ROOT, "test", "artifacts");
export const BRIDGE_BIN = path.resolve(process.env.TARVIO_BRIDGE_BIN ?? path.join(WEB_ROOT, "..", "build", "default", "tarvio-bridge"));
// The program's version, from project(VERSION) in CMakeLists.txt, its only home.
export const VERSION = fs.readFileSync(path.join(WEB_ROOT, "..", "CMakeLists.txt"), "utf8")
  .match(/project\(TarvioBridge VERSION ([0-9.]+)/)[1];
export const CHROMIUM = process.env.CHROMIUM_BIN ?? "/usr/bin/chromium";

/** Stable ids of the virtual device world the Linux bridge runs on. */
export const DEVICES = {
  speakers: "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000001}",
  headphones: "{0.0.0.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000002}",
  microphone: "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000003}",
  loopback: "{0.0.1.00000000}.{a7f3c2d1-5b4e-4c8a-9d10-000000000004}",
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A TCP port nobody listens on right now. */
export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** One running tarvio-bridge with a private state folder. */
export class Bridge {
  /**
   * @param {{port?: number, env?: Record<string, string>, args?: string[], stateHome?: string, virtualDevices?: boolean}} [options]
   * @returns {Promise<Bridge>}
   */
  static async start(options = {}) {
    if (!fs.existsSync(BRIDGE_BIN)) throw new Error(`bridge binary not found: ${BRIDGE_BIN} (set TARVIO_BRIDGE_BIN)`);
    const b = new Bridge();
    b.port = options.port ?? (await freePort());
    b.stateHome = options.stateHome ?? fs.mkdtempSync(path.join(os.tmpdir(), "tarvio-web-state-"));
    b.lines = [];
    // The tests rely on the virtual device world, whatever sound server the machine runs,
    // unless one asks for the start-up choice itself (virtualDevices: false).
    const world = options.virtualDevices === false ? [] : ["--virtual-devices"];
    b.proc = spawn(BRIDGE_BIN, ["--no-daemon", "--port", String(b.port), ...world, ...(options.args ?? [])], {
      env: { ...process.env, ...options.env, XDG_STATE_HOME: b.stateHome },
      stdio: ["ignore", "pipe", "pipe"],
    });
    b.exited = new Promise((resolve) => b.proc.once("exit", (code, signal) => resolve({ code, signal })));
    for (const stream of [b.proc.stdout, b.proc.stderr]) {
      let rest = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        const parts = (rest + chunk).split("\n");
        rest = parts.pop();
        b.lines.push(...parts);
      });
    }
    await b.waitForLog(/Running with --no-daemon/, 15000);
    return b;
  }

  /** Waits for an output line matching re; returns it. */
  async waitForLog(re, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const line = this.lines.find((l) => re.test(l));
      if (line) return line;
      if (this.proc.exitCode !== null) throw new Error(`bridge exited (${this.proc.exitCode}) before ${re}:\n${this.lines.join("\n")}`);
      if (Date.now() > end) throw new Error(`no bridge log line matching ${re}:\n${this.lines.join("\n")}`);
      await sleep(25);
    }
  }

  /** Stops the bridge with SIGINT and returns its exit code. */
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGINT");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 20000);
    const { code } = await this.exited;
    clearTimeout(timer);
    return code;
  }

  async close() {
    await this.stop();
    fs.rmSync(this.stateHome, { recursive: true, force: true });
  }
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".bin": "application/octet-stream",
};

/**
 * Serves web/ over plain HTTP on one host address. Every response allows any origin, so a
 * sandboxed frame (origin "null") can still load the page's module scripts.
 * @param {{host?: string, port?: number}} [options]
 */
export async function serveWeb({ host = "127.0.0.1", port = 0 } = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const file = path.normalize(path.join(WEB_ROOT, decodeURIComponent(url.pathname)));
    const inside = file.startsWith(WEB_ROOT + path.sep) && !file.includes(`${path.sep}node_modules${path.sep}`);
    if (!inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
      "Access-Control-Allow-Origin": "*",
      "Cache-Control": "no-store",
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const actual = server.address().port;
  return {
    port: actual,
    /** @param {string} name host name the browser should use (e.g. "localhost") */
    origin: (name = host) => `http://${name}:${actual}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

/**
 * Starts headless Chromium with a fresh profile. Page errors are printed, since they are
 * nearly always the reason a later wait times out.
 * @param {{env?: Record<string, string>, args?: string[]}} [options]
 */
export async function launchBrowser({ env = {}, args = [] } = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tarvio-chromium-"));
  // Chromium's sound client would otherwise start a PulseAudio daemon of its own where one is
  // installed, and leave it running after the test.
  const pulseConfig = path.join(userDataDir, "pulse-client.conf");
  fs.writeFileSync(pulseConfig, "autospawn = no\n");
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir,
    // puppeteer mutes headless pages by default; the latency test must hear the browser's output
    ignoreDefaultArgs: ["--mute-audio"],
    args: [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--autoplay-policy=no-user-gesture-required", ...args,
    ],
    env: { ...process.env, PULSE_CLIENTCONFIG: pulseConfig, ...env },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

/** A new page whose uncaught script errors go to the test output (its console's errors too,
 * with TARVIO_WEB_DEBUG set: failed connections are expected in several tests). */
export async function newPage(browser, { width = 1280, height = 1000 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.on("pageerror", (err) => process.stderr.write(`[page error] ${err.message}\n`));
  page.on("console", (msg) => {
    if (process.env.TARVIO_WEB_DEBUG && msg.type() === "error") process.stderr.write(`[page console] ${msg.text()}\n`);
  });
  return page;
}

/** Samples a number from the page every stepMs, count times; returns the readings. */
export async function sampleInPage(page, fn, count, stepMs, ...args) {
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push(await page.evaluate(fn, ...args));
    await sleep(stepMs);
  }
  return out;
}

export function median(values) {
  const v = values.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
}

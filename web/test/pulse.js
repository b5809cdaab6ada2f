// A PulseAudio server of one test's own: a private runtime folder, the null sink and source of
// pulse-null.pa, started with -n so nothing of the user's set-up loads, stopped by its process.
// It can be stopped and started again on the same socket, as a sound server that goes away and
// comes back.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { sleep } from "./harness.js";

const CONFIG = path.join(path.dirname(fileURLToPath(import.meta.url)), "pulse-null.pa");

/** Whether pulseaudio and pactl are installed; the reason when not. */
export function pulseMissing() {
  for (const cmd of ["pulseaudio", "pactl"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${cmd}`], { stdio: "ignore" });
    } catch {
      return `${cmd} is not installed (scripts/browser-test.sh installs pulseaudio and pulseaudio-utils)`;
    }
  }
  return "";
}

export class PrivatePulse {
  /** @returns {Promise<PrivatePulse>} */
  static async start() {
    const p = new PrivatePulse();
    p.runtime = fs.mkdtempSync(path.join(os.tmpdir(), "tarvio-pulse-"));
    fs.chmodSync(p.runtime, 0o700);
    /** What a client needs in its environment to use this server and no other. */
    p.env = { XDG_RUNTIME_DIR: p.runtime, PULSE_SERVER: `unix:${p.runtime}/pulse/native` };
    await p.resume();
    return p;
  }

  get _fullEnv() {
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("PULSE_")));
    return { ...env, HOME: this.runtime, ...this.env };
  }

  /** Starts the server (again, after stop()) and waits until it answers. */
  async resume() {
    this.proc = spawn("pulseaudio", ["-n", "-F", CONFIG, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false"],
      { env: this._fullEnv, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    this.proc.stderr.on("data", (d) => { stderr += d; });
    const end = Date.now() + 10000;
    for (;;) {
      try {
        this.pactl("info");
        return;
      } catch {
        if (this.proc.exitCode !== null || Date.now() > end) throw new Error(`PulseAudio did not start: ${stderr}`);
        await sleep(100);
      }
    }
  }

  /** Runs pactl against this server; returns its output. */
  pactl(...args) {
    return execFileSync("pactl", args, { env: this._fullEnv, stdio: ["ignore", "pipe", "pipe"] }).toString().trim();
  }

  /** Stops the server (SIGKILL: it dies without a word to its clients); its runtime folder stays for resume(). */
  async stop(signal = "SIGTERM") {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    const exited = new Promise((r) => proc.once("exit", r));
    proc.kill(signal);
    const timer = setTimeout(() => proc.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }

  async close() {
    await this.stop();
    fs.rmSync(this.runtime, { recursive: true, force: true });
  }
}

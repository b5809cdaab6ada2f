// @ts-check
/// <reference path="audio-worklet.d.ts" />
// Audio worklet of the latency page: reports the context frame of every click it hears on its
// input (a sample above the threshold after a quiet spell), so the page can compare it with the
// frame the click was scheduled at.
class ClickDetector extends AudioWorkletProcessor {
  constructor() {
    super();
    this.threshold = 0.3;
    this.quietFrames = Math.round(sampleRate * 0.1);
    this.lastClick = -Infinity;
  }

  /** @param {Float32Array[][]} inputs */
  process(inputs) {
    const channel = inputs[0]?.[0];
    if (channel) {
      for (let i = 0; i < channel.length; i++) {
        const frame = currentFrame + i;
        if (Math.abs(channel[i]) > this.threshold && frame - this.lastClick > this.quietFrames) {
          this.lastClick = frame;
          this.port.postMessage({ frame });
        }
      }
    }
    return true;
  }
}
registerProcessor("click-detector", ClickDetector);

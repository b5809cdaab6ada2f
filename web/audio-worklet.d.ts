// The audio worklet's global scope, which TypeScript's DOM library leaves out: what
// latency-worklet.js uses of it, so that the worklet can be type-checked like the other modules.
declare const sampleRate: number;
declare const currentFrame: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
  constructor(options?: AudioWorkletNodeOptions);
}
declare function registerProcessor(
  name: string,
  processor: new (options?: AudioWorkletNodeOptions) => AudioWorkletProcessor,
): void;

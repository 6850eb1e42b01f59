export default {
  'perf.recommendFail': 'Some requests failed in this run; keep concurrency at {n} users or fewer',
  'perf.recommendStress': 'The latency tail grew long; about {n} concurrent users is advisable',
  'perf.recommendOk': 'Latency stayed steady; {n} concurrent users are handled well',
  'perf.recommendModerate': 'Latency varied somewhat; about {n} concurrent users is advisable',
  'perf.phaseWarmup': 'Warm-up',
  'perf.phaseMeasure': 'Measure',
  'perf.defaultPrompt': 'Explain in one sentence what machine learning is.',
  'perf.autoTuneNeedModel': 'Choose a local model first and make sure the model path above is available.',
  'perf.autoTuneProgress': 'Progress {cur}/{total}, threads={threads}{err}',
  'perf.autoTuneBest': 'Best threads={threads}, generation_tps≈{tps}',
  'perf.autoTunePersisted': 'written to the profile',
} satisfies Record<string, string>;

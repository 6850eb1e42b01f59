import { describe, expect, it } from 'vitest';

import { speedModeStatus, speedTargetKvCap } from './speedTarget';

describe('speed-target models', () => {
  it.each([
    { id: 'mlx-community/gemma-4-31b-it-4bit', cap: 8192 },
    { id: 'org/Gemma4-26B-A4B-Q4_K_M', cap: 8192 },
    { id: 'mlx-community/Qwen3.6-35B-A3B-4bit', cap: 6144 },
    { id: 'mlx-community/qwen3.5-35b-a3b-q4', cap: 6144 },
    { id: 'org/GLM-4.7-Flash-4bit', cap: 8192 },
    { id: 'org/glm4.7-flash-q4', cap: 8192 },
    { id: 'mlx-community/gemma-4-31b-it-8bit', cap: null },
    { id: 'mlx-community/Qwen3-30B-A3B-4bit', cap: null },
    { id: 'org/GLM-4.7-4bit', cap: null },
    { id: 'org/llama-3-8b-4bit', cap: null },
  ])('$id → $cap', ({ id, cap }) => {
    expect(speedTargetKvCap(id)).toBe(cap);
  });

  it.each([
    { name: 'the id decides before the path', id: 'org/glm-4.7-flash-4bit', path: '/m/qwen3-35b-a3b-4bit', cap: 8192 },
    { name: 'the path decides when the id does not', id: 'my-chat-model', path: '/Users/a/models/Qwen3.6-35B-A3B-4bit', cap: 6144 },
    { name: 'no path', id: 'my-chat-model', path: null, cap: null },
  ])('$name', ({ id, path, cap }) => {
    expect(speedTargetKvCap(id, path)).toBe(cap);
  });

  it.each([
    { choice: true, cap: 6144, status: { active: true, reason: 'manual_on', kvCap: 6144 } },
    { choice: true, cap: null, status: { active: false, reason: 'manual_on_ignored_not_target_q4', kvCap: null } },
    { choice: false, cap: 8192, status: { active: false, reason: 'manual_off', kvCap: null } },
    { choice: null, cap: 8192, status: { active: true, reason: 'auto_target_q4', kvCap: 8192 } },
    { choice: null, cap: null, status: { active: false, reason: 'auto_not_target', kvCap: null } },
  ])('speed mode $choice with cap $cap', ({ choice, cap, status }) => {
    expect(speedModeStatus(choice, cap)).toEqual(status);
  });
});

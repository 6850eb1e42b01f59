// Speed-target models: a few 4-bit models whose KV cache is capped so they
// stay fast. The model pages and the settings page decide with this rule.

export type SpeedModeChoice = boolean | null;

const FAMILIES: ReadonlyArray<{ cap: number; matches: (s: string) => boolean }> = [
  { cap: 8192, matches: (s) => ['gemma-4-31b', 'gemma4-31b', 'gemma-4-26b', 'gemma4-26b'].some((f) => s.includes(f)) },
  { cap: 6144, matches: (s) => s.includes('qwen3') && s.includes('35b') && s.includes('a3b') },
  { cap: 8192, matches: (s) => (s.includes('glm-4.7') || s.includes('glm4.7')) && s.includes('flash') },
];

function capOf(text: string): number | null {
  const s = text.toLowerCase();
  if (!s.includes('4bit') && !s.includes('q4')) return null;
  return FAMILIES.find((f) => f.matches(s))?.cap ?? null;
}

// The KV cap of a speed-target model, found from its id first and then from
// its local path; null when the model is no speed target.
export function speedTargetKvCap(modelId: string, localPath?: string | null): number | null {
  return capOf(modelId) ?? (localPath ? capOf(localPath) : null);
}

export interface SpeedModeStatus {
  active: boolean;
  reason: 'manual_on' | 'manual_on_ignored_not_target_q4' | 'manual_off' | 'auto_target_q4' | 'auto_not_target';
  // The KV cap in force, shown only while speed mode is active.
  kvCap: number | null;
}

export function speedModeStatus(choice: SpeedModeChoice, targetCap: number | null): SpeedModeStatus {
  const target = targetCap !== null;
  if (choice === false) return { active: false, reason: 'manual_off', kvCap: null };
  if (choice === true) {
    return target ? { active: true, reason: 'manual_on', kvCap: targetCap } : { active: false, reason: 'manual_on_ignored_not_target_q4', kvCap: null };
  }
  return target ? { active: true, reason: 'auto_target_q4', kvCap: targetCap } : { active: false, reason: 'auto_not_target', kvCap: null };
}

// Small form pieces of the settings page.

import { Switch } from 'radix-ui';
import { type ReactNode, useEffect, useState } from 'react';

import { Card } from '../ui/components';

export function Section({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  return (
    <div data-testid={testId}>
      <Card title={title}>{children}</Card>
    </div>
  );
}

export function Row({ label, hint, children }: { label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="nx-form-row">
      <div>
        <div className="nx-label">{label}</div>
        {hint && <div className="nx-hint">{hint}</div>}
      </div>
      <div className="nx-control">{children}</div>
    </div>
  );
}

// A number entry that is converted when the user leaves it (or presses
// Enter), so a half-typed value is not clamped under the cursor.
export function NumberField({
  value,
  convert,
  onChange,
  label,
  step,
  testId,
}: {
  value: number;
  convert: (entry: string) => number;
  onChange: (value: number) => void;
  label: string;
  step?: number;
  testId?: string;
}) {
  const [draft, setDraft] = useState(String(value));
  useEffect(() => setDraft(String(value)), [value]);
  const commit = () => {
    const next = convert(draft);
    setDraft(String(next));
    if (next !== value) onChange(next);
  };
  return (
    <input
      className="nx-input nx-number"
      type="number"
      aria-label={label}
      data-testid={testId}
      step={step}
      value={draft}
      onChange={(event) => setDraft(event.target.value)}
      onBlur={commit}
      onKeyDown={(event) => event.key === 'Enter' && commit()}
    />
  );
}

export function TextField({
  value,
  onChange,
  label,
  testId,
}: {
  value: string;
  onChange: (value: string) => void;
  label: string;
  testId?: string;
}) {
  return (
    <input
      className="nx-input"
      aria-label={label}
      data-testid={testId}
      value={value}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}

export function Toggle({
  checked,
  onChange,
  label,
  testId,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  testId?: string;
}) {
  return (
    <Switch.Root className="nx-switch" checked={checked} onCheckedChange={onChange} aria-label={label} data-testid={testId}>
      <Switch.Thumb className="nx-switch-thumb" />
    </Switch.Root>
  );
}

import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import type { ReactElement } from 'react';
import { HistogramChart, LatencyChart, LineChart } from './Charts';
import { barRects } from './geometry';
import { latencyHistogram, latencySeries } from '../chartData';

// The default box is 320×120 with 8 of padding: the plot is 304×104, its
// base line at y = 112.
const PLOT_HEIGHT = 104;
const BASE = 112;

type Attrs = Record<string, string>;

function elements(element: ReactElement, tag: string): Attrs[] {
  const markup = renderToStaticMarkup(element);
  return [...markup.matchAll(new RegExp(`<${tag}\\b([^>]*)>`, 'g'))].map((m) =>
    Object.fromEntries([...m[1].matchAll(/([\w-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]])),
  );
}

function num(attrs: Attrs, name: string): number {
  const value = Number(attrs[name]);
  expect(Number.isFinite(value), `${name}="${attrs[name]}"`).toBe(true);
  return value;
}

describe('histogram chart', () => {
  it('draws equal latencies as one full-height bar', () => {
    const histogram = latencyHistogram([90, 90, 90].map((latencyMs, seq) => ({ seq, ok: true, latencyMs })))!;
    const chart = <HistogramChart histogram={histogram} label="latency" />;
    const [bar, ...rest] = elements(chart, 'rect');
    expect(rest).toHaveLength(0);
    expect(num(bar, 'height')).toBe(PLOT_HEIGHT);
    expect(num(bar, 'y') + num(bar, 'height')).toBe(BASE);
    expect(num(bar, 'width')).toBeGreaterThan(0);
    expect(renderToStaticMarkup(chart)).toContain('90–90 ms');
  });
});

describe('latency chart', () => {
  it('keeps an all-zero run flat and draws failures as small red marks on the base line', () => {
    const points = latencySeries([
      { seq: 1, ok: true, latencyMs: 0 },
      { seq: 2, ok: false, latencyMs: 30000 },
      { seq: 3, ok: true, latencyMs: 0 },
    ]);
    const rects = elements(<LatencyChart points={points} label="latency" />, 'rect');
    expect(rects.map((r) => r.class)).toEqual(['chart-bar', 'chart-failed', 'chart-bar']);
    expect(rects.filter((r) => r.class === 'chart-bar').map((r) => num(r, 'height'))).toEqual([0, 0]);
    const failed = rects[1];
    expect(failed.fill).toContain('#e5484d');
    expect(num(failed, 'y') + num(failed, 'height')).toBe(BASE);
    expect(num(failed, 'height')).toBeLessThan(10);
  });

  it('scales bars to the slowest successful request, not to a failed one', () => {
    const points = latencySeries([
      { seq: 1, ok: true, latencyMs: 50 },
      { seq: 2, ok: true, latencyMs: 100 },
      { seq: 3, ok: false, latencyMs: 900 },
    ]);
    const heights = elements(<LatencyChart points={points} label="latency" />, 'rect')
      .filter((r) => r.class === 'chart-bar')
      .map((r) => num(r, 'height'));
    expect(heights).toEqual([PLOT_HEIGHT / 2, PLOT_HEIGHT]);
  });
});

describe('line chart', () => {
  it('places a single value in the middle on a fixed 0–100 scale', () => {
    const [point] = elements(<LineChart values={[50]} top={100} label="cpu" unit="%" />, 'circle');
    expect(num(point, 'cx')).toBe(160);
    expect(num(point, 'cy')).toBe(BASE - PLOT_HEIGHT / 2);
    expect(renderToStaticMarkup(<LineChart values={[50]} top={100} label="cpu" unit="%" />)).toContain('50.0%');
  });

  it('draws nothing but an empty line for no values', () => {
    const markup = renderToStaticMarkup(<LineChart values={[]} label="first token" />);
    expect(markup).not.toContain('NaN');
    expect(elements(<LineChart values={[]} label="first token" />, 'circle')).toHaveLength(0);
  });
});

describe('bar geometry', () => {
  it('keeps ten bars inside the plot, left to right without overlap', () => {
    const rects = barRects([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    for (let i = 1; i < rects.length; i++) expect(rects[i].x).toBeGreaterThanOrEqual(rects[i - 1].x + rects[i - 1].width);
    expect(rects[0].x).toBeGreaterThanOrEqual(8);
    expect(rects[9].x + rects[9].width).toBeLessThanOrEqual(312);
    expect(rects[9].height).toBe(PLOT_HEIGHT);
  });
});

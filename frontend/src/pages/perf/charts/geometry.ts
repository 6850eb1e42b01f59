// Geometry of the small SVG charts: bars and line points inside a padded
// box. Every scale is guarded so an empty or all-zero series draws flat
// instead of dividing by zero.

import { scaleMax } from '../chartData';

export interface Box {
  width: number;
  height: number;
  padding: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export const DEFAULT_BOX: Box = { width: 320, height: 120, padding: 8 };

const BAR_FILL = 0.8;

function inner(box: Box) {
  return { w: Math.max(0, box.width - 2 * box.padding), h: Math.max(0, box.height - 2 * box.padding) };
}

function heightFor(value: number, top: number, innerHeight: number): number {
  const share = Number.isFinite(value) && value > 0 ? Math.min(1, value / top) : 0;
  return share * innerHeight;
}

/** One bar per value, in order, scaled to `top` (the largest value by default). */
export function barRects(values: readonly number[], box: Box = DEFAULT_BOX, top: number = scaleMax(values)): Rect[] {
  if (values.length === 0) return [];
  const { w, h } = inner(box);
  const slot = w / values.length;
  const safeTop = top > 0 ? top : 1;
  return values.map((v, i) => {
    const barHeight = heightFor(v, safeTop, h);
    return {
      x: box.padding + i * slot + (slot * (1 - BAR_FILL)) / 2,
      y: box.padding + h - barHeight,
      width: slot * BAR_FILL,
      height: barHeight,
    };
  });
}

/** Points spread evenly from left to right; a single point sits in the middle. */
export function linePoints(values: readonly number[], box: Box = DEFAULT_BOX, top: number = scaleMax(values)): Point[] {
  const { w, h } = inner(box);
  const safeTop = top > 0 ? top : 1;
  return values.map((v, i) => ({
    x: box.padding + (values.length === 1 ? w / 2 : (i * w) / (values.length - 1)),
    y: box.padding + h - heightFor(v, safeTop, h),
  }));
}

export function pointsAttribute(points: readonly Point[]): string {
  return points.map((p) => `${round(p.x)},${round(p.y)}`).join(' ');
}

export function round(value: number): number {
  return Math.round(value * 100) / 100;
}

// The load-test charts and the monitoring trend line, drawn as plain SVG.

import type { LatencyHistogram, LatencyPoint } from '../chartData';
import { DEFAULT_BOX, barRects, linePoints, pointsAttribute, round, type Box } from './geometry';

const FAILED_MARK = 4;

function Frame(props: { box: Box; label: string; children: React.ReactNode }) {
  const { box } = props;
  return (
    <svg className="chart" role="img" aria-label={props.label} viewBox={`0 0 ${box.width} ${box.height}`} width={box.width} height={box.height}>
      <title>{props.label}</title>
      {props.children}
    </svg>
  );
}

/** Latency per request in sequence order; failed requests are small red marks on the base line. */
export function LatencyChart(props: { points: readonly LatencyPoint[]; label: string; box?: Box }) {
  const box = props.box ?? DEFAULT_BOX;
  const top = Math.max(1, ...props.points.filter((p) => p.ok).map((p) => p.latencyMs));
  const rects = barRects(props.points.map((p) => (p.ok ? p.latencyMs : 0)), box, top);
  const base = box.height - box.padding;
  return (
    <Frame box={box} label={props.label}>
      {rects.map((r, i) => {
        const point = props.points[i];
        return point.ok ? (
          <rect key={point.seq} className="chart-bar" x={round(r.x)} y={round(r.y)} width={round(r.width)} height={round(r.height)} fill="var(--chart-bar, #4f8cff)">
            <title>{`#${point.seq}: ${point.latencyMs.toFixed(1)} ms`}</title>
          </rect>
        ) : (
          <rect
            key={point.seq}
            className="chart-failed"
            x={round(r.x + r.width / 2 - FAILED_MARK / 2)}
            y={round(base - FAILED_MARK)}
            width={FAILED_MARK}
            height={FAILED_MARK}
            fill="var(--chart-failed, #e5484d)"
          >
            <title>{`#${point.seq}: ${point.latencyMs.toFixed(1)} ms`}</title>
          </rect>
        );
      })}
    </Frame>
  );
}

/** Bin counts as bars, with the smallest and largest latency beneath. */
export function HistogramChart(props: { histogram: LatencyHistogram; label: string; box?: Box }) {
  const box = props.box ?? DEFAULT_BOX;
  const rects = barRects(props.histogram.bins.map((b) => b.count), box);
  return (
    <figure className="chart-figure">
      <Frame box={box} label={props.label}>
        {rects.map((r, i) => (
          <rect key={i} className="chart-bar" x={round(r.x)} y={round(r.y)} width={round(r.width)} height={round(r.height)} fill="var(--chart-bar, #4f8cff)">
            <title>{String(props.histogram.bins[i].count)}</title>
          </rect>
        ))}
      </Frame>
      <figcaption>{props.histogram.label}</figcaption>
    </figure>
  );
}

/**
 * A line over the values with a hover title per point. `top` fixes the
 * vertical scale (100 for percentages); by default it is the largest value.
 */
export function LineChart(props: { values: readonly number[]; label: string; top?: number; unit?: string; box?: Box }) {
  const box = props.box ?? DEFAULT_BOX;
  const points = linePoints(props.values, box, props.top);
  return (
    <Frame box={box} label={props.label}>
      <polyline className="chart-line" points={pointsAttribute(points)} fill="none" stroke="var(--chart-line, #4f8cff)" strokeWidth={1.5} />
      {points.map((p, i) => (
        <circle key={i} className="chart-point" cx={round(p.x)} cy={round(p.y)} r={2} fill="var(--chart-line, #4f8cff)">
          <title>{`${props.values[i].toFixed(1)}${props.unit ?? ''}`}</title>
        </circle>
      ))}
    </Frame>
  );
}

'use strict';

// Draws ns per call against pool size, one panel per workload, log-log, as
// a self-contained SVG.

const COLORS = { pairlot: '#1f77b4', base: '#2ca02c', js: '#d62728', floor: '#7f7f7f' };
const LABELS = { pairlot: 'pairlot', base: 'pairlot, other build (--base)', js: 'JS pool (sorted-btree, BigInt)', floor: 'boundary floor' };
const PANEL = { width: 300, height: 240, left: 55, top: 40, right: 15, bottom: 45 };

const log10 = Math.log10;

function panel(rows, workload, x0, yRange) {
  const w = PANEL.width - PANEL.left - PANEL.right;
  const h = PANEL.height - PANEL.top - PANEL.bottom;
  const sizes = rows.map((r) => r.size);
  const [sLo, sHi] = [log10(Math.min(...sizes)), log10(Math.max(...sizes))];
  const [yLo, yHi] = yRange;
  const px = (size) => x0 + PANEL.left + ((log10(size) - sLo) / Math.max(sHi - sLo, 1)) * w;
  const py = (ns) => PANEL.top + h - ((log10(ns) - yLo) / (yHi - yLo)) * h;
  const out = [];
  out.push(`<text x="${x0 + PANEL.left + w / 2}" y="22" text-anchor="middle" font-weight="bold">${workload}</text>`);
  out.push(`<rect x="${x0 + PANEL.left}" y="${PANEL.top}" width="${w}" height="${h}" fill="none" stroke="#999"/>`);
  for (let e = Math.ceil(yLo); e <= Math.floor(yHi); e++) {
    for (const m of [1, 2, 5]) {
      const v = m * 10 ** e;
      if (log10(v) < yLo || log10(v) > yHi) continue;
      out.push(`<line x1="${x0 + PANEL.left}" x2="${x0 + PANEL.left + w}" y1="${py(v)}" y2="${py(v)}" stroke="#eee"/>`);
      out.push(`<text x="${x0 + PANEL.left - 4}" y="${py(v) + 4}" text-anchor="end" font-size="10">${v >= 1000 ? `${v / 1000}µs` : `${v}ns`}</text>`);
    }
  }
  for (const s of [...new Set(sizes)]) {
    out.push(`<text x="${px(s)}" y="${PANEL.top + h + 15}" text-anchor="middle" font-size="10">10^${log10(s)}</text>`);
  }
  out.push(`<text x="${x0 + PANEL.left + w / 2}" y="${PANEL.top + h + 32}" text-anchor="middle" font-size="11">participants waiting</text>`);
  for (const name of Object.keys(COLORS)) {
    const points = rows.filter((r) => r.ns[name] !== undefined).map((r) => [px(r.size), py(r.ns[name])]);
    if (points.length === 0) continue;
    out.push(`<polyline fill="none" stroke="${COLORS[name]}" stroke-width="2" points="${points.map((p) => p.join(',')).join(' ')}"/>`);
    for (const [x, y] of points) out.push(`<circle cx="${x}" cy="${y}" r="3" fill="${COLORS[name]}"/>`);
  }
  return out.join('\n');
}

function chart(speed, title) {
  const workloads = [...new Set(speed.map((r) => r.workload))];
  const all = speed.flatMap((r) => Object.values(r.ns));
  const yRange = [Math.floor(log10(Math.min(...all)) * 4) / 4, Math.ceil(log10(Math.max(...all)) * 4) / 4];
  const width = Math.max(PANEL.width * workloads.length, 260 * 4);
  const height = PANEL.height + 30;
  const parts = workloads.map((wl, i) => panel(speed.filter((r) => r.workload === wl), wl, i * PANEL.width, yRange));
  const names = Object.keys(COLORS).filter((name) => speed.some((r) => r.ns[name] !== undefined));
  const legend = names.map((name, i) =>
    `<rect x="${20 + i * 260}" y="${height - 18}" width="14" height="4" fill="${COLORS[name]}"/>` +
    `<text x="${40 + i * 260}" y="${height - 12}" font-size="11">${LABELS[name]}</text>`).join('\n');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" font-family="sans-serif" font-size="12">
<title>${title}</title>
<rect width="100%" height="100%" fill="white"/>
${parts.join('\n')}
${legend}
</svg>
`;
}

module.exports = { chart };

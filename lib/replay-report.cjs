'use strict';

// The replay's report: one self-contained HTML page of a replay's figures,
// a table and four SVG charts, with inline CSS and nothing fetched from
// anywhere, so that it opens offline and can be attached to a ticket.
//
// Markers, for tests and for anyone reading the page's source:
//   <table data-table="figures">            the candidates' figures, one <tr data-candidate="NAME"> each
//   <svg data-chart="KIND">                 KIND: tradeoff, waits, gaps or incare
//     <rect data-plot>                      the plot area: every drawn point lies within it
//     <g data-series="NAME" data-points="N">  one per candidate, holding N drawn points: in the
//                                           trade-off chart N (0 or 1) <path data-point> markers,
//                                           in the others one <polyline> of N vertices (none when N is 0)
//     <g data-legend>                       one <g data-legend-item="NAME"> per candidate
//     <g data-ticks="x|y">                  the tick labels, one <text> each
//
// A distribution is drawn from at most QUANTILES of its values, a timeline
// from at most TIMELINE_POINTS, so the page's size does not grow with the
// recording: a report of 4 candidates of 10^6 pairings each (2 × 10^6 waits,
// 10^6 gaps and 10^6 points of time line) is about 52 KB.

const { invalidType, invalidValue, describe } = require('./errors.cjs');

const QUANTILES = 200;
const TIMELINE_POINTS = 300;

// Okabe and Ito's colour-blind-safe palette, its yellow darkened to read on
// white. Candidates beyond it reuse the colours with another dash and marker.
const PALETTE = ['#0072B2', '#E69F00', '#009E73', '#D55E00', '#CC79A7', '#56B4E9', '#000000', '#B8A000'];
const DASHES = ['', '8 4', '2 3', '10 3 2 3'];
const MARKERS = ['circle', 'square', 'triangle', 'diamond'];

const CHART_WIDTH = 640;
const PLOT_HEIGHT = 280;
const MARGIN = { left: 72, right: 24, bottom: 56 };
const LEGEND_ROW = 20;
const FONT_PX = 13;
// Average advance of a character of the sans-serif face at FONT_PX, to lay
// out labels without measuring them.
const CHAR_PX = 7;
const NAME_CHARS = 32;
const LABEL_GAP = 9;
// Heights tried for a label, 4 px apart, alternately above and below its point.
const LABEL_TRIES = 40;
const TARGET_TICKS = 6;
const SI_STEP = 3;
const PLAIN_LIMIT = 1e6;
const DURATION_UNITS = [
  { unit: 'ms', ms: 1, upTo: 2000 },
  { unit: 's', ms: 1000, upTo: 120_000 },
  { unit: 'min', ms: 60_000, upTo: 7_200_000 },
  { unit: 'h', ms: 3_600_000, upTo: Infinity },
];
const SUPERSCRIPTS = '⁰¹²³⁴⁵⁶⁷⁸⁹';

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function shortName(name) {
  const text = String(name);
  return text.length > NAME_CHARS ? `${text.slice(0, NAME_CHARS - 1)}…` : text;
}

function styleOf(index) {
  const round = Math.floor(index / PALETTE.length);
  return {
    colour: PALETTE[index % PALETTE.length],
    dash: DASHES[round % DASHES.length],
    marker: MARKERS[round % MARKERS.length],
  };
}

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// SVG coordinates, short.
function px(value) {
  return String(Math.round(value * 10) / 10);
}

function grouped(integerText) {
  return integerText.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

function formatNumber(value, decimals = 0) {
  if (!isNumber(value)) return '—';
  if (Math.abs(value) >= 1e15) return value.toExponential(2).replace('e+', 'e');
  const [whole, fraction] = Math.abs(value).toFixed(decimals).split('.');
  const sign = value < 0 && Number(whole + (fraction ?? '')) !== 0 ? '-' : '';
  return sign + grouped(whole) + (fraction ? `.${fraction}` : '');
}

function formatShare(part, whole) {
  if (!isNumber(part) || !isNumber(whole) || whole <= 0) return '';
  const percent = (100 * part) / whole;
  return part > 0 && percent < 0.05 ? '&lt; 0.1 %' : `${formatNumber(percent, 1)} %`;
}

// The unit in which durations up to maxMs read best.
function durationUnit(maxMs) {
  return DURATION_UNITS.find((u) => !(maxMs >= u.upTo)) ?? DURATION_UNITS[DURATION_UNITS.length - 1];
}

function formatDuration(ms) {
  if (!isNumber(ms)) return '—';
  const { unit, ms: per } = durationUnit(ms);
  return `${formatNumber(ms / per, unit === 'ms' ? 0 : 1)} ${unit}`;
}

function superscript(n) {
  return String(n).replace(/\d/g, (d) => SUPERSCRIPTS[d]);
}

// A step of 1, 2 or 5 × 10^k that cuts span into about TARGET_TICKS.
function niceStep(span) {
  const raw = span / TARGET_TICKS;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 5, 10].map((m) => m * magnitude).find((step) => step >= raw * (1 - 1e-9));
}

// A linear axis from 0 to a round number at or above max; a factor of 10^3k
// for values too large to read in full, named in the axis's title. An axis of
// whole numbers (counts, points, milliseconds) has no fractional ticks.
function axisOf(max, whole) {
  const top = isNumber(max) && max > 0 ? max : 1;
  const step = whole ? Math.max(1, niceStep(top)) : niceStep(top);
  const ticks = [];
  for (let i = 0; i * step < top * (1 + 1e-9) || ticks.length < 2; i++) ticks.push(i * step);
  if (ticks[ticks.length - 1] < top) ticks.push(ticks.length * step);
  const end = ticks[ticks.length - 1];
  const exponent = end >= PLAIN_LIMIT ? SI_STEP * Math.floor(Math.log10(end) / SI_STEP) : 0;
  const factor = 10 ** exponent;
  const decimals = Math.max(0, -Math.floor(Math.log10(step / factor) + 1e-9));
  return {
    end,
    ticks: ticks.map((value) => ({ value, label: formatNumber(value / factor, decimals) })),
    factorText: exponent ? ` ×10${superscript(exponent)}` : '',
  };
}

function markerPath(shape, x, y) {
  const r = 5;
  switch (shape) {
    case 'square': return `M${px(x - r)} ${px(y - r)}h${2 * r}v${2 * r}h${-2 * r}Z`;
    case 'triangle': return `M${px(x)} ${px(y - r - 1)}L${px(x + r + 1)} ${px(y + r)}H${px(x - r - 1)}Z`;
    case 'diamond': return `M${px(x)} ${px(y - r - 1)}L${px(x + r + 1)} ${px(y)}L${px(x)} ${px(y + r + 1)}L${px(x - r - 1)} ${px(y)}Z`;
    default: return `M${px(x - r)} ${px(y)}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0Z`;
  }
}

function dashAttribute(dash) {
  return dash ? ` stroke-dasharray="${dash}"` : '';
}

// A candidate's line and marker, 26 px wide, from (x, y).
function swatch({ colour, dash, marker }, x, y) {
  return `<line x1="${x}" y1="${y}" x2="${x + 26}" y2="${y}" stroke="${colour}" stroke-width="2.5"${dashAttribute(dash)}/>`
    + `<path d="${markerPath(marker, x + 13, y)}" fill="${colour}"/>`;
}

// The legend's items in rows across the chart's width; returns its SVG and height.
function legendOf(candidates, width) {
  const items = [];
  let x = 0;
  let row = 0;
  for (const [index, candidate] of candidates.entries()) {
    const label = shortName(candidate.name) + (candidate.paired > 0 ? '' : ' (no pairings)');
    const itemWidth = 34 + label.length * CHAR_PX + 18;
    if (x > 0 && x + itemWidth > width) {
      x = 0;
      row += 1;
    }
    const y = row * LEGEND_ROW + 10;
    items.push(`<g data-legend-item="${escapeHtml(candidate.name)}"><title>${escapeHtml(candidate.name)}</title>`
      + `${swatch(styleOf(index), x, y)}<text x="${x + 34}" y="${y + 4.5}">${escapeHtml(label)}</text></g>`);
    x += itemWidth;
  }
  return { svg: `<g data-legend transform="translate(${MARGIN.left},12)">${items.join('')}</g>`, height: (row + 1) * LEGEND_ROW };
}

// One chart's frame: legend, axes, grid and titles around the series.
// drawSeries(x, y, plot) returns each candidate's { points, svg }.
function chart(kind, title, candidates, { xAxis, yAxis, xTitle, yTitle }, drawSeries) {
  const plotWidth = CHART_WIDTH - MARGIN.left - MARGIN.right;
  const legend = legendOf(candidates, plotWidth);
  const top = legend.height + 24;
  const height = top + PLOT_HEIGHT + MARGIN.bottom;
  const plot = { left: MARGIN.left, top, right: MARGIN.left + plotWidth, bottom: top + PLOT_HEIGHT };
  const x = (value) => plot.left + (value / xAxis.end) * plotWidth;
  const y = (value) => plot.bottom - (value / yAxis.end) * PLOT_HEIGHT;
  const xTicks = xAxis.ticks.map((t) => `<line class="grid" x1="${px(x(t.value))}" y1="${plot.top}" x2="${px(x(t.value))}" y2="${plot.bottom}"/>`
    + `<text x="${px(x(t.value))}" y="${plot.bottom + 18}" text-anchor="middle">${t.label}</text>`);
  const yTicks = yAxis.ticks.map((t) => `<line class="grid" x1="${plot.left}" y1="${px(y(t.value))}" x2="${plot.right}" y2="${px(y(t.value))}"/>`
    + `<text x="${plot.left - 8}" y="${px(y(t.value) + 4.5)}" text-anchor="end">${t.label}</text>`);
  const series = drawSeries(x, y, plot).map(({ points, svg }, index) => (
    `<g data-series="${escapeHtml(candidates[index].name)}" data-points="${points}">${svg}</g>`));
  return `<figure><figcaption>${title}</figcaption>
<svg data-chart="${kind}" viewBox="0 0 ${CHART_WIDTH} ${height}" width="${CHART_WIDTH}" height="${height}" role="img" aria-label="${escapeHtml(title)}" font-size="${FONT_PX}">
${legend.svg}
<rect data-plot x="${plot.left}" y="${plot.top}" width="${plotWidth}" height="${PLOT_HEIGHT}" class="plot"/>
<g data-ticks="x">${xTicks.join('')}</g><g data-ticks="y">${yTicks.join('')}</g>
<text class="axis-title" x="${px((plot.left + plot.right) / 2)}" y="${height - 12}" text-anchor="middle">${xTitle}${xAxis.factorText}</text>
<text class="axis-title" transform="translate(16,${px((plot.top + plot.bottom) / 2)}) rotate(-90)" text-anchor="middle">${yTitle}${yAxis.factorText}</text>
${series.join('\n')}
</svg></figure>`;
}

function polyline(points, { colour, dash }, x, y) {
  if (points.length === 0) return '';
  const vertices = points.map(([vx, vy]) => `${px(x(vx))},${px(y(vy))}`).join(' ');
  const line = `<polyline points="${vertices}" fill="none" stroke="${colour}" stroke-width="2" stroke-linejoin="round"${dashAttribute(dash)}/>`;
  // A single vertex draws no line: a dot shows it.
  const dot = points.length === 1 ? `<circle cx="${px(x(points[0][0]))}" cy="${px(y(points[0][1]))}" r="3" fill="${colour}"/>` : '';
  return line + dot;
}

// The first and one past the last finite value of a sorted array (NaN and
// the infinities sort to its ends).
function finiteRange(sorted) {
  let from = 0;
  let to = sorted?.length ?? 0;
  while (from < to && !Number.isFinite(sorted[from])) from++;
  while (to > from && !Number.isFinite(sorted[to - 1])) to--;
  return { from, to };
}

// The cumulative share at up to QUANTILES ranks of a sorted distribution:
// [value, share of values at or below it].
function cdfPoints(sorted) {
  const { from, to } = finiteRange(sorted);
  const n = to - from;
  const count = Math.min(n, QUANTILES);
  const points = [];
  for (let k = 0; k < count; k++) {
    const rank = count === 1 ? n - 1 : Math.round((k * (n - 1)) / (count - 1));
    points.push([sorted[from + rank], (rank + 1) / n]);
  }
  return points;
}

// Up to TIMELINE_POINTS of a timeline: the most in care in each of as many
// runs of consecutive samples, so that no peak is lost.
function timelinePoints(timeline) {
  const t = timeline?.t ?? [];
  const inCare = timeline?.inCare ?? [];
  const samples = [];
  for (let i = 0; i < Math.min(t.length, inCare.length); i++) {
    if (Number.isFinite(t[i]) && Number.isFinite(inCare[i])) samples.push(i);
  }
  const count = Math.min(samples.length, TIMELINE_POINTS);
  const points = [];
  for (let bin = 0; bin < count; bin++) {
    const start = Math.floor((bin * samples.length) / count);
    const end = Math.floor(((bin + 1) * samples.length) / count);
    let best = samples[start];
    for (let s = start + 1; s < end; s++) {
      if (inCare[samples[s]] > inCare[best]) best = samples[s];
    }
    points.push([t[best], inCare[best]]);
  }
  return points;
}

function maxOf(values) {
  return values.reduce((most, v) => (isNumber(v) && v > most ? v : most), 0);
}

function hasPairings(candidate) {
  return candidate.paired > 0 && isNumber(candidate.waitMs?.p90) && isNumber(candidate.gap?.p90);
}

// Each label beside its point, on the right or the left, and as near its
// point's height as it can be without covering a point or a label placed
// before it; where there is no room, on the right at its height.
function placeLabels(marks, plot) {
  const taken = marks.map(({ x, y }) => ({ left: x - 6, right: x + 6, top: y - 6, bottom: y + 6 }));
  const free = (box) => box.left >= plot.left && box.right <= plot.right && box.top >= plot.top && box.bottom <= plot.bottom
    && taken.every((t) => box.right <= t.left || t.right <= box.left || box.bottom <= t.top || t.bottom <= box.top);
  for (const mark of [...marks].sort((a, b) => a.x - b.x || a.y - b.y)) {
    const width = mark.label.length * CHAR_PX;
    const boxAt = (anchor, dy) => {
      const left = anchor === 'start' ? mark.x + LABEL_GAP : mark.x - LABEL_GAP - width;
      return { left, right: left + width, top: mark.y + dy - 8, bottom: mark.y + dy + 8, anchor, dy };
    };
    let chosen;
    for (let step = 0; step <= LABEL_TRIES && !chosen; step++) {
      const dy = (step % 2 ? 1 : -1) * Math.ceil(step / 2) * 4;
      chosen = [boxAt('start', dy), boxAt('end', dy)].find(free);
    }
    chosen ??= boxAt('start', 0);
    taken.push(chosen);
    mark.text = { x: chosen.anchor === 'start' ? chosen.left : chosen.right, y: mark.y + chosen.dy + 4.5, anchor: chosen.anchor };
  }
}

function tradeoffChart(candidates, waitUnit) {
  const xAxis = axisOf(maxOf(candidates.filter(hasPairings).map((c) => c.waitMs.p90 / waitUnit.ms)) * 1.05, waitUnit.ms === 1);
  const yAxis = axisOf(maxOf(candidates.filter(hasPairings).map((c) => c.gap.p90)) * 1.05, true);
  return chart('tradeoff', 'Trade-off: wait p90 against score gap p90 (lower left is better)', candidates, {
    xAxis, yAxis, xTitle: `wait p90 (${waitUnit.unit})`, yTitle: 'score gap p90 (points)',
  }, (x, y, plot) => {
    const marks = candidates.map((c) => (hasPairings(c)
      ? { x: x(c.waitMs.p90 / waitUnit.ms), y: y(c.gap.p90), label: shortName(c.name) }
      : null));
    placeLabels(marks.filter(Boolean), plot);
    return marks.map((mark, index) => {
      if (mark === null) return { points: 0, svg: '' };
      const style = styleOf(index);
      const leader = Math.abs(mark.text.y - 4.5 - mark.y) > 6
        ? `<line x1="${px(mark.x)}" y1="${px(mark.y)}" x2="${px(mark.text.anchor === 'start' ? mark.text.x - 2 : mark.text.x + 2)}" y2="${px(mark.text.y - 4.5)}" class="leader"/>`
        : '';
      return {
        points: 1,
        svg: `${leader}<path data-point d="${markerPath(style.marker, mark.x, mark.y)}" fill="${style.colour}"/>`
          + `<text x="${px(mark.text.x)}" y="${px(mark.text.y)}" text-anchor="${mark.text.anchor}" class="point-label">${escapeHtml(mark.label)}</text>`,
      };
    });
  });
}

const SHARE_AXIS = {
  end: 1,
  ticks: [0, 0.2, 0.4, 0.6, 0.8, 1].map((value) => ({ value, label: `${Math.round(value * 100)}` })),
  factorText: '',
};

function cdfChart(kind, title, candidates, pick, { per, unit, xTitle, yTitle }) {
  const seriesPoints = new Map(candidates.map((c) => [c, cdfPoints(pick(c))]));
  const max = maxOf([...seriesPoints.values()].map((points) => points[points.length - 1]?.[0]));
  const xAxis = axisOf(max / per, per === 1);
  return chart(kind, title, candidates, { xAxis, yAxis: SHARE_AXIS, xTitle: xTitle(unit), yTitle }, (x, y) => (
    candidates.map((c, index) => {
      const points = seriesPoints.get(c).map(([value, share]) => [value / per, share]);
      return { points: points.length, svg: polyline(points, styleOf(index), x, y) };
    })));
}

function inCareChart(candidates, durationMs) {
  const seriesPoints = new Map(candidates.map((c) => [c, timelinePoints(c.timeline)]));
  const all = [...seriesPoints.values()].flat();
  const endMs = Math.max(maxOf([durationMs]), maxOf(all.map(([t]) => t)));
  const timeUnit = durationUnit(endMs);
  const xAxis = axisOf(endMs / timeUnit.ms, timeUnit.ms === 1);
  const yAxis = axisOf(maxOf(all.map(([, n]) => n)), true);
  return chart('incare', 'In care over time: participants waiting, held by a ready check or away', candidates, {
    xAxis, yAxis, xTitle: `time since the recording began (${timeUnit.unit})`, yTitle: 'participants in care',
  }, (x, y) => candidates.map((c, index) => {
    const points = seriesPoints.get(c).map(([t, n]) => [t / timeUnit.ms, n]);
    return { points: points.length, svg: polyline(points, styleOf(index), x, y) };
  }));
}

function countCell(value, joined) {
  const share = formatShare(value, joined);
  return `<td>${formatNumber(value)}${share ? `<span class="share">${share}</span>` : ''}</td>`;
}

function stillWaiting(candidate) {
  const parts = [candidate.waiting, candidate.held, candidate.away].filter(isNumber);
  return parts.length ? parts.reduce((a, b) => a + b, 0) : undefined;
}

function figuresTable(candidates, waitUnit) {
  const wait = (ms) => (isNumber(ms) ? formatNumber(ms / waitUnit.ms, waitUnit.unit === 'ms' ? 0 : 1) : '—');
  const quartet = (figures, format) => ['p50', 'p90', 'p99', 'max'].map((p) => `<td>${format(figures?.[p])}</td>`).join('');
  const rows = candidates.map((c, index) => {
    const paired = c.paired > 0;
    return `<tr data-candidate="${escapeHtml(c.name)}"><th scope="row"><svg class="swatch" width="26" height="12">${swatch(styleOf(index), 0, 6)}</svg>${escapeHtml(c.name)}`
      + `${index === 0 ? ' <span class="badge">baseline</span>' : ''}</th>`
      + `<td>${formatNumber(c.joined)}</td>${countCell(c.paired, c.joined)}${countCell(c.expired, c.joined)}`
      + `${countCell(c.left, c.joined)}${countCell(stillWaiting(c), c.joined)}`
      + quartet(paired ? c.waitMs : undefined, wait) + quartet(paired ? c.gap : undefined, (v) => formatNumber(v))
      + `<td>${formatNumber(c.outsideWindow)}</td><td>${formatNumber(c.largestQueue)}</td>`
      + `<td>${formatNumber(c.sweeps?.count)}</td><td>${formatNumber(c.sweeps?.totalMs, 1)}</td><td>${formatNumber(c.sweeps?.maxMs, 2)}</td></tr>`;
  });
  return `<table data-table="figures">
<thead><tr><th rowspan="2">candidate</th><th colspan="5">participants, and share of those joined</th>
<th colspan="4">wait of those paired (${waitUnit.unit})</th><th colspan="4">score gap of pairings (points)</th>
<th rowspan="2">pairings outside either one's window</th><th rowspan="2">largest queue</th><th colspan="3">sweeps</th></tr>
<tr><th>joined</th><th>paired</th><th>expired</th><th>left</th><th>still waiting</th>
<th>p50</th><th>p90</th><th>p99</th><th>max</th><th>p50</th><th>p90</th><th>p99</th><th>max</th>
<th>count</th><th>total ms</th><th>max ms</th></tr></thead>
<tbody>
${rows.join('\n')}
</tbody></table>`;
}

// `missing`: what a setting left out reads as in its row.
function formatSetting(name, value, missing) {
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (name === 'sweepIntervalMs' && value === null) return 'as recorded'; // a candidate that sweeps when the recording did
  if (value === null || value === Infinity) return 'none';
  if (!isNumber(value)) return value === undefined ? missing : escapeHtml(value);
  return name.endsWith('Ms') ? formatDuration(value) : formatNumber(value);
}

const SETTINGS = ['mutual', 'maxWaitMs', 'acceptMs', 'awayMs', 'sweepIntervalMs', 'sweepSliceMs'];

function settingsTable(recordingOptions, candidates) {
  const row = (label, options, missing) => `<tr><th scope="row">${label}</th>`
    + `${SETTINGS.map((s) => `<td>${formatSetting(s, options?.[s], missing)}</td>`).join('')}</tr>`;
  return `<table data-table="settings"><thead><tr><th>settings</th>${SETTINGS.map((s) => `<th>${s}</th>`).join('')}</tr></thead>
<tbody>${row('<i>the recorded queue</i>', recordingOptions, '—')}
${candidates.map((c) => row(escapeHtml(c.name), c.options, 'as recorded')).join('\n')}</tbody></table>`;
}

const CSS = `
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #1a1a1a; margin: 24px; max-width: 1360px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; }
p { margin: 4px 0; max-width: 80em; }
.muted { color: #555; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; margin: 8px 0; }
th, td { border: 1px solid #d4d4d4; padding: 3px 7px; text-align: right; vertical-align: top; }
td { white-space: nowrap; }
thead th { background: #f2f2f2; text-align: center; font-weight: 600; }
tbody th { text-align: left; font-weight: 600; min-width: 14em; max-width: 22em; overflow-wrap: anywhere; }
.share { display: block; color: #666; font-size: 12px; }
.swatch { vertical-align: -1px; margin-right: 6px; }
.badge { font-size: 11px; font-weight: normal; background: #e8e8e8; border-radius: 3px; padding: 0 4px; }
.charts { display: flex; flex-wrap: wrap; gap: 16px 28px; }
figure { margin: 0; }
figcaption { font-weight: 600; margin-bottom: 2px; max-width: ${CHART_WIDTH}px; }
svg { font-family: inherit; max-width: 100%; height: auto; }
svg text { fill: #1a1a1a; }
.plot { fill: none; stroke: #888; }
.grid { stroke: #e6e6e6; }
.axis-title { font-size: 14px; }
.point-label { font-size: 13px; font-weight: 600; paint-order: stroke; stroke: #fff; stroke-width: 3px; }
.leader { stroke: #999; stroke-width: 1; }
`;

function checkResult(result) {
  if (result === null || typeof result !== 'object') {
    throw invalidType(`result must be the object that replay() resolves to; got ${describe(result)}`);
  }
  if (!Array.isArray(result.candidates)) {
    throw invalidType(`result.candidates must be an array; got ${describe(result.candidates)}`);
  }
  if (result.candidates.length === 0) throw invalidValue('result.candidates is empty: a replay has a candidate at least');
  for (const [index, candidate] of result.candidates.entries()) {
    if (candidate === null || typeof candidate !== 'object') {
      throw invalidType(`result.candidates[${index}] must be an object; got ${describe(candidate)}`);
    }
  }
}

function renderReport(result) {
  checkResult(result);
  const { candidates } = result;
  const recording = result.recording ?? {};
  const file = recording.file === undefined ? 'a recording' : recording.file;
  // One unit for the waits throughout, the one that reads the typical waits
  // best; the longest may run to hundreds of it.
  const waitUnit = durationUnit(maxOf(candidates.filter(hasPairings).map((c) => c.waitMs.p90)));
  const waitsChart = cdfChart('waits', 'Waits: the share of those paired who were paired within a given wait', candidates,
    (c) => c.distributions?.waitMs, {
      per: waitUnit.ms,
      unit: waitUnit.unit,
      xTitle: (unit) => `wait until paired (${unit})`,
      yTitle: 'paired within (% of those paired)',
    });
  const gapsChart = cdfChart('gaps', 'Score gaps: the share of pairings whose two scores were within a given gap', candidates,
    (c) => c.distributions?.gap, {
      per: 1,
      unit: 'points',
      xTitle: (unit) => `score gap (${unit})`,
      yTitle: 'pairings within (% of pairings)',
    });
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Replay of ${escapeHtml(file)}</title>
<style>${CSS}</style></head><body>
<h1>Replay of ${escapeHtml(file)}</h1>
<p>The recording's traffic (its joins, leaves and answers to ready checks) was replayed against each candidate's settings, each on a clock of its own, to compare how long participants wait and how close their pairings are.</p>
<p>Recording: <b>${escapeHtml(file)}</b>, ${formatNumber(recording.parts)} part${recording.parts === 1 ? '' : 's'}, ${formatNumber(recording.joins)} joins over ${formatDuration(recording.durationMs)}.</p>
<p>Patience: ${escapeHtml(result.patience ?? '—')}</p>
<p>Baseline: <b>${escapeHtml(candidates[0].name)}</b>, the first candidate; ${candidates.length} candidate${candidates.length === 1 ? '' : 's'} in all.</p>
<h2>Figures</h2>
${figuresTable(candidates, waitUnit)}
<p class="muted">Waits and gaps are nearest-rank percentiles. A wait runs from the join to the search that found the pairing. Still waiting: waiting, held by a ready check or away when the replay ended. Largest queue: the most in care at once.</p>
<h2>Charts</h2>
<div class="charts">
${tradeoffChart(candidates, waitUnit)}
${waitsChart}
${gapsChart}
${inCareChart(candidates, recording.durationMs)}
</div>
<p class="muted">The wait and gap curves are drawn from at most ${QUANTILES} quantiles of each candidate's values, the time line from at most ${TIMELINE_POINTS} points (the most in care in each stretch).</p>
<h2>Settings</h2>
${settingsTable(recording.options, candidates)}
</body></html>
`;
}

module.exports = { renderReport, QUANTILES, TIMELINE_POINTS };

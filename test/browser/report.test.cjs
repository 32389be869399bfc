'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launchBrowser, screenshotPath } = require('./helpers/browser.cjs');
const { replayResult } = require('./helpers/replay-result.cjs');
const { renderReport, QUANTILES, TIMELINE_POINTS } = require('../../lib/replay-report.cjs');

const CHARTS = ['tradeoff', 'waits', 'gaps', 'incare'];
const SCRIPT_NAME = '<script>alert(1)</script> & "q"';

// Three candidates: one with fewer pairings than QUANTILES, one whose name is
// markup; a file name that would fetch an image if it were not escaped.
const THREE = {
  seed: 7,
  file: 'traffic-2027-01-04<img src="http://example.invalid/x.png">.ndjson',
  patience: 'those paired in the recording waited at most as long as they did there <b>then</b> left',
  candidates: [
    { name: 'baseline', pairings: 4000, waitMs: 9000, gap: 60, samples: 1200 },
    { name: 'wider-window', pairings: 4400, waitMs: 5000, gap: 130, samples: 1200 },
    { name: SCRIPT_NAME, pairings: 80, waitMs: 20_000, gap: 25, samples: 150 },
  ],
};

// What the page draws, read from its markers and its geometry.
function inspect() {
  const charts = {};
  for (const svg of document.querySelectorAll('svg[data-chart]')) {
    const plot = svg.querySelector('rect[data-plot]').getBBox();
    const inside = ({ x, y }) => x >= plot.x - 0.5 && x <= plot.x + plot.width + 0.5
      && y >= plot.y - 0.5 && y <= plot.y + plot.height + 0.5;
    charts[svg.dataset.chart] = {
      legend: [...svg.querySelectorAll('[data-legend-item] text')].map((t) => t.textContent),
      series: [...svg.querySelectorAll('[data-series]')].map((g) => {
        const markers = [...g.querySelectorAll('[data-point]')].map((p) => {
          const box = p.getBBox();
          return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        });
        const line = g.querySelector('polyline');
        const vertices = line ? [...line.points].map(({ x, y }) => ({ x, y })) : [];
        const drawn = svg.dataset.chart === 'tradeoff' ? markers : vertices;
        return { name: g.dataset.series, points: Number(g.dataset.points), drawn: drawn.length, inside: drawn.every(inside) };
      }),
    };
  }
  return {
    charts,
    title: document.title,
    scripts: document.scripts.length,
    rowNames: [...document.querySelectorAll('[data-table="figures"] tbody th')].map((th) => th.firstChild.nextSibling.textContent.trim()),
    text: document.body.innerText,
  };
}

describe('the report in Chromium', () => {
  let browser;
  let dir;
  before(async () => {
    browser = await launchBrowser();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-report-'));
  });
  after(async () => {
    await browser?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Opens the report from a file, noting every request but the file's own and
  // every error the page logs or throws.
  async function open(result, name) {
    const file = path.join(dir, `${name}.html`);
    fs.writeFileSync(file, renderReport(result));
    const url = pathToFileURL(file).href;
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const strays = [];
    const errors = [];
    page.on('request', (request) => { if (request.url() !== url) strays.push(request.url()); });
    page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('dialog', (dialog) => { errors.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
    await page.goto(url, { waitUntil: 'load' });
    const drawn = await page.evaluate(inspect);
    await page.screenshot({ path: screenshotPath(name), fullPage: true });
    await page.close();
    return { ...drawn, strays, errors };
  }

  test('draws each candidate in every chart, within the plot, offline and with names as text', async () => {
    const result = replayResult(THREE);
    const page = await open(result, 'replay-report');
    const names = THREE.candidates.map((c) => c.name);
    const expected = {
      tradeoff: [1, 1, 1],
      waits: result.candidates.map((c) => Math.min(c.distributions.waitMs.length, QUANTILES)),
      gaps: result.candidates.map((c) => Math.min(c.distributions.gap.length, QUANTILES)),
      incare: result.candidates.map((c) => Math.min(c.timeline.t.length, TIMELINE_POINTS)),
    };
    assert.deepEqual(expected.gaps, [QUANTILES, QUANTILES, 80]);
    assert.deepEqual(expected.incare, [TIMELINE_POINTS, TIMELINE_POINTS, 150]);
    assert.deepEqual(Object.keys(page.charts), CHARTS);
    for (const kind of CHARTS) {
      const { series, legend } = page.charts[kind];
      assert.deepEqual(legend, names, kind);
      assert.deepEqual(series.map((s) => s.name), names, kind);
      assert.deepEqual(series.map((s) => s.points), expected[kind], kind);
      assert.deepEqual(series.map((s) => s.drawn), expected[kind], kind);
      assert.ok(series.every((s) => s.inside), `${kind}: a point is drawn outside the plot`);
    }
    assert.deepEqual(page.strays, []);
    assert.deepEqual(page.errors, []);
    assert.equal(page.scripts, 0);
    assert.equal(page.title, `Replay of ${THREE.file}`);
    assert.deepEqual(page.rowNames, names);
    assert.ok(page.text.includes(THREE.patience));
  });

  test('a candidate with no pairing is named in the legends and draws no point', async () => {
    const result = replayResult({
      seed: 3,
      candidates: [
        { name: 'baseline', pairings: 300, waitMs: 4000, gap: 40, samples: 400 },
        { name: 'strict', pairings: 0, joined: 120, samples: 400 },
      ],
    });
    const page = await open(result, 'replay-report-no-pairings');
    for (const kind of CHARTS) {
      const { series, legend } = page.charts[kind];
      assert.deepEqual(legend, ['baseline', 'strict (no pairings)'], kind);
      assert.equal(series[1].points, kind === 'incare' ? TIMELINE_POINTS : 0, kind);
      assert.equal(series[1].drawn, series[1].points, kind);
      assert.ok(series.every((s) => s.inside), `${kind}: a point is drawn outside the plot`);
    }
    assert.deepEqual(page.charts.waits.series[0].points, QUANTILES);
    assert.deepEqual(page.strays, []);
    assert.deepEqual(page.errors, []);
  });
});

// The tick labels of each chart's axes, as numbers.
function tickValues(html) {
  const axes = [...html.matchAll(/<g data-ticks="([xy])">(.*?)<\/g>/g)];
  return axes.map(([, axis, ticks]) => ({
    axis,
    values: [...ticks.matchAll(/<text[^>]*>([^<]*)<\/text>/g)].map(([, text]) => Number(text.replaceAll(',', ''))),
  }));
}

function isRoundStep(step) {
  const mantissa = step / 10 ** Math.floor(Math.log10(step) + 1e-9);
  return [1, 2, 5].some((m) => Math.abs(mantissa - m) < 1e-6);
}

describe('renderReport', () => {
  test('refuses what is not a replay\'s result', () => {
    const cases = [
      [undefined, 'result must be the object that replay() resolves to; got undefined'],
      ['report', 'result must be the object that replay() resolves to; got "report"'],
      [{}, 'result.candidates must be an array; got undefined'],
      [{ candidates: [null] }, 'result.candidates[0] must be an object; got null'],
    ];
    for (const [result, message] of cases) {
      assert.throws(() => renderReport(result), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message });
    }
    assert.throws(() => renderReport({ candidates: [] }),
      { code: 'ERR_INVALID_ARG_VALUE', message: 'result.candidates is empty: a replay has a candidate at least' });
  });

  test('odd figures draw finite, round axes', () => {
    const one = (overrides) => ({ name: 'only', pairings: 50, waitMs: 3000, gap: 40, samples: 50, ...overrides });
    const equalWaits = replayResult({ candidates: [one()] });
    equalWaits.candidates[0].distributions.waitMs.fill(1234);
    const huge = replayResult({ candidates: [one(), one({ name: 'other' })] });
    huge.candidates[1].distributions.gap = Float64Array.of(0, 2 ** 63, 1.8e19);
    huge.candidates[1].gap = { p50: 2 ** 63, p90: 1.8e19, p99: 1.8e19, max: 1.8e19 };
    const nonFinite = replayResult({ candidates: [one()] });
    nonFinite.candidates[0].distributions.waitMs = Float64Array.of(-Infinity, 5, 7, Infinity, NaN);
    nonFinite.candidates[0].waitMs = { p50: NaN, p90: Infinity, p99: null, max: undefined };
    const many = replayResult({ candidates: Array.from({ length: 10 }, (_, i) => one({ name: `c${i}` })) });
    const cases = {
      'a single candidate': replayResult({ candidates: [one()] }),
      'all waits equal': equalWaits,
      'no duration': replayResult({ durationMs: 0, candidates: [one({ samples: 3 })] }),
      'nobody paired': replayResult({ candidates: [one({ pairings: 0, joined: 10 }), one({ pairings: 0, samples: 0 })] }),
      'gaps near 2^64': huge,
      'infinities and NaN': nonFinite,
      'ten candidates': many,
    };
    for (const [label, result] of Object.entries(cases)) {
      const html = renderReport(result);
      assert.doesNotMatch(html, /NaN|Infinity|undefined/, label);
      for (const { axis, values } of tickValues(html)) {
        assert.ok(values.length >= 2 && values.every(Number.isFinite), `${label}, ${axis}: ${values}`);
        const steps = values.slice(1).map((v, i) => v - values[i]);
        assert.ok(steps.every((s) => Math.abs(s - steps[0]) < 1e-6 * steps[0] && isRoundStep(s)), `${label}, ${axis}: ${values}`);
      }
    }
    const styles = [...renderReport(many).matchAll(/<g data-legend-item="[^"]*"><title>[^<]*<\/title>(<line [^>]*>)/g)]
      .map(([, line]) => line.replace(/ [xy][12]="[^"]*"/g, ''));
    assert.equal(new Set(styles).size, 10, 'two candidates share a style');
  });

  test('a time line thinned to TIMELINE_POINTS keeps its peak', () => {
    const result = replayResult({ candidates: [{ name: 'only', pairings: 50, waitMs: 3000, gap: 40, samples: 0 }] });
    const inCare = Float64Array.from({ length: 10_000 }, (_, i) => 10 + (i % 7));
    inCare[4321] = 500;
    result.candidates[0].timeline = { t: Float64Array.from(inCare, (_, i) => i * 100), inCare };
    const svg = renderReport(result).match(/<svg data-chart="incare".*?<\/svg>/s)[0];
    const [, top, height] = svg.match(/<rect data-plot x="[^"]*" y="([^"]*)" width="[^"]*" height="([^"]*)"/).map(Number);
    const yTicks = tickValues(svg).find((t) => t.axis === 'y').values;
    const highest = Math.min(...svg.match(/<polyline points="([^"]*)"/)[1].split(' ').map((xy) => Number(xy.split(',')[1])));
    assert.ok(Math.abs(highest - (top + height * (1 - 500 / yTicks[yTicks.length - 1]))) < 0.1, `${highest}`);
  });

  test('the page stays small however many values a distribution holds', () => {
    const result = replayResult({
      candidates: Array.from({ length: 4 }, (_, i) => ({ name: `candidate ${i}`, pairings: 1000, waitMs: 8000, gap: 50, samples: 1000 })),
    });
    const small = renderReport(result).length;
    for (const c of result.candidates) {
      c.distributions.waitMs = Float64Array.from({ length: 1e6 }, (_, i) => i * 30).sort();
      c.distributions.gap = Float64Array.from({ length: 1e6 }, (_, i) => i % 400).sort();
      c.timeline = { t: Float64Array.from({ length: 1e6 }, (_, i) => i), inCare: Float64Array.from({ length: 1e6 }, (_, i) => i % 97) };
    }
    const large = renderReport(result).length;
    assert.ok(large < small * 1.2, `${small} bytes for 10^3 values, ${large} for 10^6`);
  });
});

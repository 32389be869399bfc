'use strict';

// The benchmark suite: `npm run bench` (options after `--`):
//   --sizes 1e3,1e4,1e5,1e6   pool sizes for all three implementations
//   --big 1e7                 a further size for pairlot alone ("none" to skip;
//                             skipped anyway on machines under 16 GiB)
//   --workloads steady,crowded,widening
// Every size and workload runs in its own process (bench/speed.js) with the
// three implementations side by side; memory is measured with each
// implementation in its own process (bench/memory.js). Prints the tables and
// the targets, and writes bench/results/results.md and bench/results/cost.svg.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chart } = require('./chart');

const ROOT = path.join(__dirname, '..');
const RESULTS = path.join(__dirname, 'results');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const sizes = option('sizes', '1e3,1e4,1e5,1e6').split(',').map(Number);
const bigText = option('big', '1e7');
const big = bigText === 'none' || os.totalmem() < 16 * 2 ** 30 ? null : Number(bigText);
const workloadNames = option('workloads', 'steady,crowded,widening').split(',');

function node(args) {
  return JSON.parse(execFileSync(process.execPath, args, { cwd: ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
}

function buildFloor() {
  execFileSync(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile',
    '-O', 'bench/floor/build', '--CDPAIRLOT_BUILD_FLOOR=ON'], { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] });
}

const fmt = (v, digits = 0) => (v === undefined ? '' : v.toFixed(digits));
const ratio = (a, b) => (a === undefined || b === undefined ? undefined : a / b);

function speedTable(speed) {
  const lines = [
    '| workload | waiting | pairlot ns/call | JS pool ns/call | floor ns/call | JS / pairlot | pairlot / floor |',
    '|---|---:|---:|---:|---:|---:|---:|',
  ];
  for (const r of speed) {
    lines.push(`| ${r.workload} | ${r.size.toExponential(0)} | ${fmt(r.ns.pairlot)} | ${fmt(r.ns.js)} | ${fmt(r.ns.floor)} | ` +
      `${fmt(ratio(r.ns.js, r.ns.pairlot), 2)} | ${fmt(ratio(r.ns.pairlot, r.ns.floor), 2)} |`);
  }
  return lines.join('\n');
}

function memoryTable(memory) {
  const lines = ['| waiting | pairlot bytes/participant | JS pool bytes/participant |', '|---:|---:|---:|'];
  for (const size of [...new Set(memory.map((m) => m.size))]) {
    const of = (name) => memory.find((m) => m.size === size && m.name === name)?.bytesPerWaiting;
    lines.push(`| ${size.toExponential(0)} | ${fmt(of('pairlot'))} | ${fmt(of('js'))} |`);
  }
  return lines.join('\n');
}

function targets(speed, memory) {
  const at = (workload, size) => speed.find((r) => r.workload === workload && r.size === size)?.ns;
  const mem = (name, size) => memory.find((m) => m.name === name && m.size === size)?.bytesPerWaiting;
  const out = [];
  const check = (what, value, holds, text) => {
    if (value === undefined || Number.isNaN(value)) return;
    out.push(`| ${what} | ${text} | ${holds ? 'holds' : 'fails'} |`);
  };
  const s5 = at('steady', 1e5);
  if (s5) check('steady Match at 10^5 within 1.5x the floor', s5.pairlot / s5.floor, s5.pairlot / s5.floor <= 1.5, `${fmt(s5.pairlot / s5.floor, 2)}x`);
  const s6 = at('steady', 1e6);
  if (s6) check('steady at 10^6 at least 4x faster than the JS pool', s6.js / s6.pairlot, s6.js / s6.pairlot >= 4, `${fmt(s6.js / s6.pairlot, 2)}x`);
  const c6 = at('crowded', 1e6);
  if (c6) check('crowded at 10^6 at least 10x faster than the JS pool', c6.js / c6.pairlot, c6.js / c6.pairlot >= 10, `${fmt(c6.js / c6.pairlot, 2)}x`);
  const s4 = at('steady', 1e4);
  if (s4 && s6) check('steady cost grows at most 1.5x from 10^4 to 10^6', s6.pairlot / s4.pairlot, s6.pairlot / s4.pairlot <= 1.5, `${fmt(s6.pairlot / s4.pairlot, 2)}x`);
  const size = Math.max(...memory.filter((m) => m.name === 'js').map((m) => m.size));
  const p = mem('pairlot', size);
  const j = mem('js', size);
  if (p !== undefined) check(`at most 200 bytes per waiting participant (10^${Math.log10(size)})`, p, p <= 200, `${fmt(p)} bytes`);
  if (p !== undefined && j !== undefined) check(`never more memory than the JS pool (10^${Math.log10(size)})`, p, p <= j, `${fmt(p)} vs ${fmt(j)} bytes`);
  return ['| target | figure | result |', '|---|---|---|', ...out].join('\n');
}

function main() {
  buildFloor();
  const speed = [];
  for (const workload of workloadNames) {
    for (const size of [...sizes, ...(big ? [big] : [])]) {
      const impls = sizes.includes(size) ? 'pairlot,js,floor' : 'pairlot';
      process.stderr.write(`speed: ${workload} at ${size.toExponential(0)} waiting\n`);
      speed.push(node(['bench/speed.js', workload, String(size), impls]));
    }
  }
  const memory = [];
  for (const size of sizes.filter((s) => s >= 1e5)) {
    for (const name of ['pairlot', 'js']) {
      process.stderr.write(`memory: ${name} at ${size.toExponential(0)} waiting\n`);
      memory.push(node(['--expose-gc', 'bench/memory.js', name, String(size)]));
    }
  }
  if (big) {
    process.stderr.write(`memory: pairlot at ${big.toExponential(0)} waiting\n`);
    memory.push(node(['--expose-gc', 'bench/memory.js', 'pairlot', String(big)]));
  }

  const machine = `${os.cpus()[0].model}, ${os.cpus().length} CPUs, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, Node.js ${process.version}`;
  const report = [
    `# Benchmark results`,
    '',
    `\`npm run bench -- ${process.argv.slice(2).join(' ')}\`, ${new Date().toISOString()}; ${machine}.`,
    'Median ns per call over 7 rounds; memory is RSS after GC per waiting participant (two short tags each).',
    '',
    speedTable(speed),
    '',
    memoryTable(memory),
    '',
    targets(speed, memory),
    '',
  ].join('\n');
  fs.mkdirSync(RESULTS, { recursive: true });
  fs.writeFileSync(path.join(RESULTS, 'results.md'), report);
  fs.writeFileSync(path.join(RESULTS, 'results.json'), JSON.stringify({ machine, speed, memory }, null, 1) + '\n');
  fs.writeFileSync(path.join(RESULTS, 'cost.svg'), chart(speed, 'ns per call against pool size'));
  console.log(report);
}

main();

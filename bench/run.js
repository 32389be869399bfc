'use strict';

// The benchmark suite: `npm run bench` (options after `--`):
//   --sizes 1e3,1e4,1e5,1e6   pool sizes for all implementations
//   --big 1e7                 a further size for pairlot alone ("none" to skip;
//                             skipped anyway on machines under 16 GiB)
//   --workloads steady,crowded,widening,steady-random,distinct-random,crowded-random,
//               widening-random
//   --base path/to/pairlot.node
//                             another build of pairlot, timed and measured
//                             beside this one ("base"), to compare versions
// Every size and workload runs in its own process (bench/speed.js) with the
// implementations side by side; memory and the burst are measured with each
// implementation in its own process (bench/memory.js, bench/burst.js). Prints
// the tables and the goals, and writes bench/results/results.md,
// bench/results/results.json and bench/results/cost.svg.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chart } = require('./chart');

const ROOT = path.join(__dirname, '..');
const RESULTS = path.join(__dirname, 'results');
const TAG_PROFILES = ['short', 'long', 'unique'];
// A young generation of 1 MiB: the script's garbage from filling the pool
// then leaves next to nothing behind in RSS, where the default's 16 MiB
// semi-spaces stayed grown and read as 30 to 40 bytes per participant.
const MEMORY_FLAGS = ['--expose-gc', '--max-semi-space-size=1'];

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const sizes = option('sizes', '1e3,1e4,1e5,1e6').split(',').map(Number);
const bigText = option('big', '1e7');
const big = bigText === 'none' || os.totalmem() < 16 * 2 ** 30 ? null : Number(bigText);
const workloadNames = option('workloads', 'steady,crowded,widening,steady-random,distinct-random,crowded-random,widening-random').split(',');
const basePath = option('base', null);
const baseArgs = basePath ? ['--base', path.resolve(basePath)] : [];
const natives = basePath ? ['pairlot', 'base'] : ['pairlot'];

function node(args) {
  return JSON.parse(execFileSync(process.execPath, args, { cwd: ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
}

function buildFloor() {
  execFileSync(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile',
    '-O', 'bench/floor/build', '--CDPAIRLOT_BUILD_FLOOR=ON'], { cwd: ROOT, stdio: ['ignore', 'ignore', 'inherit'] });
}

const fmt = (v, digits = 0) => (v === undefined || Number.isNaN(v) ? '' : v.toFixed(digits));
const ratio = (a, b) => (a === undefined || b === undefined ? undefined : a / b);

function speedTable(speed) {
  const baseHead = basePath ? ' base ns/call | base / pairlot |' : '';
  const lines = [
    `| workload | waiting | pairlot ns/call |${baseHead} JS pool ns/call | floor ns/call | JS / pairlot | pairlot / floor |`,
    `|---|---:|---:|${basePath ? '---:|---:|' : ''}---:|---:|---:|---:|`,
  ];
  for (const r of speed) {
    const baseCells = basePath ? ` ${fmt(r.ns.base)} | ${fmt(ratio(r.ns.base, r.ns.pairlot), 2)} |` : '';
    lines.push(`| ${r.workload} | ${r.size.toExponential(0)} | ${fmt(r.ns.pairlot)} |${baseCells} ${fmt(r.ns.js)} | ${fmt(r.ns.floor)} | ` +
      `${fmt(ratio(r.ns.js, r.ns.pairlot), 2)} | ${fmt(ratio(r.ns.pairlot, r.ns.floor), 2)} |`);
  }
  return lines.join('\n');
}

function memoryTable(memory) {
  const names = [...natives, 'js'];
  const lines = [
    `| tags | waiting | ${names.map((n) => `${n} bytes/participant`).join(' | ')} |`,
    `|---|---:|${names.map(() => '---:').join('|')}|`,
  ];
  for (const tags of TAG_PROFILES) {
    for (const size of [...new Set(memory.map((m) => m.size))]) {
      const of = (name) => memory.find((m) => m.size === size && m.tags === tags && m.name === name)?.bytesPerWaiting;
      if (names.every((n) => of(n) === undefined)) continue;
      lines.push(`| ${tags} | ${size.toExponential(0)} | ${names.map((n) => fmt(of(n))).join(' | ')} |`);
    }
  }
  return lines.join('\n');
}

function burstTable(bursts) {
  const lines = ['| implementation | burst MiB | kept while the drained pool lives | kept after the pool is dropped |', '|---|---:|---:|---:|'];
  for (const b of bursts) {
    lines.push(`| ${b.name} | ${fmt(b.burstMiB)} | ${fmt(b.keptWhileLive, 1)}% | ${fmt(b.keptAfterDrop, 1)}% |`);
  }
  return lines.join('\n');
}

function goals(speed, memory, bursts) {
  const at = (workload, size) => speed.find((r) => r.workload === workload && r.size === size)?.ns;
  const out = [];
  const check = (what, value, holds, text) => {
    if (value === undefined || Number.isNaN(value)) return;
    out.push(`| ${what} | ${text} | ${holds ? 'holds' : 'fails'} |`);
  };
  const s6 = at('steady-random', 1e6);
  if (s6) check('steady at 10^6 at least 4x faster than the JS pool', s6.js / s6.pairlot, s6.js / s6.pairlot >= 4, `${fmt(s6.js / s6.pairlot, 2)}x`);
  const c6 = at('crowded-random', 1e6);
  if (c6) check('crowded at 10^6 at least 8x faster than the JS pool', c6.js / c6.pairlot, c6.js / c6.pairlot >= 8, `${fmt(c6.js / c6.pairlot, 2)}x`);
  const s4 = at('steady-random', 1e4);
  if (s4 && s6) check('steady cost grows at most 2x from 10^4 to 10^6', s6.pairlot / s4.pairlot, s6.pairlot / s4.pairlot <= 2, `${fmt(s6.pairlot / s4.pairlot, 2)}x`);
  const short = memory.find((m) => m.name === 'pairlot' && m.tags === 'short' && m.size === 1e6)?.bytesPerWaiting;
  check('at most 100 bytes per participant with 2 short tags and 1 refused (10^6)', short, short <= 100, `${fmt(short)} bytes`);
  const drained = bursts.find((b) => b.name === 'pairlot')?.keptWhileLive;
  check('a drained pool keeps at most 20% of its burst', drained, drained <= 20, `${fmt(drained, 1)}%`);
  if (basePath) {
    for (const workload of workloadNames) {
      for (const size of [1e3, 1e4]) {
        const ns = at(workload, size);
        if (ns) check(`no regression against base: ${workload} at 10^${Math.log10(size)}`, ns.pairlot, ns.pairlot <= ns.base, `${fmt(ns.pairlot)} vs ${fmt(ns.base)} ns`);
      }
    }
  }
  return ['| goal | figure | result |', '|---|---|---|', ...out].join('\n');
}

function main() {
  buildFloor();
  const speed = [];
  for (const workload of workloadNames) {
    for (const size of [...sizes, ...(big ? [big] : [])]) {
      const impls = sizes.includes(size) ? [...natives, 'js', 'floor'].join(',') : 'pairlot';
      process.stderr.write(`speed: ${workload} at ${size.toExponential(0)} waiting\n`);
      speed.push(node(['bench/speed.js', workload, String(size), impls, ...baseArgs]));
    }
  }
  const memory = [];
  for (const tags of TAG_PROFILES) {
    for (const size of sizes.filter((s) => s >= 1e5)) {
      for (const name of [...natives, 'js']) {
        process.stderr.write(`memory: ${name} at ${size.toExponential(0)} waiting, ${tags} tags\n`);
        memory.push(node([...MEMORY_FLAGS, 'bench/memory.js', name, String(size), tags, ...baseArgs]));
      }
    }
  }
  if (big) {
    process.stderr.write(`memory: pairlot at ${big.toExponential(0)} waiting\n`);
    memory.push(node([...MEMORY_FLAGS, 'bench/memory.js', 'pairlot', String(big), 'short']));
  }
  const bursts = [];
  const burstSize = Math.max(...sizes);
  for (const name of [...natives, 'js']) {
    // The script's own heap moves RSS by several MiB from run to run: the
    // run with the median share kept stands for three.
    process.stderr.write(`burst: ${name}, ${burstSize.toExponential(0)} joining and leaving, 3 times\n`);
    const runs = [0, 1, 2].map(() => node([...MEMORY_FLAGS, 'bench/burst.js', name, String(burstSize), ...baseArgs]));
    bursts.push(runs.sort((x, y) => x.keptWhileLive - y.keptWhileLive)[1]);
  }

  const machine = `${os.cpus()[0].model}, ${os.cpus().length} CPUs, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB, Node.js ${process.version}`;
  const report = [
    `# Benchmark results`,
    '',
    `\`npm run bench -- ${process.argv.slice(2).join(' ')}\`, ${new Date().toISOString()}; ${machine}.`,
    'Median ns per call over 7 rounds. Memory is RSS after GC per waiting participant, ids scrambled over u64;',
    'tags: short = 2 short own + 1 short refused, long = 3 of 20 bytes from a set of 30, unique = 3 of 20 bytes of its own.',
    `The burst is ${burstSize.toExponential(0)} participants joining, then all cancelling; the median of three runs.`,
    '',
    speedTable(speed),
    '',
    memoryTable(memory),
    '',
    burstTable(bursts),
    '',
    goals(speed, memory, bursts),
    '',
  ].join('\n');
  fs.mkdirSync(RESULTS, { recursive: true });
  fs.writeFileSync(path.join(RESULTS, 'results.md'), report);
  fs.writeFileSync(path.join(RESULTS, 'results.json'), JSON.stringify({ machine, speed, memory, bursts }, null, 1) + '\n');
  fs.writeFileSync(path.join(RESULTS, 'cost.svg'), chart(speed, 'ns per call against pool size'));
  console.log(report);
}

main();

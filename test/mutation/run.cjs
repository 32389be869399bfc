'use strict';

// Applies each fault of mutants.cjs to a copy of the tree and runs the tests
// named for it; a fault is caught when they fail. The tests must pass on the
// copy first, and a fault whose text is no longer found exactly once is
// reported stale, so the table cannot quietly test nothing.
//   node test/mutation/run.cjs [ID ...]   all faults, or those named

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const mutants = require('./mutants.cjs');

const root = path.join(__dirname, '..', '..');
const TEST_TIMEOUT_MS = 10 * 60 * 1000;

// A copy of the tracked files as they stand, sharing node_modules and the
// local build.
function copyTree() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-mutant-'));
  const files = spawnSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' }).stdout.split('\0');
  for (const file of files.filter((f) => f !== '' && fs.existsSync(path.join(root, f)))) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  fs.symlinkSync(path.join(root, 'build'), path.join(dir, 'build'));
  return dir;
}

function passes(dir, tests) {
  const result = spawnSync(process.execPath, ['--test', ...tests], { cwd: dir, stdio: 'ignore', timeout: TEST_TIMEOUT_MS });
  return result.status === 0;
}

function run(mutant, dir) {
  const file = path.join(dir, mutant.file);
  const text = fs.readFileSync(file, 'utf8');
  if (text.split(mutant.from).length !== 2) return 'stale';
  fs.writeFileSync(file, text.replace(mutant.from, () => mutant.to));
  try {
    return passes(dir, mutant.tests) ? 'survived' : 'caught';
  } finally {
    fs.writeFileSync(file, text);
  }
}

const chosen = process.argv.length > 2 ? mutants.filter((m) => process.argv.includes(m.id)) : mutants;
const dir = copyTree();
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
for (const tests of new Set(chosen.map((m) => m.tests.join(' ')))) {
  if (!passes(dir, tests.split(' '))) throw new Error(`${tests} fails without a fault: mend that first`);
}
const outcomes = { caught: 0, survived: 0, stale: 0 };
for (const mutant of chosen) {
  const outcome = run(mutant, dir);
  outcomes[outcome]++;
  console.log(`${mutant.id.padEnd(5)} ${outcome.padEnd(8)} ${mutant.what}`);
}
console.log(`caught ${outcomes.caught} of ${chosen.length - outcomes.stale}` +
  (outcomes.stale > 0 ? `; ${outcomes.stale} stale` : ''));
process.exitCode = outcomes.survived + outcomes.stale > 0 ? 1 : 0;

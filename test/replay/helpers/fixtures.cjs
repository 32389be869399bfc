'use strict';

// Small recordings written by hand, and candidates modules, in a temporary folder.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const HEADER_OPTIONS = { mutual: false, maxWaitMs: null, acceptMs: 0, awayMs: null, sweepIntervalMs: 0, sweepSliceMs: 4 };

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-replay-'));
}

function header(options = {}, fields = {}) {
  return {
    e: 'header', t: 0, version: 1, clock: 0, source: 'Queue', ids: 'plain', options: { ...HEADER_OPTIONS, ...options }, ...fields,
  };
}

// Writes lines (objects, or texts as they are) as a recording.
function writeRecording(dir, name, lines) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, lines.map((line) => (typeof line === 'string' ? line : JSON.stringify(line))).join('\n') + '\n');
  return file;
}

function writeModule(dir, name, source) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, source);
  return file;
}

module.exports = { header, tempDir, writeModule, writeRecording };

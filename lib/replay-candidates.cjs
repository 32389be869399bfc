'use strict';

// The candidates of a replay: named option sets for a Queue, from a module
// or an object, in a stated order (the first is the baseline), each checked
// by the Queue it would make, with the recording's header filling in what
// it leaves out.

const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { Queue } = require('./queue.cjs');
const { headerQueueOptions } = require('./replay-lines.cjs');
const { describe, errorMessage, invalidType } = require('./errors.cjs');

const CANDIDATE_OPTIONS = ['window', 'mutual', 'maxWaitMs', 'acceptMs', 'sweepIntervalMs'];
// The words that declare an exported name, as a regular expression's alternatives.
const DECLARATIONS = 'const|let|var|async\\s+function\\*?|function\\*?|class';

function isOptionSet(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Where each exported name is declared in the module's text: `export const
// NAME`, `export function NAME`, ..., a name in an `export { ... }` list, or
// `export default`. A name found nowhere comes last.
function sourcePositions(source, names) {
  const positions = new Map(names.map((name) => [name, Infinity]));
  for (const name of names) {
    const declaration = name === 'default' ? /\bexport\s+default\b/
      : new RegExp(`\\bexport\\s+(?:${DECLARATIONS})\\s+${escapeRegExp(name)}\\b`);
    const found = declaration.exec(source);
    if (found !== null) positions.set(name, found.index);
  }
  for (const list of source.matchAll(/\bexport\s*\{([^}]*)\}/g)) {
    let offset = list.index;
    for (const item of list[1].split(',')) {
      const exported = item.trim().split(/\s+as\s+/).pop();
      if (positions.get(exported) === Infinity) positions.set(exported, offset);
      offset += item.length + 1;
    }
  }
  return positions;
}

// [name, options] pairs from what a module or a caller gives: an array of
// { name, ...options }, or an object of named option sets, in its order.
function namedSets(value, from) {
  if (Array.isArray(value)) {
    return value.map((set, i) => {
      if (!isOptionSet(set) || typeof set.name !== 'string' || set.name === '') {
        throw new Error(`${from}: entry ${i} is not an option set with a name`);
      }
      const { name, ...options } = set;
      return [name, options];
    });
  }
  return Object.entries(value).filter(([, set]) => isOptionSet(set));
}

// A module's option sets: its default export when that is an array or an
// object of named sets (in their order), else its named exports that are
// objects, in the order of the module's text.
function moduleSets(namespace, source, file) {
  const fallback = namespace.default;
  if (Array.isArray(fallback) || (isOptionSet(fallback) && !('window' in fallback))) {
    return namedSets(fallback, file);
  }
  const names = Object.keys(namespace).filter((name) => isOptionSet(namespace[name]));
  const positions = sourcePositions(source, names);
  names.sort((a, b) => positions.get(a) - positions.get(b) || (a < b ? -1 : 1));
  return names.map((name) => [name, namespace[name]]);
}

async function importCandidates(file) {
  const absolute = path.resolve(file);
  let namespace;
  let source;
  try {
    source = fs.readFileSync(absolute, 'utf8');
    namespace = await import(pathToFileURL(absolute).href);
  } catch (err) {
    throw new Error(`candidates file ${file} failed to load: ${errorMessage(err)}`, { cause: err });
  }
  return moduleSets(namespace, source, `candidates file ${file}`);
}

// One candidate read against the recording's header: the options of its
// Queue (without now and sweepIntervalMs), checked by making one.
function readCandidate(name, set, header) {
  const label = `candidate ${JSON.stringify(name)}`;
  const unknown = Object.keys(set).find((key) => !CANDIDATE_OPTIONS.includes(key));
  if (unknown !== undefined) {
    throw new Error(`${label}: options.${unknown} is not an option of a candidate (${CANDIDATE_OPTIONS.join(', ')})`);
  }
  const { window, sweepIntervalMs, ...chosen } = set;
  const queueOptions = { ...headerQueueOptions(header), ...chosen };
  delete queueOptions.sweepIntervalMs;
  if (chosen.acceptMs === null) delete queueOptions.acceptMs; // null: no ready check
  try {
    new Queue({ ...queueOptions, window, sweepIntervalMs: sweepIntervalMs ?? 0, now: () => 0 }).close();
  } catch (err) {
    throw new Error(`${label}: ${errorMessage(err)}`, { cause: err });
  }
  return {
    name,
    window,
    queueOptions,
    sweepIntervalMs: sweepIntervalMs ?? null,
    options: {
      mutual: queueOptions.mutual,
      maxWaitMs: queueOptions.maxWaitMs ?? Infinity,
      acceptMs: queueOptions.acceptMs ?? null,
      sweepIntervalMs: sweepIntervalMs ?? null,
    },
  };
}

// The named option sets, in their order, from a module's path or from an
// object (or array) of them: checked for names, not yet against a recording.
async function candidateSets(source) {
  const from = typeof source === 'string' ? `candidates file ${source}` : 'options.candidates';
  let sets;
  if (typeof source === 'string') {
    sets = await importCandidates(source);
  } else if (source !== null && typeof source === 'object') {
    sets = namedSets(source, from);
  } else {
    throw invalidType('options.candidates must be the path of a module or an object of named option sets; '
      + `got ${describe(source)}`);
  }
  if (sets.length === 0) throw new Error(`${from} exports no option set`);
  const seen = new Set();
  for (const [name] of sets) {
    if (seen.has(name)) throw new Error(`${from}: two candidates are named ${JSON.stringify(name)}`);
    seen.add(name);
  }
  return sets;
}

// The candidates read against the recording's header.
function readCandidates(sets, header) {
  return sets.map(([name, set]) => readCandidate(name, set, header));
}

// Both at once, as a worker needs them.
async function loadCandidates(source, header) {
  return readCandidates(await candidateSets(source), header);
}

module.exports = { candidateSets, loadCandidates, readCandidates };

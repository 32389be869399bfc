'use strict';

// The relative links of Markdown files that do not resolve among a package's
// files: a target missing, or outside the package, or a #fragment that no
// heading of the target gives.

const path = require('node:path');

// Fenced code may hold text that reads like a link; only the prose counts.
const prose = (text) => text.replace(/^(```|~~~)[\s\S]*?^\1/gm, '');

// The anchors a heading gets, as GitHub renders Markdown: lower case, no
// punctuation but - and _, a space to -, and -1, -2... on repeats.
function anchorsOf(text) {
  const seen = new Map();
  const anchors = new Set();
  for (const [, heading] of prose(text).matchAll(/^#{1,6}\s+(.+?)\s*#*$/gm)) {
    const slug = heading.toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    const n = seen.get(slug) ?? 0;
    seen.set(slug, n + 1);
    anchors.add(n === 0 ? slug : `${slug}-${n}`);
  }
  return anchors;
}

// files: the package's paths, relative with /; read(file): a file's text.
// Returns 'from.md: target' for each link that does not resolve.
function brokenLinks(files, read) {
  const carried = new Set(files);
  const broken = [];
  for (const from of files.filter((f) => f.endsWith('.md'))) {
    for (const [, target] of prose(read(from)).matchAll(/\]\(<?([^)\s>]+)>?(?:\s+"[^"]*")?\)/g)) {
      if (/^[a-z][\w+.-]*:/i.test(target)) continue;
      const [file, fragment] = target.split('#');
      const to = file === '' ? from : path.posix.normalize(path.posix.join(path.posix.dirname(from), decodeURI(file)));
      const isDir = to.endsWith('/') && files.some((f) => f.startsWith(to));
      const resolves = (carried.has(to) || isDir) &&
        (fragment === undefined || !to.endsWith('.md') || anchorsOf(read(to)).has(fragment));
      if (!resolves) broken.push(`${from}: ${target}`);
    }
  }
  return broken;
}

module.exports = { brokenLinks };

'use strict';

// The type test compiles the README's TypeScript examples from a copy in
// test/types/readme.cts; this keeps the copy and the README the same. And
// what the README links to in docs/ is in the package.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

test("the type test's copy holds each TypeScript example of the README as it stands", () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const copy = fs.readFileSync(path.join(root, 'test', 'types', 'readme.cts'), 'utf8');
  const blocks = [...readme.matchAll(/^```ts\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
  assert.ok(blocks.length >= 2, 'the README has lost its TypeScript quick starts');
  for (const block of blocks) assert.ok(copy.includes(block), `test/types/readme.cts lacks:\n${block}`);
});

test("the README's links into docs/ point at files the package carries", () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const { files } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const links = [...new Set([...readme.matchAll(/\]\((docs\/[^)#]+)/g)].map((m) => m[1]))];
  assert.ok(links.length > 0);
  for (const link of links) {
    assert.ok(fs.existsSync(path.join(root, link)), `${link} is missing`);
    assert.ok(files.some((entry) => link === entry || (entry.endsWith('/') && link.startsWith(entry))), `the package leaves out ${link}`);
  }
});

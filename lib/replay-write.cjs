'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Writes a file whole or not at all: to a temporary file in the target's
// folder, renamed over the target once complete.
function writeWhole(target, chunks) {
  const temporary = path.join(path.dirname(target),
    `.${path.basename(target)}.${process.pid}.${Math.random().toString(36).slice(2)}.tmp`);
  try {
    const fd = fs.openSync(temporary, 'w');
    try {
      for (const chunk of chunks) fs.writeSync(fd, chunk);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, target);
  } catch (err) {
    fs.rmSync(temporary, { force: true });
    throw new Error(`cannot write ${target}: ${err.message}`, { cause: err });
  }
}

module.exports = { writeWhole };

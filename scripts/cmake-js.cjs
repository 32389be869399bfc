'use strict';

// Runs `cmake-js compile` in the package root with the output shown; returns
// the exit status.

const path = require('path');
const { spawnSync } = require('child_process');

module.exports = function compile() {
  const cmakeJs = path.join(path.dirname(require.resolve('cmake-js/package.json')), 'bin', 'cmake-js');
  const build = spawnSync(process.execPath, [cmakeJs, 'compile'], {
    cwd: path.join(__dirname, '..'),
    stdio: 'inherit',
  });
  return build.status === null ? 1 : build.status;
};

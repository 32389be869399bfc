'use strict';

// The CommonJS entry. The ES module entry loads this one, so `import` and
// `require` share one copy of the addon.

const { Pairlot, MutualPairlot } = require('./binding.cjs');
const { Queue } = require('./queue.cjs');

module.exports = { Pairlot, MutualPairlot, Queue };

'use strict';

// The addon's exports are the whole API: { Pairlot }.
module.exports = require('../build/Release/pairlot.node');

'use strict';

// Debian's headless Chromium, driven by playwright-core, which downloads no
// browser of its own. Chromium's sandbox cannot start as root (CI runs so).

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium-headless-shell';
const SCREENSHOTS = path.join(__dirname, '..', '..', '..', 'build', 'screenshots');

async function launchBrowser() {
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: CHROMIUM, args });
}

// Where a test saves a screenshot for the developer to look at.
function screenshotPath(name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  return path.join(SCREENSHOTS, `${name}.png`);
}

module.exports = { CHROMIUM, launchBrowser, screenshotPath };

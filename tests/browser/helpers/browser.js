'use strict';
// Launching Debian's Chromium through playwright-core, with or without the
// unpacked extension. Tests that need it skip when it is not installed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.KIVO_TEST_CHROMIUM || '/usr/bin/chromium';
const EXTENSION_DIR = path.resolve(__dirname, '../../../extension/chatgpt_extension');
const EXTENSION_ID = fs.readFileSync(path.join(EXTENSION_DIR, 'EXTENSION_ID.txt'), 'utf8').trim();
const FIXTURES = path.resolve(__dirname, '../fixtures');
const BASE_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function chromiumSkipReason() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return false;
  } catch (e) {
    return `Chromium not found at ${CHROMIUM}; install the "chromium" package to run the browser tests`;
  }
}

function playwright() {
  return require('playwright-core');
}

function freshProfile() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-browser-'));
}

async function launchPlain() {
  return playwright().chromium.launch({ executablePath: CHROMIUM, headless: true, args: BASE_ARGS, timeout: 30000 });
}

async function launchWithExtension(userDataDir) {
  return playwright().chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: [...BASE_ARGS, `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`],
  });
}

function fixture(name) {
  return fs.readFileSync(path.join(FIXTURES, name));
}

// Scripts the content script list loads before content.js, for tests that
// exercise the reader on a plain page.
const READER_SCRIPTS = ['selectors.js', 'capture_utils.js', 'vendor/katex/katex.min.js', '../shared/parse_common.js', 'conversation_parse.js',
  'page_dom.js', 'page_state.js', 'message_markdown.js', 'page_reader.js'];

module.exports = {
  BASE_ARGS, CHROMIUM, EXTENSION_DIR, EXTENSION_ID, FIXTURES, READER_SCRIPTS,
  chromiumSkipReason, launchPlain, launchWithExtension, freshProfile, fixture,
};

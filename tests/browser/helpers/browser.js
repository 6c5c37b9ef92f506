'use strict';
// Launching Debian's Chromium through playwright-core, with or without the
// unpacked extension. Tests that need it skip when it is not installed.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.KIVO_TEST_CHROMIUM || '/usr/bin/chromium';
const BUILD_DIR = path.resolve(process.env.KIVO_BUILD_DIR || path.join(__dirname, '../../../build/debug'));
const SOURCE_DIR = path.resolve(__dirname, '../../../extension');

// An edition's loadable folder, as the build assembles it beside the programs.
function extensionDir(edition) {
  return path.join(BUILD_DIR, 'bin', `${edition}_extension`);
}

function extensionId(edition) {
  return fs.readFileSync(path.join(SOURCE_DIR, `${edition}_extension`, 'EXTENSION_ID.txt'), 'utf8').trim();
}

const EXTENSION_DIR = extensionDir('chatgpt');
const EXTENSION_ID = extensionId('chatgpt');
const FIXTURES = path.resolve(__dirname, '../fixtures');
const BASE_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function chromiumSkipReason(edition = 'chatgpt') {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
  } catch (e) {
    return `Chromium not found at ${CHROMIUM}; install the "chromium" package to run the browser tests`;
  }
  if (!fs.existsSync(path.join(extensionDir(edition), 'manifest.json'))) {
    return `${extensionDir(edition)} is not assembled; build it (cmake --build --preset debug --target ${edition}_extension_folder) or point KIVO_BUILD_DIR at a build folder`;
  }
  return false;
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

async function launchWithExtension(userDataDir, dir = EXTENSION_DIR) {
  return playwright().chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: [...BASE_ARGS, `--disable-extensions-except=${dir}`, `--load-extension=${dir}`],
  });
}

function fixture(name) {
  return fs.readFileSync(path.join(FIXTURES, name));
}

// Scripts the content script list loads before the page reader's users
// (conversation_api.js, content.js), for tests that exercise the reader on a
// plain page: read from the edition's assembled manifest.
function readerScripts(edition = 'chatgpt') {
  const manifest = JSON.parse(fs.readFileSync(path.join(extensionDir(edition), 'manifest.json'), 'utf8'));
  const js = manifest.content_scripts[0].js;
  return js.slice(0, js.indexOf('page_reader.js') + 1);
}

const READER_SCRIPTS = fs.existsSync(path.join(EXTENSION_DIR, 'manifest.json')) ? readerScripts('chatgpt') : [];

module.exports = {
  BASE_ARGS, BUILD_DIR, CHROMIUM, EXTENSION_DIR, EXTENSION_ID, FIXTURES, READER_SCRIPTS,
  chromiumSkipReason, extensionDir, extensionId, readerScripts, launchPlain, launchWithExtension, freshProfile, fixture,
};

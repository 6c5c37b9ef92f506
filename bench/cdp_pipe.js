'use strict';
// Chromium driven over its DevTools pipe with nothing but the Page and Runtime domains, for
// benchmarks that time what a page does. A test driver enables network inspection on every page
// it attaches to, which makes Chromium copy each request and response body for the inspector;
// with multi-megabyte bodies that doubles the browser's work and is no part of what a user runs.
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { BASE_ARGS, CHROMIUM, freshProfile } = require('../tests/browser/helpers/browser');

const ARGS = ['--headless=new', ...BASE_ARGS, '--remote-debugging-pipe'];

// Counts the page's own requests in flight, so a caller can wait until the page stops talking.
const FETCH_COUNTER = `(() => {
  const real = window.fetch.bind(window);
  window.__benchInflight = 0;
  window.fetch = (...args) => {
    window.__benchInflight += 1;
    return real(...args).finally(() => { window.__benchInflight -= 1; });
  };
})();`;

class PipeBrowser {
  static launch() {
    const profile = freshProfile();
    const proc = spawn(CHROMIUM, [...ARGS, `--user-data-dir=${profile}`, 'about:blank'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
    return new PipeBrowser(proc, profile);
  }

  constructor(proc, profile) {
    this.proc = proc;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.exited = new Promise((resolve) => proc.once('exit', resolve));
    this.proc.once('exit', () => {
      for (const { reject } of this.pending.values()) reject(new Error('Chromium exited'));
      this.pending.clear();
    });
    let buffered = '';
    proc.stdio[4].on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      for (let end = buffered.indexOf('\0'); end >= 0; end = buffered.indexOf('\0')) {
        const message = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        this.dispatch(message);
      }
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiter) return;
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of this.listeners) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new PipePage(this, sessionId, targetId);
    await page.init();
    return page;
  }

  async close() {
    if (this.proc.exitCode === null) {
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 3 });
  }
}

class PipePage {
  constructor(browser, sessionId, targetId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.errors = [];
    this.dialogs = [];
    this.onEvent = (m) => {
      if (m.sessionId !== this.sessionId) return;
      if (m.method === 'Runtime.exceptionThrown') {
        const d = m.params.exceptionDetails;
        this.errors.push((d.exception && d.exception.description) || d.text);
      } else if (m.method === 'Page.javascriptDialogOpening') {
        this.dialogs.push(m.params.message);
        this.send('Page.handleJavaScriptDialog', { accept: false }).catch(() => {});
      }
    };
    browser.listeners.add(this.onEvent);
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  async init() {
    await this.send('Page.enable');
    await this.send('Runtime.enable');
    await this.send('Page.addScriptToEvaluateOnNewDocument', { source: FETCH_COUNTER });
  }

  async goto(url) {
    const { errorText } = await this.send('Page.navigate', { url });
    if (errorText) throw new Error(`opening ${url}: ${errorText}`);
  }

  // Runs an expression (a function's source is called with arg) and returns its plain value.
  async evaluate(fn, arg) {
    const expression = typeof fn === 'function' ? `(${fn})(${JSON.stringify(arg === undefined ? null : arg)})` : fn;
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`in the page: ${(d.exception && d.exception.description) || d.text}`);
    }
    return r.result.value;
  }

  async close() {
    this.browser.listeners.delete(this.onEvent);
    await this.browser.send('Target.closeTarget', { targetId: this.targetId }).catch(() => {});
  }
}

module.exports = { PipeBrowser };

// What the browser tests share: a `ktscan serve` on loopback, Debian's chromium started headless
// with a fresh profile, and bounded waits. Every wait has a limit; everything started is
// stopped at the end, also when a case fails.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const BIN = process.env.KTSCAN_BIN;
const SIM_BIN = process.env.KTSCAN_SIM_BIN;
// The tool built on the driver's virtual clock: its embedded scanner scans at virtual speed and
// every page lies exactly on the truth.
const VIRTUAL_CLOCK_BIN = process.env.KTSCAN_VIRTUAL_CLOCK_BIN;
const OUT = process.env.KTSCAN_WEB_OUT || os.tmpdir();
const CHROMIUM = process.env.KTSCAN_CHROMIUM || '/usr/bin/chromium';

const cleanups = [];
function atEnd(fn) { cleanups.push(fn); }

async function finish(code) {
  for (const fn of cleanups.reverse()) {
    try { await fn(); } catch (e) { console.error(`clean-up: ${e.message}`); }
  }
  process.exit(code || process.exitCode || 0);
}

function fail(message) { throw new Error(message); }
function check(condition, message) { if (!condition) fail(message); }

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (async, truthy when done) every `every` ms for at most `ms`.
async function waitFor(what, probe, ms = 30000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) fail(`gave up waiting for ${what} after ${ms} ms`);
    await sleep(every);
  }
}

function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(OUT, `${name}-`));
  atEnd(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A child process whose output is kept (and shown when the case fails).
function start(program, args, env) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  atEnd(async () => {
    let end = null;
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      end = await Promise.race([child.exited, sleep(10000).then(() => null)]);
      if (!end) child.kill('SIGKILL');
    } else {
      end = await child.exited;
    }
    // A server ends cleanly on SIGTERM (a sanitizer's finding gives another status).
    if (!end || end.code !== 0) {
      console.error(`${path.basename(program)} ended with ${end ? end.code ?? end.signal : 'no end'}`);
      process.exitCode = 1;
    }
    if (process.exitCode || process.env.KTSCAN_WEB_VERBOSE)
      console.error(`---- ${path.basename(program)} ${args.join(' ')}\n${child.output}`);
  });
  return child;
}

// The virtual scanner as a daemon, for the cases that use its control socket.
function startSim(dir) {
  const socket = path.join(dir, 'sim.sock'), control = path.join(dir, 'sim.ctl');
  const sim = start(SIM_BIN, ['--socket', socket, '--control', control], {});
  return { sim, socket, control };
}

function simControl(control, ...command) {
  return execFileSync(SIM_BIN, ['control', control, ...command], { encoding: 'utf8', timeout: 10000 }).trim();
}

// `ktscan serve` on a free loopback port; `device` is a socket path, or null for --simulate
// (on the virtual clock when `virtualClock`), with `extra` arguments.
async function startServer(dir, device, virtualClock = false, extra = []) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const args = ['serve', ...(device ? ['-d', device] : ['--simulate']),
                  '--listen', `127.0.0.1:${port}`, '--no-mdns', ...extra];
    const env = {
      HOME: dir, XDG_CACHE_HOME: path.join(dir, 'cache'), XDG_STATE_HOME: path.join(dir, 'state'),
      TMPDIR: process.env.KTSCAN_WEB_TMPDIR || dir,
    };
    const server = start(virtualClock ? VIRTUAL_CLOCK_BIN : BIN, args, env);
    const url = `http://127.0.0.1:${port}/`;
    const up = await Promise.race([
      waitFor('the server to answer', async () => {
        try { return (await fetch(url + 'api/scanner')).ok; } catch (e) { return false; }
      }, 30000, 200).then(() => true),
      server.exited.then(() => false),
    ]);
    if (up) return { server, url, port };
    if (attempt === 3 || !/in use/i.test(server.output)) fail(`ktscan serve did not start:\n${server.output}`);
  }
}

async function startBrowser(name) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: true, args, userDataDir: tempDir(`${name}-profile`),
    protocolTimeout: 60000,
  });
  atEnd(() => browser.close());
  return browser;
}

async function openPage(browser, url, width, height) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  page.on('pageerror', (e) => { console.error(`page error: ${e.message}`); process.exitCode = 1; });
  page.on('console', (m) => { if (m.type() === 'error') console.error(`console: ${m.text()}`); });
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  await pageReady(page);
  return page;
}

// The page has asked the server what it needs and wired its controls (a change made before that
// would be lost or undone).
async function pageReady(page) {
  await page.waitForFunction(() => document.body.dataset.ready === 'true', { timeout: 30000 });
}

// The page's own view of things.
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const isDisabled = (page, selector) => page.$eval(selector, (e) => e.disabled);
const pageCount = (page) => page.$$eval('#pages > li', (items) => items.length);
const messageShown = (page) => page.$eval('#message', (e) => !e.hidden);

async function preview(page) {
  await page.click('#preview-button');
  await waitFor('the preview to reach the end of the glass', () => page.$eval('#preview',
    (c) => c.dataset.lines !== undefined && Number(c.dataset.lines) === c.height), 120000, 200);
}

// Drags on the glass from (x0, y0) to (x1, y1), fractions of its width and height.
async function dragArea(page, x0, y0, x1, y1) {
  const box = await (await page.$('#preview')).boundingBox();
  await page.mouse.move(box.x + box.width * x0, box.y + box.height * y0);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * (x0 + x1) / 2, box.y + box.height * (y0 + y1) / 2, { steps: 4 });
  await page.mouse.move(box.x + box.width * x1, box.y + box.height * y1, { steps: 4 });
  await page.mouse.up();
}

// Clicks `selector`; the page may draw its list again at any time (an event from the server),
// so a click that finds its element gone is tried again.
async function clickAgain(page, selector) {
  for (let attempt = 1; ; ++attempt) {
    try {
      await page.click(selector);
      return;
    } catch (e) {
      if (attempt === 10) throw e;
      await sleep(100);
    }
  }
}

async function scanPage(page, count) {
  await waitFor('the Scan button', async () => !(await isDisabled(page, '#scan-button')));
  await page.click('#scan-button');
  await waitFor(`page ${count}`, async () => (await pageCount(page)) === count, 120000, 200);
}

async function runCase(name, body) {
  const timer = setTimeout(() => { console.error(`${name}: took too long`); finish(1); }, 280000);
  try {
    await body();
    console.log(`${name}: passed`);
    clearTimeout(timer);
    await finish(0);
  } catch (e) {
    process.exitCode = 1;
    console.error(`${name}: FAILED: ${e.stack || e.message}`);
    clearTimeout(timer);
    await finish(1);
  }
}

module.exports = {
  OUT, atEnd, check, fail, waitFor, sleep, tempDir, startSim, simControl, startServer,
  startBrowser, openPage, pageReady, text, isDisabled, pageCount, messageShown, preview, dragArea, scanPage, clickAgain,
  runCase,
};

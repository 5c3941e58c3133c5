// Shared helpers for the browser tests: the real server in demo mode on a
// temporary base directory and a free port, Debian's chromium through
// playwright-core, and the checks every page test makes (no console errors,
// no request leaving 127.0.0.1). A failing test leaves a screenshot and the
// page's console under build/browser-failures/.
//
//   const { test } = require('node:test');
//   const { useServer, pageTest } = require('./support');
//   const server = useServer();
//   pageTest(server, 'the dashboard shows the demo banner', async ({ page }) => {
//     await page.goto(server.url('/dashboard'));
//     await expectText(page.locator('#demo-banner'), /演示模式/);
//   });
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, test } = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const SERVER = process.env.NIVORA_SERVER || path.join(ROOT, 'build', 'test', 'bin', 'nivora-server');
const CHROMIUM = process.env.NIVORA_CHROMIUM || '/usr/bin/chromium';
const FAILURES = process.env.NIVORA_BROWSER_FAILURES || path.join(ROOT, 'build', 'browser-failures');
const STARTUP_LIMIT_MS = 60000;

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Starts nivora-server --demo on a fresh base directory and port 0; resolves
// once it logs the address it serves on. options.env adds to its environment.
function startServer(options = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'nivora-browser-'));
  const env = {
    ...process.env,
    ...(options.env || {}),
    PORT: '0',
    NIVORA_DEMO_LATENCY_MS: String(options.latencyMs ?? 200),
    // Sanitizer builds: a killed server has nothing to report.
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
  };
  const child = spawn(SERVER, ['--demo', '--base', base], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the server did not start within ${STARTUP_LIMIT_MS} ms:\n${log.join('')}`));
    }, STARTUP_LIMIT_MS);
    const onData = (chunk) => {
      const text = chunk.toString('utf8');
      log.push(text);
      const m = /http:\/\/localhost:(\d+)/.exec(log.join(''));
      if (m && timer) {
        clearTimeout(timer);
        const port = Number(m[1]);
        resolve({
          port,
          base,
          log,
          url: (p = '/') => `http://127.0.0.1:${port}${p}`,
          async stop() {
            if (child.exitCode === null) {
              const gone = new Promise((r) => child.once('exit', r));
              child.kill('SIGTERM');
              await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
              if (child.exitCode === null) child.kill('SIGKILL');
            }
            fs.rmSync(base, { recursive: true, force: true });
          },
        });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('error', (err) => { clearTimeout(timer); reject(err); });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the server ended with ${code} before serving:\n${log.join('')}`));
    });
  });
}

// One server and one browser for the tests of a file, started before the
// first and stopped after the last. The returned object fills in as they start.
function useServer(options = {}) {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer(options);
    shared.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.server) await shared.server.stop();
  });
  return {
    get port() { return shared.server.port; },
    get base() { return shared.server.base; },
    get browser() { return shared.browser; },
    url: (p) => shared.server.url(p),
    // Calls the server's API the way the pages do; throws on a non-2xx answer.
    async api(method, p, body) {
      const res = await fetch(shared.server.url(p), {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${p}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    serverLog: () => shared.server.log.join(''),
  };
}

function isLocal(url) {
  if (!/^https?:|^wss?:/.test(url)) return true; // data:, blob:, about:
  const host = new URL(url).hostname;
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
}

function safeName(name) {
  return name.replace(/[^\w\u4e00-\u9fff-]+/g, '_').slice(0, 80);
}

// A test with a fresh browser context and page. After the body it fails on
// console errors, uncaught page errors and requests to other hosts (which
// are refused, not sent). On failure it saves a screenshot and the console.
function pageTest(server, name, body, options = {}) {
  test(name, { timeout: options.timeout ?? 90000 }, async (t) => {
    const context = await server.browser.newContext({ acceptDownloads: true, locale: 'zh-CN' });
    const page = await context.newPage();
    const consoleLines = [];
    const problems = [];
    const foreign = [];
    page.on('console', (msg) => {
      const line = `[${msg.type()}] ${msg.text()}`;
      consoleLines.push(line);
      if (msg.type() === 'error' && !(options.allowConsoleError && options.allowConsoleError.test(msg.text()))) {
        problems.push(line);
      }
    });
    page.on('pageerror', (err) => {
      consoleLines.push(`[pageerror] ${err.message}`);
      problems.push(`[pageerror] ${err.message}`);
    });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (isLocal(url)) return route.continue();
      foreign.push(url);
      return route.abort('blockedbyclient');
    });
    page.on('dialog', (dialog) => dialog.accept());
    try {
      await body({ page, context, t });
      assert.deepEqual(foreign, [], 'requests left the machine');
      assert.deepEqual(problems, [], 'the page logged errors');
    } catch (err) {
      fs.mkdirSync(FAILURES, { recursive: true });
      const stem = path.join(FAILURES, safeName(name));
      await page.screenshot({ path: `${stem}.png`, fullPage: true }).catch(() => {});
      fs.writeFileSync(`${stem}.console.txt`, consoleLines.join('\n') + '\n');
      throw err;
    } finally {
      await context.close();
    }
  });
}

// Waits until the locator's text matches; the assertion names what was seen.
async function expectText(locator, pattern, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let seen = '';
  while (Date.now() < deadline) {
    seen = await locator.first().innerText({ timeout: 1000 }).catch(() => seen);
    if (pattern instanceof RegExp ? pattern.test(seen) : seen.includes(pattern)) return seen;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`expected text matching ${pattern}, saw: ${JSON.stringify(seen)}`);
}

// Polls the image task until it has finished.
async function waitForTask(server, id, timeout = 60000) {
  const deadline = Date.now() + timeout;
  let task;
  while (Date.now() < deadline) {
    task = await server.api('GET', `/api/image/tasks/${id}`);
    if (task.status === 'success' || task.status === 'failed') return task;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`task ${id} did not finish: ${JSON.stringify(task)}`);
}

// An image task made through the API and finished, for pages that list tasks.
async function finishedTask(server, prompt, extra = {}) {
  const answer = await server.api('POST', '/api/image/generate', { model: 'image2', prompt, ...extra });
  return waitForTask(server, answer.task_id);
}

// The natural size of every loaded <img> the locator finds.
async function loadedImageSizes(locator) {
  return locator.evaluateAll((imgs) => imgs
    .filter((img) => img.complete && img.naturalWidth > 0)
    .map((img) => [img.naturalWidth, img.naturalHeight]));
}

// The natural sizes of the locator's images once at least one has loaded.
async function waitForLoadedImages(locator, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const sizes = await loadedImageSizes(locator).catch(() => []);
    if (sizes.length) return sizes;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('no picture loaded');
}

// A PNG of one colour, for the file chooser.
function solidPng(width, height, [r, g, b]) {
  const zlib = require('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'ascii');
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([r, g, b], y * (width * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

module.exports = {
  ROOT, solidPng, waitForLoadedImages, startServer, useServer, pageTest, expectText, waitForTask, finishedTask, loadedImageSizes,
};

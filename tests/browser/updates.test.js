// The updates page against a release host of its own: an HTTPS server on
// port 443 of a loopback address (tests run as root) with a certificate made
// here, which the server is told to trust. The page says when the workbench
// is up to date, shows a newer release with its changelog, and reports an
// installation whose package fails its digest without touching anything.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { before, after } = require('node:test');
const { useServer, pageTest, expectText } = require('./support');

// The C++ update tests use 127.0.0.2 to 127.0.0.99; this one stays clear.
const HOST = '127.0.0.150';
const MANIFEST = '/app-updates/morvane-nivora/manifest.json';
const PACKAGE = '/app-updates/morvane-nivora/releases/nivora-1.9.0.zip';

const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'nivora-release-'));
const certFile = path.join(certDir, 'release-ca.pem');
const keyFile = path.join(certDir, 'release-key.pem');
execFileSync('openssl', [
  'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
  '-subj', '/CN=Nivora browser-test release host', '-addext', `subjectAltName=IP:${HOST}`,
  '-addext', 'basicConstraints=critical,CA:TRUE', '-keyout', keyFile, '-out', certFile,
], { stdio: 'ignore', timeout: 60000 });

// What the release host answers, by path; tests change it as they go.
const answers = new Map();
const requests = [];
let releaseHost = null;

function publish(manifest) {
  answers.set(MANIFEST, { type: 'application/json', body: Buffer.from(JSON.stringify(manifest)) });
}

before(async () => {
  releaseHost = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
    requests.push(req.url);
    const answer = answers.get(req.url);
    if (!answer) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': answer.type, 'Content-Length': answer.body.length });
    res.end(answer.body);
  });
  await new Promise((resolve, reject) => {
    releaseHost.once('error', reject);
    releaseHost.listen(443, HOST, resolve);
  });
});

after(async () => {
  if (releaseHost) {
    releaseHost.closeAllConnections();
    await new Promise((resolve) => releaseHost.close(resolve));
  }
  fs.rmSync(certDir, { recursive: true, force: true });
});

const server = useServer({
  env: { MORVANE_RELEASE_HOST: HOST, MORVANE_RELEASE_CA_FILE: certFile },
});

pageTest(server, 'up to date, then a newer release with its changelog, and a package that fails its digest', async ({ page }) => {
  const packageBytes = Buffer.from('a package whose digest the manifest gets wrong');
  const wrongDigest = crypto.createHash('sha256').update('something else').digest('hex');
  publish({
    product: 'morvane-nivora', version: '1.0.0', download_url: `https://${HOST}${PACKAGE}`,
    sha256: wrongDigest, changelog: '旧版本',
  });
  answers.set(PACKAGE, { type: 'application/zip', body: packageBytes });

  await page.goto(server.url('/updates'));
  await expectText(page.locator('#check-result'), '当前已是最新版本');
  const running = await page.locator('#local-version').innerText();
  assert.match(running, /^\d+\.\d+\.\d+$/);
  assert.equal(await page.locator('#install-btn').isVisible(), false);
  assert.equal(await page.locator('#remote').isVisible(), false);

  publish({
    product: 'morvane-nivora', version: '99.1.0', download_url: `https://${HOST}${PACKAGE}`,
    sha256: wrongDigest, changelog: '新增视频演示\n修复若干问题',
  });
  await page.getByRole('button', { name: '检查更新' }).click();
  await expectText(page.locator('#check-result'), '发现新版本');
  await expectText(page.locator('#remote-version'), '99.1.0');
  await expectText(page.locator('#changelog'), '新增视频演示\n修复若干问题');
  assert.equal(await page.locator('#local-version').innerText(), running);

  // Installing: the page confirms, waits, and shows why nothing changed.
  const dialog = page.waitForEvent('dialog');
  await page.getByRole('button', { name: '安装更新' }).click();
  assert.match((await dialog).message(), /安装版本 99\.1\.0/);
  await expectText(page.locator('#update-error'), '应用更新包 SHA-256 校验失败', 30000);
  assert.equal(await page.locator('#waiting').isVisible(), false);
  assert.equal(await page.getByRole('button', { name: '安装更新' }).isEnabled(), true);
  assert.ok(requests.includes(PACKAGE), 'the package was fetched');
  // The server is still the one that was running.
  const profile = await fetch(server.url('/api/app-update/check')).then((r) => r.json());
  assert.equal(profile.local_version, running);

  // A release host that has published nothing answers with a web page.
  answers.set(MANIFEST, { type: 'text/html; charset=utf-8', body: Buffer.from('<html>soon</html>') });
  await page.getByRole('button', { name: '检查更新' }).click();
  await expectText(page.locator('#update-error'), '更新服务器尚未发布应用更新清单');
  await expectText(page.locator('#check-result'), '检查更新失败');
  assert.equal(await page.locator('#install-btn').isVisible(), false);
}, {
  // The refused installation (400) and the failed check (502) are answers the
  // page shows; the browser logs them as failed loads.
  allowConsoleError: /status of (400 \(Bad Request\)|502 \(Bad Gateway\))/,
});

// The hand-over as the page sees it when the new server is up again between
// two polls: the install is answered, the old server keeps answering the old
// log line for a while, then the helper's line changes and the new version
// answers. The page must reload on the changed line, not wait for an outage
// it never saw.
pageTest(server, 'after installing, a changed helper log line reloads the page onto the new version', async ({ page }) => {
  publish({
    product: 'morvane-nivora', version: '99.2.0', download_url: `https://${HOST}${PACKAGE}`,
    sha256: '0'.repeat(64), changelog: '新版本',
  });
  let installed = false;
  let restarted = false;
  let pollsAfterInstall = 0;
  await page.route('**/api/app-update/install', (route) => {
    installed = true;
    return route.fulfill({
      json: { ok: true, local_version: '1.0.0', remote_version: '99.2.0', restarting: true },
    });
  });
  await page.route('**/api/app-update/last-log', (route) => {
    if (installed && ++pollsAfterInstall >= 3) restarted = true;
    if (!restarted) return route.continue();
    return route.fulfill({ json: { line: '[2026-12-16 12:00:00] 应用更新已安装，正在启动新版本。' } });
  });
  await page.route('**/api/app-update/check', (route) => {
    if (!restarted) return route.continue();
    return route.fulfill({ json: { product: 'morvane-nivora', local_version: '99.2.0', has_update: false } });
  });
  let loads = 0;
  page.on('load', () => { loads += 1; });

  await page.goto(server.url('/updates'));
  await expectText(page.locator('#remote-version'), '99.2.0');
  await page.getByRole('button', { name: '安装更新' }).click();
  await expectText(page.locator('.toast-success'), '已更新到 99.2.0', 10000);
  await expectText(page.locator('#local-version'), '99.2.0');
  assert.equal(await page.locator('#update-error').isVisible(), false);
  // Two polls saw the old line and left the page alone; the third reloaded it once.
  assert.ok(pollsAfterInstall >= 3, `polls after install: ${pollsAfterInstall}`);
  assert.equal(loads, 2);
});

// The settings page: the connection test against the demo upstream, saving
// and reading back the settings, the page's own guards on the time-out and
// the proxy, and the saved keys shown masked.
'use strict';

const assert = require('node:assert/strict');
const { useServer, pageTest, expectText } = require('./support');

const server = useServer();

pageTest(server, 'connection test gives a short verdict per probe', async ({ page }) => {
  await page.goto(server.url('/settings'));
  await page.getByRole('button', { name: '测试连接' }).click();
  const result = page.locator('#test-result');
  await expectText(result.locator('[data-probe="models"]'), /模型列表\s*正常\s*HTTP 200\s*模型列表可以读取/);
  // The probe's made-up model is refused as unknown: reachable all the same,
  // and the reason is one line, not the answer body.
  const images = await expectText(result.locator('[data-probe="images"]'), /图片接口\s*正常\s*HTTP 400\s*接口可以连通.*does not exist/);
  assert.doesNotMatch(images, /[{}"]|invalid_request_error/);
  await expectText(result, /接口地址：http:\/\/127\.0\.0\.1:\d+ · 代理：未使用/);

  // A key the upstream refuses reads as refused, though the API marks it reachable.
  const profile = await server.api('GET', '/api/profile');
  await server.api('PUT', '/api/profile', { api_key: ' ', proxy_url: '', timeout: profile.timeout });
  try {
    await page.getByRole('button', { name: '测试连接' }).click();
    await expectText(result.locator('[data-probe="models"]'), /模型列表\s*密钥被拒绝\s*HTTP 401\s*上游拒绝了 API Key/);
    await expectText(result.locator('[data-probe="images"]'), /图片接口\s*密钥被拒绝\s*HTTP 401/);
    assert.equal(await result.locator('.badge-success').count(), 0);
  } finally {
    await server.api('PUT', '/api/profile', { api_key: profile.api_key, proxy_url: '', timeout: profile.timeout });
  }
});

pageTest(server, 'settings are saved and shown again after a reload', async ({ page }) => {
  const profile = await server.api('GET', '/api/profile');
  await page.goto(server.url('/settings'));
  await expectText(page.locator('#api-key-hint'), /已保存：/);
  const save = page.getByRole('button', { name: '保存' });
  await save.waitFor();
  await page.locator('#proxy-url').fill('socks5://127.0.0.1:1080');
  await page.locator('#timeout').fill('321');
  await page.locator('#video-api-key').fill('sk-video-from-test');
  await save.click();
  await expectText(page.locator('.toast-success').filter({ hasText: '设置已保存' }), /设置已保存/);

  await page.reload();
  await expectText(page.locator('#video-api-key-hint'), /已保存：/);
  await page.waitForFunction(() => document.getElementById('timeout').value !== '');
  assert.equal(await page.locator('#proxy-url').inputValue(), 'socks5://127.0.0.1:1080');
  assert.equal(await page.locator('#timeout').inputValue(), '321');
  // A key never comes back into the form; it shows masked until revealed.
  assert.equal(await page.locator('#video-api-key').inputValue(), '');
  const saved = page.locator('#video-api-key-hint .saved-key');
  assert.equal(await saved.innerText(), 'sk-•••••••••••test');
  await page.locator('#video-api-key-hint').getByRole('button', { name: '显示' }).click();
  assert.equal(await saved.innerText(), 'sk-video-from-test');
  await page.locator('#video-api-key-hint').getByRole('button', { name: '隐藏' }).click();
  assert.equal(await saved.innerText(), 'sk-•••••••••••test');
  assert.doesNotMatch(await page.locator('#api-key-hint').innerText(), new RegExp(profile.api_key.slice(3, -4)));
});

// [field, value, accepted, what the page says when it is not]
const GUARDS = [
  ['#timeout', '0', false, '超时至少为 1 秒'],
  ['#timeout', '86401', false, '超时最多 86400 秒'],
  ['#timeout', '1.5', false, '超时必须是整数秒'],
  ['#timeout', '-3', false, '超时必须是整数秒'],
  ['#timeout', '86400', true],
  ['#timeout', '1', true],
  ['#proxy-url', 'ftp://nowhere:21', false, '不支持“ftp”协议'],
  ['#proxy-url', 'http://127.0.0.1:7890/path', false, '主机后不要带路径'],
  ['#proxy-url', 'localhost', false, '没有协议时必须写端口'],
  ['#proxy-url', '127.0.0.1:70000', false, '端口应在 1 到 65535 之间'],
  ['#proxy-url', 'http://proxy host:80', false, '不能有空格'],
  ['#proxy-url', '127.0.0.1:7890', true],
  ['#proxy-url', 'https://user:pw@proxy.local:8443', true],
  ['#proxy-url', 'SOCKS5://[::1]:1080', true],
];

pageTest(server, 'the time-out and proxy fields say why a value is refused before saving', async ({ page }) => {
  await page.goto(server.url('/settings'));
  const save = page.getByRole('button', { name: '保存' });
  await page.waitForFunction(() => document.getElementById('timeout').value !== '');
  const fill = async () => {
    await page.locator('#timeout').fill('600');
    await page.locator('#proxy-url').fill('');
  };
  const puts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/profile') && r.method() === 'PUT') puts.push(r.postDataJSON()); });
  for (const [field, value, accepted, why] of GUARDS) {
    await fill();
    await page.locator(field).fill(value);
    const before = puts.length;
    const error = page.locator(field === '#timeout' ? '#timeout-error' : '#proxy-error');
    if (accepted) {
      const saving = page.waitForRequest((r) => r.url().endsWith('/api/profile') && r.method() === 'PUT');
      await save.click();
      const sent = (await saving).postDataJSON();
      assert.equal(field === '#timeout' ? sent.timeout : sent.proxy_url, field === '#timeout' ? Number(value) : value);
      await expectText(page.locator('.toast-success').filter({ hasText: '设置已保存' }).last(), '设置已保存');
      assert.equal(await error.isVisible(), false, `${value}: ${await error.innerText()}`);
    } else {
      await save.click();
      // The check runs before any request: once the reason shows, none went out.
      await expectText(error, why);
      assert.equal(puts.length, before, `${value} was sent`);
      assert.equal(await page.locator(field).getAttribute('aria-invalid'), 'true');
    }
  }
});

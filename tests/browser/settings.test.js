// The settings page: the connection test against the demo upstream, then
// saving and reading back the settings.
'use strict';

const assert = require('node:assert/strict');
const { useServer, pageTest, expectText } = require('./support');

const server = useServer();

pageTest(server, 'connection test reaches the demo upstream', async ({ page }) => {
  await page.goto(server.url('/settings'));
  await page.getByRole('button', { name: '测试连接' }).click();
  const result = page.locator('#test-result');
  await expectText(result, /模型列表\s*正常\s*HTTP 200/);
  // The probe's made-up model is refused as unknown: reachable all the same.
  await expectText(result, /图片接口\s*正常\s*HTTP 400[\s\S]*model_not_found/);
  await expectText(result, /接口地址：http:\/\/127\.0\.0\.1:\d+ · 代理：未使用/);
});

pageTest(server, 'settings are saved and shown again after a reload', async ({ page }) => {
  await page.goto(server.url('/settings'));
  await expectText(page.locator('#api-key-hint'), /已保存一个密钥/);
  const save = page.getByRole('button', { name: '保存' });
  await save.waitFor();
  await page.locator('#proxy-url').fill('socks5://127.0.0.1:1080');
  await page.locator('#timeout').fill('321');
  await page.locator('#video-api-key').fill('sk-video-from-test');
  await save.click();
  await expectText(page.locator('.toast-success').filter({ hasText: '设置已保存' }), /设置已保存/);

  await page.reload();
  await expectText(page.locator('#video-api-key-hint'), /已保存一个密钥/);
  await page.waitForFunction(() => document.getElementById('timeout').value !== '');
  assert.equal(await page.locator('#proxy-url').inputValue(), 'socks5://127.0.0.1:1080');
  assert.equal(await page.locator('#timeout').inputValue(), '321');
  // A key never comes back into the form.
  assert.equal(await page.locator('#video-api-key').inputValue(), '');

  // A bad proxy is refused on the page and nothing changes.
  await page.locator('#proxy-url').fill('ftp://nowhere');
  await save.click();
  await expectText(page.locator('.toast-error'), /代理地址格式不正确/);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('timeout').value !== '');
  assert.equal(await page.locator('#proxy-url').inputValue(), 'socks5://127.0.0.1:1080');
});

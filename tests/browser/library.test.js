// The reference library and the image pages around it: pictures uploaded to
// the library and used as a reference, the prompt aid filling the prompt (or
// cancelled), and a page's form kept across a reload.
'use strict';

const assert = require('node:assert/strict');
const {
  useServer, pageTest, expectText, loadedImageSizes, waitForLoadedImages, solidPng,
} = require('./support');

const server = useServer();

pageTest(server, 'pictures uploaded to the library show as thumbnails, one used as a reference on /image', async ({ page }) => {
  await page.goto(server.url('/reflib'));
  await expectText(page.locator('#grid'), '还没有参考图');
  await expectText(page.locator('#quota-text'), /^0(\.0+)? MB \/ 150(\.0+)? MB$/);

  const chooser = page.waitForEvent('filechooser');
  await page.locator('#dropzone').click();
  await (await chooser).setFiles([
    { name: '红色方块.png', mimeType: 'image/png', buffer: solidPng(40, 30, [210, 30, 30]) },
    { name: 'blue.png', mimeType: 'image/png', buffer: solidPng(24, 36, [30, 60, 200]) },
    { name: 'wide.png', mimeType: 'image/png', buffer: solidPng(600, 300, [30, 160, 60]) },
  ]);
  const uploads = page.locator('#upload-list .upload-item');
  await expectText(uploads.filter({ hasText: '红色方块.png' }), '已上传');
  await expectText(uploads.filter({ hasText: 'blue.png' }), '已上传');
  await expectText(uploads.filter({ hasText: 'wide.png' }), '已上传');
  const cards = page.locator('#grid .ref-card');
  await page.waitForFunction(() => document.querySelectorAll('#grid .ref-card').length === 3);
  await expectText(cards.filter({ hasText: '红色方块' }).locator('.ref-card-name'), '红色方块');
  await page.waitForFunction(() => [...document.querySelectorAll('#grid .ref-card img')]
    .every((img) => img.complete && img.naturalWidth > 0));
  // Small pictures come whole; a big one as a thumbnail, not at full size.
  assert.deepEqual((await loadedImageSizes(cards.locator('img'))).sort(), [[24, 36], [256, 128], [40, 30]]);
  // The bar counts what is stored.
  assert.notEqual(await page.locator('#quota-bar').getAttribute('aria-valuenow'), null);

  await page.goto(server.url('/image'));
  await page.locator('#model:not([disabled])').waitFor();
  await page.selectOption('#model', 'image2');
  await page.getByRole('button', { name: '从参考图库选择' }).click();
  const picks = page.locator('#library-dialog .ref-pick');
  await expectText(picks.filter({ hasText: '红色方块' }), '红色方块');
  assert.equal(await picks.count(), 3);
  assert.deepEqual(await waitForLoadedImages(picks.filter({ hasText: 'wide' }).locator('img')), [[256, 128]]);
  await picks.filter({ hasText: '红色方块' }).click();
  assert.equal(await page.locator('#library-dialog').isVisible(), false);
  await expectText(page.locator('#mode-hint'), '图生图 · 1 张参考图');
  await expectText(page.locator('#ref-list .ref-tag'), '主参考图');
  // The picture went through the same conversion as one from the disk.
  const [[w, h]] = await waitForLoadedImages(page.locator('#ref-list img'));
  assert.equal(w * 30, h * 40, `the reference keeps its shape: ${w}x${h}`);

  await page.locator('#prompt').fill('红色方块变成一只红色的纸鹤');
  await page.getByRole('button', { name: '提交任务' }).click();
  const toast = await expectText(page.locator('.toast-success'), /任务 #\d+ 已提交/);
  const id = Number(/#(\d+)/.exec(toast)[1]);
  const done = page.locator('#recent-list .task-card').filter({ hasText: new RegExp(`#${id}(?!\\d)`) });
  await expectText(done.locator('.badge'), '成功', 30000);
  assert.equal((await waitForLoadedImages(done.locator('img'))).length, 1);
});

pageTest(server, 'the prompt aid fills the prompt or is cancelled, and /ecommerce-image keeps its form across a reload', async ({ page }) => {
  await page.goto(server.url('/ecommerce-image'));
  await page.locator('#model:not([disabled])').waitFor();
  await page.selectOption('#model', 'image2');
  await page.selectOption('#aspect', '3x4');
  await page.selectOption('#resolution', '2k');

  const aid = page.locator('#infer-btn');
  await aid.click();
  await expectText(page.locator('.toast-error'), '请先输入需求或上传参考图');

  await page.locator('#prompt').fill('保温杯 主打轻便');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/page-cache/ecommerce-image') && r.request().method() === 'POST');
  await aid.click();
  // A visible waiting state while the assistant writes.
  await expectText(aid, '生成中');
  assert.equal(await page.locator('#prompt').getAttribute('readonly'), '');
  await expectText(page.locator('.toast-success'), '提示词已填入', 30000);
  const written = await page.locator('#prompt').inputValue();
  assert.match(written, /^保温杯 主打轻便，/);
  assert.equal(await aid.innerText(), 'AI 帮写提示词');
  assert.equal(await page.locator('#prompt').getAttribute('readonly'), null);
  await saved;

  await page.reload();
  await page.locator('#model:not([disabled])').waitFor();
  await page.waitForFunction((text) => document.getElementById('prompt').value === text, written, { timeout: 15000 });
  assert.equal(await page.locator('#model').inputValue(), 'image2');
  assert.equal(await page.locator('#aspect').inputValue(), '3x4');
  assert.equal(await page.locator('#resolution').inputValue(), '2k');
  // Each page kind keeps its own state: /image did not get this prompt.
  await page.goto(server.url('/image'));
  await page.locator('#model:not([disabled])').waitFor();
  assert.notEqual(await page.locator('#prompt').inputValue(), written);

  // A second click while the aid works cancels it; the prompt stays as it was.
  await page.locator('#prompt').fill('海边的灯塔 #slow');
  const asked = page.waitForRequest((r) => r.url().endsWith('/api/prompt/infer'));
  await aid.click();
  await expectText(aid, '点击取消');
  await asked;
  await aid.click();
  await expectText(page.locator('.toast').filter({ hasText: '已取消' }), '已取消提示词生成');
  assert.equal(await aid.innerText(), 'AI 帮写提示词');
  assert.equal(await page.locator('#prompt').inputValue(), '海边的灯塔 #slow');
  assert.equal(await page.locator('#prompt').getAttribute('readonly'), null);
});

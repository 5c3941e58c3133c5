// The image page: from a prompt and a reference picture to the finished
// picture in the task list, and the retry notice and error texts users see.
'use strict';

const assert = require('node:assert/strict');
const {
  useServer, pageTest, expectText, loadedImageSizes, waitForLoadedImages, solidPng,
} = require('./support');

const server = useServer();

async function choose(page, model, aspect, resolution) {
  await page.locator('#model:not([disabled])').waitFor();
  await page.selectOption('#model', model);
  await page.selectOption('#aspect', aspect);
  await page.selectOption('#resolution', resolution);
}

async function submit(page, prompt) {
  await page.locator('#prompt').fill(prompt);
  await page.getByRole('button', { name: '提交任务' }).click();
  const toast = await expectText(page.locator('.toast-success'), /任务 #\d+ 已提交/);
  return Number(/#(\d+)/.exec(toast)[1]);
}

// The card of a task in the recent list.
function card(page, id) {
  return page.locator('#recent-list .task-card').filter({ hasText: new RegExp(`#${id}(?!\\d)`) });
}

pageTest(server, 'a prompt with a reference picture ends as a finished picture', async ({ page }) => {
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '16x9', '1k');

  const chooser = page.waitForEvent('filechooser');
  await page.locator('#dropzone').click();
  await (await chooser).setFiles({ name: 'ref.png', mimeType: 'image/png', buffer: solidPng(64, 48, [200, 40, 40]) });
  await expectText(page.locator('#mode-hint'), '图生图 · 1 张参考图');
  await expectText(page.locator('#ref-list .ref-tag'), '主参考图');
  assert.deepEqual(await loadedImageSizes(page.locator('#ref-list img')), [[64, 48]]);

  const id = await submit(page, '清晨薄雾中的江南古镇 水墨');
  const done = card(page, id);
  await expectText(done.locator('.badge'), '成功', 30000);
  await expectText(done, '清晨薄雾中的江南古镇');
  await expectText(done, '16:9 · 1K');
  assert.deepEqual(await waitForLoadedImages(done.locator('img')), [[1536, 864]]);
});

pageTest(server, '#busy shows the retry notice and then succeeds', async ({ page }) => {
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '1x1', '1k');
  const id = await submit(page, '繁忙的港口 #busy');
  const busy = card(page, id);
  // While the runner waits to try again, the card shows the upstream's
  // passing refusal as a notice, not as an error.
  await expectText(busy.locator('.notice-text'), 'API error (503): 当前分组上游负载已饱和，请稍后再试', 15000);
  await expectText(busy.locator('.badge'), '生成中');
  assert.equal(await busy.locator('.error-text').count(), 0);
  await expectText(busy.locator('.badge'), '成功', 40000);
  // Success clears the notice.
  assert.doesNotMatch(await busy.innerText(), /503/);
  assert.deepEqual(await waitForLoadedImages(busy.locator('img')), [[1024, 1024]]);
}, { timeout: 120000 });

pageTest(server, '#fail shows the upstream error', async ({ page }) => {
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '1x1', '1k');
  const id = await submit(page, '一座桥 #fail');
  const failed = card(page, id);
  await expectText(failed.locator('.badge'), '失败', 30000);
  await expectText(failed.locator('.error-text'), 'API error (400): 演示：提示词含 #fail，上游拒绝了这个请求');
});

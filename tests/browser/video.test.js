// The video page: a model and a first frame, the task moving through its
// stages, and the finished video playing in the list.
'use strict';

const assert = require('node:assert/strict');
const { useServer, pageTest, expectText, loadedImageSizes, solidPng } = require('./support');

// Long enough for the waiting stages to show, short enough for CI: the demo
// video queues for one latency and renders for three more.
const server = useServer({ latencyMs: 1500 });

function card(page, id) {
  return page.locator('#task-list .task-card').filter({ hasText: new RegExp(`#${id}(?!\\d)`) });
}

pageTest(server, 'a video request runs to a video that plays', async ({ page }) => {
  await page.goto(server.url('/video'));
  await page.locator('#family:not([disabled])').waitFor();
  await expectText(page.locator('#task-list'), '还没有视频任务');
  await page.selectOption('#family', 'happyhorse-video');
  await page.selectOption('#variant', 'happyhorse-1.1-i2v-720p');
  await page.selectOption('#aspect', '跟随首帧');
  await page.selectOption('#duration', '5');
  // The sub-model's limits show before anything is sent.
  await expectText(page.locator('#limits'), /时长 5 \/ 10 \/ 15 秒/);

  // This sub-model starts from a first frame.
  await page.locator('#prompt').fill('小猫在草地上追蝴蝶，镜头缓慢推进');
  await page.getByRole('button', { name: '提交任务' }).click();
  await expectText(page.locator('.toast-error'), '请上传首帧图片');

  await expectText(page.locator('#first-field'), '首帧');
  const chooser = page.waitForEvent('filechooser');
  await page.locator('#first-field').getByRole('button', { name: '选择文件' }).click();
  await (await chooser).setFiles({ name: 'frame.png', mimeType: 'image/png', buffer: solidPng(64, 36, [40, 160, 90]) });
  await page.waitForFunction(() => {
    const img = document.querySelector('#first-field img');
    return img && img.complete && img.naturalWidth > 0;
  });
  assert.equal((await loadedImageSizes(page.locator('#first-field img'))).length, 1);

  await page.getByRole('button', { name: '提交任务' }).click();
  const toast = await expectText(page.locator('.toast-success'), /任务 #\d+ 已提交/);
  const id = Number(/#(\d+)/.exec(toast)[1]);
  const task = card(page, id);
  // Waiting: the card says where the task stands before it ends.
  await expectText(task.locator('.badge'), /排队中|生成中/);
  await expectText(task.locator('.progress-text'), /排队中|提交中|上游生成中/);
  await expectText(task, '跟随首帧 · 720P · 5 秒');
  await expectText(task.locator('.badge'), '成功', 60000);
  await expectText(task.locator('.progress-text'), '完成于');

  const video = task.locator('video');
  assert.equal(await video.count(), 1);
  assert.equal(await video.getAttribute('preload'), 'metadata');
  // The player has read the clip: its length is known and it can play.
  await page.waitForFunction((sel) => {
    const v = document.querySelector(sel);
    return v && v.readyState >= 1 && Number.isFinite(v.duration) && v.duration > 0;
  }, `#task-list .task-card[data-id="${id}"] video`, { timeout: 15000 });
  const duration = await video.evaluate((v) => v.duration);
  assert.ok(duration > 1.5 && duration < 2.5, `the demo clip lasts two seconds, saw ${duration}`);
  await video.evaluate((v) => { v.muted = true; return v.play(); });
  await page.waitForFunction((sel) => document.querySelector(sel).currentTime > 0,
    `#task-list .task-card[data-id="${id}"] video`, { timeout: 10000 });
  assert.equal(await task.getByRole('link', { name: '下载' }).getAttribute('href'), `/api/video/file/${id}`);
}, {
  timeout: 120000,
  // The submit without a first frame is refused with 400, which the browser logs.
  allowConsoleError: /status of 400 \(Bad Request\)/,
});

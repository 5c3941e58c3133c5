// The image page: from a prompt and a reference picture to the finished
// picture in the recent list, the retry notice and failure explanations
// users see, reuse, copy and retry of a task, the form kept over a reload,
// and the layout at desktop and phone widths.
'use strict';

const assert = require('node:assert/strict');
const {
  useServer, pageTest, expectText, waitForLoadedImages, solidPng, finishedTask,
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
  const toast = await expectText(page.locator('.toast-success').filter({ hasText: '已提交' }).last(), /任务 #\d+ 已提交/);
  return Number(/#(\d+)/.exec(toast)[1]);
}

// The card of a task in the recent list.
function card(page, id) {
  return page.locator(`#recent-list .task-card[data-id="${id}"]`);
}

// Width and height from a PNG's header.
function pngSize(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// True when the element's centre is on screen and nothing covers it there.
async function inSightAndUncovered(locator) {
  return locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (y < 0 || y > innerHeight || x < 0 || x > innerWidth) return false;
    const top = document.elementFromPoint(x, y);
    return top === node || node.contains(top);
  });
}

pageTest(server, 'a prompt with a reference picture ends as a finished picture', async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(server.url('/image'));
  await page.locator('#model:not([disabled])').waitFor();

  // The catalog's display names are shown as they are, odd brackets too.
  const families = await server.api('GET', '/api/models/image');
  const labels = await page.locator('#model option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(labels, Object.keys(families).map((k) => [k, families[k].display_name]));
  assert.ok(labels.some(([, text]) => text === 'GPT Image2(备用标准口）'));
  // A lone "(默认)" is no choice: the picker is hidden; a real choice shows it.
  await page.selectOption('#model', 'tarvik-volcano-stable');
  assert.equal(await page.locator('#variant').isVisible(), true);
  await choose(page, 'image2', '16x9', '1k');
  assert.equal(await page.locator('#variant').isVisible(), false);

  const chooser = page.waitForEvent('filechooser');
  await page.locator('#dropzone').click();
  await (await chooser).setFiles({ name: 'ref.png', mimeType: 'image/png', buffer: solidPng(64, 48, [200, 40, 40]) });
  await expectText(page.locator('#mode-hint'), '图生图 · 1 张参考图');
  await expectText(page.locator('#ref-list .ref-tag'), '主参考图');
  assert.deepEqual(await waitForLoadedImages(page.locator('#ref-list img')), [[64, 48]]);
  // The form grew; its submit button is still in sight.
  assert.equal(await inSightAndUncovered(page.locator('#submit-btn')), true, 'submit button in sight after adding a reference');

  const id = await submit(page, '清晨薄雾中的江南古镇 水墨');
  const done = card(page, id);
  await expectText(done.locator('.badge'), '成功', 30000);
  await expectText(done, '清晨薄雾中的江南古镇');
  await expectText(done, '16:9 · 1K');
  // The card shows a thumbnail; its link opens the full picture.
  assert.match(await done.locator('img').getAttribute('src'), new RegExp(`^/api/image/file/${id}\\?w=\\d+$`));
  assert.deepEqual(await waitForLoadedImages(done.locator('img')), [[128, 72]]);
  const full = await page.request.get(server.url(await done.locator('a.thumb').getAttribute('href')));
  assert.deepEqual(pngSize(await full.body()), [1536, 864]);

  // A stack of notices stays off the form and its notices do not overlap.
  await submit(page, '第二张 夜色');
  await submit(page, '第三张 晨光');
  const boxes = await page.locator('#toast-area .toast').evaluateAll((ts) => ts.map((t) => {
    const r = t.getBoundingClientRect();
    return [r.top, r.bottom];
  }));
  assert.ok(boxes.length >= 2, JSON.stringify(boxes));
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i][0] >= boxes[i - 1][1], `toasts overlap: ${JSON.stringify(boxes)}`);
  assert.equal(await inSightAndUncovered(page.locator('#submit-btn')), true, 'submit button covered by notices');
  assert.equal(await inSightAndUncovered(page.locator('#prompt')), true, 'prompt covered by notices');
});

pageTest(server, '#busy shows the retry notice and then succeeds', async ({ page }) => {
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '1x1', '1k');
  const id = await submit(page, '繁忙的港口 #busy');
  const busy = card(page, id);
  // While the runner waits to try again, the card says so in plain words;
  // the upstream's own text is one click away.
  await expectText(busy.locator('.notice-text'), /^上游临时不可用，正在重试.*上游繁忙（HTTP 503）/, 15000);
  await expectText(busy.locator('.badge'), '生成中');
  assert.equal(await busy.locator('.error-text').count(), 0);
  await busy.locator('.error-detail summary').click();
  await expectText(busy.locator('.error-detail pre'), '当前分组上游负载已饱和，请稍后再试');
  await expectText(busy.locator('.badge'), '成功', 40000);
  // Success clears the notice.
  assert.doesNotMatch(await busy.innerText(), /503|重试/);
  assert.equal(await busy.locator('img').count(), 1);
}, { timeout: 120000 });

pageTest(server, '#fail explains the failure and keeps the stored text one click away', async ({ page }) => {
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '1x1', '1k');
  const id = await submit(page, '一座桥 #fail');
  const failed = card(page, id);
  await expectText(failed.locator('.badge'), '失败', 30000);
  await expectText(failed.locator('.error-text'), /^生成失败：.*演示：提示词含 #fail，上游拒绝了这个请求/);
  // It finished while the page was open: announced, and counted in the
  // title until the user turns back to the page.
  await expectText(page.locator('.toast-error').filter({ hasText: `任务 #${id} 失败` }), /演示：提示词含 #fail/);
  assert.equal(await page.title(), '(1) Nivora · 图片生成');
  assert.equal(await failed.locator('.error-detail pre').isVisible(), false);
  await failed.locator('.error-detail summary').click();
  await expectText(failed.locator('.error-detail pre'), 'API error (400): 演示：提示词含 #fail，上游拒绝了这个请求');
  assert.equal(await page.title(), 'Nivora · 图片生成');
});

pageTest(server, 'reuse, copy and retry fill the form and say when references must be added again', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url('/').replace(/\/$/, '') });
  const params = { model: 'tarvik-volcano-stable', variant: 'Tarvik图片4.5', aspect_ratio: '16x9', resolution: '2k' };
  const failed = await finishedTask(server, '海边的灯塔 #fail', params);
  assert.equal(failed.status, 'failed');
  const withRef = await finishedTask(server, '参考图里的猫 #fail', {
    ...params, ref_image_b64: `data:image/png;base64,${solidPng(8, 8, [0, 0, 0]).toString('base64')}`,
  });
  assert.equal(withRef.task_mode, 'image2image');

  await page.goto(server.url('/image'));
  await page.locator('#image-page[data-restored="true"]').waitFor();
  const plain = card(page, failed.ID);
  await plain.getByRole('button', { name: '复制提示词' }).click();
  await expectText(page.locator('.toast-success').filter({ hasText: '已复制' }), `已复制任务 #${failed.ID} 的提示词`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '海边的灯塔 #fail');

  await plain.getByRole('button', { name: '复用' }).click();
  await expectText(page.locator('#reuse-note'), `已填入任务 #${failed.ID} 的参数`);
  const form = async () => page.evaluate(() => ['model', 'variant', 'aspect', 'resolution', 'prompt']
    .map((id) => document.getElementById(id).value));
  assert.deepEqual(await form(), ['tarvik-volcano-stable', 'Tarvik图片4.5', '16x9', '2k', '海边的灯塔 #fail']);

  // Retry submits the same parameters as a new task.
  const before = (await server.api('GET', '/api/image/tasks?limit=1')).total;
  await plain.getByRole('button', { name: '重试' }).click();
  const toast = await expectText(page.locator('.toast-success').filter({ hasText: '新任务' }), /新任务 #\d+/);
  const again = await server.api('GET', `/api/image/tasks/${/新任务 #(\d+)/.exec(toast)[1]}`);
  const pick = (t) => [t.model_display, t.variant, t.aspect_ratio, t.resolution, t.prompt, t.task_mode];
  assert.deepEqual(pick(again), pick(failed));
  assert.equal((await server.api('GET', '/api/image/tasks?limit=1')).total, before + 1);

  // A task that had references: retry fills the form instead and says so.
  await card(page, withRef.ID).getByRole('button', { name: '重试' }).click();
  await expectText(page.locator('#reuse-note'), new RegExp(`重试任务 #${withRef.ID}.*重新添加参考图`));
  assert.equal((await server.api('GET', '/api/image/tasks?limit=1')).total, before + 1);

  // Reuse from the task list opens the page through its address.
  await page.goto(server.url(`/image?reuse=${withRef.ID}`));
  await expectText(page.locator('#reuse-note'), /原任务使用了参考图.*请重新添加参考图/);
  assert.deepEqual(await form(), ['tarvik-volcano-stable', 'Tarvik图片4.5', '16x9', '2k', '参考图里的猫 #fail']);
  assert.equal(new URL(page.url()).search, '');

  // The form survives a reload through the page cache.
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/page-cache/image') && r.request().method() === 'POST');
  await page.locator('#prompt').fill('重新写的提示词');
  await saved;
  await page.reload();
  await page.locator('#image-page[data-restored="true"]').waitFor();
  assert.deepEqual(await form(), ['tarvik-volcano-stable', 'Tarvik图片4.5', '16x9', '2k', '重新写的提示词']);
  assert.equal(await page.locator('#reuse-note').isVisible(), false);
});

pageTest(server, 'on a phone a new task scrolls into view', async ({ page }) => {
  await page.setViewportSize({ width: 390, height: 800 });
  await page.goto(server.url('/image'));
  await choose(page, 'image2', '1x1', '1k');
  const id = await submit(page, '手机上提交的任务');
  await page.waitForFunction((taskId) => {
    const node = document.querySelector(`#recent-list .task-card[data-id="${taskId}"]`);
    if (!node) return false;
    const r = node.getBoundingClientRect();
    return r.top >= 0 && r.top < innerHeight;
  }, id, { timeout: 15000 });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page fits the phone (${width} px)`);
});

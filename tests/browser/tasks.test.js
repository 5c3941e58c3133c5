// The task list: bulk ZIP download, deleting one task and clearing the
// failed ones; live updates, readable failures, the gallery and its viewer.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  useServer, pageTest, expectText, finishedTask, waitForLoadedImages,
} = require('./support');

const server = useServer();

// The entries of a ZIP file: name, the first bytes and the year of each.
function zipEntries(file) {
  const script = 'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'print(json.dumps([[i.filename, z.read(i)[:8].hex(), i.date_time[0]] for i in z.infolist()]))';
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

function row(page, id) {
  return page.locator(`#task-rows tr[data-id="${id}"]`);
}

pageTest(server, 'bulk download, delete and clear failed', async ({ page }) => {
  const first = await finishedTask(server, '第一张 雪山');
  const second = await finishedTask(server, '第二张 沙漠', { aspect_ratio: '16x9', resolution: '1k' });
  const failed = await finishedTask(server, '第三张 #fail');
  assert.deepEqual([first.status, second.status, failed.status], ['success', 'success', 'failed']);

  await page.goto(server.url('/tasks'));
  await expectText(page.locator('#page-info'), '共 3 条');
  await expectText(row(page, failed.ID), '失败');

  await row(page, first.ID).locator('input[type=checkbox]').check();
  await row(page, second.ID).locator('input[type=checkbox]').check();
  await expectText(page.locator('#selected-count'), '已选 2 项');
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: '批量下载' }).click();
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nivora-zip-')), 'images.zip');
  await (await download).saveAs(file);
  await expectText(page.locator('.toast-success').filter({ hasText: '已开始下载' }), /已开始下载 \S+\.zip/);
  const entries = zipEntries(file);
  assert.equal(entries.length, 2, JSON.stringify(entries));
  for (const [name, head, year] of entries) {
    assert.match(name, /\.png$/);
    assert.equal(head, '89504e470d0a1a0a', `${name} is not a PNG`);
    // Unpacked pictures show when they were made, not 1 January 1980.
    assert.ok(year >= new Date().getFullYear() - 1, `${name} dated ${year}`);
  }
  fs.rmSync(path.dirname(file), { recursive: true, force: true });

  await row(page, first.ID).getByRole('button', { name: '删除' }).click();
  await expectText(page.locator('.toast-success').filter({ hasText: '已删除' }), `任务 #${first.ID} 已删除`);
  await expectText(page.locator('#page-info'), '共 2 条');
  assert.equal(await row(page, first.ID).count(), 0);

  await page.getByRole('button', { name: '清除失败任务' }).click();
  await expectText(page.locator('.toast-success').filter({ hasText: '已清除' }), '已清除 1 个失败任务');
  await expectText(page.locator('#page-info'), '共 1 条');
  assert.equal(await row(page, failed.ID).count(), 0);
  await expectText(row(page, second.ID), '成功');
});

pageTest(server, 'the list picks up tasks made elsewhere, announces them, and rests while hidden', async ({ page }) => {
  // The page's timers run on a clock the test moves; requests are real.
  await page.clock.install();
  const listCalls = [];
  page.on('request', (r) => { if (/\/api\/image\/tasks\?/.test(r.url())) listCalls.push(r.url()); });
  await page.goto(server.url('/tasks'));
  await page.locator('#page-info').filter({ hasText: '共' }).waitFor();

  // A task made through the API while the page is open and nothing runs.
  const made = await finishedTask(server, '从别处提交的任务');
  await page.clock.runFor(6000);
  await expectText(row(page, made.ID), '成功');
  await expectText(page.locator('.toast-success').filter({ hasText: `任务 #${made.ID} 已完成` }), '已完成');
  assert.equal(await page.title(), '(1) Nivora · 任务列表');

  // Hidden: no requests however long it stays hidden; shown again: at once.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await setHidden(true);
  const whileHidden = listCalls.length;
  const later = await finishedTask(server, '隐藏时完成的任务');
  await page.clock.runFor(120000);
  assert.equal(listCalls.length, whileHidden, 'polled while hidden');
  const next = page.waitForRequest((r) => /\/api\/image\/tasks\?/.test(r.url()));
  await setHidden(false);
  await next;
  await expectText(row(page, later.ID), '成功');
});

// What a user reads for the common failures, from list answers the test
// writes itself (the demo upstream cannot produce every kind).
const FAILURES = [
  ['cannot connect', 'Post "https://api.example/v1/images/generations": dial tcp 10.0.0.1:443: connect: connection refused', /^无法连接到上游服务/],
  ['time-out', 'Post "https://api.example/v1/images/generations": context deadline exceeded (Client.Timeout exceeded while awaiting headers)', /^请求超时/],
  ['key refused 401', 'API error (401): Invalid API key provided', /^API Key 被拒绝（HTTP 401）/],
  ['key refused 403', 'API error (403): forbidden', /^API Key 被拒绝（HTTP 403）/],
  ['busy 429', 'API error (429): Too Many Requests', /^上游繁忙（HTTP 429）/],
  ['upstream 500', 'API error (500): internal error', /^上游服务暂时不可用（HTTP 500）/],
  ['gateway page', 'API error (502): <html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>', /^上游网关返回了一个错误网页（502 Bad Gateway）/],
  ['missing parameter', 'API error (400): prompt is required', /^请求缺少必要参数/],
  ['other', 'API error (400): 内容不合规', /^生成失败：API error \(400\): 内容不合规/],
];

pageTest(server, 'failures read as short explanations with the stored text one click away', async ({ page }) => {
  const now = '2026-12-01 10:00:00';
  const task = (id, status, error, rawError) => ({
    ID: id, CreatedAt: now, UpdatedAt: now, user_id: 1, model_display: 'GPT Image2(备用标准口）', model_name: 'gpt-image-2',
    prompt: `任务 ${id}`, aspect_ratio: '1x1', resolution: '1k', variant: '', task_mode: 'text2image', status,
    image_url: '', local_path: '', error, completed_at: status === 'failed' ? now : null, raw_error: rawError,
  });
  const tasks = FAILURES.map(([, text], i) => task(100 + i, 'failed', text, text));
  tasks.push(task(200, 'running', 'API error (503): busy', '上游临时不可用，正在重试 2/3: API error (503): busy'));
  // Older tasks fill page 2, where the page opens; the failures are on page 1.
  const older = Array.from({ length: 20 }, (_, i) => task(1 + i, 'success', '', ''));
  await page.route('**/api/image/tasks?*', (route) => {
    const second = new URL(route.request().url()).searchParams.get('page') === '2';
    return route.fulfill({
      json: { tasks: second ? older : tasks, total: 20 + tasks.length, page: second ? 2 : 1, page_size: 20 },
    });
  });
  await page.goto(server.url('/tasks?page=2'));
  await expectText(page.locator('#page-info'), '第 2 / 2 页');
  await page.getByRole('button', { name: '上一页' }).click();
  for (const [name, , expected] of FAILURES) {
    const i = FAILURES.findIndex(([n]) => n === name);
    await expectText(row(page, 100 + i).locator('.error-text'), expected);
  }
  await expectText(row(page, 200).locator('.notice-text'), /^上游临时不可用，正在重试 2\/3：上游服务暂时不可用（HTTP 503）/);
  assert.equal(await row(page, 200).locator('.error-text').count(), 0);
  // Tasks that ended before the page opened are not announced as news.
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.title(), 'Nivora · 任务列表');

  // The gateway's page is summarized; its details hold its words, not its markup.
  const gateway = row(page, 100 + FAILURES.findIndex(([n]) => n === 'gateway page'));
  assert.doesNotMatch(await gateway.innerText(), /<|>/);
  await gateway.locator('.error-detail summary').click();
  const detail = await expectText(gateway.locator('.error-detail pre'), /502 Bad Gateway/);
  assert.doesNotMatch(detail, /<\/?\w/);
  const other = row(page, 100 + FAILURES.length - 1);
  await other.locator('.error-detail summary').click();
  await expectText(other.locator('.error-detail pre'), 'API error (400): 内容不合规');

  // At phone width the list still fits the screen.
  await page.setViewportSize({ width: 390, height: 800 });
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the list fits the phone (${width} px)`);
});

pageTest(server, 'the gallery opens a viewer that steps by keyboard and downloads the picture', async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const made = [];
  for (const prompt of ['画廊一 山', '画廊二 海', '画廊三 林']) {
    made.push(await finishedTask(server, prompt, { aspect_ratio: '16x9', resolution: '1k' }));
  }
  await page.goto(server.url('/tasks'));
  // The table shows small thumbnails, not the pictures.
  assert.match(await row(page, made[2].ID).locator('img').getAttribute('src'), /\?w=128$/);
  assert.deepEqual(await waitForLoadedImages(row(page, made[2].ID).locator('img')), [[128, 72]]);

  await page.getByRole('button', { name: '画廊' }).click();
  const tiles = page.locator('#gallery .gallery-item');
  await expectText(tiles.first(), '画廊三 林');
  assert.match(await tiles.first().locator('img').getAttribute('src'), /\?w=256$/);
  assert.deepEqual(await waitForLoadedImages(tiles.first().locator('img')), [[256, 144]]);
  assert.match(page.url(), /view=grid/);

  await tiles.first().locator('button.gallery-open').click();
  const viewer = page.locator('#viewer');
  await expectText(viewer.locator('#viewer-title'), `任务 #${made[2].ID}`);
  await expectText(viewer.locator('#viewer-prompt'), '画廊三 林');
  await expectText(viewer.locator('#viewer-params'), /比例\s*16:9[\s\S]*分辨率\s*1K/);
  await page.keyboard.press('ArrowRight');
  await expectText(viewer.locator('#viewer-title'), `任务 #${made[1].ID}`);
  await expectText(viewer.locator('#viewer-prompt'), '画廊二 海');
  await page.keyboard.press('ArrowLeft');
  await expectText(viewer.locator('#viewer-title'), `任务 #${made[2].ID}`);
  const [natural] = await waitForLoadedImages(viewer.locator('#viewer-img'));
  assert.deepEqual(natural, [1536, 864]);

  const download = page.waitForEvent('download');
  await viewer.getByRole('link', { name: '下载' }).click();
  const file = await download;
  // Named after the prompt and the task, with the picture's real extension.
  assert.match(file.suggestedFilename(), new RegExp(`画廊三.*_${made[2].ID}\\.png$`));
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nivora-dl-')), 'picture');
  await file.saveAs(saved);
  assert.equal(fs.readFileSync(saved).subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  fs.rmSync(path.dirname(saved), { recursive: true, force: true });

  await page.keyboard.press('Escape');
  assert.equal(await viewer.isVisible(), false);
  // The chosen view is kept in the address.
  await page.reload();
  await expectText(page.locator('#gallery .gallery-item').first(), '画廊三 林');

  // Reuse from the viewer fills the image page.
  await page.locator('#gallery .gallery-item').first().locator('button.gallery-open').click();
  await viewer.getByRole('link', { name: '复用' }).click();
  await expectText(page.locator('#reuse-note'), `已填入任务 #${made[2].ID} 的参数`);
  assert.equal(await page.locator('#prompt').inputValue(), '画廊三 林');
});

pageTest(server, 'search and the model filter narrow the list and its total', async ({ page }) => {
  const lantern = await finishedTask(server, '检索 红色的灯笼');
  const sea = await finishedTask(server, '检索 蓝色的海', { model: 'tarvik-volcano-stable' });
  const redSea = await finishedTask(server, '检索 红色的海 #fail', { model: 'tarvik-volcano-stable' });
  await page.goto(server.url('/tasks'));
  await page.locator('#model-filter option[value="【Tarvik】火山稳定出图"]').waitFor({ state: 'attached' });

  // A two-character Chinese word finds its tasks; the total counts only them.
  await page.locator('#search').fill('红色');
  await expectText(page.locator('#page-info'), '共 2 条');
  await expectText(row(page, redSea.ID), '红色的海');
  await expectText(row(page, lantern.ID), '红色的灯笼');
  assert.equal(await row(page, sea.ID).count(), 0);

  await page.selectOption('#model-filter', '【Tarvik】火山稳定出图');
  await expectText(page.locator('#page-info'), '共 1 条');
  assert.equal(await row(page, lantern.ID).count(), 0);
  await expectText(row(page, redSea.ID), '失败');

  await page.selectOption('#status-filter', 'success');
  await expectText(page.locator('#task-rows'), '没有提示词含“红色”、模型为“【Tarvik】火山稳定出图”、状态为“成功”的任务。');
  await expectText(page.locator('#page-info'), '共 0 条');

  // The filters live in the address and come back with it.
  await page.selectOption('#status-filter', '');
  await page.reload();
  assert.equal(await page.locator('#search').inputValue(), '红色');
  assert.equal(await page.locator('#model-filter').inputValue(), '【Tarvik】火山稳定出图');
  await expectText(page.locator('#page-info'), '共 1 条');
});

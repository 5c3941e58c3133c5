// The task list: bulk ZIP download, deleting one task and clearing the
// failed ones.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { useServer, pageTest, expectText, finishedTask } = require('./support');

const server = useServer();

// The entries of a ZIP file: name and the first bytes of each.
function zipEntries(file) {
  const script = 'import json, sys, zipfile\n' +
    'z = zipfile.ZipFile(sys.argv[1])\n' +
    'print(json.dumps([[i.filename, z.read(i)[:8].hex()] for i in z.infolist()]))';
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
  for (const [name, head] of entries) {
    assert.match(name, /\.png$/);
    assert.equal(head, '89504e470d0a1a0a', `${name} is not a PNG`);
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

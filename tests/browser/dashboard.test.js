// The dashboard's task counts, key badge and recent pictures, kept current
// while the page stays open.
'use strict';

const assert = require('node:assert/strict');
const { useServer, pageTest, expectText, finishedTask } = require('./support');

const server = useServer();

pageTest(server, 'dashboard shows the demo key, the task counts and the recent pictures live', async ({ page }) => {
  await page.goto(server.url('/dashboard'));
  // The demo sets keys itself: no settings needed.
  await expectText(page.locator('#key-status'), /已配置/);
  await expectText(page.locator('#count-total'), /^0$/);
  await expectText(page.locator('#recent-strip'), '还没有任务');

  // Tasks made elsewhere show up without a reload, and are announced.
  const ok = await finishedTask(server, '湖面上的落日');
  const failed = await finishedTask(server, '远山 #fail');
  assert.deepEqual([ok.status, failed.status], ['success', 'failed']);
  await expectText(page.locator('#count-total'), /^2$/);
  await expectText(page.locator('#count-running'), /^0$/);
  await expectText(page.locator('#count-failed'), /^1$/);
  const tiles = page.locator('#recent-strip .recent-tile');
  await expectText(tiles.first(), '远山 #fail');
  await expectText(tiles.nth(1), '湖面上的落日');
  // The finished picture is a thumbnail, not the full file.
  assert.match(await tiles.nth(1).locator('img').getAttribute('src'), new RegExp(`^/api/image/file/${ok.ID}\\?w=256$`));
  await expectText(page.locator('.toast-success').filter({ hasText: `任务 #${ok.ID} 已完成` }), '已完成');
  await expectText(page.locator('.toast-error').filter({ hasText: `任务 #${failed.ID} 失败` }), '演示');
  assert.equal(await page.title(), '(2) Nivora · 总览');
});

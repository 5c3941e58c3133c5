// The dashboard's task counts and key badge.
'use strict';

const { useServer, pageTest, expectText, finishedTask } = require('./support');

const server = useServer();

pageTest(server, 'dashboard shows the demo key and the task counts', async ({ page }) => {
  await page.goto(server.url('/dashboard'));
  // The demo sets keys itself: no settings needed.
  await expectText(page.locator('#key-status'), /已配置/);
  await expectText(page.locator('#count-total'), /^0$/);

  const ok = await finishedTask(server, '湖面上的落日');
  const failed = await finishedTask(server, '远山 #fail');
  if (ok.status !== 'success' || failed.status !== 'failed') {
    throw new Error(`unexpected task states: ${ok.status}, ${failed.status}`);
  }
  await page.reload();
  await expectText(page.locator('#count-total'), /^2$/);
  await expectText(page.locator('#count-running'), /^0$/);
  await expectText(page.locator('#count-failed'), /^1$/);
});

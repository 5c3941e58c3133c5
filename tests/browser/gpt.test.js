// The assistant page: a conversation in text that survives a reload, a
// picture the user sends, pictures the assistant makes, and a slow turn the
// user cancels.
'use strict';

const assert = require('node:assert/strict');
const { useServer, pageTest, expectText, waitForLoadedImages, solidPng } = require('./support');

const server = useServer();

async function ask(page, text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}

function assistantMessages(page) {
  return page.locator('#thread .msg-assistant:not(.msg-thinking)');
}

pageTest(server, 'a question gets its answer, and the conversation is there after a reload', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await expectText(page.locator('#model-name'), '本地智能助手');
  await page.getByRole('button', { name: '新建对话' }).click();
  await expectText(page.locator('#conv-title'), '新对话');
  await page.selectOption('#mode', 'chat');
  // Ratio, tier and count only matter where pictures come back.
  assert.equal(await page.locator('#count').isVisible(), false);

  const question = '天空为什么是蓝色的？';
  await ask(page, question);
  // While the turn runs the page says so and offers to cancel.
  await expectText(page.locator('#thread .msg-thinking'), '正在思考');
  assert.equal(await page.getByRole('button', { name: '取消' }).isVisible(), true);
  await expectText(assistantMessages(page).last(), `“${question}”`, 30000);
  await expectText(page.locator('#thread .msg-user').last(), question);
  assert.equal(await page.locator('#thread .msg-thinking').count(), 0);
  assert.equal(await page.locator('#input').inputValue(), '');
  // The first message names the conversation.
  await expectText(page.locator('#conv-list .conv-item.is-current .conv-title'), question);

  // Shift+Enter breaks the line instead of sending.
  await page.locator('#input').fill('第一行');
  await page.locator('#input').press('Shift+Enter');
  await page.locator('#input').pressSequentially('第二行');
  assert.equal(await page.locator('#input').inputValue(), '第一行\n第二行');
  assert.equal(await page.locator('#thread .msg-user').count(), 1);

  await page.reload();
  const listed = page.locator('#conv-list .conv-title').filter({ hasText: question });
  await expectText(listed, question);
  // The newest conversation opens by itself, with both messages.
  await expectText(page.locator('#conv-title'), question);
  await expectText(assistantMessages(page).first(), `“${question}”`);
  assert.equal(await page.locator('#thread .msg').count(), 2);
});

pageTest(server, 'a picture sent for a reverse prompt stays in the thread beside the answer', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await page.getByRole('button', { name: '新建对话' }).click();
  await page.selectOption('#mode', 'reverse');
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: '添加图片' }).click();
  await (await chooser).setFiles({ name: 'cat.png', mimeType: 'image/png', buffer: solidPng(40, 30, [200, 120, 40]) });
  await waitForLoadedImages(page.locator('#attach-list img'));

  await ask(page, '反推这张图的提示词');
  await expectText(assistantMessages(page).last(), '反推这张图的提示词', 30000);
  // The thread now shows what the server stored: the user's picture with the text.
  const userMessage = page.locator('#thread .msg-user');
  await expectText(userMessage, '反推这张图的提示词');
  assert.deepEqual(await waitForLoadedImages(userMessage.locator('img')), [[40, 30]]);
  assert.equal(await page.locator('#thread .msg').count(), 2);
  assert.equal(await page.locator('#attach-list img').count(), 0);
});

pageTest(server, 'a message the server refuses goes back into the composer with its pictures', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await page.getByRole('button', { name: '新建对话' }).click();
  await page.selectOption('#mode', 'reverse');
  // An empty file passes the page's own checks; the server finds no picture in it.
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: '添加图片' }).click();
  await (await chooser).setFiles({ name: 'empty.png', mimeType: 'image/png', buffer: Buffer.alloc(0) });
  await page.waitForFunction(() => document.querySelectorAll('#attach-list img').length === 1);

  await ask(page, '这张图画的是什么');
  await expectText(page.locator('.toast'), '第 1 张图片不是有效的图片数据');
  await page.waitForFunction(() => document.querySelector('#input').value === '这张图画的是什么');
  assert.equal(await page.locator('#attach-list img').count(), 1);
}, { allowConsoleError: /status of 400/ });

pageTest(server, 'an image request shows the pictures the assistant made', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await page.getByRole('button', { name: '新建对话' }).click();
  await page.selectOption('#mode', 'image');
  await page.selectOption('#aspect', '16:9');
  await page.selectOption('#count', '2');
  // The demo can answer before the progress is looked at: the turn waits in
  // the browser until the progress has been seen.
  let letGo;
  const seen = new Promise((resolve) => { letGo = resolve; });
  await page.route('**/api/multimodal/conversations/*/messages', async (route) => {
    if (route.request().method() === 'POST') await seen;
    await route.continue();
  });
  await ask(page, '画一只在窗台上晒太阳的橘猫');
  await expectText(page.locator('#thread .msg-thinking'), '正在生成图片');
  letGo();
  const answer = assistantMessages(page).last();
  await expectText(answer, '已生成 2 张图片。', 60000);
  const sizes = await waitForLoadedImages(answer.locator('img'));
  // The second picture may still be on its way when the first has loaded.
  await page.waitForFunction(() => [...document.querySelectorAll('#thread .msg-assistant img')]
    .filter((img) => img.complete && img.naturalWidth > 0).length === 2, null, { timeout: 15000 });
  assert.ok(sizes.every(([w, h]) => w > h), `16:9 pictures are wide: ${JSON.stringify(sizes)}`);
  const sources = await answer.locator('img').evaluateAll((imgs) => imgs.map((img) => img.getAttribute('src')));
  assert.equal(sources.length, 2);
  for (const src of sources) assert.match(src, /^\/generated\/multimodal\//);
  assert.equal(await answer.getByRole('button', { name: '打开文件夹' }).count(), 2);
}, { timeout: 120000 });

async function waitForStoredTurn(title) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const { conversations } = await server.api('GET', '/api/multimodal/conversations');
    if (conversations.some((c) => c.title === title)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no conversation titled ${title}`);
}

pageTest(server, 'cancelling a slow turn stores the cancelled reply', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await page.getByRole('button', { name: '新建对话' }).click();
  await page.selectOption('#mode', 'chat');
  await ask(page, '慢慢想 #slow');
  await expectText(page.locator('#thread .msg-thinking'), '正在思考');
  // Cancel once the server holds the turn (the title is set from the message).
  await waitForStoredTurn('慢慢想 #slow');
  await page.getByRole('button', { name: '取消' }).click();
  await expectText(page.locator('.toast'), '已取消本次回复');
  // The server notices the closed request, stores the reply, and the page
  // shows the stored thread.
  await expectText(assistantMessages(page).last(), '已手动取消。', 15000);
  assert.equal(await page.locator('#thread .msg').count(), 2);
  await expectText(page.locator('#thread .msg-user'), '慢慢想 #slow');
  assert.equal(await page.getByRole('button', { name: '发送' }).isEnabled(), true);
  assert.equal(await page.getByRole('button', { name: '取消' }).isVisible(), false);
});

pageTest(server, 'a cancel before the message reached the server gives the message back', async ({ page }) => {
  await page.goto(server.url('/gpt'));
  await page.getByRole('button', { name: '新建对话' }).click();
  await page.selectOption('#mode', 'chat');
  // Hold the turn in the browser so that it never reaches the server.
  await page.route('**/api/multimodal/conversations/*/messages', (route) =>
    (route.request().method() === 'POST' ? undefined : route.continue()));
  await ask(page, '这句话没有发出去');
  await expectText(page.locator('#thread .msg-thinking'), '正在思考');
  await page.getByRole('button', { name: '取消' }).click();
  await expectText(page.locator('.toast'), '已取消本次回复');
  await page.waitForFunction(() => document.querySelector('#input').value === '这句话没有发出去',
    null, { timeout: 10000 });
  // The thread shows what the server holds: nothing.
  await expectText(page.locator('#thread'), '向助手提问');
  assert.equal(await page.locator('#thread .msg').count(), 0);
});

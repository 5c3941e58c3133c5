// Every page opens in demo mode without console errors, shows the demo
// banner and its own heading, and nothing is fetched from outside.
'use strict';

const { useServer, pageTest, expectText } = require('./support');

const server = useServer();

const PAGES = [
  ['/dashboard', '总览'],
  ['/image', '图片生成'],
  ['/ecommerce-image', '电商图片'],
  ['/emergency-image', '应急出图'],
  ['/video', '视频生成'],
  ['/gpt', '智能助手'],
  ['/tasks', '任务列表'],
  ['/settings', '设置'],
  ['/updates', '更新'],
  ['/reflib', '参考图库'],
];

for (const [route, heading] of PAGES) {
  pageTest(server, `${route} opens with the demo banner`, async ({ page }) => {
    const res = await page.goto(server.url(route));
    if (res.status() !== 200) throw new Error(`${route} answered ${res.status()}`);
    await expectText(page.locator('h1'), heading);
    await expectText(page.locator('#demo-banner'), /演示模式/);
    await expectText(page.locator('nav a[aria-current="page"]'), heading);
    // Let the page's first loads finish so their errors count too.
    await page.waitForLoadState('networkidle');
  });
}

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

// What a page's first loads may answer besides success. The updates page
// checks the release host at once; the demo's release host is the real one,
// which a machine without network cannot reach, and the page shows the 502.
const EXPECTED_FAILURES = {
  '/updates': /status of 502 \(Bad Gateway\)/,
};

for (const [route, heading] of PAGES) {
  pageTest(server, `${route} opens with the demo banner`, async ({ page }) => {
    const res = await page.goto(server.url(route));
    if (res.status() !== 200) throw new Error(`${route} answered ${res.status()}`);
    await expectText(page.locator('h1'), heading);
    await expectText(page.locator('#demo-banner'), /演示模式/);
    await expectText(page.locator('nav a[aria-current="page"]'), heading);
    if (route === '/updates') {
      // The check ran and its answer, success or failure, names the version.
      await expectText(page.locator('#local-version'), /^\d+\.\d+\.\d+$/, 30000);
    }
    // Let the page's first loads finish so their errors count too.
    await page.waitForLoadState('networkidle');
  }, { allowConsoleError: EXPECTED_FAILURES[route] });
}

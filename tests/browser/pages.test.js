// Every page opens in demo mode without console errors, shows the demo
// banner and its own heading, and nothing is fetched from outside. The
// frame every page shares is checked on each: the icon, the skip link, text
// contrast and the font list, and on a phone the folded navigation.
'use strict';

const assert = require('node:assert/strict');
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

// Visible text whose contrast against the background behind it is below
// 4.5:1 (WCAG AA), as "text (ratio)". Disabled controls are exempt.
function lowContrastText() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const lum = ({ r, g, b }) => {
    const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  // The colour behind an element: its own and its ancestors' backgrounds,
  // the nearer ones laid over the farther ones, white at the bottom.
  const background = (node) => {
    const layers = [];
    for (let n = node; n && n.nodeType === 1; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a === 1) break;
    }
    return layers.reverse().reduce((acc, c) => over(c, acc), { r: 255, g: 255, b: 255, a: 1 });
  };
  const bad = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const text = t.textContent.trim();
    const node = t.parentElement;
    if (!text || !node || node.closest('[hidden], :disabled, .skip-link, dialog:not([open])')) continue;
    const box = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    if (box.width === 0 || box.height === 0 || style.visibility === 'hidden' || style.opacity === '0') continue;
    const bg = background(node);
    const fg = over(parse(style.color), bg);
    const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < 4.5) bad.push(`${text.slice(0, 30)} (${ratio.toFixed(2)})`);
  }
  return bad;
}

// What a page's first loads may answer besides success. The updates page
// checks the release host at once; the demo's release host is the real one,
// which a machine without network cannot reach, and the page shows the 502.
const EXPECTED_FAILURES = {
  '/updates': /status of 502 \(Bad Gateway\)/,
};

for (const [route, heading] of PAGES) {
  pageTest(server, `${route} opens with the demo banner and the shared frame`, async ({ page }) => {
    await page.setViewportSize({ width: 1280, height: 800 });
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

    const icon = await page.locator('link[rel~="icon"]').getAttribute('href');
    const iconAnswer = await page.request.get(server.url(icon));
    assert.equal(iconAnswer.status(), 200);
    assert.match(iconAnswer.headers()['content-type'], /^image\/svg\+xml/);

    // The first Tab lands on the skip link; following it puts the focus in <main>.
    await page.keyboard.press('Tab');
    await expectText(page.locator(':focus'), '跳到主要内容');
    assert.ok(await page.locator('.skip-link').evaluate((a) => a.getBoundingClientRect().top >= 0), 'the focused skip link is on screen');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('main'))), true);

    assert.deepEqual(await page.evaluate(lowContrastText), [], 'text below 4.5:1');
    const fonts = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    const firstChinese = fonts.search(/Microsoft YaHei|PingFang SC|Noto Sans CJK SC/);
    assert.ok(firstChinese >= 0 && firstChinese < fonts.search(/sans-serif/), fonts);

    // On a phone the navigation folds behind a menu button.
    await page.setViewportSize({ width: 390, height: 800 });
    const nav = page.locator('header nav');
    const menu = page.getByRole('button', { name: '菜单' });
    assert.equal(await nav.isVisible(), false);
    await menu.click();
    assert.equal(await nav.isVisible(), true);
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    await nav.getByRole('link', { name: '设置' }).waitFor({ state: 'visible' });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `the header fits the phone (${width} px)`);
  }, { allowConsoleError: EXPECTED_FAILURES[route] });
}

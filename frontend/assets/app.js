// Shared helpers for the workbench pages: JSON calls, notices, status labels,
// time formatting, live polling with finish announcements, readable task
// errors, thumbnails, reuse and retry, and the page frame (icon, skip link,
// navigation highlight and phone menu).
'use strict';

(function () {
  const STATUS_LABELS = {
    pending: '排队中',
    running: '生成中',
    success: '成功',
    failed: '失败',
  };

  const MAX_TOASTS = 4;

  // Reads the answer body as JSON when it is JSON; anything else gives null.
  async function readJSON(res) {
    const text = await res.text();
    if (!text) return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  function errorFrom(res, data) {
    const msg = data && typeof data.error === 'string' && data.error
      ? data.error
      : `请求失败（HTTP ${res.status}）`;
    const err = new Error(msg);
    err.status = res.status;
    err.data = data;
    return err;
  }

  async function send(method, path, body, signal) {
    const init = { method, headers: { Accept: 'application/json' } };
    if (signal) init.signal = signal;
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      return await fetch(path, init);
    } catch (err) {
      // A call the page stopped itself is not a lost connection.
      if (err && err.name === 'AbortError') throw err;
      throw new Error('无法连接到本地服务，请确认服务仍在运行');
    }
  }

  // api('GET', '/api/profile') → parsed JSON. Throws an Error carrying the
  // server's "error" text (or the HTTP status) when the answer is not 2xx.
  // opts.signal (an AbortSignal) lets the page stop a long call.
  async function api(method, path, body, opts) {
    const res = await send(method, path, body, opts && opts.signal);
    const data = await readJSON(res);
    if (!res.ok) throw errorFrom(res, data);
    return data;
  }

  function fileNameFrom(disposition, fallback) {
    if (disposition) {
      const star = /filename\*\s*=\s*(?:UTF-8'')?([^;]+)/i.exec(disposition);
      if (star) {
        try {
          return decodeURIComponent(star[1].trim().replace(/^"|"$/g, ''));
        } catch (_) { /* fall through to the plain name */ }
      }
      const plain = /filename\s*=\s*("([^"]*)"|[^;]+)/i.exec(disposition);
      if (plain) return (plain[2] !== undefined ? plain[2] : plain[1]).trim();
    }
    return fallback;
  }

  // POSTs JSON and saves the binary answer as a file named by the server.
  async function download(path, body, fallbackName) {
    const res = await send('POST', path, body);
    if (!res.ok) throw errorFrom(res, await readJSON(res));
    const blob = await res.blob();
    const name = fileNameFrom(res.headers.get('Content-Disposition'), fallbackName || 'download');
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.style.display = 'none';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return { name, size: blob.size };
  }

  // Small DOM builder: el('a', {href: '/x', class: 'btn'}, 'text', child).
  // Strings become text nodes, so task text never turns into markup.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key.startsWith('on') && typeof value === 'function') {
          node.addEventListener(key.slice(2), value);
        } else if (value === true) node.setAttribute(key, '');
        else node.setAttribute(key, String(value));
      }
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Notices in the bottom corner. kind: 'info' | 'success' | 'error'.
  // opts.link = {href, text} adds a link; the same text shown twice is merged.
  function toast(message, kind, opts) {
    kind = kind || 'info';
    opts = opts || {};
    let area = document.getElementById('toast-area');
    if (!area) {
      area = el('div', { id: 'toast-area', class: 'toast-area', role: 'status', 'aria-live': 'polite' });
      document.body.appendChild(area);
      // The page keeps room below its end for the stack, so scrolling down
      // always brings the last controls clear of the notices.
      const room = () => {
        document.body.classList.toggle('has-toasts', area.children.length > 0);
        document.body.style.setProperty('--toast-room', `${area.offsetHeight + 24}px`);
      };
      new MutationObserver(room).observe(area, { childList: true });
    }
    const text = String(message);
    for (const old of area.children) {
      if (old.dataset.text === text && old.dataset.kind === kind) {
        clearTimeout(Number(old.dataset.timer));
        old.dataset.timer = String(setTimeout(() => old.remove(), old._ttl));
        return old;
      }
    }
    const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': '关闭' }, '×');
    const item = el('div', { class: `toast toast-${kind}` },
      el('span', { class: 'toast-text' }, text),
      opts.link ? el('a', { href: opts.link.href }, opts.link.text) : null,
      close);
    item.dataset.text = text;
    item.dataset.kind = kind;
    item._ttl = opts.ttl || (kind === 'error' ? 9000 : 4000);
    item.dataset.timer = String(setTimeout(() => item.remove(), item._ttl));
    close.addEventListener('click', () => {
      clearTimeout(Number(item.dataset.timer));
      item.remove();
    });
    area.appendChild(item);
    // A burst of notices keeps only the newest few, so the stack stays small.
    while (area.children.length > MAX_TOASTS) {
      clearTimeout(Number(area.firstElementChild.dataset.timer));
      area.firstElementChild.remove();
    }
    return item;
  }

  // Errors that mean "go and set the key" get a link to the settings page.
  function toastError(err, prefix) {
    const msg = (prefix ? prefix + '：' : '') + (err && err.message ? err.message : String(err));
    const needsKey = /API\s*Key/i.test(msg) && /设置|配置/.test(msg);
    return toast(msg, 'error', needsKey ? { link: { href: '/settings', text: '前往设置' } } : undefined);
  }

  function statusLabel(status) {
    return STATUS_LABELS[status] || status || '未知';
  }

  function statusBadge(status) {
    const known = Object.prototype.hasOwnProperty.call(STATUS_LABELS, status);
    return el('span', { class: `badge badge-${known ? status : 'unknown'}` }, statusLabel(status));
  }

  function isActive(status) {
    return status === 'pending' || status === 'running';
  }

  function parseTime(value) {
    if (!value) return null;
    // Keep milliseconds only; some engines refuse nanosecond fractions.
    const normalised = String(value).trim()
      .replace(' ', 'T')
      .replace(/(\.\d{3})\d+/, '$1');
    const d = new Date(normalised);
    return Number.isNaN(d.getTime()) ? null : d;
  }

  const pad = (n) => String(n).padStart(2, '0');

  // "2026-12-01 18:00:05" in local time; today's times show the clock only.
  function formatTime(value, full) {
    const d = parseTime(value);
    if (!d) return '—';
    const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    const now = new Date();
    const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
      d.getDate() === now.getDate();
    if (sameDay && !full) return `今天 ${clock}`;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock}`;
  }

  function truncate(text, max) {
    text = String(text || '');
    return text.length > max ? text.slice(0, max) + '…' : text;
  }

  // Repeats load() one call at a time: every activeMs while it resolves to
  // true (something is generating), every idleMs otherwise, so work started
  // in another tab or through the API shows up too. Omitting idleMs stops
  // after a quiet answer. Nothing is fetched while the tab is hidden; coming
  // back loads at once. run() loads now (a call made while one is in flight
  // runs once more right after it).
  function poller(load, activeMs, idleMs) {
    let timer = 0;
    let inFlight = null;
    let again = false;
    let active = false;
    let started = false;

    function delay() {
      if (active) return activeMs;
      return idleMs > 0 ? idleMs : 0;
    }

    function schedule() {
      clearTimeout(timer);
      timer = 0;
      const wait = delay();
      if (wait > 0 && !document.hidden) timer = setTimeout(run, wait);
    }

    function run() {
      clearTimeout(timer);
      timer = 0;
      started = true;
      if (inFlight) {
        again = true;
        return inFlight;
      }
      inFlight = (async () => {
        try {
          active = Boolean(await load());
        } catch (err) {
          // Keep the previous decision so a passing hiccup does not stop updates.
          if (!document.hidden) toastError(err, '刷新失败');
        } finally {
          inFlight = null;
        }
        if (again) {
          again = false;
          return run();
        }
        schedule();
      })();
      return inFlight;
    }

    document.addEventListener('visibilitychange', () => {
      if (document.hidden) {
        clearTimeout(timer);
        timer = 0;
      } else if (started && delay() > 0) {
        run();
      }
    });

    return { run, get polling() { return active; } };
  }

  // ---- finished tasks announced while the page is open ----

  const baseTitle = document.title;
  let unseenFinished = 0;

  function showUnseen() {
    document.title = unseenFinished > 0 ? `(${unseenFinished}) ${baseTitle}` : baseTitle;
  }

  // The count in the title is for a user who looked away; coming back to
  // the page (a click, a key, the tab shown again) clears it.
  function clearUnseen() {
    if (unseenFinished === 0) return;
    unseenFinished = 0;
    showUnseen();
  }
  for (const type of ['pointerdown', 'keydown', 'focus']) window.addEventListener(type, clearUnseen);

  // Tells which tasks of the lists' answers finished while the page was
  // open: one seen pending or running that is now done, or one whose
  // completion time is after the page opened (found on any page of a list,
  // or first seen already done). note(tasks) takes each fresh list answer.
  function finishWatcher() {
    const openedAt = Date.now();
    const active = new Set();
    const announced = new Set();

    function finishedSinceOpen(t) {
      const done = parseTime(t.completed_at);
      return Boolean(done) && done.getTime() >= openedAt;
    }

    function announce(t) {
      announced.add(t.ID);
      unseenFinished += 1;
      showUnseen();
      if (t.status === 'success') {
        toast(`任务 #${t.ID} 已完成`, 'success', { link: { href: '/tasks', text: '查看任务' } });
      } else {
        toast(`任务 #${t.ID} 失败：${explainTaskError(t).summary}`, 'error');
      }
    }

    return {
      note(tasks) {
        if (!Array.isArray(tasks)) return;
        for (const t of tasks) {
          if (isActive(t.status)) {
            active.add(t.ID);
          } else if ((t.status === 'success' || t.status === 'failed') && !announced.has(t.ID) &&
              (active.has(t.ID) || finishedSinceOpen(t))) {
            active.delete(t.ID);
            announce(t);
          }
        }
      },
    };
  }

  // ---- what a task's error text means for the user ----

  const RETRY_NOTICE = /^上游临时不可用，正在重试\s*(\d+\s*\/\s*\d+)?\s*[:：]?\s*/;

  function looksLikeHTML(text) {
    return /<\s*(!doctype\s+html|html[\s>]|head[\s>]|body[\s>]|title>|center>|h1>)/i.test(text);
  }

  // An HTML error page in a few words: its title or first heading.
  function htmlGist(text) {
    const pick = (re) => {
      const m = re.exec(text);
      return m ? m[1].replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim() : '';
    };
    return pick(/<title[^>]*>([\s\S]*?)<\/title>/i) || pick(/<h1[^>]*>([\s\S]*?)<\/h1>/i);
  }

  // The page's readable text without markup, for the details view.
  function stripHTML(text) {
    return text
      .replace(/<(script|style)[^>]*>[\s\S]*?<\/\1>/gi, ' ')
      .replace(/<[^>]*>/g, ' ')
      .replace(/&nbsp;/g, ' ').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&')
      .replace(/\s+/g, ' ')
      .trim();
  }

  function httpStatusIn(text) {
    const m = /(?:API error|HTTP|status(?: code)?|状态码)\s*[(:：]?\s*(\d{3})\b/i.exec(text) ||
      /\b([45]\d\d)\b/.exec(text);
    return m ? Number(m[1]) : 0;
  }

  // One short Chinese sentence for the common causes of a failed request.
  function explainCause(text) {
    const status = httpStatusIn(text);
    if (looksLikeHTML(text)) {
      const gist = htmlGist(text);
      return `上游网关返回了一个错误网页${gist ? `（${gist}）` : status ? `（HTTP ${status}）` : ''}，服务可能暂时不可用，请稍后重试`;
    }
    if (status === 401 || status === 403 ||
        /unauthori[sz]ed|forbidden|invalid[ _-]?api[ _-]?key|incorrect api key|令牌|API Key 无效/i.test(text)) {
      return `API Key 被拒绝${status ? `（HTTP ${status}）` : ''}：请在设置中检查密钥是否正确、是否仍有效`;
    }
    if (/timed? ?out|timeout|deadline exceeded|超时/i.test(text)) {
      return '请求超时：上游长时间没有响应，可稍后重试，或在设置中调大超时';
    }
    if (/could(?:n't| not) (?:connect|resolve)|connection refused|failed to connect|no such host|dial tcp|network is unreachable|connection reset|proxy|无法连接|连接失败/i.test(text)) {
      return '无法连接到上游服务：请检查网络和代理设置';
    }
    if (status === 429 || /rate limit|too many requests|负载已饱和|频繁/i.test(text)) {
      return `上游繁忙${status ? `（HTTP ${status}）` : ''}：请求过多，请稍后重试`;
    }
    if ((status >= 500 && status <= 599) ||
        /temporarily unavailable|no available channel|no active tokens|bad gateway|service unavailable/i.test(text)) {
      return `上游服务暂时不可用${status ? `（HTTP ${status}）` : ''}，请稍后重试`;
    }
    if (/\bmissing\b|\bis required\b|required parameter|缺少|必填/i.test(text)) {
      return '请求缺少必要参数：请检查模型、比例、分辨率和提示词后重试';
    }
    return '';
  }

  // A page's last choice of model and sizes, kept in the browser. Storage
  // may be off or hold anything; the choice is only a convenience, so such
  // a failure reads as no choice and saves nothing.
  function readChoice(key) {
    try {
      const choice = JSON.parse(localStorage.getItem(key));
      return choice && typeof choice === 'object' ? choice : {};
    } catch (_) { return {}; }
  }
  function saveChoice(key, choice) {
    try { localStorage.setItem(key, JSON.stringify(choice)); } catch (_) { /* see readChoice */ }
  }

  // The cards of a polled task list in `container`. `show` draws them again
  // only when `keyOf(tasks)` differs from the list drawn last, so a poll
  // that brings nothing new leaves players and scroll positions alone, and
  // says whether it drew; `failed` shows a load's error while nothing has
  // been drawn yet (later ones keep the last list on screen).
  function taskCards(container, { card, empty, keyOf = JSON.stringify }) {
    let lastKey = '';
    return {
      show(tasks) {
        const key = keyOf(tasks);
        if (key === lastKey) return false;
        lastKey = key;
        container.replaceChildren(...(tasks.length ? tasks.map(card) : [empty()]));
        return true;
      },
      failed(err) {
        if (!lastKey) container.replaceChildren(el('p', { class: 'error-text' }, `读取任务失败：${err.message}`));
      },
    };
  }

  // Whether a list still has work under way, for a poller to keep going fast.
  function anyActive(tasks) {
    return tasks.some((t) => isActive(t.status));
  }

  // {summary, detail, retrying} for a task: the retry notice while the
  // runner waits to try again, a short explanation once it failed, and the
  // stored text (markup removed) for whoever wants the details.
  function explainTaskError(t) {
    const raw = String((t && (t.raw_error || t.error)) || '');
    const cleaned = String((t && t.error) || raw);
    if (!raw.trim()) return { summary: '', detail: '', retrying: false };
    const detail = looksLikeHTML(raw) ? stripHTML(raw) : raw;
    if (t && isActive(t.status)) {
      const m = RETRY_NOTICE.exec(raw);
      const attempt = m && m[1] ? ` ${m[1].replace(/\s+/g, '')}` : '';
      const cause = explainCause(m ? raw.slice(m[0].length) : raw);
      return {
        summary: `上游临时不可用，正在重试${attempt}${cause ? `：${cause.split(/[：，]/)[0]}` : '…'}`,
        detail,
        retrying: true,
      };
    }
    const cause = explainCause(raw);
    const fallback = looksLikeHTML(cleaned) ? stripHTML(cleaned) : cleaned;
    return { summary: cause || `生成失败：${truncate(fallback.split('\n')[0], 120)}`, detail, retrying: false };
  }

  // The error block of a task: the explanation, and the stored text behind a
  // "details" toggle.
  function taskErrorBlock(t, small) {
    const info = explainTaskError(t);
    if (!info.summary) return null;
    const cls = (info.retrying ? 'notice-text' : 'error-text') + (small ? ' small' : '');
    return el('div', { class: 'task-error' },
      el('p', { class: cls }, info.summary),
      info.detail && info.detail !== info.summary
        ? el('details', { class: 'error-detail' },
            el('summary', null, '查看原始信息'),
            el('pre', null, truncate(info.detail, 4000)))
        : null);
  }

  // Thumbnail address of a task's picture at a width the server keeps.
  // A small version of the picture at `fileURL`, `width` CSS pixels wide,
  // with the double-size one for sharp screens.
  function sizedImg(fileURL, width, alt) {
    const at = (w) => `${fileURL}?w=${w}`;
    return el('img', {
      src: at(width),
      srcset: width < 512 ? `${at(width)} 1x, ${at(width * 2)} 2x` : undefined,
      alt,
      loading: 'lazy',
      decoding: 'async',
    });
  }

  function thumbImg(t, width, alt) {
    return sizedImg(`/api/image/file/${t.ID}`, width, alt || truncate(t.prompt, 60) || `任务 #${t.ID}`);
  }

  // A reference library picture, as small as its place on the page.
  function refThumbImg(img, width) {
    return sizedImg(`/api/ref-images/${img.ID}/file`, width, img.name);
  }

  async function copyText(text) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch (_) { /* fall back to the selection below */ }
    const area = el('textarea', { class: 'offscreen', readonly: true, 'aria-hidden': 'true' });
    area.value = text;
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
    area.remove();
    return ok;
  }

  async function copyPrompt(t) {
    const ok = await copyText(String(t.prompt || ''));
    toast(ok ? `已复制任务 #${t.ID} 的提示词` : '复制失败，请手动选择提示词复制', ok ? 'success' : 'error');
  }

  // The image page fills its form from a task; retry of a task that had
  // reference pictures goes the same way, since they must be added again.
  function reuseURL(t, retry) {
    return `/image?reuse=${encodeURIComponent(t.ID)}${retry ? '&retry=1' : ''}`;
  }

  let familiesPromise = null;
  function imageFamilies() {
    if (!familiesPromise) {
      familiesPromise = api('GET', '/api/models/image').then((f) => f || {}, (err) => {
        familiesPromise = null;
        throw err;
      });
    }
    return familiesPromise;
  }

  // The catalog family a stored task came from: the one whose display name
  // the task keeps (an unknown model was stored under its own key).
  function familyOfTask(families, t) {
    const shown = String(t.model_display || '');
    for (const [key, family] of Object.entries(families || {})) {
      if (family && family.display_name === shown) return key;
    }
    return Object.prototype.hasOwnProperty.call(families || {}, shown) ? shown : '';
  }

  // Submits a failed task's parameters again as a new task. A task that had
  // reference pictures cannot be repeated here: the server never kept them.
  async function retryTask(t) {
    if (t.task_mode === 'image2image') {
      // The image page says why once the form is filled.
      location.href = reuseURL(t, true);
      return null;
    }
    const families = await imageFamilies();
    const model = familyOfTask(families, t);
    if (!model) throw new Error(`原任务的模型“${t.model_display || t.model_name}”已不在模型列表中，请在生成页重新选择`);
    const body = { model, prompt: t.prompt };
    if (t.aspect_ratio) body.aspect_ratio = t.aspect_ratio;
    if (t.resolution) body.resolution = t.resolution;
    if (t.variant) body.variant = t.variant;
    const answer = await api('POST', '/api/image/generate', body);
    toast(`已重新提交任务 #${t.ID}，新任务 #${answer.task_id}`, 'success');
    return answer.task_id;
  }

  function markActiveNav() {
    const here = location.pathname.replace(/\/+$/, '').replace(/\.html$/, '') || '/dashboard';
    for (const a of document.querySelectorAll('header nav a')) {
      const match = a.getAttribute('href') === here;
      a.classList.toggle('active', match);
      if (match) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
  }

  // In demo mode every page says so at the top: the pictures come from the
  // built-in demo service, not from a real upstream.
  async function showDemoBanner() {
    let profile;
    try {
      profile = await api('GET', '/api/profile');
    } catch (_) {
      return; // the page reports an unreachable service itself
    }
    if (!profile || profile.demo !== true || document.getElementById('demo-banner')) return;
    const banner = el('div', { id: 'demo-banner', class: 'demo-banner', role: 'note' },
      el('strong', null, '演示模式'),
      ' 图片由内置的演示服务在本机绘制，不连接真实上游，也不需要 API Key。提示词含 #busy、#fail、#slow 可演示重试、失败与长时间等待。');
    const skip = document.querySelector('.skip-link');
    document.body.insertBefore(banner, skip ? skip.nextSibling : document.body.firstChild);
  }

  // Pieces every page shares: the icon, a link past the navigation for
  // keyboard and screen-reader users, and a menu button that folds the
  // navigation on narrow screens.
  function addFavicon() {
    if (document.querySelector('link[rel~="icon"]')) return;
    document.head.appendChild(el('link', { rel: 'icon', type: 'image/svg+xml', href: '/static/favicon.svg' }));
  }

  function addSkipLink() {
    const main = document.querySelector('main');
    if (!main || document.querySelector('.skip-link')) return;
    if (!main.id) main.id = 'main';
    if (!main.hasAttribute('tabindex')) main.setAttribute('tabindex', '-1');
    const link = el('a', { class: 'skip-link', href: `#${main.id}` }, '跳到主要内容');
    link.addEventListener('click', (e) => {
      e.preventDefault();
      main.focus();
      main.scrollIntoView();
    });
    document.body.insertBefore(link, document.body.firstChild);
  }

  function addMenuButton() {
    const header = document.querySelector('body > header');
    const nav = header && header.querySelector('nav');
    if (!nav || header.querySelector('.menu-toggle')) return;
    if (!nav.id) nav.id = 'site-nav';
    nav.setAttribute('aria-label', '主导航');
    const button = el('button', {
      type: 'button', class: 'menu-toggle', 'aria-expanded': 'false', 'aria-controls': nav.id,
    }, '菜单');
    const set = (open) => {
      header.classList.toggle('nav-open', open);
      button.setAttribute('aria-expanded', open ? 'true' : 'false');
      button.textContent = open ? '关闭菜单' : '菜单';
    };
    button.addEventListener('click', () => set(!header.classList.contains('nav-open')));
    header.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && header.classList.contains('nav-open')) {
        set(false);
        button.focus();
      }
    });
    nav.before(button);
  }

  window.Nivora = {
    api,
    download,
    el,
    toast,
    toastError,
    statusLabel,
    statusBadge,
    isActive,
    formatTime,
    parseTime,
    truncate,
    poller,
    taskCards,
    readChoice,
    saveChoice,
    anyActive,
    finishWatcher,
    explainTaskError,
    explainFailure: explainCause,
    looksLikeHTML,
    htmlGist,
    taskErrorBlock,
    thumbImg,
    refThumbImg,
    copyText,
    copyPrompt,
    reuseURL,
    imageFamilies,
    familyOfTask,
    retryTask,
  };
  window.api = api;

  function onReady() {
    addFavicon();
    addSkipLink();
    addMenuButton();
    markActiveNav();
    showDemoBanner();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', onReady);
  } else {
    onReady();
  }
})();

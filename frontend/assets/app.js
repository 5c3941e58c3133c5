// Shared helpers for the workbench pages: JSON calls, notices, status labels,
// time formatting, polling and the navigation highlight.
'use strict';

(function () {
  const STATUS_LABELS = {
    pending: '排队中',
    running: '生成中',
    success: '成功',
    failed: '失败',
  };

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

  // Repeats load() every intervalMs while it resolves to true, one call at a
  // time, and pauses while the tab is hidden. run() loads now (a call made
  // while one is in flight runs once more right after it).
  function poller(load, intervalMs) {
    let timer = 0;
    let inFlight = null;
    let again = false;
    let wanted = false;

    function schedule() {
      clearTimeout(timer);
      timer = 0;
      if (wanted && !document.hidden) timer = setTimeout(run, intervalMs);
    }

    function run() {
      clearTimeout(timer);
      timer = 0;
      if (inFlight) {
        again = true;
        return inFlight;
      }
      inFlight = (async () => {
        try {
          wanted = Boolean(await load());
        } catch (err) {
          // Keep the previous decision so a passing hiccup does not stop updates.
          toastError(err, '刷新失败');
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
      } else if (wanted) {
        run();
      }
    });

    return { run, get polling() { return wanted; } };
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
    document.body.insertBefore(banner, document.body.firstChild);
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
  };
  window.api = api;

  function onReady() {
    markActiveNav();
    showDemoBanner();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', onReady);
  } else {
    onReady();
  }
})();

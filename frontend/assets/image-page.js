// The image-generation pages (/image, /ecommerce-image, /emergency-image):
// one script for all three, told apart by the page kind on <main>. The form
// state lives in the server's page cache, so it survives reloads and
// restarts; references come from the disk or the reference library; the
// prompt aid writes the prompt from what the user typed.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const N = window.Nivora;
  const { api, el, toast, toastError } = N;
  const root = document.getElementById('image-page');
  const PAGE_KIND = root.dataset.pageKind || 'image';
  const CHOICE_KEY = 'nivora.image.choice';
  const ALLOWED_TYPES = ['image/jpeg', 'image/png', 'image/gif'];
  const SAVE_DELAY_MS = 600;
  const DEFAULT_VARIANT = '(默认)';

  root.insertAdjacentHTML('beforeend', `
    <div id="key-banner" class="banner" hidden>
      尚未配置 API Key，提交任务前请先 <a href="/settings">前往设置</a>。
    </div>
    <div class="layout-split">
      <section class="card">
        <h2>新建任务</h2>
        <form id="gen-form" class="form" novalidate>
          <div id="reuse-note" class="banner reuse-note" role="status" hidden></div>
          <div class="field">
            <label for="model">模型</label>
            <select id="model" required disabled><option>加载中…</option></select>
          </div>
          <div class="field-grid">
            <div class="field" id="variant-field">
              <label for="variant">型号</label>
              <select id="variant"></select>
            </div>
            <div class="field">
              <label for="aspect">比例</label>
              <select id="aspect"></select>
            </div>
            <div class="field">
              <label for="resolution">分辨率</label>
              <select id="resolution"></select>
            </div>
          </div>
          <div class="field">
            <div class="label-row">
              <label for="prompt">提示词</label>
              <button type="button" id="infer-btn" class="btn btn-small">AI 帮写提示词</button>
            </div>
            <textarea id="prompt" rows="6" required></textarea>
            <p class="hint" id="prompt-hint">Ctrl + Enter 快速提交。先写下大致需求，再点“AI 帮写提示词”可整理成完整提示词。</p>
          </div>
          <div class="field">
            <span class="label">参考图（可选）</span>
            <div id="dropzone" class="dropzone" tabindex="0" role="button" aria-label="添加参考图">
              <p>拖拽图片到这里、粘贴，或 <span class="link-like">点击选择</span></p>
              <p class="hint">支持 JPEG、PNG、GIF，可多选；第一张为主参考图。</p>
              <input id="ref-input" type="file" accept="image/jpeg,image/png,image/gif" multiple hidden>
            </div>
            <div class="actions">
              <button type="button" id="library-btn" class="btn btn-small">从参考图库选择</button>
            </div>
            <div id="ref-list" class="ref-list"></div>
          </div>
          <div class="actions submit-row">
            <button type="submit" id="submit-btn" class="btn btn-primary" disabled>提交任务</button>
            <span id="mode-hint" class="muted">文生图</span>
          </div>
        </form>
      </section>

      <section class="card">
        <div class="card-head">
          <h2>最近任务</h2>
          <a href="/tasks">查看全部</a>
        </div>
        <div id="recent-list" class="task-cards">
          <p class="muted">加载中…</p>
        </div>
      </section>
    </div>
    <dialog id="library-dialog" class="library-dialog">
      <div class="card-head">
        <h2>从参考图库选择</h2>
        <button type="button" class="btn btn-small" id="library-close">关闭</button>
      </div>
      <div class="toolbar">
        <label class="inline-field">分类 <select id="library-category"><option value="">全部</option></select></label>
        <span class="spacer"></span>
        <a href="/reflib" target="_blank" rel="noopener">管理参考图库</a>
      </div>
      <div id="library-grid" class="ref-grid"></div>
    </dialog>`);

  const PLACEHOLDERS = {
    'ecommerce-image': '描述商品与用途，例如：白色陶瓷咖啡杯，电商主图，纯色背景，突出质感',
    'emergency-image': '描述需要的画面，例如：暴雨中的城市街道，救援车辆与警示灯，写实风格',
  };

  const form = document.getElementById('gen-form');
  const modelSel = document.getElementById('model');
  const variantSel = document.getElementById('variant');
  const variantField = document.getElementById('variant-field');
  const aspectSel = document.getElementById('aspect');
  const resolutionSel = document.getElementById('resolution');
  const promptBox = document.getElementById('prompt');
  const submitBtn = document.getElementById('submit-btn');
  const modeHint = document.getElementById('mode-hint');
  const dropzone = document.getElementById('dropzone');
  const refInput = document.getElementById('ref-input');
  const refList = document.getElementById('ref-list');
  const recentList = document.getElementById('recent-list');
  const inferBtn = document.getElementById('infer-btn');
  const libraryBtn = document.getElementById('library-btn');
  const libraryDialog = document.getElementById('library-dialog');
  const libraryGrid = document.getElementById('library-grid');
  const libraryCategory = document.getElementById('library-category');
  const reuseNote = document.getElementById('reuse-note');
  const narrow = window.matchMedia('(max-width: 860px)');

  promptBox.placeholder = PLACEHOLDERS[PAGE_KIND] || '描述你想要的画面，例如：清晨薄雾中的江南古镇，水墨风格';

  let families = {};
  let submitting = false;
  let uploadQueue = Promise.resolve();
  const refs = []; // {name, file, b64, state: 'uploading' | 'ready', node}

  const ratioLabel = (r) => String(r).replace('x', ':');
  const resolutionLabel = (r) => String(r).toUpperCase();

  // ---- the page's state in the page cache ----

  let restored = false;
  let saveTimer = 0;

  function formState() {
    return {
      model: modelSel.value,
      variant: variantSel.value,
      aspect_ratio: aspectSel.value,
      resolution: resolutionSel.value,
      prompt: promptBox.value,
      refs: refs.filter((r) => r.state === 'ready').map((r) => ({ name: r.name, b64: r.b64 })),
    };
  }

  async function saveState() {
    clearTimeout(saveTimer);
    saveTimer = 0;
    try {
      await api('POST', `/api/page-cache/${PAGE_KIND}`, { data: formState() });
    } catch (err) {
      toastError(err, '保存页面状态失败');
    }
  }

  // Changes are written shortly after the user stops typing; nothing is
  // written before the stored state has been put back, or it would be lost.
  function scheduleSave() {
    if (!restored) return;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveState, SAVE_DELAY_MS);
  }

  async function loadState() {
    try {
      const answer = await api('GET', `/api/page-cache/${PAGE_KIND}`);
      const data = answer && answer.data;
      return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
    } catch (err) {
      toastError(err, '读取页面状态失败');
      return {};
    }
  }

  // Leaving with a change still waiting: send it on its way.
  window.addEventListener('pagehide', () => {
    if (!saveTimer) return;
    clearTimeout(saveTimer);
    const body = JSON.stringify({ data: formState() });
    fetch(`/api/page-cache/${PAGE_KIND}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: body.length < 60000,
    }).catch(() => {});
  });

  function readChoice() {
    return N.readChoice(CHOICE_KEY);
  }
  function saveChoice() {
    N.saveChoice(CHOICE_KEY, {
      model: modelSel.value, variant: variantSel.value,
      aspect_ratio: aspectSel.value, resolution: resolutionSel.value,
    });
  }

  function fillSelect(select, values, label, preferred) {
    const previous = preferred !== undefined ? preferred : select.value;
    select.replaceChildren(...values.map((v) => el('option', { value: v }, label ? label(v) : v)));
    if (values.includes(previous)) select.value = previous;
    select.disabled = values.length === 0;
  }

  function applyFamily(choice) {
    const family = families[modelSel.value];
    if (!family) return;
    choice = choice || {};
    const variants = Array.isArray(family.variants) ? family.variants : [];
    fillSelect(variantSel, variants, null, choice.variant);
    // A lone "(默认)" is no choice at all: the picker only takes room.
    variantField.hidden = variants.length === 0 || (variants.length === 1 && variants[0] === DEFAULT_VARIANT);
    fillSelect(aspectSel, family.aspect_ratios || [], ratioLabel, choice.aspect_ratio);
    fillSelect(resolutionSel, family.resolutions || [], resolutionLabel, choice.resolution);
  }

  async function loadModels(choice) {
    try {
      families = await api('GET', '/api/models/image') || {};
      const keys = Object.keys(families);
      if (keys.length === 0) throw new Error('没有可用的图片模型');
      modelSel.replaceChildren(...keys.map((k) => el('option', { value: k }, families[k].display_name || k)));
      if (keys.includes(choice.model)) modelSel.value = choice.model;
      modelSel.disabled = false;
      applyFamily(choice);
    } catch (err) {
      modelSel.replaceChildren(el('option', null, '模型加载失败'));
      toastError(err, '读取模型列表失败');
    }
    updateSubmit();
  }

  modelSel.addEventListener('change', () => { applyFamily(); saveChoice(); scheduleSave(); });
  for (const s of [variantSel, aspectSel, resolutionSel]) {
    s.addEventListener('change', () => { saveChoice(); scheduleSave(); });
  }
  promptBox.addEventListener('input', scheduleSave);

  async function checkKey() {
    try {
      const profile = await api('GET', '/api/profile');
      document.getElementById('key-banner').hidden = Boolean(profile.api_key);
    } catch (_) { /* the submit answer reports a missing key as well */ }
  }

  // ---- reference pictures ----

  function uploading() {
    return refs.some((r) => r.state === 'uploading');
  }

  function updateSubmit() {
    const busy = submitting || uploading();
    submitBtn.disabled = busy || modelSel.disabled;
    submitBtn.textContent = submitting ? '提交中…' : uploading() ? '参考图上传中…' : '提交任务';
    const count = refs.filter((r) => r.state === 'ready').length;
    modeHint.textContent = count ? `图生图 · ${count} 张参考图` : '文生图';
  }

  function renderRefs() {
    refs.forEach((ref, i) => {
      ref.node.classList.toggle('is-main', i === 0);
      ref.node.querySelector('.ref-tag').textContent = i === 0 ? '主参考图' : `参考图 ${i + 1}`;
    });
    refList.replaceChildren(...refs.map((r) => r.node));
    updateSubmit();
  }

  function removeRef(ref) {
    const i = refs.indexOf(ref);
    if (i >= 0) refs.splice(i, 1);
    renderRefs();
    scheduleSave();
  }

  function refNode(ref, img) {
    ref.node = el('figure', { class: `ref-item${ref.state === 'uploading' ? ' is-uploading' : ''}`, title: ref.name },
      img,
      el('figcaption', { class: 'ref-tag' }),
      ref.state === 'uploading' ? el('span', { class: 'ref-state' }, '上传中…') : null,
      el('button', { type: 'button', class: 'ref-remove', 'aria-label': '移除', onclick: () => removeRef(ref) }, '×'));
    return ref;
  }

  function addFiles(fileList) {
    for (const file of Array.from(fileList || [])) {
      if (file.type && !ALLOWED_TYPES.includes(file.type) && file.type !== 'image/webp') {
        toast(`“${file.name}” 不是 JPEG、PNG 或 GIF 图片，已跳过`, 'error');
        continue;
      }
      const img = el('img', { alt: file.name });
      const ref = refNode({ name: file.name, file, b64: '', state: 'uploading', node: null }, img);
      refs.push(ref);
      // One upload at a time keeps the server's image conversion calm.
      uploadQueue = uploadQueue.then(() => uploadRef(ref, img));
    }
    renderRefs();
  }

  // A reference kept in the page state: already converted, nothing to upload.
  function addReady(name, b64) {
    const ref = refNode({ name, file: null, b64, state: 'ready', node: null }, el('img', { alt: name, src: b64 }));
    refs.push(ref);
    return ref;
  }

  async function uploadRef(ref, img) {
    if (!refs.includes(ref)) return; // removed while waiting
    const data = new FormData();
    data.append('image', ref.file, ref.file.name);
    try {
      const answer = await api('POST', '/api/upload/image', data);
      if (!answer || typeof answer.b64 !== 'string' || !answer.b64.startsWith('data:image/')) {
        throw new Error('上传结果无效');
      }
      ref.b64 = answer.b64;
      ref.state = 'ready';
      ref.file = null;
      img.src = answer.b64;
      ref.node.classList.remove('is-uploading');
      const state = ref.node.querySelector('.ref-state');
      if (state) state.remove();
      scheduleSave();
    } catch (err) {
      toastError(err, `“${ref.file.name}” 上传失败`);
      const i = refs.indexOf(ref);
      if (i >= 0) refs.splice(i, 1);
    }
    renderRefs();
  }

  dropzone.addEventListener('click', () => refInput.click());
  dropzone.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); refInput.click(); }
  });
  refInput.addEventListener('change', () => { addFiles(refInput.files); refInput.value = ''; });
  dropzone.addEventListener('dragover', (e) => { e.preventDefault(); dropzone.classList.add('is-over'); });
  dropzone.addEventListener('dragleave', () => dropzone.classList.remove('is-over'));
  dropzone.addEventListener('drop', (e) => {
    e.preventDefault();
    dropzone.classList.remove('is-over');
    addFiles(e.dataTransfer && e.dataTransfer.files);
  });
  // A picture dropped beside the zone should not replace the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  document.addEventListener('paste', (e) => {
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []).filter((f) => f.type.startsWith('image/'));
    if (files.length) { e.preventDefault(); addFiles(files); }
  });

  // ---- picking from the reference library ----

  let libraryImages = [];

  function renderLibrary() {
    const category = libraryCategory.value;
    const shown = libraryImages.filter((img) => !category || img.category === category);
    if (shown.length === 0) {
      libraryGrid.replaceChildren(el('p', { class: 'muted' }, '参考图库里还没有图片。',
        el('a', { href: '/reflib', target: '_blank', rel: 'noopener' }, '去上传')));
      return;
    }
    libraryGrid.replaceChildren(...shown.map((img) => el('button', {
      type: 'button', class: 'ref-card ref-pick', title: img.name, dataset: { id: String(img.ID) },
      onclick: () => pickFromLibrary(img),
    },
    N.refThumbImg(img, 256),
    el('span', { class: 'ref-card-name' }, img.name))));
  }

  async function openLibrary() {
    libraryGrid.replaceChildren(el('p', { class: 'muted' }, '加载中…'));
    if (typeof libraryDialog.showModal === 'function') libraryDialog.showModal();
    else libraryDialog.setAttribute('open', '');
    try {
      const [images, categories] = await Promise.all([
        api('GET', '/api/ref-images'), api('GET', '/api/ref-images/categories')]);
      libraryImages = (images && images.images) || [];
      const names = new Set(((categories && categories.categories) || []).map((c) => c.name));
      for (const img of libraryImages) if (img.category) names.add(img.category);
      const previous = libraryCategory.value;
      libraryCategory.replaceChildren(el('option', { value: '' }, '全部'),
        ...[...names].map((n) => el('option', { value: n }, n)));
      if (names.has(previous)) libraryCategory.value = previous;
      renderLibrary();
    } catch (err) {
      libraryGrid.replaceChildren(el('p', { class: 'error-text' }, `读取参考图库失败：${err.message}`));
    }
  }

  function closeLibrary() {
    if (typeof libraryDialog.close === 'function') libraryDialog.close();
    else libraryDialog.removeAttribute('open');
  }

  // The library's picture goes through the same conversion as a file from
  // the disk, so the request carries it in the same form.
  async function pickFromLibrary(img) {
    closeLibrary();
    try {
      const res = await fetch(`/api/ref-images/${img.ID}/file`);
      if (!res.ok) throw new Error(`读取图片失败（HTTP ${res.status}）`);
      const blob = await res.blob();
      const name = img.name || `参考图 ${img.ID}`;
      addFiles([new File([blob], `${name}.${(blob.type.split('/')[1] || 'png')}`, { type: blob.type || 'image/png' })]);
    } catch (err) {
      toastError(err, `“${img.name}” 添加失败`);
    }
  }

  libraryBtn.addEventListener('click', openLibrary);
  document.getElementById('library-close').addEventListener('click', closeLibrary);
  libraryCategory.addEventListener('change', renderLibrary);

  // ---- the prompt aid ----

  let inferring = null; // the AbortController of the call in flight

  function pageContext() {
    const parts = [];
    const family = families[modelSel.value];
    if (family) parts.push(`模型：${family.display_name || modelSel.value}`);
    if (!variantField.hidden && variantSel.value) parts.push(`型号：${variantSel.value}`);
    if (aspectSel.value) parts.push(`比例：${ratioLabel(aspectSel.value)}`);
    if (resolutionSel.value) parts.push(`分辨率：${resolutionLabel(resolutionSel.value)}`);
    return parts.join('；');
  }

  function setInferring(on) {
    inferBtn.textContent = on ? '生成中…点击取消' : 'AI 帮写提示词';
    inferBtn.classList.toggle('is-busy', on);
    inferBtn.setAttribute('aria-busy', on ? 'true' : 'false');
    promptBox.readOnly = on;
  }

  async function inferPrompt() {
    if (inferring) {
      inferring.abort();
      return;
    }
    const images = refs.filter((r) => r.state === 'ready').map((r) => r.b64);
    const text = promptBox.value.trim();
    if (!text && images.length === 0) {
      toast('请先输入需求或上传参考图', 'error');
      promptBox.focus();
      return;
    }
    const controller = new AbortController();
    inferring = controller;
    setInferring(true);
    try {
      const res = await fetch('/api/prompt/infer', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ page: PAGE_KIND, text, context: pageContext(), images }),
        signal: controller.signal,
      });
      let data = null;
      try { data = await res.json(); } catch (_) { /* not JSON: the status speaks */ }
      if (!res.ok) throw new Error((data && data.error) || `请求失败（HTTP ${res.status}）`);
      const written = data && typeof data.text === 'string' ? data.text.trim() : '';
      if (!written) throw new Error('没有得到提示词');
      promptBox.value = written;
      scheduleSave();
      toast('提示词已填入', 'success');
    } catch (err) {
      if (err.name === 'AbortError') toast('已取消提示词生成', 'info');
      else toastError(err, '提示词生成失败');
    } finally {
      inferring = null;
      setInferring(false);
    }
  }

  inferBtn.addEventListener('click', inferPrompt);

  // ---- submit ----

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (submitting || uploading()) return;
    const prompt = promptBox.value.trim();
    if (!modelSel.value || !families[modelSel.value]) {
      toast('请选择模型', 'error');
      return;
    }
    if (!prompt) {
      toast('请输入提示词', 'error');
      promptBox.focus();
      return;
    }
    const body = { model: modelSel.value, prompt };
    if (aspectSel.value) body.aspect_ratio = aspectSel.value;
    if (resolutionSel.value) body.resolution = resolutionSel.value;
    if (!variantField.hidden && variantSel.value) body.variant = variantSel.value;
    const ready = refs.filter((r) => r.state === 'ready').map((r) => r.b64);
    if (ready.length) body.ref_image_b64 = ready[0];
    if (ready.length > 1) body.ref_images_b64 = ready.slice(1);

    submitting = true;
    updateSubmit();
    try {
      const answer = await api('POST', '/api/image/generate', body);
      toast(`任务 #${answer.task_id} 已提交`, 'success');
      reuseNote.hidden = true;
      saveChoice();
      await recent.run();
      // On a phone the list sits below the form: bring the new task up.
      const card = recentList.querySelector(`.task-card[data-id="${answer.task_id}"]`);
      if (card && narrow.matches) card.scrollIntoView({ block: 'start', behavior: 'smooth' });
    } catch (err) {
      toastError(err, '提交失败');
      if (err.status === 400 && /API\s*Key/i.test(err.message)) {
        document.getElementById('key-banner').hidden = false;
      }
    } finally {
      submitting = false;
      updateSubmit();
    }
  });

  promptBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      form.requestSubmit();
    }
  });

  // ---- recent tasks ----

  function taskCard(t) {
    const id = t.ID;
    const fileUrl = `/api/image/file/${id}`;
    const thumb = t.image_url
      ? el('a', { class: 'thumb', href: fileUrl, target: '_blank', rel: 'noopener', title: '在新标签页打开原图' },
          N.thumbImg(t, 128))
      : el('div', { class: `thumb thumb-empty${N.isActive(t.status) ? ' is-busy' : ''}` },
          t.status === 'success' ? '无图片' : N.statusLabel(t.status));
    const meta = [t.model_display || t.model_name, t.aspect_ratio && ratioLabel(t.aspect_ratio),
      t.resolution && resolutionLabel(t.resolution)].filter(Boolean).join(' · ');
    return el('article', { class: 'task-card', dataset: { id: String(id) } },
      thumb,
      el('div', { class: 'task-card-body' },
        el('div', { class: 'task-card-top' },
          N.statusBadge(t.status),
          el('span', { class: 'muted' }, `#${id}`),
          el('span', { class: 'muted' }, N.formatTime(t.CreatedAt))),
        el('p', { class: 'prompt', title: t.prompt || '' }, N.truncate(t.prompt, 90) || '（无提示词）'),
        el('p', { class: 'muted small' }, meta),
        N.taskErrorBlock(t, true),
        el('div', { class: 'task-links' },
          el('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'copy' } }, '复制提示词'),
          el('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'reuse' } }, '复用'),
          t.status === 'failed'
            ? el('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'retry' } }, '重试')
            : null)));
  }

  const recentTasks = new Map(); // id → summary on the list now

  recentList.addEventListener('click', async (e) => {
    const btn = e.target.closest('button[data-action]');
    const card = btn && btn.closest('.task-card');
    const t = card && recentTasks.get(Number(card.dataset.id));
    if (!t) return;
    if (btn.dataset.action === 'copy') {
      N.copyPrompt(t);
    } else if (btn.dataset.action === 'reuse') {
      fillFromTask(t, false);
    } else if (btn.dataset.action === 'retry') {
      if (t.task_mode === 'image2image') {
        fillFromTask(t, true);
        return;
      }
      btn.disabled = true;
      try {
        await N.retryTask(t);
        recent.run();
      } catch (err) {
        toastError(err, '重试失败');
      } finally {
        btn.disabled = false;
      }
    }
  });

  // Puts a task's parameters back into the form. References are never kept
  // by the server, so a task that had some says they must be added again.
  function fillFromTask(t, retry) {
    const key = N.familyOfTask(families, t);
    if (key) {
      modelSel.value = key;
      applyFamily({ variant: t.variant, aspect_ratio: t.aspect_ratio, resolution: t.resolution });
    } else {
      toast(`原任务的模型“${t.model_display || t.model_name}”已不在模型列表中，请重新选择模型`, 'error');
    }
    promptBox.value = t.prompt || '';
    refs.splice(0, refs.length);
    renderRefs();
    const had = t.task_mode === 'image2image';
    reuseNote.replaceChildren(
      el('strong', null, retry ? `重试任务 #${t.ID}：` : `已填入任务 #${t.ID} 的参数。`),
      had
        ? '原任务使用了参考图，服务器不保存参考图，请重新添加参考图后再提交。'
        : retry ? '参数已填好，确认后点击“提交任务”。' : '可修改后提交。');
    reuseNote.classList.toggle('is-warning', had);
    reuseNote.hidden = false;
    saveChoice();
    scheduleSave();
    updateSubmit();
    form.scrollIntoView({ block: 'start' });
    promptBox.focus({ preventScroll: true });
  }

  // /image?reuse=<id>: the task list's "reuse" and "retry" land here.
  async function reuseFromAddress() {
    const params = new URLSearchParams(location.search);
    const id = parseInt(params.get('reuse'), 10);
    if (!(id > 0)) return;
    try {
      const t = await api('GET', `/api/image/tasks/${id}`);
      fillFromTask(t, params.get('retry') === '1');
    } catch (err) {
      toastError(err, `读取任务 #${id} 失败`);
    }
    // A reload shows the form as the page cache keeps it, not the task again.
    params.delete('reuse');
    params.delete('retry');
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : ''));
  }

  const recentCards = N.taskCards(recentList, {
    card: taskCard,
    empty: () => el('p', { class: 'muted' }, '还没有任务，提交一个试试。'),
  });
  async function loadRecent() {
    let data;
    try {
      data = await api('GET', '/api/image/tasks?limit=12&page=1');
    } catch (err) {
      recentCards.failed(err);
      throw err;
    }
    const tasks = (data && data.tasks) || [];
    finished.note(tasks);
    recentTasks.clear();
    for (const t of tasks) recentTasks.set(t.ID, t);
    recentCards.show(tasks);
    return N.anyActive(tasks);
  }
  const finished = N.finishWatcher();
  const recent = N.poller(loadRecent, 2000, 4000);

  async function start() {
    const state = await loadState();
    const hasState = typeof state.model === 'string' && state.model !== '';
    await loadModels(hasState ? state : readChoice());
    if (typeof state.prompt === 'string') promptBox.value = state.prompt;
    if (Array.isArray(state.refs)) {
      for (const r of state.refs) {
        if (r && typeof r.b64 === 'string' && r.b64.startsWith('data:image/')) addReady(String(r.name || ''), r.b64);
      }
      renderRefs();
    }
    restored = true;
    await reuseFromAddress();
    root.dataset.restored = 'true';
  }

  start();
  checkKey();
  recent.run();
});

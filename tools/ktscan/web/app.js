// The scanner's page: preview, area, settings, scans and the collected pages. Everything goes
// through the server's JSON endpoints under api/ (the same job table as eSCL clients).
'use strict';

const $ = (id) => document.getElementById(id);
const MM_PER_INCH = 25.4;
// Paper sizes in mm, placed at the glass's top left corner and clipped to the glass.
const PRESETS = {
  A4: [210, 297], A5: [148, 210], Letter: [215.9, 279.4], Legal: [215.9, 355.6],
  photo: [100, 150],
};
const SETTINGS_KEY = 'ktscan.settings';
const PREVIEW_KEY = 'ktscan.preview';  // the last preview, kept for a reload (a phone waking)

const state = {
  glass: { width: 216.07, height: 297.01 },  // mm; replaced by what the server says
  area: null,                                 // {left, top, width, height} in mm
  job: null,                                  // the id of the scan this page started
  jobKind: null,                              // 'preview', 'scan' or 'wait' (for the scanner)
  pages: [],
  previewAbort: null,
  ended: new Map(),                           // job id -> how it ended, as the server said
};

// ---- messages -------------------------------------------------------------------------------

function showMessage(text, advice, info) {
  $('message-text').textContent = text;
  $('message-advice').textContent = advice || '';
  $('message').classList.toggle('info', !!info);
  $('message').hidden = false;
}
function clearMessage() { $('message').hidden = true; }

// A failed request as {message, advice}: the server's own words when it gave them.
async function failure(response) {
  try {
    const body = await response.json();
    if (body && body.message) return body;
  } catch (e) { /* not JSON */ }
  return { message: `The server answered ${response.status} ${response.statusText}.`,
           advice: 'Reload the page; if it happens again, look at the output of ktscan serve.' };
}
const NO_SERVER = {
  message: 'The scanner\'s server does not answer.',
  advice: 'Check that ktscan serve is still running and that this device is on the same ' +
          'network, then reload the page.',
};

async function api(method, path, body) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    showMessage(NO_SERVER.message, NO_SERVER.advice);
    return null;
  }
  if (!response.ok) {
    const f = await failure(response);
    state.lastFailure = f;
    showMessage(f.message, f.advice, f.error === 'busy');
    return null;
  }
  state.lastFailure = null;
  return response.status === 204 ? {} : response.json();
}

// ---- settings -------------------------------------------------------------------------------

const SETTING_IDS = ['mode', 'resolution', 'format', 'quality', 'preset'];

function settings() {
  const quality = Math.min(100, Math.max(1, parseInt($('quality').value, 10) || 75));
  return {
    mode: $('mode').value,
    resolution: parseInt($('resolution').value, 10),
    format: $('format').value,
    quality,
    ocr: $('ocr').checked,
    area: state.area,
  };
}

function saveSettings() {
  const s = settings();
  s.preset = $('preset').value;
  try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(s)); } catch (e) { /* private mode */ }
  $('quality').disabled = !(s.format === 'jpeg' || s.format === 'pdf');
  // The scanner's own buttons scan with what this page shows.
  api('PUT', 'api/button-settings', settings());
}

function loadSettings() {
  let s = null;
  try { s = JSON.parse(localStorage.getItem(SETTINGS_KEY) || 'null'); } catch (e) { s = null; }
  if (s) {
    for (const id of SETTING_IDS) {
      const el = $(id);
      if (s[id] !== undefined && [...(el.options || [])].some((o) => o.value === String(s[id])))
        el.value = String(s[id]);
    }
    if (s.quality) $('quality').value = s.quality;
    if (typeof s.ocr === 'boolean') $('ocr').checked = s.ocr;
    if (s.area) setArea(s.area, s.preset === 'custom' ? 'custom' : s.preset);
  }
  if (!state.area) applyPreset($('preset').value);
}

// ---- the area -------------------------------------------------------------------------------

function clipArea(a) {
  const g = state.glass;
  const left = Math.min(Math.max(0, a.left), g.width - 1);
  const top = Math.min(Math.max(0, a.top), g.height - 1);
  return {
    left, top,
    width: Math.max(1, Math.min(a.width, g.width - left)),
    height: Math.max(1, Math.min(a.height, g.height - top)),
  };
}

const round1 = (v) => Math.round(v * 10) / 10;

function setArea(a, preset) {
  state.area = clipArea(a);
  if (preset) $('preset').value = preset;
  const { left, top, width, height } = state.area;
  $('area-left').value = round1(left);
  $('area-top').value = round1(top);
  $('area-width').value = round1(width);
  $('area-height').value = round1(height);
  $('area-size').textContent =
      `${round1(width)} × ${round1(height)} mm (${(width / MM_PER_INCH).toFixed(2)} × ` +
      `${(height / MM_PER_INCH).toFixed(2)} in)`;
  drawAreaBox();
}

function applyPreset(name) {
  if (name === 'custom') return;
  const [w, h] = name === 'glass' ? [state.glass.width, state.glass.height] : PRESETS[name];
  setArea({ left: 0, top: 0, width: w, height: h }, name);
}

function drawAreaBox() {
  const box = $('area-box');
  if (!state.area) { box.hidden = true; return; }
  const g = state.glass, a = state.area;
  box.style.left = `${(a.left / g.width) * 100}%`;
  box.style.top = `${(a.top / g.height) * 100}%`;
  box.style.width = `${(a.width / g.width) * 100}%`;
  box.style.height = `${(a.height / g.height) * 100}%`;
  box.hidden = false;
}

// Dragging on the glass (mouse, pen or touch) draws the area from corner to corner.
function watchDrag() {
  const canvas = $('preview');
  let start = null;
  const toMm = (event) => {
    const r = canvas.getBoundingClientRect();
    return {
      x: Math.min(Math.max(0, (event.clientX - r.left) / r.width), 1) * state.glass.width,
      y: Math.min(Math.max(0, (event.clientY - r.top) / r.height), 1) * state.glass.height,
    };
  };
  const update = (event) => {
    const p = toMm(event);
    setArea({
      left: Math.min(start.x, p.x), top: Math.min(start.y, p.y),
      width: Math.max(1, Math.abs(p.x - start.x)), height: Math.max(1, Math.abs(p.y - start.y)),
    }, 'custom');
  };
  canvas.addEventListener('pointerdown', (event) => {
    start = toMm(event);
    canvas.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  canvas.addEventListener('pointermove', (event) => { if (start) update(event); });
  const end = (event) => {
    if (!start) return;
    update(event);
    start = null;
    saveSettings();
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', () => { start = null; });
  for (const id of ['area-left', 'area-top', 'area-width', 'area-height']) {
    $(id).addEventListener('change', () => {
      setArea({
        left: parseFloat($('area-left').value) || 0, top: parseFloat($('area-top').value) || 0,
        width: parseFloat($('area-width').value) || 1,
        height: parseFloat($('area-height').value) || 1,
      }, 'custom');
      saveSettings();
    });
  }
}

// ---- jobs -----------------------------------------------------------------------------------

function setBusy(kind, job) {
  state.jobKind = kind;
  state.job = job;
  const running = kind !== null;
  $('scan-button').disabled = running;
  $('preview-button').disabled = running;
  $('cancel-button').disabled = !running;
  if (!running) $('progress-box').hidden = true;
}

function showProgress(p) {
  $('progress-box').hidden = false;
  const bar = $('progress');
  bar.max = Math.max(1, p.total);
  bar.value = p.lines;
  let text = `${p.lines} of ${p.total} lines`;
  if (p.seconds_left !== undefined && p.seconds_left !== null && p.lines < p.total)
    text += ` · about ${Math.max(1, Math.round(p.seconds_left))} s left`;
  $('progress-text').textContent = text;
}

// The preview arrives as raw RGB lines; each band is drawn as it comes.
async function preview() {
  clearMessage();
  setBusy('preview', null);
  const controller = new AbortController();
  state.previewAbort = controller;
  try {
    const response = await fetch('api/preview', { method: 'POST', signal: controller.signal });
    if (!response.ok) {
      const f = await failure(response);
      showMessage(f.message, f.advice, f.error === 'busy');
      return;
    }
    state.job = response.headers.get('X-Job');
    const width = parseInt(response.headers.get('X-Image-Width'), 10);
    const height = parseInt(response.headers.get('X-Image-Height'), 10);
    const canvas = $('preview');
    delete canvas.dataset.lines;
    delete canvas.dataset.bands;
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#e5e5e5';
    ctx.fillRect(0, 0, width, height);
    const lineBytes = width * 3;
    const reader = response.body.getReader();
    let pending = new Uint8Array(0);
    let y = 0, bands = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const joined = new Uint8Array(pending.length + value.length);
      joined.set(pending);
      joined.set(value, pending.length);
      const rows = Math.min(Math.floor(joined.length / lineBytes), height - y);
      if (rows > 0) {
        const image = ctx.createImageData(width, rows);
        for (let i = 0, o = 0; i < rows * width; ++i, o += 4) {
          image.data[o] = joined[i * 3];
          image.data[o + 1] = joined[i * 3 + 1];
          image.data[o + 2] = joined[i * 3 + 2];
          image.data[o + 3] = 255;
        }
        ctx.putImageData(image, 0, y);
        y += rows;
        canvas.dataset.bands = String(++bands);
        showProgress({ lines: y, total: height });
      }
      pending = joined.slice(rows * lineBytes);
    }
    canvas.dataset.lines = String(y);
    if (y === height) {
      try { sessionStorage.setItem(PREVIEW_KEY, canvas.toDataURL('image/jpeg', 0.85)); } catch (e) { /* full */ }
    }
    if (y < height && state.jobKind === 'preview')
      showMessage('The preview stopped before the end of the glass.',
                  'Press Preview to try again.');
  } catch (e) {
    if (e.name !== 'AbortError') showMessage(NO_SERVER.message, NO_SERVER.advice);
  } finally {
    state.previewAbort = null;
    setBusy(null, null);
    drawAreaBox();
  }
}

async function scan() {
  clearMessage();
  saveSettings();
  const answer = await api('POST', 'api/scan', settings());
  if (!answer) {
    // Another user's scan: this page waits and scans as soon as the scanner is free.
    if (state.lastFailure && state.lastFailure.error === 'busy') {
      setBusy('wait', null);
      showMessage(state.lastFailure.message,
                  'This page scans as soon as the scanner is free; Cancel stops waiting.', true);
    }
    return;
  }
  setBusy('scan', answer.job);
  showProgress({ lines: 0, total: answer.lines || 1 });
  // A scan that failed at once may have been reported before its answer came.
  if (state.ended.has(answer.job)) jobEnded(state.ended.get(answer.job));
}

function jobEnded(j) {
  if (j.state === 'failed') showMessage(j.message, j.advice);
  else if (j.state === 'cancelled') showMessage('The scan was cancelled.',
                                                'The carriage is back home; the scanner is ready.', true);
  setBusy(null, null);
}

async function cancel() {
  if (state.jobKind === 'wait') {
    setBusy(null, null);
    clearMessage();
    return;
  }
  if (state.jobKind === 'preview' && state.previewAbort) {
    if (state.job) await api('DELETE', `api/jobs/${encodeURIComponent(state.job)}`);
    state.previewAbort.abort();
    return;
  }
  if (state.job) await api('DELETE', `api/jobs/${encodeURIComponent(state.job)}`);
}

// ---- pages ----------------------------------------------------------------------------------

async function refreshPages() {
  const answer = await api('GET', 'api/pages');
  if (!answer) return;
  state.pages = answer.pages;
  const list = $('pages');
  list.textContent = '';
  state.pages.forEach((page, index) => {
    const item = $('page-template').content.firstElementChild.cloneNode(true);
    const name = `Page ${index + 1}`;
    item.dataset.id = page.id;
    const thumb = item.querySelector('.thumb');
    thumb.src = `api/pages/${page.id}/thumb?v=${page.version}`;
    thumb.alt = `${name}, ${page.description}`;
    item.querySelector('.page-label').textContent = `${name} · ${page.description}`;
    const save = item.querySelector('.save');
    save.href = `api/pages/${page.id}/file`;
    save.download = page.file_name;
    save.setAttribute('aria-label', `Download ${name} as ${page.format.toUpperCase()}`);
    for (const cls of ['up', 'down', 'rotate', 'delete'])
      item.querySelector(`.${cls}`).setAttribute(
          'aria-label', `${item.querySelector(`.${cls}`).getAttribute('aria-label')}: ${name}`);
    item.querySelector('.up').disabled = index === 0;
    item.querySelector('.down').disabled = index === state.pages.length - 1;
    item.querySelector('.up').onclick = () => move(index, -1);
    item.querySelector('.down').onclick = () => move(index, 1);
    item.querySelector('.rotate').onclick = () => pageAction('POST', page.id, 'rotate');
    item.querySelector('.delete').onclick = () => pageAction('DELETE', page.id, '');
    list.appendChild(item);
  });
  const count = state.pages.length;
  $('no-pages').hidden = count > 0;
  $('page-count').textContent = count ? `(${count})` : '';
  $('download-pdf').setAttribute('aria-disabled', count ? 'false' : 'true');
  $('clear-pages').disabled = count === 0;
}

async function pageAction(method, id, what) {
  if (await api(method, `api/pages/${id}${what ? '/' + what : ''}`)) refreshPages();
}

async function move(index, step) {
  const order = state.pages.map((p) => p.id);
  const [id] = order.splice(index, 1);
  order.splice(index + step, 0, id);
  if (await api('PUT', 'api/pages/order', { order })) refreshPages();
}

// ---- the server's events --------------------------------------------------------------------

function statusText(s) {
  state.status = s;
  const own = s.state === 'busy' && s.job && s.job === state.job;
  $('status').textContent = own ? 'Scanning…' : s.message;
  document.body.dataset.scanner = s.state;
  if (s.state === 'idle' && state.jobKind === 'wait') {
    setBusy(null, null);
    scan();
  }
}

function watchEvents() {
  const events = new EventSource('api/events');
  events.addEventListener('status', (e) => statusText(JSON.parse(e.data)));
  events.addEventListener('progress', (e) => {
    const p = JSON.parse(e.data);
    if (state.jobKind === 'scan' && p.job === state.job) showProgress(p);
    else if (state.jobKind === null && p.kind === 'scan' && p.source === 'button') {
      setBusy('scan', p.job);  // a scan started by the scanner's button
      showProgress(p);
    }
  });
  events.addEventListener('job', (e) => {
    const j = JSON.parse(e.data);
    state.ended.set(j.job, j);
    if (state.ended.size > 20) state.ended.delete(state.ended.keys().next().value);
    if (j.job === state.job && state.jobKind === 'scan') jobEnded(j);
  });
  events.addEventListener('pages', () => refreshPages());
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) showMessage(NO_SERVER.message, NO_SERVER.advice);
    else $('status').textContent = 'Reconnecting to the scanner…';
  };
}

function restorePreview() {
  let url = null;
  try { url = sessionStorage.getItem(PREVIEW_KEY); } catch (e) { url = null; }
  if (!url) return;
  const image = new Image();
  image.onload = () => {
    const canvas = $('preview');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    canvas.getContext('2d').drawImage(image, 0, 0);
    canvas.dataset.restored = 'true';
    drawAreaBox();
  };
  image.src = url;
}

// ---- start ----------------------------------------------------------------------------------

async function start() {
  const info = await api('GET', 'api/scanner');
  if (info) {
    state.glass = { width: info.glass_width_mm, height: info.glass_height_mm };
    $('scanner-name').textContent = info.name;
    document.title = info.name;
    statusText(info.status);
  }
  loadSettings();
  restorePreview();
  watchDrag();
  for (const id of ['mode', 'resolution', 'format', 'quality', 'ocr'])
    $(id).addEventListener('change', saveSettings);
  $('preset').addEventListener('change', () => { applyPreset($('preset').value); saveSettings(); });
  $('preview-button').onclick = preview;
  $('scan-button').onclick = scan;
  $('cancel-button').onclick = cancel;
  $('clear-pages').onclick = async () => { if (await api('DELETE', 'api/pages')) refreshPages(); };
  $('download-pdf').addEventListener('click', (e) => {
    if (!state.pages.length) e.preventDefault();
  });
  saveSettings();
  watchEvents();
  refreshPages();
  // Every control is wired now: what drives the page (a test, a script) may begin.
  document.body.dataset.ready = 'true';
}

start();

// The operator console. Every text that comes from the back end (task ids,
// file names, reasons, messages) is put into the page with textContent,
// never parsed as HTML. The admin token lives only in this tab's
// sessionStorage and travels only in the Authorization header.
'use strict';

(function () {
  const TOKEN_KEY = 'zentuAdminToken';
  const REFRESH_MS = 1000;
  const FILE_TYPES = ['log', 'update', 'dump', 'install', 'absolute'];
  let view = 'tasks';
  let timer = null;
  let shownArchive = null;

  const $ = (selector) => document.querySelector(selector);

  function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }

  async function api(method, path, body) {
    const init = { method, headers: { Authorization: 'Bearer ' + token() }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (res.status === 401) {
      logout('The admin token was refused.');
      throw new Error('unauthorized');
    }
    const data = await res.json().catch(() => ({}));
    if (!res.ok)
      throw new Error(data.error || ('HTTP ' + res.status));
    return data;
  }

  function say(text, isError) {
    const s = $('#status');
    s.textContent = text || '';
    s.classList.toggle('error', !!isError);
  }

  // A table cell with text; `cls` an optional class.
  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text === undefined || text === null ? '' : String(text);
    if (cls)
      td.className = cls;
    row.appendChild(td);
    return td;
  }

  function button(parent, label, onClick, cls) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    if (cls)
      b.className = cls;
    b.addEventListener('click', onClick);
    parent.appendChild(b);
    return b;
  }

  // What each table shows now, so a refresh that brings nothing new leaves
  // the rows (and a button about to be clicked) alone.
  const shown = new Map();

  function fill(tableSelector, items, addRow, key) {
    const text = key === undefined ? JSON.stringify(items) : key;
    if (shown.get(tableSelector) === text)
      return;
    shown.set(tableSelector, text);
    const body = document.createElement('tbody');
    for (const item of items) {
      const row = document.createElement('tr');
      addRow(row, item);
      body.appendChild(row);
    }
    $(tableSelector + ' tbody').replaceWith(body);
  }

  function time(seconds) {
    return seconds > 0 ? new Date(seconds * 1000).toISOString().replace('T', ' ').slice(0, 19) : '';
  }

  function bytes(n) {
    if (n >= 1048576)
      return (n / 1048576).toFixed(1) + ' MiB (' + n + ' bytes)';
    return n + ' bytes';
  }

  function confirmAction(text) {
    const dialog = $('#confirm');
    $('#confirm-text').textContent = text;
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
      dialog.returnValue = '';
      dialog.showModal();
    });
  }

  // ---- tasks
  function uploadProgress(upload) {
    return 'uploading: ' + upload.partsReceived + ' parts, ' + bytes(upload.bytesReceived) + ' received';
  }

  async function refreshTasks() {
    const form = $('#task-filter');
    const query = new URLSearchParams();
    if (form.uid.value.trim())
      query.set('uid', form.uid.value.trim());
    if (form.state.value)
      query.set('state', form.state.value);
    const [tasks, uploads] = await Promise.all([api('GET', '/api/tasks?' + query), api('GET', '/api/uploads')]);
    const uploading = new Map();
    for (const u of uploads) {
      if (u.logId && u.state === 'receiving')
        uploading.set(u.logId, u);
    }
    fill('#tasks-table', tasks.slice().reverse(), (row, t) => {
      row.dataset.logId = t.logId;
      cell(row, t.logId);
      cell(row, t.taskId, 'wrap task-id');
      cell(row, t.uid);
      cell(row, t.state, 'state-' + t.state);
      const outcome = cell(row, '', 'wrap outcome');
      if (t.state === 'done') {
        outcome.textContent = t.object || t.url;
      } else if (t.state === 'failed') {
        outcome.textContent = t.reason;
        const meaning = document.createElement('span');
        meaning.className = 'meaning';
        meaning.textContent = t.status === null ? t.meaning : 'status ' + t.status + ': ' + t.meaning;
        outcome.appendChild(meaning);
      } else if (t.state === 'pending' && uploading.has(t.logId)) {
        outcome.textContent = uploadProgress(uploading.get(t.logId));
      }
      cell(row, time(t.createdAt));
      const actions = cell(row, '');
      if (t.state === 'pending') {
        button(actions, 'Push', () => pushTask(t));
        button(actions, 'Cancel', () => cancelTask(t), 'danger');
      }
      if (t.state === 'done' && t.object)
        button(actions, 'Archive', () => showArchive(t.object));
    }, JSON.stringify([tasks, Array.from(uploading.values())]));
  }

  async function pushTask(t) {
    try {
      const r = await api('POST', '/api/tasks/' + encodeURIComponent(t.logId) + '/push');
      say('Pushed to user ' + r.uid + ' (message ' + r.seq + ').');
    } catch (e) { say(e.message, true); }
  }

  async function cancelTask(t) {
    if (!await confirmAction('Cancel task ' + t.logId + ' (' + t.taskId + ')? A client that has not taken it yet will never see it.'))
      return;
    try {
      await api('POST', '/api/tasks/' + encodeURIComponent(t.logId) + '/cancel');
      say('Task ' + t.logId + ' cancelled.');
      await refreshTasks();
    } catch (e) { say(e.message, true); }
  }

  async function showArchive(name) {
    shownArchive = name;
    $('#archive').hidden = false;
    $('#archive-name').textContent = name;
    $('#archive-summary').textContent = 'Reading the archive...';
    try {
      const listing = await api('GET', '/api/objects/' + encodeURIComponent(name) + '/entries');
      $('#archive-summary').textContent = listing.totalEntries + ' entries, ' + bytes(listing.size) +
        (listing.zip64 ? ', Zip64' : '');
      fill('#entries-table', listing.entries, (row, e) => {
        cell(row, e.name, 'wrap entry-name');
        cell(row, e.size);
        cell(row, e.compressedSize);
        cell(row, e.method);
        cell(row, e.modified);
      });
    } catch (e) {
      $('#archive-summary').textContent = e.message;
      fill('#entries-table', [], () => {});
    }
  }

  async function downloadArchive() {
    const name = shownArchive;
    if (!name)
      return;
    try {
      const res = await fetch('/api/objects/' + encodeURIComponent(name),
                              { headers: { Authorization: 'Bearer ' + token() }, cache: 'no-store' });
      if (!res.ok)
        throw new Error('download failed: HTTP ' + res.status);
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      say('Downloaded ' + name + '.');
    } catch (e) { say(e.message, true); }
  }

  async function deleteArchive() {
    const name = shownArchive;
    if (!name || !await confirmAction('Delete the stored archive ' + name + '? This cannot be undone.'))
      return;
    try {
      await api('POST', '/api/objects/' + encodeURIComponent(name) + '/delete');
      say('Deleted ' + name + '.');
      $('#archive').hidden = true;
      shownArchive = null;
    } catch (e) { say(e.message, true); }
  }

  // ---- new task
  function fileDescriptions(form) {
    const files = [];
    for (const type of FILE_TYPES) {
      if (!form['use-' + type].checked)
        continue;
      const entries = {};
      for (const line of form[type].value.split('\n')) {
        if (line.trim())
          entries[line.trim()] = '';
      }
      files.push({ type, file: entries });
    }
    return files;
  }

  async function createTask(event) {
    event.preventDefault();
    const form = event.target;
    const result = $('#task-form-result');
    const body = { uid: form.uid.value.trim(), size: form.size.value.trim() || '0', files: fileDescriptions(form),
                   push: form.push.checked };
    if (form.taskId.value)
      body.taskId = form.taskId.value;
    try {
      const t = await api('POST', '/api/tasks', body);
      result.className = '';
      result.textContent = 'Task ' + t.logId + ' (' + t.taskId + ') created for user ' + t.uid +
        (t.pushed ? ' and pushed.' : '.');
    } catch (e) {
      result.className = 'error';
      result.textContent = e.message;
    }
  }

  // ---- uploads, clients, reports, retention
  async function refreshUploads() {
    const uploads = await api('GET', '/api/uploads');
    fill('#uploads-table', uploads.slice().reverse(), (row, u) => {
      cell(row, u.logId);
      cell(row, u.taskId, 'wrap');
      cell(row, u.name, 'wrap');
      cell(row, u.uid);
      cell(row, u.state, u.state === 'complete' ? 'state-done' : '');
      cell(row, u.partsReceived, 'parts');
      cell(row, bytes(u.state === 'complete' ? u.size : u.bytesReceived), 'bytes');
      cell(row, u.percent === null ? '' : u.percent + '%', 'percent');
      cell(row, u.bytesPerSecond ? bytes(u.bytesPerSecond) + '/s' : '');
      cell(row, u.progress);
      cell(row, time(u.lastPartAt));
    });
  }

  async function refreshClients() {
    const clients = await api('GET', '/api/clients');
    fill('#clients-table', clients, (row, c) => {
      cell(row, c.uid);
      cell(row, c.appId);
      cell(row, time(Math.floor(c.lastPollMs / 1000)));
      cell(row, c.polls);
      cell(row, c.online ? 'online' : 'offline', c.online ? 'state-done' : 'state-cancelled');
    });
  }

  async function refreshReports() {
    const reports = await api('GET', '/api/reports');
    fill('#reports-table', reports.slice().reverse(), (row, r) => {
      cell(row, r.id);
      cell(row, time(Math.floor(r.receivedAtMs / 1000)));
      cell(row, r.kind);
      cell(row, r.code === 1 ? 'accepted' : 'refused');
      cell(row, r.logId);
      cell(row, r.uid);
      const what = cell(row, r.kind === 'report' ? r.url : r.reason, 'wrap');
      if (r.kind === 'fail' && r.meaning) {
        const meaning = document.createElement('span');
        meaning.className = 'meaning';
        meaning.textContent = r.status === null ? r.meaning : 'status ' + r.status + ': ' + r.meaning;
        what.appendChild(meaning);
      }
      cell(row, r.file, 'wrap');
      cell(row, r.message, 'wrap');
    });
  }

  async function loadRetention() {
    const r = await api('GET', '/api/retention');
    $('#retention-form').days.value = r.days;
  }

  async function saveRetention(event) {
    event.preventDefault();
    const out = $('#retention-result');
    try {
      const r = await api('POST', '/api/retention', { days: event.target.days.value.trim() || '0' });
      out.textContent = r.days === 0 ? 'Everything is kept.' : 'Archives older than ' + r.days + ' days will be deleted.';
    } catch (e) { out.textContent = e.message; }
  }

  async function runRetention() {
    const out = $('#retention-result');
    if (!await confirmAction('Delete every stored archive and incomplete upload older than the retention now?'))
      return;
    try {
      const r = await api('POST', '/api/retention/run');
      out.textContent = 'Deleted ' + r.deletedObjects.length + ' archives and ' + r.deletedUploads.length + ' uploads.';
    } catch (e) { out.textContent = e.message; }
  }

  // ---- views and the refresh loop
  const REFRESH = { tasks: refreshTasks, uploads: refreshUploads, clients: refreshClients, reports: refreshReports };

  async function refresh() {
    const run = REFRESH[view];
    if (!run || !token())
      return;
    try {
      await run();
    } catch (e) {
      if (e.message !== 'unauthorized')
        say(e.message, true);
    }
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(async () => { await refresh(); if (token()) schedule(); }, REFRESH_MS);
  }

  function show(name) {
    view = name;
    for (const b of document.querySelectorAll('nav button'))
      b.classList.toggle('active', b.dataset.view === name);
    for (const section of document.querySelectorAll('.view'))
      section.hidden = section.id !== 'view-' + name;
    say('');
    if (name === 'settings')
      loadRetention().catch((e) => say(e.message, true));
    refresh().then(schedule);
  }

  function enter() {
    $('#login').hidden = true;
    $('#app').hidden = false;
    $('#logout').hidden = false;
    show('tasks');
  }

  function logout(message) {
    sessionStorage.removeItem(TOKEN_KEY);
    clearTimeout(timer);
    $('#app').hidden = true;
    $('#logout').hidden = true;
    $('#login').hidden = false;
    for (const body of document.querySelectorAll('#app tbody'))
      body.replaceChildren();
    shown.clear();
    $('#login-error').textContent = message || '';
  }

  async function login(event) {
    event.preventDefault();
    const field = $('#token');
    sessionStorage.setItem(TOKEN_KEY, field.value.trim());
    field.value = '';
    try {
      await api('GET', '/api/retention');
      $('#login-error').textContent = '';
      enter();
    } catch (e) {
      if (e.message !== 'unauthorized')
        logout(e.message);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('#login-form').addEventListener('submit', login);
    $('#logout').addEventListener('click', () => logout(''));
    $('#task-filter').addEventListener('submit', (e) => { e.preventDefault(); refresh(); });
    $('#task-form').addEventListener('submit', createTask);
    $('#retention-form').addEventListener('submit', saveRetention);
    $('#retention-run').addEventListener('click', runRetention);
    $('#archive-download').addEventListener('click', downloadArchive);
    $('#archive-delete').addEventListener('click', deleteArchive);
    for (const b of document.querySelectorAll('nav button'))
      b.addEventListener('click', () => show(b.dataset.view));
    if (token())
      enter();
  });
})();

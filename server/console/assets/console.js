// The operator console. Every text that comes from the back end (task ids,
// file names, reasons, messages) is put into the page with textContent,
// never parsed as HTML. The token lives only in this tab's sessionStorage
// and travels only in the Authorization header.
//
// Every list is read a page at a time (the admin API's cursor paging), and
// only the page on screen is refreshed, only while the tab is visible.
'use strict';

(function () {
  const TOKEN_KEY = 'zentuAdminToken';
  const REFRESH_MS = 2000;
  const FILE_TYPES = ['log', 'update', 'dump', 'install', 'absolute'];
  const ROLES = { viewer: 0, operator: 1, admin: 2 };
  let view = 'tasks';
  let timer = null;
  let shownArchive = null;
  let me = { name: '', role: 'viewer' };

  const $ = (selector) => document.querySelector(selector);

  function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }

  function may(role) { return ROLES[me.role] >= ROLES[role]; }

  async function api(method, path, body) {
    const init = { method, headers: { Authorization: 'Bearer ' + token() }, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (res.status === 401) {
      logout('The token was refused.');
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

  function span(parent, text, cls) {
    const s = document.createElement('span');
    s.textContent = text;
    if (cls)
      s.className = cls;
    parent.appendChild(s);
    return s;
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

  // Local time with its offset from UTC, the form of the command line's
  // tables: 2026-05-01T14:00:00+02:00.
  function timeMs(ms) {
    if (!(ms > 0))
      return '';
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, '0');
    const offset = -d.getTimezoneOffset();
    const sign = offset >= 0 ? '+' : '-';
    const abs = Math.abs(offset);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' + two(d.getHours()) + ':' +
      two(d.getMinutes()) + ':' + two(d.getSeconds()) + sign + two(Math.floor(abs / 60)) + ':' + two(abs % 60);
  }

  function time(seconds) { return timeMs(seconds * 1000); }

  function bytes(n) {
    if (n >= 1073741824)
      return (n / 1073741824).toFixed(1) + ' GiB (' + n + ' bytes)';
    if (n >= 1048576)
      return (n / 1048576).toFixed(1) + ' MiB (' + n + ' bytes)';
    if (n >= 1024)
      return (n / 1024).toFixed(1) + ' KiB (' + n + ' bytes)';
    return n + ' bytes';
  }

  // The dialog names what its buttons do: `yes` does it, `no` leaves it.
  function confirmAction(text, yes, no) {
    const dialog = $('#confirm');
    $('#confirm-text').textContent = text;
    $('#confirm-yes').textContent = yes;
    $('#confirm-no').textContent = no;
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
      dialog.returnValue = '';
      dialog.showModal();
    });
  }

  // What a failure means first, the component's own text beside it.
  function failureText(parent, item) {
    parent.textContent = '';
    span(parent, item.meaning || item.reason, 'meaning-first');
    if (item.reason && item.meaning)
      span(parent, item.status === null ? item.reason : 'status ' + item.status + ': ' + item.reason, 'reason-text');
    if (item.missing && item.missing.length)
      span(parent, 'not found on the client: ' + item.missing.join(', '), 'missing');
  }

  // ---- paged lists
  // Each list: its route, its filter form, the cursors of the pages before
  // (for Previous), its sort and order.
  const lists = {
    tasks: { route: '/api/tasks', form: '#task-filter', table: '#tasks-table', pager: '#tasks-pager' },
    uploads: { route: '/api/uploads', form: '#upload-filter', table: '#uploads-table', pager: '#uploads-pager' },
    clients: { route: '/api/clients', form: '#client-filter', table: '#clients-table', pager: '#clients-pager' },
    reports: { route: '/api/reports', form: '#report-filter', table: '#reports-table', pager: '#reports-pager' },
    audit: { route: '/api/audit', form: '#audit-filter', table: '#audit-table', pager: '#audit-pager' },
    collections: { route: '/api/collections', form: '#collection-filter', table: '#collections-table',
                   pager: '#collections-pager' },
    members: { route: '', form: '#member-filter', table: '#members-table', pager: '#members-pager' },
  };
  let shownCollection = null;
  for (const l of Object.values(lists)) {
    l.cursors = [];
    l.cursor = '';
    l.sort = '';
    l.order = '';
    l.page = null;
  }

  function listQuery(l) {
    const query = new URLSearchParams();
    const form = $(l.form);
    if (form) {
      for (const field of form.elements) {
        if (field.name && field.value.trim())
          query.set(field.name, field.value.trim());
      }
    }
    if (l.sort)
      query.set('sort', l.sort);
    if (l.order)
      query.set('order', l.order);
    if (l.cursor)
      query.set('cursor', l.cursor);
    return query;
  }

  async function fetchPage(name) {
    const l = lists[name];
    const page = await api('GET', l.route + '?' + listQuery(l));
    l.page = page;
    const pager = $(l.pager);
    pager.querySelector('.prev').disabled = l.cursors.length === 0;
    pager.querySelector('.next').disabled = !page.next;
    const first = l.cursors.length * page.limit;
    pager.querySelector('.where').textContent = page.items.length === 0 ? 'no rows' :
      'rows ' + (first + 1) + '-' + (first + page.items.length) + (page.next ? ' (more follow)' : '');
    for (const th of document.querySelectorAll(l.table + ' th[data-sort]')) {
      th.classList.toggle('sorted', th.dataset.sort === page.sort);
      th.dataset.order = th.dataset.sort === page.sort ? page.order : '';
    }
    return page;
  }

  function turnPage(name, forward) {
    const l = lists[name];
    if (forward && l.page && l.page.next) {
      l.cursors.push(l.cursor);
      l.cursor = l.page.next;
    } else if (!forward && l.cursors.length) {
      l.cursor = l.cursors.pop();
    }
    refresh();
  }

  function firstPage(name) {
    const l = lists[name];
    l.cursors = [];
    l.cursor = '';
  }

  function sortBy(name, key) {
    const l = lists[name];
    const current = l.page ? l.page.sort : '';
    l.order = current === key && (l.page ? l.page.order : 'desc') === 'desc' ? 'asc' : 'desc';
    l.sort = key;
    firstPage(name);
    refresh();
  }

  // ---- tasks
  function taskOutcome(outcome, t) {
    if (t.state === 'done') {
      outcome.textContent = t.object || t.url;
      if (!t.objectStored)
        span(outcome, 'archive deleted', 'meaning');
    } else if (t.state === 'failed') {
      failureText(outcome, t);
    } else if (t.state === 'pending' && t.upload) {
      const u = t.upload;
      outcome.textContent = 'uploading: ' + u.partsReceived + ' parts, ' + bytes(u.bytesReceived) + ' received' +
        (u.percent === null ? '' : ', ' + u.percent + '%');
    } else if (t.state === 'pending') {
      outcome.textContent = t.live === 'listed' ? 'listed by the client at ' + timeMs(t.listedAtMs)
                                                : 'created, waiting for the client';
    }
    // A client that is not polling will not see the task soon.
    if (t.state === 'pending' && Date.now() - t.clientLastSeenMs > 90000)
      span(outcome, t.clientLastSeenMs > 0 ? 'client not seen since ' + timeMs(t.clientLastSeenMs)
                                           : 'its client was never seen', 'meaning offline');
  }

  async function refreshTasks() {
    const page = await fetchPage('tasks');
    fill('#tasks-table', page.items, (row, t) => {
      row.dataset.logId = t.logId;
      cell(row, t.logId);
      cell(row, t.taskId, 'wrap task-id');
      cell(row, t.uid);
      cell(row, t.state, 'state-' + t.state);
      taskOutcome(cell(row, '', 'wrap outcome'), t);
      cell(row, time(t.createdAt));
      const actions = cell(row, '');
      if (t.state === 'pending' && may('operator')) {
        button(actions, 'Push', () => pushTask(t));
        button(actions, 'Cancel', () => cancelTask(t), 'danger');
      }
      if (t.state === 'done' && t.object && t.objectStored)
        button(actions, 'Archive', () => showArchive(t.object));
    });
  }

  async function pushTask(t) {
    try {
      const r = await api('POST', '/api/tasks/' + encodeURIComponent(t.logId) + '/push');
      say('Pushed to user ' + r.uid + ' (message ' + r.seq + ').');
    } catch (e) { say(e.message, true); }
  }

  async function cancelTask(t) {
    if (!await confirmAction('Cancel task ' + t.logId + ' (' + t.taskId + ')? A client that has not taken it yet will never see it.',
                             'Cancel task', 'Keep'))
      return;
    try {
      await api('POST', '/api/tasks/' + encodeURIComponent(t.logId) + '/cancel');
      say('Task ' + t.logId + ' cancelled.');
      await refreshTasks();
    } catch (e) { say(e.message, true); }
  }

  // The shown archive's entries, in directory order (their index is what
  // the viewer asks for), and how the table sorts them.
  let archiveEntries = [];
  const entrySort = { key: '', order: 'asc' };

  function renderEntries() {
    const rows = archiveEntries.slice();
    if (entrySort.key) {
      const key = entrySort.key;
      const sign = entrySort.order === 'asc' ? 1 : -1;
      rows.sort((a, b) => (a[key] < b[key] ? -sign : a[key] > b[key] ? sign : a.index - b.index));
    }
    for (const th of document.querySelectorAll('#entries-table th[data-entry-sort]')) {
      th.classList.toggle('sorted', th.dataset.entrySort === entrySort.key);
      th.dataset.order = entrySort.order;
    }
    const archive = shownArchive;
    fill('#entries-table', rows, (row, e) => {
      cell(row, e.name, 'wrap entry-name');
      cell(row, bytes(e.size), 'bytes');
      cell(row, bytes(e.compressedSize), 'bytes');
      cell(row, e.method);
      cell(row, e.modified);
      const actions = cell(row, '');
      if (!e.folder)
        button(actions, 'View', () => window.zentuViewer.open(archive, e.index, e, bytes(e.size)));
    }, archive + ' ' + entrySort.key + ' ' + entrySort.order + ' ' + JSON.stringify(rows));
  }

  function sortEntries(key) {
    entrySort.order = entrySort.key === key && entrySort.order === 'asc' ? 'desc' : 'asc';
    entrySort.key = key;
    renderEntries();
  }

  async function showArchive(name) {
    shownArchive = name;
    window.zentuViewer.close();
    $('#archive').hidden = false;
    $('#archive-name').textContent = name;
    $('#archive-delete').hidden = !may('admin');
    $('#archive-summary').textContent = 'Reading the archive...';
    try {
      const listing = await api('GET', '/api/objects/' + encodeURIComponent(name) + '/entries');
      $('#archive-summary').textContent = listing.totalEntries + ' entries, ' + bytes(listing.size) +
        (listing.zip64 ? ', Zip64' : '');
      archiveEntries = listing.entries.map((e, index) => Object.assign({ index }, e));
      renderEntries();
    } catch (e) {
      $('#archive-summary').textContent = e.message;
      archiveEntries = [];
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
    if (!name || !await confirmAction('Delete the stored archive ' + name + '? This cannot be undone.',
                                      'Delete archive', 'Keep'))
      return;
    try {
      await api('POST', '/api/objects/' + encodeURIComponent(name) + '/delete');
      say('Deleted ' + name + '.');
      $('#archive').hidden = true;
      shownArchive = null;
      shown.delete('#tasks-table');
      await refreshTasks();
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

  // ---- uploads, clients, reports, audit, retention
  async function refreshUploads() {
    const page = await fetchPage('uploads');
    fill('#uploads-table', page.items, (row, u) => {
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

  function showTasksOf(uid) {
    $('#task-filter').uid.value = uid;
    firstPage('tasks');
    show('tasks');
  }

  async function refreshClients() {
    const page = await fetchPage('clients');
    fill('#clients-table', page.items, (row, c) => {
      const who = cell(row, '');
      const link = document.createElement('a');
      link.href = '#';
      link.className = 'user-tasks';
      link.textContent = c.uid;
      link.title = 'the tasks of user ' + c.uid;
      link.addEventListener('click', (e) => { e.preventDefault(); showTasksOf(c.uid); });
      who.appendChild(link);
      cell(row, timeMs(c.lastPollMs));
      cell(row, c.polls);
      cell(row, c.online ? 'online' : 'offline', c.online ? 'state-done' : 'state-cancelled');
      cell(row, c.apps.map((a) => a.appId).join(', '));
    }, JSON.stringify(page.items.map((c) => [c.uid, c.lastPollMs, c.polls, c.online])));
  }

  async function refreshReports() {
    const page = await fetchPage('reports');
    fill('#reports-table', page.items, (row, r) => {
      cell(row, r.id);
      cell(row, timeMs(r.receivedAtMs));
      cell(row, r.kind);
      cell(row, r.code === 1 ? 'accepted' : 'refused');
      cell(row, r.logId);
      cell(row, r.uid);
      const what = cell(row, r.kind === 'report' ? r.url : r.reason, 'wrap');
      if (r.kind === 'fail' && r.meaning)
        failureText(what, r);
      cell(row, r.file, 'wrap');
      cell(row, r.message, 'wrap');
    });
  }

  async function refreshAudit() {
    const page = await fetchPage('audit');
    fill('#audit-table', page.items, (row, a) => {
      cell(row, a.id);
      cell(row, timeMs(a.atMs));
      cell(row, a.operator);
      cell(row, a.role);
      cell(row, a.action);
      cell(row, a.target, 'wrap');
      cell(row, a.address);
      cell(row, a.detail, 'wrap');
    });
  }

  // ---- collections
  const STATUSES = ['waiting', 'listed', 'uploading', 'done', 'failed', 'cancelled', 'expired'];

  async function refreshCollections() {
    const page = await fetchPage('collections');
    fill('#collections-table', page.items, (row, c) => {
      row.dataset.collectionId = c.id;
      cell(row, c.id);
      cell(row, c.name, 'wrap');
      cell(row, c.state, c.state === 'open' ? '' : 'state-cancelled');
      cell(row, c.users);
      for (const s of STATUSES)
        cell(row, c.counts[s], 'count-' + s);
      cell(row, time(c.expiresAt));
      button(cell(row, ''), 'Users', () => showCollection(c.id));
    });
    if (shownCollection)
      await refreshMembers();
  }

  async function refreshMembers() {
    const id = shownCollection;
    const c = await api('GET', '/api/collections/' + encodeURIComponent(id));
    $('#collection-name').textContent = c.id + ' (' + c.name + ')';
    $('#collection-summary').textContent = c.users + ' users, ' + c.state + '; ' +
      STATUSES.filter((s) => c.counts[s]).map((s) => c.counts[s] + ' ' + s).join(', ') +
      '; unclaimed tasks end at ' + time(c.expiresAt);
    $('#collection-cancel').hidden = !may('operator') || c.state !== 'open';
    lists.members.route = '/api/collections/' + encodeURIComponent(id) + '/users';
    const page = await fetchPage('members');
    fill('#members-table', page.items, (row, m) => {
      row.dataset.uid = m.uid;
      cell(row, m.logId);
      cell(row, m.uid);
      cell(row, m.status, 'state-' + m.status);
      const what = cell(row, '', 'wrap');
      if (m.upload)
        what.textContent = m.upload.progress + ', ' + bytes(m.upload.bytesReceived) + ' received' +
          (m.upload.percent === null || m.upload.percent === undefined ? '' : ', ' + m.upload.percent + '%');
      else if (m.status === 'failed')
        failureText(what, m);
      else if (m.status === 'done')
        what.textContent = m.objectStored ? m.object : m.object + ' (archive deleted)';
      else if (m.status === 'listed')
        what.textContent = 'listed by its client at ' + timeMs(m.listedAtMs);
      // A task still open waits on a client that is not polling.
      if (typeof m.clientLastSeenMs === 'number' && Date.now() - m.clientLastSeenMs > 90000)
        span(what, m.clientLastSeenMs > 0 ? 'client not seen since ' + timeMs(m.clientLastSeenMs)
                                          : 'its client was never seen', 'meaning offline');
      cell(row, time(m.updatedAt));
    });
  }

  async function showCollection(id) {
    shownCollection = id;
    firstPage('members');
    $('#collection').hidden = false;
    try { await refreshMembers(); } catch (e) { say(e.message, true); }
  }

  async function readUids(form) {
    const file = form.elements.namedItem('uidfile').files[0];
    const pasted = form.elements.namedItem('uids').value;
    return file ? pasted + '\n' + await file.text() : pasted;
  }

  async function createCollection(event) {
    event.preventDefault();
    const form = event.target;
    const out = $('#collection-form-result');
    const entries = {};
    for (const line of form.elements.namedItem('entries').value.split('\n')) {
      if (line.trim())
        entries[line.trim()] = '';
    }
    const body = { name: form.elements.namedItem('name').value.trim(), files: [{ type: 'log', file: entries }],
                   size: form.elements.namedItem('size').value.trim() || '0',
                   expiresInSeconds: String(Math.round(Number(form.elements.namedItem('hours').value || '168') * 3600)) };
    const seen = form.elements.namedItem('seen').value.trim();
    const uids = await readUids(form);
    if (seen)
      body.polledWithinSeconds = String(Math.round(Number(seen) * 3600));
    if (uids.trim() || !seen)
      body.uids = uids;
    try {
      const c = await api('POST', '/api/collections', body);
      out.className = '';
      out.textContent = 'Collection ' + c.id + ' asks ' + c.users + ' users (' + c.pushed + ' pushed).';
      shown.delete('#collections-table');
      await refreshCollections();
      await showCollection(c.id);
    } catch (e) {
      out.className = 'error';
      out.textContent = e.message;
    }
  }

  async function cancelCollection() {
    const id = shownCollection;
    if (!id || !await confirmAction('Cancel collection ' + id + '? Its users\' tasks not yet ended are cancelled.',
                                    'Cancel collection', 'Keep'))
      return;
    try {
      const r = await api('POST', '/api/collections/' + encodeURIComponent(id) + '/cancel');
      say('Collection ' + id + ' cancelled: ' + r.cancelledTasks + ' tasks.');
      shown.delete('#collections-table');
      await refreshCollections();
    } catch (e) { say(e.message, true); }
  }

  async function downloadCollection() {
    const id = shownCollection;
    if (!id)
      return;
    try {
      const res = await fetch('/api/collections/' + encodeURIComponent(id) + '/download',
                              { headers: { Authorization: 'Bearer ' + token() }, cache: 'no-store' });
      if (!res.ok)
        throw new Error((await res.json().catch(() => ({}))).error || 'download failed: HTTP ' + res.status);
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = 'collection-' + id + '.zip';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      say('Downloaded the archives of collection ' + id + '.');
    } catch (e) { say(e.message, true); }
  }

  async function loadSettings() {
    const r = await api('GET', '/api/retention');
    $('#retention-form').days.value = r.days;
    const admin = may('admin');
    for (const el of document.querySelectorAll('#view-settings .admin-only'))
      el.hidden = !admin;
    if (!admin)
      return;
    const ops = await api('GET', '/api/operators');
    fill('#operators-table', ops.items, (row, o) => {
      cell(row, o.name);
      cell(row, o.role);
      cell(row, time(o.createdAt));
      button(cell(row, ''), 'Remove', () => removeOperator(o.name), 'danger');
    });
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
    if (!await confirmAction('Delete every stored archive and incomplete upload older than the retention now?',
                             'Delete old archives', 'Keep them'))
      return;
    try {
      const r = await api('POST', '/api/retention/run');
      out.textContent = 'Deleted ' + r.deletedObjects.length + ' archives and ' + r.deletedUploads.length + ' uploads.';
    } catch (e) { out.textContent = e.message; }
  }

  async function addOperator(event) {
    event.preventDefault();
    const form = event.target;
    const out = $('#operator-result');
    try {
      const field = form.elements.namedItem('name');
      const r = await api('POST', '/api/operators', { name: field.value.trim(), role: form.elements.namedItem('role').value });
      out.className = 'token-once';
      out.textContent = 'Token of ' + r.name + ' (' + r.role + '), shown this once: ' + r.token;
      field.value = '';
      shown.delete('#operators-table');
      await loadSettings();
    } catch (e) {
      out.className = 'error';
      out.textContent = e.message;
    }
  }

  async function removeOperator(name) {
    if (!await confirmAction('Remove the operator ' + name + '? Its token stops working at once.',
                             'Remove operator', 'Keep'))
      return;
    try {
      await api('POST', '/api/operators/' + encodeURIComponent(name) + '/remove');
      $('#operator-result').textContent = 'Removed ' + name + '.';
      await loadSettings();
    } catch (e) { say(e.message, true); }
  }

  // ---- views and the refresh loop
  const REFRESH = { tasks: refreshTasks, uploads: refreshUploads, clients: refreshClients, reports: refreshReports,
                    audit: refreshAudit, collections: refreshCollections };

  async function refresh() {
    const run = REFRESH[view];
    if (!run || !token())
      return;
    try {
      await run();
      // A list that answered again ends the error of the one before.
      if ($('#status').classList.contains('error'))
        say('');
    } catch (e) {
      if (e.message !== 'unauthorized')
        say(e.message, true);
    }
  }

  // Only a visible tab refreshes; a hidden one asks nothing.
  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      if (document.visibilityState === 'visible')
        await refresh();
      if (token())
        schedule();
    }, REFRESH_MS);
  }

  function show(name) {
    view = name;
    for (const b of document.querySelectorAll('nav button'))
      b.classList.toggle('active', b.dataset.view === name);
    for (const section of document.querySelectorAll('.view'))
      section.hidden = section.id !== 'view-' + name;
    say('');
    if (name === 'settings')
      loadSettings().catch((e) => say(e.message, true));
    refresh().then(schedule);
  }

  async function enter() {
    try {
      me = await api('GET', '/api/me');
    } catch (e) {
      if (e.message !== 'unauthorized')
        logout(e.message);
      return;
    }
    $('#login').hidden = true;
    $('#app').hidden = false;
    $('#logout').hidden = false;
    $('#whoami').textContent = me.name + ' (' + me.role + ')';
    for (const b of document.querySelectorAll('nav button[data-role]'))
      b.hidden = !may(b.dataset.role);
    for (const el of document.querySelectorAll('.operator-only'))
      el.hidden = !may('operator');
    show('tasks');
  }

  function logout(message) {
    sessionStorage.removeItem(TOKEN_KEY);
    clearTimeout(timer);
    $('#app').hidden = true;
    $('#logout').hidden = true;
    $('#whoami').textContent = '';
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
    $('#login-error').textContent = '';
    await enter();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('#login-form').addEventListener('submit', login);
    $('#logout').addEventListener('click', () => logout(''));
    for (const [name, l] of Object.entries(lists)) {
      $(l.form).addEventListener('submit', (e) => { e.preventDefault(); firstPage(name); shown.delete(l.table); refresh(); });
      $(l.pager + ' .prev').addEventListener('click', () => turnPage(name, false));
      $(l.pager + ' .next').addEventListener('click', () => turnPage(name, true));
      for (const th of document.querySelectorAll(l.table + ' th[data-sort]'))
        th.addEventListener('click', () => sortBy(name, th.dataset.sort));
    }
    $('#task-form').addEventListener('submit', createTask);
    $('#collection-form').addEventListener('submit', createCollection);
    $('#collection-cancel').addEventListener('click', cancelCollection);
    $('#collection-download').addEventListener('click', downloadCollection);
    $('#retention-form').addEventListener('submit', saveRetention);
    $('#retention-run').addEventListener('click', runRetention);
    $('#operator-form').addEventListener('submit', addOperator);
    $('#archive-download').addEventListener('click', downloadArchive);
    $('#archive-delete').addEventListener('click', deleteArchive);
    for (const th of document.querySelectorAll('#entries-table th[data-entry-sort]'))
      th.addEventListener('click', () => sortEntries(th.dataset.entrySort));
    for (const b of document.querySelectorAll('nav button'))
      b.addEventListener('click', () => show(b.dataset.view));
    if (token())
      enter();
  });
})();

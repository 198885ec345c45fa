// The console's log viewer: one text entry of a stored archive, a page of
// lines at a time, searched on the back end. Every text of the entry goes
// into the page as text nodes (textContent, createTextNode), never as HTML,
// and a search's highlights are <mark> elements made around such nodes.
'use strict';

window.zentuViewer = (function () {
  const TOKEN_KEY = 'zentuAdminToken';
  const PAGE_LINES = 500;
  let shown = null;   // { object, index, name, size }
  let page = null;    // the last page's answer
  let starts = new Map(); // line number -> byte offset, of lines seen
  let query = null;   // { q, ignoreCase } of the last search
  let hits = new Set(); // line numbers of its matches

  const $ = (selector) => document.querySelector(selector);

  function entryPath(what, params) {
    let path = '/api/objects/' + encodeURIComponent(shown.object) + '/entries/' + shown.index;
    if (what)
      path += '/' + what;
    const query = new URLSearchParams(params || {}).toString();
    return query ? path + '?' + query : path;
  }

  async function get(path) {
    const res = await fetch(path, { headers: { Authorization: 'Bearer ' + (sessionStorage.getItem(TOKEN_KEY) || '') },
                                    cache: 'no-store' });
    const data = await res.json().catch(() => ({}));
    if (!res.ok) {
      const e = new Error(data.error || ('HTTP ' + res.status));
      e.binary = data.binary === true;
      throw e;
    }
    return data;
  }

  // The back end folds ASCII letters only; so does the highlight.
  function fold(text) { return text.replace(/[A-Z]/g, (c) => c.toLowerCase()); }

  // The line's text into `cell`, with each occurrence of the query marked.
  function putText(cell, text) {
    if (!query) {
      cell.textContent = text;
      return;
    }
    const hay = query.ignoreCase ? fold(text) : text;
    const needle = query.ignoreCase ? fold(query.q) : query.q;
    let at = 0;
    for (;;) {
      const found = hay.indexOf(needle, at);
      if (found < 0)
        break;
      cell.appendChild(document.createTextNode(text.slice(at, found)));
      const mark = document.createElement('mark');
      mark.textContent = text.slice(found, found + needle.length);
      cell.appendChild(mark);
      at = found + needle.length;
    }
    cell.appendChild(document.createTextNode(text.slice(at)));
  }

  function render() {
    const body = document.createElement('tbody');
    for (const l of page.lines) {
      starts.set(l.n, l.offset);
      const row = document.createElement('tr');
      if (hits.has(l.n))
        row.className = 'hit';
      const n = document.createElement('td');
      n.className = 'ln';
      n.textContent = String(l.n);
      row.appendChild(n);
      const text = document.createElement('td');
      text.className = 'text';
      putText(text, l.text);
      if (l.cut) {
        const more = document.createElement('span');
        more.className = 'cut';
        more.textContent = ' [line cut: ' + l.length + ' bytes; download the entry for all of it]';
        text.appendChild(more);
      }
      row.appendChild(text);
      body.appendChild(row);
    }
    $('#viewer-lines tbody').replaceWith(body);
    const last = page.lines.length ? page.lines[page.lines.length - 1].n : page.line;
    $('#viewer-where').textContent = page.lines.length ? 'lines ' + page.line + '–' + last + (page.end ? ' (end)' : '')
                                                       : 'no lines';
    $('#viewer-prev').disabled = page.line <= 1;
    $('#viewer-next').disabled = page.end;
  }

  async function show(line, offset) {
    const params = { line: String(line), lines: String(PAGE_LINES) };
    if (offset !== undefined)
      params.offset = String(offset);
    try {
      page = await get(entryPath('', params));
      render();
      $('#viewer-summary').textContent = shown.sizeText;
      $('#viewer-summary').classList.remove('error');
    } catch (e) {
      $('#viewer-summary').textContent = e.message;
      $('#viewer-summary').classList.add('error');
    }
  }

  function textMode(on) {
    $('#viewer-pager').hidden = !on;
    $('#viewer-search').hidden = !on;
    $('#viewer-lines').hidden = !on;
  }

  // Opens entry `index` of the stored archive `object`; `entry` is its row
  // of the listing (name, size).
  async function open(object, index, entry, sizeText) {
    shown = { object, index, name: entry.name, sizeText };
    page = null;
    starts = new Map([[1, 0]]);
    query = null;
    hits = new Set();
    $('#viewer').hidden = false;
    $('#viewer-name').textContent = entry.name;
    $('#viewer-found').textContent = '';
    $('#viewer-matches').replaceChildren();
    $('#viewer-search').reset();
    $('#viewer-lines tbody').replaceChildren();
    textMode(true);
    $('#viewer-summary').textContent = 'Reading the entry...';
    try {
      page = await get(entryPath('', { lines: String(PAGE_LINES) }));
      render();
      $('#viewer-summary').textContent = sizeText;
      $('#viewer-summary').classList.remove('error');
    } catch (e) {
      textMode(false);
      $('#viewer-summary').textContent = e.binary ? 'A binary entry: it can only be downloaded.' : e.message;
      $('#viewer-summary').classList.toggle('error', !e.binary);
    }
  }

  function close() {
    shown = null;
    $('#viewer').hidden = true;
  }

  function previous() {
    const line = Math.max(1, page.line - PAGE_LINES);
    show(line, starts.get(line));
  }

  function next() {
    if (!page.end)
      show(page.nextLine, page.nextOffset);
  }

  async function search(event) {
    event.preventDefault();
    const form = $('#viewer-search');
    const q = form.elements.q.value;
    if (!q)
      return;
    const ignoreCase = form.elements.ignoreCase.checked;
    $('#viewer-found').textContent = 'Searching...';
    try {
      const found = await get(entryPath('search', { q, ignoreCase: ignoreCase ? '1' : '0' }));
      query = { q, ignoreCase };
      hits = new Set(found.matches.map((m) => m.line));
      const list = $('#viewer-matches');
      list.replaceChildren();
      for (const m of found.matches) {
        starts.set(m.line, m.offset);
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'match';
        b.textContent = 'line ' + m.line;
        b.addEventListener('click', () => show(m.line, m.offset));
        list.appendChild(b);
      }
      let said = found.matches.length + (found.matches.length === 1 ? ' matching line' : ' matching lines');
      if (found.truncated)
        said += ' (the search stopped: ' + ({ matches: 'enough matches', time: 'its time ran out',
                                                size: 'the entry is larger than a search reads' }[found.reason] ||
                                              found.reason) + ')';
      $('#viewer-found').textContent = said;
      if (found.matches.length)
        await show(found.matches[0].line, found.matches[0].offset);
      else if (page)
        render();
    } catch (e) {
      $('#viewer-found').textContent = e.message;
    }
  }

  async function download() {
    if (!shown)
      return;
    try {
      const res = await fetch(entryPath('download'), {
        headers: { Authorization: 'Bearer ' + (sessionStorage.getItem(TOKEN_KEY) || '') }, cache: 'no-store' });
      if (!res.ok)
        throw new Error('download failed: HTTP ' + res.status);
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = shown.name.split('/').pop() || 'entry';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      $('#viewer-found').textContent = 'Downloaded ' + shown.name + '.';
    } catch (e) {
      $('#viewer-found').textContent = e.message;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('#viewer-prev').addEventListener('click', previous);
    $('#viewer-next').addEventListener('click', next);
    $('#viewer-download').addEventListener('click', download);
    $('#viewer-close').addEventListener('click', close);
    $('#viewer-search').addEventListener('submit', search);
  });

  return { open, close };
})();

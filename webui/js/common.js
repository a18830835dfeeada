// What every screen shares: host calls, building elements from text, messages, long-work
// guards, dialogs, paging and the job status table.
'use strict';

const Q = {};

// Sign-outs so far. An answer to a call made before the latest sign-out belongs to the
// last user's visit: it is dropped, never drawn on the screen of the next one.
Q.session = 0;
Q.StaleAnswer = class StaleAnswer extends Error {};
Q.endSession = () => {
  Q.session += 1;
  Q.running.clear();
  Q.showActivity();
};

// One host call. Always answers a result record: a rejected call (the bridge's own error)
// becomes {success: false, error}. Throws StaleAnswer when a sign-out came in between, so
// whatever awaited the answer stops there.
Q.call = async (name, ...args) => {
  const session = Q.session;
  const record = await Q.callNow(name, args);
  if (session !== Q.session) throw new Q.StaleAnswer(name);
  return record;
};

Q.callNow = async (name, args) => {
  try {
    const api = window.quorvane && window.quorvane.api;
    if (!api || typeof api[name] !== 'function') return { success: false, error: 'The program does not offer ' + name };
    const record = await api[name](...args);
    if (record === null || typeof record !== 'object') return { success: false, error: 'No answer from the program' };
    return record;
  } catch (e) {
    return { success: false, error: e && e.message ? e.message : String(e) };
  }
};

// A dropped answer ends its handler quietly.
window.addEventListener('unhandledrejection', (event) => {
  if (event.reason instanceof Q.StaleAnswer) event.preventDefault();
});

// The text a failed record gives the user: `error`, else `message`.
Q.failure = (record, fallback) => {
  const text = record && (record.error || record.message);
  return text ? String(text) : fallback || 'The operation failed.';
};

Q.$ = (id) => document.getElementById(id);

// An element whose children are elements or text; text is always set as text, never markup.
Q.el = (tag, props, ...children) => {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'style') Object.assign(node.style, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
};

Q.text = (value) => (value === null || value === undefined ? '' : String(value));

// A vendor name as titles and notices show it: past NAME_SHOWN characters it is cut with an
// ellipsis, so one long name cannot push a dialog's buttons out of the window. The form and
// the table keep the whole name; the host's notices cut names at the same length.
Q.NAME_SHOWN = 80;
Q.shortName = (name) => {
  const chars = Array.from(Q.text(name));
  return chars.length > Q.NAME_SHOWN ? chars.slice(0, Q.NAME_SHOWN - 1).join('') + '\u2026' : chars.join('');
};

// A message in a notice area: kind is 'ok', 'error', 'warning' or 'info'. `items` adds a list below it.
Q.notice = (area, kind, text, items) => {
  const node = typeof area === 'string' ? Q.$(area) : area;
  node.replaceChildren();
  node.className = 'notice' + (text ? ' ' + kind : '');
  if (!text) return;
  node.append(document.createTextNode(String(text)));
  if (items && items.length) node.append(Q.el('ul', {}, items.map((item) => Q.el('li', { text: item }))));
};
Q.clearNotice = (area) => Q.notice(area, 'info', '');

// A record's outcome in a notice area, in full.
Q.report = (area, record, successText) => {
  if (record.success) Q.notice(area, 'ok', record.message || successText || 'Done.');
  else Q.notice(area, 'error', Q.failure(record));
  return record.success;
};

// The keyboard focus is nowhere: on the page itself, as after its element was disabled or
// taken off the page.
Q.focusLost = () => !document.activeElement || document.activeElement === document.body;

// Long work: one run per key at a time. The button shows the work and cannot start it a
// second time; the activity bar says what runs. A sign-out forgets what ran before it.
// The disabled button loses the keyboard focus; it gets it back at the end unless the
// focus went somewhere else meanwhile.
Q.running = new Map();
Q.busy = async (key, button, label, work) => {
  if (Q.running.has(key)) return undefined;
  const entry = { label };
  Q.running.set(key, entry);
  const buttonText = button ? button.textContent : '';
  const hadFocus = button && document.activeElement === button;
  if (button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.textContent = label;
  }
  Q.showActivity();
  try {
    return await work();
  } finally {
    if (Q.running.get(key) === entry) Q.running.delete(key);
    if (button) {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.textContent = buttonText;
      if (hadFocus && Q.focusLost() && document.contains(button)) button.focus();
    }
    Q.showActivity();
  }
};
Q.isRunning = (key) => Q.running.has(key);
Q.showActivity = () => {
  const bar = Q.$('activity');
  const labels = [...Q.running.values()].map((entry) => entry.label);
  bar.hidden = labels.length === 0;
  bar.textContent = labels.join(' · ');
};

// A new password and its repetition, as typed in `fields` ({password, confirm}). Marks the
// field at fault, says why in `area` and answers null; answers the password when both agree.
Q.MIN_PASSWORD = 6;
Q.newPassword = (fields, area) => {
  const password = fields.password.value;
  fields.password.removeAttribute('aria-invalid');
  fields.confirm.removeAttribute('aria-invalid');
  let fault = null;
  if (password.trim().length < Q.MIN_PASSWORD) fault = [fields.password, 'The password must have at least ' + Q.MIN_PASSWORD + ' characters.'];
  else if (password !== fields.confirm.value) fault = [fields.confirm, 'The two passwords are not the same.'];
  if (!fault) return password;
  fault[0].setAttribute('aria-invalid', 'true');
  Q.notice(area, 'error', fault[1]);
  fault[0].focus();
  return null;
};

// Dialogs: every [data-close] button closes its dialog; Escape closes it (the browser's
// own cancel); focus goes back where it came from.
Q.openDialog = (dialog, focusTarget) => {
  dialog.returnFocus = document.activeElement;
  if (!dialog.open) dialog.showModal();
  const target = focusTarget || dialog.querySelector('input, textarea, select, button.primary, button');
  if (target) target.focus();
};
Q.closeDialog = (dialog) => {
  if (dialog.open) dialog.close();
};
Q.initDialogs = () => {
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('click', (event) => {
      if (event.target.closest('[data-close]')) Q.closeDialog(dialog);
    });
    dialog.addEventListener('close', () => {
      const back = dialog.returnFocus;
      if (back && document.contains(back) && typeof back.focus === 'function') back.focus();
    });
  }
};

// Asks before something is deleted; answers true when the user agreed.
Q.confirm = (title, text, okLabel) =>
  new Promise((resolve) => {
    const dialog = Q.$('confirm-dialog');
    Q.$('confirm-title').textContent = title;
    Q.$('confirm-text').textContent = text;
    Q.$('confirm-ok').textContent = okLabel || 'Delete';
    const form = Q.$('confirm-form');
    let agreed = false;
    const onSubmit = (event) => {
      event.preventDefault();
      agreed = true;
      dialog.close();
    };
    form.addEventListener('submit', onSubmit);
    dialog.addEventListener(
      'close',
      () => {
        form.removeEventListener('submit', onSubmit);
        resolve(agreed);
      },
      { once: true });
    Q.openDialog(dialog, Q.$('confirm-cancel'));
  });

// Paging state of a list: page size from the settings, total when the host counts. The
// controls come from the page's one pager template, placed where `prefix`-pager stands.
Q.pager = (prefix, onChange) => {
  const state = { offset: 0, limit: 12, total: null, shown: 0 };
  const place = Q.$(prefix + '-pager');
  place.replaceChildren(Q.$('pager-template').content.cloneNode(true));
  for (const part of place.querySelectorAll('[data-part]')) part.id = prefix + '-' + part.dataset.part;
  const prev = Q.$(prefix + '-prev');
  const next = Q.$(prefix + '-next');
  const info = Q.$(prefix + '-page-info');
  prev.addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - state.limit);
    onChange();
  });
  next.addEventListener('click', () => {
    state.offset += state.limit;
    onChange();
  });
  state.render = () => {
    const page = Math.floor(state.offset / state.limit) + 1;
    if (state.total === null) {
      info.textContent = 'Page ' + page;
      next.disabled = state.shown < state.limit;
    } else {
      const pages = Math.max(1, Math.ceil(state.total / state.limit));
      const first = state.total === 0 ? 0 : state.offset + 1;
      const last = state.offset + state.shown;
      info.textContent = 'Page ' + page + ' of ' + pages + ' (' + first + '\u2013' + last + ' of ' + state.total + ')';
      next.disabled = state.offset + state.limit >= state.total;
    }
    prev.disabled = state.offset === 0;
  };
  return state;
};

// Column headers that sort: a click on the same column turns the direction round.
Q.sorter = (table, initial, onChange) => {
  const state = { by: initial.by, dir: initial.dir };
  const headers = table.querySelectorAll('th[data-sort]');
  state.render = () => {
    for (const th of headers) {
      if (th.dataset.sort === state.by) th.setAttribute('aria-sort', state.dir === 'ASC' ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
  };
  for (const th of headers) {
    th.querySelector('button').addEventListener('click', () => {
      if (state.by === th.dataset.sort) state.dir = state.dir === 'ASC' ? 'DESC' : 'ASC';
      else {
        state.by = th.dataset.sort;
        state.dir = 'ASC';
      }
      state.render();
      onChange();
    });
  }
  state.render();
  return state;
};

// Waits until the user stops typing before a search runs.
Q.debounce = (fn, ms) => {
  let timer = null;
  const run = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
  run.cancel = () => clearTimeout(timer);
  return run;
};

// Selection boxes of a list: the header box selects the page; `onChange` gets the ids.
Q.selection = (selectAll, body, onChange) => {
  const ids = () => [...body.querySelectorAll('input[type=checkbox][data-id]:checked')].map((box) => Number(box.dataset.id));
  const update = () => {
    const boxes = body.querySelectorAll('input[type=checkbox][data-id]');
    const chosen = ids();
    selectAll.checked = boxes.length > 0 && chosen.length === boxes.length;
    selectAll.indeterminate = chosen.length > 0 && chosen.length < boxes.length;
    onChange(chosen);
  };
  selectAll.addEventListener('change', () => {
    for (const box of body.querySelectorAll('input[type=checkbox][data-id]')) box.checked = selectAll.checked;
    update();
  });
  body.addEventListener('change', (event) => {
    if (event.target.matches('input[type=checkbox][data-id]')) update();
  });
  return { ids, update };
};

// A list screen (jobs, vendors): paging, sortable headers, the search field, the selection
// boxes with their "Delete selected" button, and loading in which only the newest request
// draws. `options`: fetch (the host method), sort ({by, dir}), render(items, search).
Q.listScreen = (prefix, options) => {
  const list = { seq: 0 };
  list.body = Q.$(prefix + '-body');
  list.pager = Q.pager(prefix, () => list.load());
  const fromStart = () => {
    list.pager.offset = 0;
    list.load();
  };
  list.sorter = Q.sorter(Q.$(prefix + '-table'), options.sort, fromStart);
  const remove = Q.$(prefix + '-delete-selected');
  list.selection = Q.selection(Q.$(prefix + '-select-all'), list.body, (ids) => {
    remove.disabled = ids.length === 0;
    remove.textContent = ids.length ? 'Delete selected (' + ids.length + ')' : 'Delete selected';
  });
  const field = Q.$(prefix + '-search');
  const search = Q.debounce(fromStart, 300);
  field.addEventListener('input', search);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      search.cancel();
      fromStart();
    }
  });

  // The body says it is busy until the newest request has drawn.
  list.load = async () => {
    list.seq += 1;
    const seq = list.seq;
    list.body.setAttribute('aria-busy', 'true');
    try {
      await list.loadNow(seq);
    } finally {
      if (seq === list.seq) list.body.removeAttribute('aria-busy');
    }
  };
  list.loadNow = async (seq) => {
    const text = field.value.trim() ? field.value : null;
    const record = await Q.call(options.fetch, list.pager.limit, list.pager.offset, text, list.sorter.by, list.sorter.dir);
    // Only the newest request draws: an older answer that arrives late is dropped.
    if (seq !== list.seq) return;
    if (!record.success) {
      Q.notice(prefix + '-message', 'error', Q.failure(record));
      return;
    }
    const items = Array.isArray(record.data) ? record.data : [];
    const total = typeof record.total_count === 'number' ? record.total_count : null;
    // A page emptied by deletions falls back to the last page that has rows.
    if (items.length === 0 && list.pager.offset > 0) {
      const back = total === null ? list.pager.offset - list.pager.limit : Math.floor((total - 1) / list.pager.limit) * list.pager.limit;
      const offset = Math.max(0, Math.min(back, list.pager.offset - list.pager.limit));
      list.pager.offset = offset;
      await list.loadNow(seq);
      return;
    }
    list.pager.total = total;
    list.pager.shown = items.length;
    list.pager.render();
    list.draw(items, text);
    list.selection.update();
  };
  // A redraw keeps the keyboard focus on the same control of the same row (the one with the
  // same data-focus-key). `list.focusNext` names the control that takes a focus that is
  // nowhere after the next redraw (a new job's Convert). Focus elsewhere stays where it is.
  list.focusNext = null;
  list.draw = (items, text) => {
    const active = document.activeElement;
    const kept = active && active !== document.body && list.body.contains(active) ? active.dataset.focusKey : null;
    const wanted = list.focusNext;
    list.focusNext = null;
    options.render(items, text);
    const key = kept || (Q.focusLost() ? wanted : null);
    if (!key || !Q.focusLost()) return;
    const target = [...list.body.querySelectorAll('[data-focus-key]')].find((node) => node.dataset.focusKey === key);
    if (!target) return;
    // A control that is off now hands the focus to the first one of its row that is on.
    const row = target.closest('tr');
    const focusable = target.disabled ? row && row.querySelector('button:not(:disabled), input:not(:disabled)') : target;
    if (focusable) focusable.focus();
  };
  // Nothing of the last user's list stays.
  list.forget = () => {
    list.seq += 1;
    list.focusNext = null;
    search.cancel();
    list.body.replaceChildren();
    list.body.removeAttribute('aria-busy');
    field.value = '';
    list.pager.offset = 0;
    Q.clearNotice(prefix + '-message');
  };
  return list;
};

// Job statuses as the screen logic names and colours them.
Q.STATUS = {
  uploaded: { label: 'Uploaded', color: '#FFC107' },
  missing_vendors: { label: 'Missing Vendor Details', color: '#FF6200' },
  validation_failed: { label: 'Validation Failed', color: '#F44336' },
  converted: { label: 'Converted', color: '#4CAF50' },
  notified: { label: 'Notified', color: '#2196F3' },
  failed: { label: 'Failed', color: '#F44336' },
  notification_failed: { label: 'Notification Failed', color: '#F44336' },
  export_failed: { label: 'Export Failed', color: '#F44336' },
};
Q.statusLabel = (status) => {
  const known = Object.prototype.hasOwnProperty.call(Q.STATUS, status) ? Q.STATUS[status] : null;
  if (known) return known.label;
  // Any other status: each run of letters begins with a capital.
  return Q.text(status).replace(/[A-Za-z]+/g, (run) => run.charAt(0).toUpperCase() + run.slice(1).toLowerCase());
};
Q.statusColor = (status) => {
  const known = Object.prototype.hasOwnProperty.call(Q.STATUS, status) ? Q.STATUS[status] : null;
  return known ? known.color : '#757575';
};
Q.statusBadge = (status) => {
  const color = Q.statusColor(status);
  // Yellow needs dark text to stay readable.
  const badge = Q.el('span', { class: 'badge' + (color === '#FFC107' ? ' dark-text' : ''), text: Q.statusLabel(status) });
  badge.style.backgroundColor = color;
  badge.dataset.status = Q.text(status);
  return badge;
};

// A stored time stamp shown in the user's own way, as its day and its time (a line may
// break between them, never inside one); the stored text when it does not read.
Q.whenParts = (value) => {
  const text = Q.text(value);
  if (!text) return [];
  const parsed = new Date(text.includes('T') ? text : text.replace(' ', 'T'));
  if (Number.isNaN(parsed.getTime())) return [text];
  return [parsed.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' }),
    parsed.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })];
};
Q.whenCell = (value) => Q.el('td', { class: 'when' },
  Q.whenParts(value).flatMap((part, i) => [i ? ' ' : null, Q.el('span', { class: 'nowrap', text: part })]));

// The bare Base64 text of a dropped file (the bridge takes no data: prefix).
Q.fileBase64 = (file) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error || new Error('The file could not be read'));
    reader.readAsDataURL(file);
  });

// A dropped file's content for the host, or null: a file that cannot be read or is empty
// is refused in `area` with `refusal` ("Not uploaded") and its name.
Q.droppedContent = async (file, area, refusal) => {
  let data;
  try {
    data = await Q.fileBase64(file);
  } catch (e) {
    Q.notice(area, 'error', refusal + ': ' + file.name + ': ' + (e && e.message ? e.message : String(e)));
    return null;
  }
  if (!data) {
    Q.notice(area, 'error', refusal + ': ' + file.name + ' is empty.');
    return null;
  }
  return data;
};

// One of the desktop's choosers (open_file_dialog, save_file_dialog, open_folder_dialog)
// with its arguments. A chooser that fails is said in `area`; a cancel says nothing. Answers
// the chosen path, or null.
Q.choosePath = async (chooser, args, area) => {
  const record = await Q.call(chooser, ...args);
  if (!record.success) {
    Q.notice(area, 'error', Q.failure(record));
    return null;
  }
  return Q.text(chooser === 'open_folder_dialog' ? record.folder_path : record.file_path) || null;
};
// Hands the chosen path to `use` and answers what it answers; after a cancel or a failed
// chooser nothing more happens.
Q.withChosenPath = async (chooser, args, area, use) => {
  const path = await Q.choosePath(chooser, args, area);
  return path === null ? undefined : use(path);
};

// The last part of a path: the file's own name.
Q.baseName = (path) => Q.text(path).split(/[\\/]/).pop();

// The extension of a file name, lower-cased, with its dot ("" when there is none).
Q.extension = (name) => {
  const base = Q.baseName(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot).toLowerCase() : '';
};

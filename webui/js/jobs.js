// The job screen: upload, convert, view the EFT file, send the notices, delete; search,
// sort and page the history.
'use strict';

const Jobs = {};

Jobs.EFT_FIELDS = [
  'Debit/credit', 'Transaction code', 'Amount', 'Due date', 'Memo 2 (Sundry data)', 'Receiver name',
  'Memo 1 (Cross reference)', 'Receiver bank number', 'Receiver transit number', 'Receiver account number',
];
// The fields that hold words (the memos and the name); the others are codes and numbers.
Jobs.EFT_TEXT_FIELDS = new Set([4, 5, 6]);

Jobs.init = () => {
  Q.$('csv-dialog').addEventListener('close', Jobs.clearCsv);
  Jobs.list = Q.listScreen('jobs', { fetch: 'get_jobs', sort: { by: 'timestamp', dir: 'DESC' }, render: Jobs.render });
  Jobs.body = Jobs.list.body;
  Jobs.pager = Jobs.list.pager;
  Jobs.sorter = Jobs.list.sorter;
  Jobs.selection = Jobs.list.selection;
  Q.$('jobs-upload').addEventListener('click', () => Jobs.uploadChosen());
  Q.$('jobs-open-folder').addEventListener('click', () => Jobs.openFolder());
  Q.$('jobs-delete-selected').addEventListener('click', () => Jobs.deleteSelected());
};

// Notices go out only after a connection test passed in Settings; the host says whether one has.
Jobs.smtpReady = false;
Jobs.show = async () => {
  Jobs.pager.limit = App.pageSize('jobs_per_page', 12);
  Jobs.body.setAttribute('aria-busy', 'true');  // the rows drawn next depend on this answer too
  const ready = await Q.call('is_smtp_configured');
  Jobs.smtpReady = ready.success === true && ready.configured === true;
  await Jobs.load();
};

Jobs.forget = () => {
  Jobs.list.forget();
  Jobs.clearCsv();
  Jobs.smtpReady = false;
};

Jobs.load = () => Jobs.list.load();

Jobs.render = (jobs, search) => {
  const rows = [];
  if (jobs.length === 0) {
    rows.push(Q.el('tr', {}, Q.el('td', { colspan: 5, class: 'empty',
      text: search ? 'No job matches this search.' : 'No jobs yet. Upload a payment report workbook to start.' })));
  }
  for (const job of jobs) rows.push(...Jobs.rows(job));
  Jobs.body.replaceChildren(...rows);
};

Jobs.actionButton = (label, runningKey, runningLabel, handler, extra) => {
  const running = runningKey && Q.isRunning(runningKey);
  const button = Q.el('button', Object.assign({ type: 'button', text: running ? runningLabel : label }, extra || {}));
  if (running) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
  }
  button.addEventListener('click', () => handler(button));
  return button;
};

// "Send notices", for a job whose EFT file is made. Without a passed connection test the
// button stays off and says beside it what is missing.
Jobs.NOTIFY_NEEDS_TEST = 'Needs a passed e-mail connection test in Settings.';
Jobs.notifyButton = (id, name, status) => {
  const sendable = status === 'converted' || status === 'notification_failed';
  const blocked = sendable && !Jobs.smtpReady;
  const button = Jobs.actionButton('Send notices', 'notify:' + id, 'Sending\u2026', (b) => Jobs.notify(id, name, b), {
    'aria-label': 'Send the payment notices of ' + name,
    'data-focus-key': 'notify:' + id,
    disabled: !sendable || blocked,
    'aria-describedby': blocked ? 'jobs-notify-hint-' + id : null,
  });
  if (!blocked) return button;
  return Q.el('span', { class: 'blocked-action' }, button,
    Q.el('span', { class: 'hint action-hint', id: 'jobs-notify-hint-' + id, text: Jobs.NOTIFY_NEEDS_TEST }));
};

Jobs.rows = (job) => {
  const id = job.id;
  const name = Q.text(job.filename !== undefined ? job.filename : job.input_filename) || 'Job ' + id;
  const status = Q.text(job.status) || 'uploaded';
  const converted = status === 'converted' || status === 'notified' || status === 'validation_failed';
  // Two groups of two: on a narrow window they stand in two lines, never four.
  const actions = Q.el('td', { class: 'cell-actions' },
    Q.el('span', { class: 'action-group' },
      Jobs.actionButton('Convert', 'convert:' + id, 'Converting\u2026', (b) => Jobs.convert(id, name, b),
        { 'aria-label': 'Convert ' + name, 'data-focus-key': 'convert:' + id,
          class: status === 'uploaded' || status === 'missing_vendors' ? 'primary' : null }),
      Jobs.actionButton('View CSV', null, null, () => Jobs.viewCsv(id, name),
        { 'aria-label': 'View the EFT file of ' + name, 'data-focus-key': 'view:' + id, disabled: !converted })),
    Q.el('span', { class: 'action-group' },
      Jobs.notifyButton(id, name, status),
      Jobs.actionButton('Delete', null, null, () => Jobs.remove(id, name),
        { class: 'danger', 'aria-label': 'Delete ' + name, 'data-focus-key': 'delete:' + id })));
  const row = Q.el('tr', { dataset: { jobId: Q.text(id), status } },
    Q.el('td', { class: 'select' }, Q.el('input', { type: 'checkbox', 'data-id': Q.text(id), 'data-focus-key': 'select:' + id, 'aria-label': 'Select ' + name })),
    Q.el('td', {}, Q.el('div', { class: 'name', text: name })),
    Q.whenCell(job.created_at !== undefined ? job.created_at : job.timestamp),
    Q.el('td', {}, Q.statusBadge(status)),
    actions);
  const result = [row];
  const errors = Q.text(job.errors);
  if (errors) {
    const detail = Q.el('td', { colspan: 5 }, Q.el('pre', { class: 'errors', text: errors }));
    if (status === 'missing_vendors') {
      detail.append(Q.el('div', { class: 'actions' },
        Q.el('button', { type: 'button', text: 'Open Vendors', onclick: () => App.go('vendors') })));
    }
    result.push(Q.el('tr', { class: 'detail', dataset: { detailOf: Q.text(id) } }, detail));
  }
  return result;
};

Jobs.uploadChosen = async () => {
  await Q.busy('upload', Q.$('jobs-upload'), 'Uploading\u2026', () =>
    Q.withChosenPath('open_file_dialog', ['Select payment report', null], 'jobs-message', async (path) => {
      await Jobs.afterUpload(await Q.call('upload_file', path, null), Q.baseName(path));
    }));
};

Jobs.uploadDropped = async (file) => {
  await Q.busy('upload', Q.$('jobs-upload'), 'Uploading\u2026', async () => {
    const data = await Q.droppedContent(file, 'jobs-message', 'Not uploaded');
    if (data === null) return;
    await Jobs.afterUpload(await Q.call('upload_file_content', data, file.name), file.name);
  });
};

// The new job shows first, and a focus that is nowhere goes to its Convert button.
Jobs.afterUpload = async (record, name) => {
  if (record.success) {
    Q.notice('jobs-message', 'ok', 'Uploaded ' + name + '. Convert it to make the EFT file.');
    if (record.job_id !== null && record.job_id !== undefined) Jobs.list.focusNext = 'convert:' + record.job_id;
    Jobs.pager.offset = 0;
    Jobs.sorter.by = 'timestamp';
    Jobs.sorter.dir = 'DESC';
    Jobs.sorter.render();
  } else {
    Q.notice('jobs-message', 'error', Q.failure(record));
  }
  await Jobs.load();
};

Jobs.convert = async (id, name, button) => {
  await Q.busy('convert:' + id, button, 'Converting\u2026', async () => {
    Q.notice('jobs-message', 'info', 'Converting ' + name + '\u2026');
    const record = await Q.call('convert_job', id);
    if (record.success) Q.notice('jobs-message', 'ok', name + ': ' + Q.text(record.message));
    else Q.notice('jobs-message', 'error', name + ': ' + Q.failure(record));
  });
  Jobs.list.focusNext = 'convert:' + id;
  await Jobs.load();
};

Jobs.notify = async (id, name, button) => {
  await Q.busy('notify:' + id, button, 'Sending\u2026', async () => {
    Q.notice('jobs-message', 'info', 'Sending the payment notices of ' + name + '\u2026');
    const record = await Q.call('notify_job', id);
    const failed = Array.isArray(record.failed_vendors) ? record.failed_vendors : [];
    const items = failed.map((entry) => Q.text(entry && entry.name) + ': ' + Q.text(entry && entry.error));
    Q.notice('jobs-message', record.success ? (items.length ? 'info' : 'ok') : 'error',
      name + ': ' + (record.success ? Q.text(record.message) : Q.failure(record)), items);
  });
  Jobs.list.focusNext = 'notify:' + id;
  await Jobs.load();
};

// A tiny CSV reader for the view: quoted fields, doubled quotes, LF or CRLF.
Jobs.parseCsv = (text) => {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i += 1; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i += 1;
      row.push(field); rows.push(row); row = []; field = '';
    } else field += c;
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows;
};

Jobs.viewCsv = async (id, name) => {
  const record = await Q.call('view_csv', id);
  if (!record.success) {
    Q.notice('jobs-message', 'error', name + ': ' + Q.failure(record));
    return;
  }
  const text = Q.text(record.csv_content);
  const rows = Jobs.parseCsv(text);
  Q.$('csv-dialog-title').textContent = 'EFT file of ' + name;
  // The amount field holds whole cents.
  const cents = rows.reduce((sum, cells) => sum + (/^\d+$/.test(cells[2] || '') ? Number(cells[2]) : 0), 0);
  const total = (cents / 100).toLocaleString('en-CA', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  Q.$('csv-summary').textContent = (rows.length === 1 ? '1 payment record' : rows.length + ' payment records') + ', total ' + total + '.';
  Q.$('csv-head').replaceChildren(...Jobs.EFT_FIELDS.map((field) => Q.el('th', { scope: 'col', text: field })));
  Q.$('csv-body').replaceChildren(...rows.map((cells) => Q.el('tr', {},
    cells.map((cell, i) => Q.el('td', { class: Jobs.EFT_TEXT_FIELDS.has(i) ? null : 'num', text: cell })))));
  Q.$('csv-raw').textContent = text;
  Q.openDialog(Q.$('csv-dialog'), Q.$('csv-dialog').querySelector('footer button'));
};

// The view holds clear account numbers: nothing of it stays once it is closed.
Jobs.clearCsv = () => {
  Q.$('csv-dialog-title').textContent = 'EFT file';
  Q.$('csv-summary').textContent = '';
  Q.$('csv-head').replaceChildren();
  Q.$('csv-body').replaceChildren();
  Q.$('csv-raw').textContent = '';
};

Jobs.remove = async (id, name) => {
  if (!(await Q.confirm('Delete this job?', 'The job ' + name + ' and its exported EFT file will be deleted.'))) return;
  const record = await Q.call('delete_job', id);
  Q.report('jobs-message', record);
  await Jobs.load();
};

Jobs.deleteSelected = async () => {
  const ids = Jobs.selection.ids();
  if (ids.length === 0) return;
  const what = ids.length === 1 ? 'the selected job' : 'the ' + ids.length + ' selected jobs';
  if (!(await Q.confirm('Delete jobs?', 'Delete ' + what + ' and their exported EFT files?'))) return;
  const record = await Q.call('delete_jobs', ids);
  Q.report('jobs-message', record);
  await Jobs.load();
};

Jobs.openFolder = async () => {
  const record = await Q.call('open_export_folder');
  Q.report('jobs-message', record);
};

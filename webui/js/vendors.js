// The vendor screen: the vendor book with search, sort and paging, add and edit with the
// validation messages beside the form, delete, and the vendor CSV import and export.
'use strict';

const Vendors = {};

Vendors.CSV_FILES = [['CSV files', '*.csv'], ['All files', '*.*']];

Vendors.FIELDS = ['name', 'email', 'contact_name', 'institution_number', 'transit_number', 'account_number', 'notes'];

// Which field a validation message speaks of, so the field can be marked.
Vendors.MESSAGE_FIELDS = [
  [/vendor name|Vendor '/i, 'name'],
  [/email/i, 'email'],
  [/institution/i, 'institution_number'],
  [/transit/i, 'transit_number'],
  [/account number/i, 'account_number'],
];

Vendors.init = () => {
  Vendors.list = Q.listScreen('vendors', { fetch: 'get_vendors', sort: { by: 'name', dir: 'ASC' }, render: Vendors.render });
  Vendors.body = Vendors.list.body;
  Vendors.pager = Vendors.list.pager;
  Q.$('vendors-add').addEventListener('click', () => Vendors.openForm(null));
  Q.$('vendors-import').addEventListener('click', () => Vendors.importChosen());
  Q.$('vendors-export').addEventListener('click', () => Vendors.exportChosen());
  Q.$('vendors-delete-selected').addEventListener('click', () => Vendors.deleteSelected());
  Q.$('vendor-form').addEventListener('submit', (event) => {
    event.preventDefault();
    Vendors.save();
  });
};

Vendors.show = async () => {
  Vendors.pager.limit = App.pageSize('vendors_per_page', 50);
  await Vendors.load();
};

Vendors.forget = () => {
  Vendors.list.forget();
  Q.$('vendor-form').reset();
};

Vendors.load = () => Vendors.list.load();

Vendors.render = (vendors, search) => {
  const rows = [];
  if (vendors.length === 0) {
    rows.push(Q.el('tr', {}, Q.el('td', { colspan: 7, class: 'empty',
      text: search ? 'No vendor matches this search.' : 'No vendors yet. Add one, or import a vendor CSV file.' })));
  }
  for (const vendor of vendors) {
    const name = Q.text(vendor.name);
    const missing = !Q.text(vendor.institution_number) || !Q.text(vendor.transit_number) || !Q.text(vendor.account_number);
    rows.push(Q.el('tr', { dataset: { vendorId: Q.text(vendor.id) } },
      Q.el('td', { class: 'select' }, Q.el('input', { type: 'checkbox', 'data-id': Q.text(vendor.id), 'data-focus-key': 'select:' + vendor.id, 'aria-label': 'Select ' + name })),
      Q.el('td', {},
        Q.el('div', { class: 'name', text: name }),
        vendor.contact_name ? Q.el('div', { class: 'hint', text: vendor.contact_name }) : null,
        vendor.email ? Q.el('div', { class: 'hint narrow-only', text: vendor.email }) : null,
        missing ? Q.el('div', { class: 'hint', style: { color: '#b45309' }, text: 'Bank details missing' }) : null),
      Q.el('td', { class: 'wide-only', text: vendor.email }),
      Q.el('td', { class: 'mono', text: vendor.institution_number }),
      Q.el('td', { class: 'mono', text: vendor.transit_number }),
      Q.el('td', { class: 'mono', text: vendor.account_number }),
      Q.el('td', { class: 'cell-actions' },
        Q.el('button', { type: 'button', text: 'Edit', 'aria-label': 'Edit ' + name, 'data-focus-key': 'edit:' + vendor.id,
          onclick: () => Vendors.openForm(vendor.id) }),
        Q.el('button', { type: 'button', class: 'danger', text: 'Delete', 'aria-label': 'Delete ' + name, 'data-focus-key': 'delete:' + vendor.id,
          onclick: () => Vendors.remove(vendor.id, name) }))));
  }
  Vendors.body.replaceChildren(...rows);
};

Vendors.field = (key) => Q.$('vf-' + key);

Vendors.clearFormErrors = () => {
  Q.clearNotice('vendor-form-message');
  for (const key of Vendors.FIELDS) {
    const field = Vendors.field(key);
    field.removeAttribute('aria-invalid');
    field.removeAttribute('aria-errormessage');
  }
  for (const note of Q.$('vendor-form').querySelectorAll('.field-error')) note.remove();
};

// A refusal's line under the field it speaks of.
Vendors.markField = (key, line) => {
  const field = Vendors.field(key);
  field.setAttribute('aria-invalid', 'true');
  const id = 'vf-' + key + '-error';
  let note = Q.$(id);
  if (!note) {
    note = Q.el('p', { class: 'field-error', id });
    field.insertAdjacentElement('afterend', note);
  }
  note.textContent = note.textContent ? note.textContent + ' ' + line : line;
  field.setAttribute('aria-errormessage', id);
  return field;
};

// Add (id null) or edit. The edit form never shows the account number in clear: it stays
// as stored unless a new one is typed.
Vendors.openForm = async (id) => {
  const form = Q.$('vendor-form');
  form.reset();
  Vendors.clearFormErrors();
  Vendors.editing = null;
  const hint = Q.$('vf-account-hint');
  if (id === null) {
    Q.$('vendor-dialog-title').textContent = 'Add vendor';
    hint.textContent = '';
    Vendors.field('account_number').placeholder = '';
  } else {
    const record = await Q.call('get_vendor', id, true);
    if (!record.success) {
      Q.notice('vendors-message', 'error', Q.failure(record));
      return;
    }
    const vendor = record.data || {};
    Vendors.editing = { id, vendor };
    Q.$('vendor-dialog-title').textContent = 'Edit vendor ' + Q.shortName(vendor.name);
    for (const key of Vendors.FIELDS) if (key !== 'account_number') Vendors.field(key).value = Q.text(vendor[key]);
    const masked = Q.text(vendor.account_number);
    Vendors.field('account_number').placeholder = masked ? 'unchanged (' + masked + ')' : '';
    hint.textContent = masked ? 'Leave empty to keep the stored account number.' : 'No account number is stored.';
  }
  Q.openDialog(Q.$('vendor-dialog'), Vendors.field('name'));
};

Vendors.formData = () => {
  const data = {};
  for (const key of Vendors.FIELDS) data[key] = Vendors.field(key).value;
  if (!Vendors.editing) return data;
  // Edit: send only what changed; the account number only when a new one was typed.
  const changed = {};
  const stored = Vendors.editing.vendor;
  for (const key of Vendors.FIELDS) {
    if (key === 'account_number') {
      if (data[key] !== '') changed[key] = data[key];
    } else if (data[key] !== Q.text(stored[key])) changed[key] = data[key];
  }
  return changed;
};

Vendors.showFormErrors = (text) => {
  const lines = text.split('\n').filter((line) => line.trim());
  Q.notice('vendor-form-message', 'error', lines.length > 1 ? 'Please correct these fields:' : lines[0] || text,
    lines.length > 1 ? lines : null);
  let first = null;
  for (const line of lines) {
    for (const [pattern, key] of Vendors.MESSAGE_FIELDS) {
      if (pattern.test(line)) {
        const field = Vendors.markField(key, line);
        first = first || field;
        break;
      }
    }
  }
  (first || Vendors.field('name')).focus();
};

Vendors.save = async () => {
  Vendors.clearFormErrors();
  await Q.busy('vendor-save', Q.$('vendor-save'), 'Saving\u2026', async () => {
    const data = Vendors.formData();
    let record;
    if (Vendors.editing) {
      if (Object.keys(data).length === 0) {
        Q.closeDialog(Q.$('vendor-dialog'));
        return;
      }
      record = await Q.call('update_vendor', Vendors.editing.id, data);
    } else {
      record = await Q.call('add_vendor', data);
    }
    if (!record.success) {
      Vendors.showFormErrors(Q.failure(record));
      return;
    }
    Q.closeDialog(Q.$('vendor-dialog'));
    Q.notice('vendors-message', 'ok', Q.text(record.message) || 'Saved.');
    await Vendors.load();
  });
};

Vendors.remove = async (id, name) => {
  if (!(await Q.confirm('Delete this vendor?', 'The vendor ' + Q.shortName(name) + ' and its bank details will be deleted.'))) return;
  const record = await Q.call('delete_vendor', id);
  Q.report('vendors-message', record);
  await Vendors.load();
};

Vendors.deleteSelected = async () => {
  const ids = Vendors.list.selection.ids();
  if (ids.length === 0) return;
  const what = ids.length === 1 ? 'the selected vendor' : 'the ' + ids.length + ' selected vendors';
  if (!(await Q.confirm('Delete vendors?', 'Delete ' + what + ' and their bank details?'))) return;
  const record = await Q.call('delete_vendors', ids);
  Q.report('vendors-message', record);
  await Vendors.load();
};

// The outcome of an import. The host's message lists the first ten errors; a longer list
// is shown whole.
Vendors.reportImport = (record) => {
  const stats = record.stats && typeof record.stats === 'object' ? record.stats : null;
  const errors = stats && Array.isArray(stats.errors) ? stats.errors.map(Q.text) : [];
  let text = record.success ? Q.text(record.message) : Q.failure(record);
  let items = null;
  if (errors.length > 10) {
    text = text.split('\n')[0] + '\n\nErrors (' + errors.length + '):';
    items = errors;
  }
  Q.notice('vendors-message', record.success ? (errors.length ? 'info' : 'ok') : 'error', text, items);
};

Vendors.importChosen = async () => {
  await Q.busy('vendor-import', Q.$('vendors-import'), 'Importing\u2026', () =>
    Q.withChosenPath('open_file_dialog', ['Select vendor CSV file', Vendors.CSV_FILES], 'vendors-message', async (path) => {
      Q.notice('vendors-message', 'info', 'Importing vendors\u2026');
      Vendors.reportImport(await Q.call('import_vendors_from_csv', path));
    }));
  await Vendors.load();
};

Vendors.importDropped = async (file) => {
  await Q.busy('vendor-import', Q.$('vendors-import'), 'Importing\u2026', async () => {
    const data = await Q.droppedContent(file, 'vendors-message', 'Not imported');
    if (data === null) return;
    Q.notice('vendors-message', 'info', 'Importing vendors from ' + file.name + '\u2026');
    Vendors.reportImport(await Q.call('import_vendors_from_csv_content', data, file.name));
  });
  await Vendors.load();
};

Vendors.exportChosen = async () => {
  await Q.busy('vendor-export', Q.$('vendors-export'), 'Exporting\u2026', () =>
    Q.withChosenPath('save_file_dialog', ['Export vendors', Vendors.CSV_FILES], 'vendors-message', async (path) => {
      Q.report('vendors-message', await Q.call('export_vendors_to_csv', path));
    }));
};

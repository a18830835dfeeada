// The settings screen: export folder, SMTP with its connection test, the notice templates
// with a preview, the report filters and columns, due dates, paging, debug logging, the
// password, the e-mail settings file, the backup and the program's folders.
'use strict';

const Settings = { loaded: {} };

// The template variables and the sample values of the preview.
Settings.VARIABLES = [
  ['vendor_name', 'Name of the vendor', 'ABC Supplies Inc.'],
  ['amount', 'Payment amount', '1,234.56'],
  ['account_last4', 'Last 4 digits of account number', '1234'],
  ['date', 'Payment date', '2025-03-05'],
  ['reference', 'Payment reference number', 'INV-12345'],
  ['sender_name', 'Sender name', 'Payment Notifier'],
  ['company_name', 'Your company name', 'Your Company Ltd.'],
];

// Fields that must hold a whole number, with their smallest value.
Settings.NUMBERS = {
  smtp_port: [1, 'The port must be a whole number from 1 to 65535.', 65535],
  filter_column_index: [0, 'The filter column must be a whole number, 0 or more.'],
  column_vendor_name_index: [0, 'The vendor name column must be a whole number, 0 or more.'],
  column_amount_index: [0, 'The amount column must be a whole number, 0 or more.'],
  column_reference_index: [0, 'The reference column must be a whole number, 0 or more.'],
  jobs_per_page: [1, 'Jobs per page must be a whole number, 1 or more.'],
  vendors_per_page: [1, 'Vendors per page must be a whole number, 1 or more.'],
  due_date_offset_days: [-3650, 'The days after today must be a whole number.'],
};

Settings.fields = () => [...Q.$('settings-form').querySelectorAll('[data-key]')];

Settings.init = () => {
  Q.$('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    Settings.save();
  });
  Q.$('settings-reload').addEventListener('click', () => Settings.show());
  Q.$('password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    Settings.changePassword();
  });
  Q.$('settings-test-smtp').addEventListener('click', () => Settings.testSmtp());
  Q.$('settings-browse-folder').addEventListener('click', () => Settings.chooseExportFolder());
  Q.$('settings-open-export').addEventListener('click', async () => Q.report('settings-message', await Q.call('open_export_folder')));
  Q.$('settings-export-email').addEventListener('click', () => Settings.exportEmail());
  Q.$('settings-import-email').addEventListener('click', () => Settings.importEmail());
  Q.$('settings-backup').addEventListener('click', () => Settings.backup(false));
  Q.$('settings-backup-to').addEventListener('click', () => Settings.backup(true));
  Q.$('settings-open-data').addEventListener('click', async () => Q.report('tools-message', await Q.call('open_data_dir')));
  Q.$('settings-open-logs').addEventListener('click', async () => Q.report('tools-message', await Q.call('open_logs_dir')));
  Q.$('set-due_date_mode').addEventListener('change', Settings.showDueFields);

  // Variables go into the template field used last.
  Settings.lastTemplate = Q.$('set-email_body_template');
  for (const id of ['set-email_subject_template', 'set-email_body_template']) {
    Q.$(id).addEventListener('focus', () => { Settings.lastTemplate = Q.$(id); });
    Q.$(id).addEventListener('input', Settings.preview);
  }
  Q.$('set-company_name').addEventListener('input', Settings.preview);
  Q.$('set-sender_name').addEventListener('input', Settings.preview);
  const vars = Q.$('template-vars');
  for (const [name, description] of Settings.VARIABLES) {
    vars.append(Q.el('button', { type: 'button', text: '{' + name + '}', title: description, 'aria-label': 'Insert ' + description,
      onclick: () => Settings.insertVariable(name) }));
  }
};

Settings.forget = () => {
  Settings.loaded = {};
  Q.$('settings-form').reset();
  Q.$('password-form').reset();
  for (const id of ['settings-message', 'save-message', 'smtp-test-result', 'password-message', 'tools-message']) Q.clearNotice(id);
  Q.$('data-dir-path').textContent = '';
  Q.$('logs-dir-path').textContent = '';
};

// The form says it is busy until the stored values are in it.
Settings.show = async () => {
  const form = Q.$('settings-form');
  form.setAttribute('aria-busy', 'true');
  try {
    await Settings.showNow();
  } finally {
    form.removeAttribute('aria-busy');
  }
};

Settings.showNow = async () => {
  Q.clearNotice('settings-message');
  Q.clearNotice('save-message');
  const record = await App.loadSettings();
  if (!record.success) {
    Q.notice('settings-message', 'error', Q.failure(record));
    return;
  }
  Settings.fill(record.data || {});
  const [data, logs] = await Promise.all([Q.call('get_data_dir'), Q.call('get_logs_dir')]);
  Q.$('data-dir-path').textContent = data.success ? Q.text(data.path) : Q.failure(data);
  Q.$('logs-dir-path').textContent = logs.success ? Q.text(logs.path) : Q.failure(logs);
};

Settings.valueOf = (field) => (field.type === 'checkbox' ? (field.checked ? 'true' : 'false') : field.value);

Settings.fill = (data) => {
  Settings.loaded = {};
  for (const field of Settings.fields()) {
    const key = field.dataset.key;
    const value = Q.text(data[key]);
    if (field.type === 'checkbox') field.checked = value === 'true';
    else if (field.tagName === 'SELECT') {
      if (![...field.options].some((option) => option.value === value) && value) {
        field.append(Q.el('option', { value, text: value }));
      }
      field.value = value;
    } else field.value = value;
    field.removeAttribute('aria-invalid');
    Settings.loaded[key] = Settings.valueOf(field);
  }
  Q.$('set-smtp_password').value = '';
  const passwordSet = data.smtp_password_set !== undefined ? Boolean(data.smtp_password_set) : Q.text(data.smtp_password) !== '';
  Settings.passwordSet = passwordSet;
  Q.$('smtp-password-state').textContent = passwordSet
    ? 'Password: set. Leave empty to keep it.'
    : 'Password: not set.';
  Settings.showDueFields();
  Settings.preview();
};

Settings.showDueFields = () => {
  const mode = Q.$('set-due_date_mode').value;
  Q.$('due-fixed-field').hidden = mode !== 'fixed';
  Q.$('due-offset-field').hidden = mode !== 'offset';
};

// Fills a template as the notices do: the double-brace form first, then the single one.
Settings.fill_template = (template, values) => {
  let result = Q.text(template);
  if (!result) return '';
  for (const [name, value] of values) result = result.split('{{' + name + '}}').join(value);
  for (const [name, value] of values) result = result.split('{' + name + '}').join(value);
  return result;
};

// Sample payment values; the sender and company names as the form holds them.
Settings.preview = () => {
  const own = { sender_name: Q.$('set-sender_name').value.trim(), company_name: Q.$('set-company_name').value.trim() };
  const values = Settings.VARIABLES.map(([name, , sample]) => [name, own[name] || sample]);
  const subject = Settings.fill_template(Q.$('set-email_subject_template').value, values);
  const body = Settings.fill_template(Q.$('set-email_body_template').value, values);
  Q.$('template-preview').textContent = 'Subject: ' + subject + '\n\n' + body;
};

Settings.insertVariable = (name) => {
  const field = Settings.lastTemplate;
  const text = '{' + name + '}';
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? field.value.length;
  field.setRangeText(text, start, end, 'end');
  field.focus();
  Settings.preview();
};

// Checks of whole numbers before anything is stored; answers the messages.
Settings.check = () => {
  const problems = [];
  for (const field of Settings.fields()) {
    field.removeAttribute('aria-invalid');
    const rule = Settings.NUMBERS[field.dataset.key];
    if (!rule || field.closest('[hidden]')) continue;
    const text = field.value.trim();
    const number = /^-?\d+$/.test(text) ? Number(text) : NaN;
    if (Number.isNaN(number) || number < rule[0] || (rule[2] !== undefined && number > rule[2])) {
      field.setAttribute('aria-invalid', 'true');
      problems.push(rule[1]);
    }
  }
  if (Q.$('set-due_date_mode').value === 'fixed' && !Q.$('set-due_date_fixed').value) {
    Q.$('set-due_date_fixed').setAttribute('aria-invalid', 'true');
    problems.push('Choose the fixed due date.');
  }
  return problems;
};

Settings.save = async () => {
  const problems = Settings.check();
  if (problems.length) {
    Q.notice('save-message', 'error', 'The settings were not saved:', problems);
    const first = Q.$('settings-form').querySelector('[aria-invalid="true"]');
    if (first) first.focus();
    return;
  }
  await Q.busy('settings-save', Q.$('settings-save'), 'Saving\u2026', async () => {
    const failures = [];
    let saved = 0;
    for (const field of Settings.fields()) {
      const key = field.dataset.key;
      const value = Settings.valueOf(field);
      if (value === Settings.loaded[key]) continue;
      const record = await Q.call('update_setting', key, value);
      if (record.success) {
        saved += 1;
        Settings.loaded[key] = value;
        if (key === 'debug_logging') {
          const logging = await Q.call('set_debug_logging', value === 'true');
          if (!logging.success) failures.push('Debug logging is stored but not switched in the running program: ' + Q.failure(logging));
        }
      } else failures.push(field.labels[0].textContent.trim() + ': ' + Q.failure(record));
    }
    const password = Q.$('set-smtp_password').value;
    if (password) {
      const record = await Q.call('update_setting', 'password', password);
      if (record.success) {
        saved += 1;
        Q.$('set-smtp_password').value = '';
        Settings.passwordSet = true;
        Q.$('smtp-password-state').textContent = 'Password: set. Leave empty to keep it.';
      } else failures.push('SMTP password: ' + Q.failure(record));
    }
    const reloaded = await App.loadSettings();
    if (!reloaded.success) failures.push('The saved settings could not be read back: ' + Q.failure(reloaded));
    if (failures.length) Q.notice('save-message', 'error', 'Some settings were not saved:', failures);
    else Q.notice('save-message', 'ok', saved ? 'Settings saved.' : 'Nothing to save: no setting was changed.');
  });
};

// Tests the SMTP values as they stand in the form, saved or not.
Settings.testSmtp = async () => {
  await Q.busy('smtp-test', Q.$('settings-test-smtp'), 'Testing\u2026', async () => {
    Q.notice('smtp-test-result', 'info', 'Testing the connection to the e-mail server\u2026');
    const values = {
      server: Q.$('set-smtp_server').value.trim(),
      port: Q.$('set-smtp_port').value.trim(),
      smtp_security: Q.$('set-smtp_security').value,
      username: Q.$('set-smtp_user').value.trim(),
      sender_name: Q.$('set-sender_name').value,
    };
    const password = Q.$('set-smtp_password').value;
    if (password) values.password = password;
    const record = await Q.call('test_smtp', values);
    if (record.success) Q.notice('smtp-test-result', 'ok', Q.text(record.message) || 'The connection test passed.');
    else Q.notice('smtp-test-result', 'error', Q.failure(record));
  });
};

Settings.chooseExportFolder = () =>
  Q.withChosenPath('open_folder_dialog', ['Select export folder'], 'settings-message', async (folder) => {
    Q.$('set-export_folder').value = folder;
    const record = await Q.call('update_setting', 'export_folder', folder);
    if (record.success) {
      Settings.loaded.export_folder = folder;
      Q.notice('settings-message', 'ok', 'Export folder set to ' + folder);
    } else Q.notice('settings-message', 'error', Q.failure(record));
  });

Settings.changePassword = async () => {
  const message = Q.$('password-message');
  const password = Q.newPassword({ password: Q.$('new-password'), confirm: Q.$('new-password-confirm') }, message);
  if (password === null) return;
  await Q.busy('password', Q.$('password-submit'), 'Changing\u2026', async () => {
    const record = await Q.call('reset_password', password);
    if (Q.report(message, record)) Q.$('password-form').reset();
  });
};

Settings.TEXT_FILES = [['Text files', '*.txt'], ['All files', '*.*']];

Settings.exportEmail = () =>
  Q.withChosenPath('save_file_dialog', ['Export e-mail settings', Settings.TEXT_FILES], 'tools-message', async (path) => {
    Q.report('tools-message', await Q.call('export_email_settings', path));
  });

Settings.importEmail = () =>
  Q.withChosenPath('open_file_dialog', ['Import e-mail settings', Settings.TEXT_FILES], 'tools-message', async (path) => {
    const record = await Q.call('import_email_settings', path);
    if (record.success) {
      await Settings.show();
      Q.notice('tools-message', 'ok', Q.text(record.message) + '. Test the connection before sending notices.');
    } else Q.notice('tools-message', 'error', Q.failure(record));
  });

Settings.backup = async (chooseFolder) => {
  let folder = null;
  if (chooseFolder) {
    folder = await Q.choosePath('open_folder_dialog', ['Select backup folder'], 'tools-message');
    if (folder === null) return;
  }
  await Q.busy('backup', Q.$(chooseFolder ? 'settings-backup-to' : 'settings-backup'), 'Backing up\u2026', async () => {
    const record = await Q.call('backup_database', folder);
    if (record.success) Q.notice('tools-message', 'ok', Q.text(record.message) + ': ' + Q.text(record.backup_path));
    else Q.notice('tools-message', 'error', Q.failure(record));
  });
};

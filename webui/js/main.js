// The page's frame: which screen shows, the settings the lists depend on, files dropped on
// the window, and the start of the page.
'use strict';

const App = {
  screen: null,
  settings: {},
  screens: {
    jobs: () => Jobs.show(),
    vendors: () => Vendors.show(),
    settings: () => Settings.show(),
    stats: () => About.showStats(),
    about: () => About.show(),
  },
};

App.showStart = () => {
  Q.$('nav').hidden = true;
  Q.$('sign-out').hidden = true;
  for (const section of document.querySelectorAll('main > .screen')) section.hidden = section.id !== 'screen-start';
  App.screen = null;
};

// After a successful sign-in: the settings the lists need, then the job screen.
// Settings that cannot be read leave the lists at their standard page sizes, and the job
// screen says so.
App.enter = async () => {
  const settings = await App.loadSettings();
  Q.$('nav').hidden = false;
  Q.$('sign-out').hidden = false;
  await App.go('jobs');
  if (!settings.success) {
    Q.notice('jobs-message', 'error', 'The settings could not be read: ' + Q.failure(settings) +
      ' The lists show their standard number of rows per page.');
  }
};

App.loadSettings = async () => {
  const record = await Q.call('get_settings');
  App.settings = record.success && record.data ? record.data : {};
  return record;
};

App.pageSize = (key, fallback) => {
  const size = Number.parseInt(Q.text(App.settings[key]).trim(), 10);
  return Number.isFinite(size) && size > 0 ? size : fallback;
};

App.go = async (name) => {
  if (!App.screens[name]) return;
  App.screen = name;
  for (const section of document.querySelectorAll('main > .screen')) section.hidden = section.id !== 'screen-' + name;
  for (const button of Q.$('nav').querySelectorAll('button')) {
    if (button.dataset.screen === name) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  Q.$('main').scrollTop = 0;
  await App.screens[name]();
};

// Sign-out leaves nothing of the last user's data on the page.
App.forget = () => {
  App.settings = {};
  Jobs.forget();
  Vendors.forget();
  Settings.forget();
  Q.clearNotice('about-message');
  for (const dialog of document.querySelectorAll('dialog')) Q.closeDialog(dialog);
};

// A dropped workbook becomes a job; a dropped CSV file is a vendor import.
App.initDrop = () => {
  const overlay = Q.$('drop-overlay');
  let depth = 0;
  const hasFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  window.addEventListener('dragenter', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    depth += 1;
    if (App.screen) overlay.hidden = false;
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  window.addEventListener('dragover', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = App.screen ? 'copy' : 'none';
  });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    if (!App.screen) return;
    App.dropped([...((event.dataTransfer && event.dataTransfer.files) || [])]);
  });
};

App.dropped = async (files) => {
  for (const file of files) {
    const ext = Q.extension(file.name);
    if (ext === '.xlsx' || ext === '.xls') {
      if (App.screen !== 'jobs') await App.go('jobs');
      await Jobs.uploadDropped(file);
    } else if (ext === '.csv') {
      if (App.screen !== 'vendors') await App.go('vendors');
      await Vendors.importDropped(file);
    } else {
      const area = App.screen === 'vendors' ? 'vendors-message' : 'jobs-message';
      if (App.screen !== 'jobs' && App.screen !== 'vendors') await App.go('jobs');
      Q.notice(area, 'error', 'Not uploaded: ' + file.name + '. Drop an Excel workbook (.xlsx, .xls) or a vendor CSV file (.csv).');
    }
  }
};

App.start = async () => {
  Q.initDialogs();
  Start.init();
  Jobs.init();
  Vendors.init();
  Settings.init();
  About.init();
  App.initDrop();
  for (const button of Q.$('nav').querySelectorAll('button')) {
    button.addEventListener('click', () => App.go(button.dataset.screen));
  }
  if (!window.quorvane || !window.quorvane.api) {
    Q.$('start-title').textContent = 'Quorvane cannot start';
    Q.notice('start-status', 'error', 'The desktop host is not available. Start the page from the Quorvane program.');
    return;
  }
  await About.loadFooter();
  // A reload keeps the sign-in of the program.
  const user = await Q.call('get_current_user');
  if (user.success) await App.enter();
  else await Start.show();
};

document.addEventListener('DOMContentLoaded', () => {
  App.start();
});

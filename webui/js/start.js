// The start of a visit: first set-up of the password, sign-in, and sign-out.
'use strict';

const Start = {};

Start.init = () => {
  Q.$('setup-form').addEventListener('submit', (event) => {
    event.preventDefault();
    Start.setup();
  });
  Q.$('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    Start.login();
  });
  Q.$('sign-out').addEventListener('click', () => Start.logout());
  Q.$('start-terms').addEventListener('click', () => About.showTermsDialog());
  Q.$('start-support').addEventListener('click', () => About.showSupportDialog());
};

// Which form the start screen shows: the host tells whether an account exists.
Start.show = async () => {
  App.showStart();
  const status = Q.$('start-status');
  const exists = await Q.call('user_exists');
  if (!exists.success) {
    Q.$('start-title').textContent = 'Quorvane cannot start';
    Q.notice(status, 'error', 'The desktop host did not answer: ' + Q.failure(exists));
    return;
  }
  Q.clearNotice(status);
  const first = !exists.user_exists;
  Q.$('start-title').textContent = first ? 'First start: choose your password' : 'Sign in';
  Q.$('setup-form').hidden = !first;
  Q.$('login-form').hidden = first;
  const field = Q.$(first ? 'setup-password' : 'login-password');
  field.focus();
};

Start.setup = async () => {
  const message = Q.$('setup-message');
  const password = Q.newPassword({ password: Q.$('setup-password'), confirm: Q.$('setup-confirm') }, message);
  if (password === null) return;
  await Q.busy('setup', Q.$('setup-submit'), 'Creating\u2026', async () => {
    const created = await Q.call('reset_password', password);
    if (!created.success) {
      Q.notice(message, 'error', Q.failure(created));
      return;
    }
    // The account keeps the password without surrounding blanks.
    const signed = await Q.call('login', 'admin', password.trim());
    if (!signed.success) {
      Q.notice(message, 'error', Q.failure(signed));
      return;
    }
    Q.$('setup-password').value = '';
    Q.$('setup-confirm').value = '';
    Q.clearNotice(message);
    await App.enter();
  });
};

Start.login = async () => {
  const message = Q.$('login-message');
  const field = Q.$('login-password');
  if (!field.value) {
    field.setAttribute('aria-invalid', 'true');
    Q.notice(message, 'error', 'Enter your password.');
    field.focus();
    return;
  }
  await Q.busy('login', Q.$('login-submit'), 'Signing in\u2026', async () => {
    const record = await Q.call('login', 'admin', field.value);
    if (!record.success) {
      field.setAttribute('aria-invalid', 'true');
      Q.notice(message, 'error', Q.failure(record));
      field.select();
      field.focus();
      return;
    }
    field.value = '';
    field.removeAttribute('aria-invalid');
    Q.clearNotice(message);
    await App.enter();
  });
};

// Nothing of the visit stays on the page from the click on: answers still on their way
// belong to the visit that ended. The host may wait for running work before it answers.
Start.logout = async () => {
  if (Q.isRunning('logout')) return;
  Q.endSession();
  App.forget();
  App.showStart();
  Q.$('start-title').textContent = 'Signing out\u2026';
  Q.$('setup-form').hidden = true;
  Q.$('login-form').hidden = true;
  Q.notice('start-status', 'info', 'Signing out: running work finishes first\u2026');
  const record = await Q.busy('logout', null, 'Signing out\u2026', () => Q.call('logout'));
  await Start.show();
  if (record.success) {
    // The host's message says it all. Exported files it could not remove, or could not look
    // for, still hold bank numbers: that is a warning.
    const allRemoved = record.files_left === 0;
    Q.notice('start-status', allRemoved ? 'info' : 'warning', Q.text(record.message) || 'You are signed out.');
  } else {
    Q.notice('start-status', 'error', 'The sign-out did not finish: ' + Q.failure(record));
  }
};

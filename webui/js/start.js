// The start of a visit: first set-up of the password, sign-in, and sign-out.
'use strict';

const Start = {};

Start.MIN_PASSWORD = 6;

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
  const password = Q.$('setup-password').value;
  const again = Q.$('setup-confirm').value;
  Q.$('setup-password').removeAttribute('aria-invalid');
  Q.$('setup-confirm').removeAttribute('aria-invalid');
  if (password.trim().length < Start.MIN_PASSWORD) {
    Q.$('setup-password').setAttribute('aria-invalid', 'true');
    Q.notice(message, 'error', 'The password must have at least ' + Start.MIN_PASSWORD + ' characters.');
    Q.$('setup-password').focus();
    return;
  }
  if (password !== again) {
    Q.$('setup-confirm').setAttribute('aria-invalid', 'true');
    Q.notice(message, 'error', 'The two passwords are not the same.');
    Q.$('setup-confirm').focus();
    return;
  }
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

Start.logout = async () => {
  await Q.busy('logout', Q.$('sign-out'), 'Signing out\u2026', async () => {
    await Q.call('logout');
    App.forget();
    await Start.show();
    Q.notice('start-status', 'info', 'You are signed out. The exported EFT files were removed from the export folder.');
  });
};

// Statistics, the terms of service and the support information.
'use strict';

const About = {};

About.init = () => {
  Q.$('about-mail').addEventListener('click', () => About.mailSupport());
};

// The program's name and version at the foot of every screen.
About.loadFooter = async () => {
  const info = await Q.call('get_support_info');
  About.info = info.success ? info : null;
  Q.$('appfoot').textContent = info.success
    ? Q.text(info.app_name) + ' ' + Q.text(info.app_version) + ' \u00b7 Support: ' + Q.text(info.support_email)
    : 'The desktop host did not answer: ' + Q.failure(info);
};

About.mailSupport = async () => {
  const address = About.info ? Q.text(About.info.support_email) : '';
  if (!address) return;
  const record = await Q.call('open_external_url', 'mailto:' + address);
  if (record.success) Q.clearNotice('about-message');
  else Q.notice('about-message', 'error', 'The e-mail program could not be opened: ' + Q.failure(record));
};

About.show = async () => {
  Q.clearNotice('about-message');
  const [info, terms] = await Promise.all([Q.call('get_support_info'), Q.call('get_terms_of_service')]);
  if (info.success) {
    About.info = info;
    Q.$('about-app').textContent = Q.text(info.app_name) + ' ' + Q.text(info.app_version);
    Q.$('about-mail').textContent = Q.text(info.support_email);
    Q.$('about-machine').textContent = Q.text(info.machine_id);
    Q.$('about-cpus').textContent = info.cpu_count === null || info.cpu_count === undefined ? 'unknown' : Q.text(info.cpu_count);
  } else {
    Q.$('about-app').textContent = Q.failure(info);
  }
  Q.$('about-terms').textContent = terms.success ? Q.text(terms.content) : Q.failure(terms);
};

About.showInfoDialog = (title, text) => {
  Q.$('info-title').textContent = title;
  Q.$('info-text').textContent = text;
  Q.openDialog(Q.$('info-dialog'), Q.$('info-dialog').querySelector('footer button'));
};

About.showTermsDialog = async () => {
  const terms = await Q.call('get_terms_of_service');
  About.showInfoDialog('Terms of service', terms.success ? Q.text(terms.content) : Q.failure(terms));
};

About.showSupportDialog = async () => {
  const info = await Q.call('get_support_info');
  const text = info.success
    ? [
      'Program: ' + Q.text(info.app_name) + ' ' + Q.text(info.app_version),
      'Support e-mail: ' + Q.text(info.support_email),
      'Machine identifier: ' + Q.text(info.machine_id),
      'Processors: ' + (info.cpu_count === null || info.cpu_count === undefined ? 'unknown' : Q.text(info.cpu_count)),
    ].join('\n')
    : Q.failure(info);
  About.showInfoDialog('Support information', text);
};

// Seconds as hours and minutes ("2 h 05 min"), or minutes and seconds below an hour.
About.duration = (seconds) => {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours > 0) return hours + ' h ' + String(minutes).padStart(2, '0') + ' min';
  return minutes + ' min ' + String(total % 60).padStart(2, '0') + ' s';
};

About.showStats = async () => {
  const record = await Q.call('get_system_stats');
  if (!record.success) {
    Q.notice('stats-message', 'error', Q.failure(record));
    return;
  }
  Q.clearNotice('stats-message');
  const data = record.data || {};
  Q.$('stat-jobs').textContent = Q.text(data.total_jobs);
  Q.$('stat-vendors').textContent = Q.text(data.total_vendors);
  Q.$('stat-payments').textContent = Q.text(data.payments_processed_total);
  Q.$('stat-saved').textContent = About.duration(data.time_saved_seconds);
};

// Browser test of refused forms: each form of the table is filled, sent with
// one field wrong, and must come back as typed (422) with the text right
// under the wrong field, that field marked invalid and holding the focus.
// The browser's own checks are switched off first, so that the panel's
// refusal is what the page shows. Pictures of three refused forms go to
// $VELQOR_BUILD_DIR/shots/.
'use strict';

const path = require('path');
const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('forms');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const pkg = psql(db, `INSERT INTO packages (kind, name, disk_mb, max_domains, max_email_accounts, max_ftp_accounts,
                          max_email_forwarders, max_email_lists) VALUES ('customer', 'mail', 1000, 5, 5, 5, 5, 5) RETURNING id`);
  const cust = e2e.createAdmin(dsn, 'carol', 'carol@example.test');
  psql(db, `UPDATE users SET role = 'customer', package_id = '${pkg}', home_dir = '/home/carol' WHERE id = '${cust.id}'`);
  const dom = psql(db, `INSERT INTO domains (user_id, name, mail_enabled) VALUES ('${cust.id}', 'shop.test', true) RETURNING id`);
  const box = psql(db, `INSERT INTO mail_accounts (domain_id, local_part, password_hash)
                          VALUES ('${dom}', 'info', '$2b$11$${'a'.repeat(53)}') RETURNING id`);
  // A mail domain with nothing in it: the only one with a removal form.
  const spare = psql(db, `INSERT INTO domains (user_id, name, mail_enabled) VALUES ('${cust.id}', 'spare.test', true) RETURNING id`);
  const base = await e2e.startPanel(dsn, keyFile, ['-web-ipv4', '192.0.2.10', '-ns1', 'ns1.example.test',
                                                   '-ns2', 'ns2.example.test', '-panel-domain', 'panel.example.test']);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // The zone the record form needs.
  await page.goto(base + '/dns/shop.test');
  await Promise.all([page.waitForNavigation(), page.click('form[action$="/zone"] button')]);

  const forms = [
    { name: 'DNS record', url: '/dns/shop.test', form: 'form[action$="/records"]',
      fill: { '#rr-name': 'Www', '#rr-ttl': '59', '#rr-content': '192.0.2.7' }, select: { '#rr-type': 'AAAA' },
      field: 'rr-ttl', text: 'TTL must be between 60 and 86400 seconds.' },
    { name: 'forwarder', url: '/mail/forwarders', form: '#new-forwarder form',
      fill: { '#fw-local': 'Sales', '#fw-dest': 'ok@example.test\nnot an address' }, check: ['input[name="catchall"]'],
      field: 'fw-dest', text: 'not is not a valid address.' },
    { name: 'automatic reply', url: '/mail/mailboxes', open: '#mailboxes details.fold > summary',
      form: '#mailboxes form[action$="/autoreply"]', check: ['#mailboxes input[name="on"]'],
      fill: { [`#subj-${box}`]: 'Away', [`#body-${box}`]: 'Back on Monday.\nRegards', [`#from-${box}`]: '2026-12-20',
              [`#until-${box}`]: '2026-12-19' },
      field: `until-${box}`, text: 'The last day is before the first day.' },
    { name: 'FTP login', url: '/ftp', form: '#new-login form', select: { '#ftp-owner': cust.id },
      fill: { '#ftp-suffix': 'Web', '#ftp-dir': 'a/../b' }, field: 'ftp-dir',
      text: 'The directory is a path inside the home, like public_html or sites/shop (no .. and no leading /).' },
    { name: 'package', url: '/packages/new', form: 'form[action="/packages/new"]',
      fill: { '#name': 'Small', '#disk_mb': '-5', '#max_sites': '3' }, field: 'disk_mb',
      text: 'Limits must be whole numbers from 0 to 100000000 (disk_mb).' },
    { name: 'new user', url: '/users/new', form: 'form[action="/users/new"]', select: { '#role': 'reseller' },
      fill: { '#username': 'BobSmith', '#email': 'not-an-address' }, field: 'email',
      text: 'Enter a valid e-mail address.' },
    { name: 'mail domain removal', url: '/mail/domains', open: '#domains details.fold > summary',
      form: `form[action="/mail/domains/${spare}/remove"]`, fill: { [`#rm-${spare}`]: 'Spare.test' },
      field: `rm-${spare}`, text: 'Type the domain name to remove it.' },
  ];

  const failures = [];
  for (const f of forms) {
    await page.goto(base + f.url);
    if (f.open) await page.click(f.open);
    for (const [sel, v] of Object.entries(f.select || {})) await page.selectOption(sel, v);
    for (const sel of f.check || []) await page.check(sel);
    for (const [sel, v] of Object.entries(f.fill || {})) await page.fill(sel, v);
    await page.$eval(f.form, form => { form.noValidate = true; });
    const [resp] = await Promise.all([page.waitForNavigation(), page.click(`${f.form} button[type="submit"]`)]);
    const bad = what => failures.push(`${f.name}: ${what}`);
    if (resp.status() !== 422) bad('answered ' + resp.status());
    const field = page.locator('#' + f.field);
    if ((await field.getAttribute('aria-invalid')) !== 'true') bad('the field is not marked invalid');
    const error = page.locator(`#${f.field}-error`);
    if ((await error.count()) !== 1 || (await error.textContent()).trim() !== f.text)
      bad('the text under the field: ' + ((await error.count()) ? await error.textContent() : 'none'));
    if ((await field.getAttribute('aria-describedby')) !== `${f.field}-error`) bad('the field does not name its text');
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    if (focused !== f.field) bad('the focus is on ' + JSON.stringify(focused));
    if (!(await error.isVisible())) bad('the text is not visible');
    for (const [sel, v] of Object.entries(f.fill || {}))
      if ((await page.inputValue(sel)) !== v) bad(`${sel} shows ${JSON.stringify(await page.inputValue(sel))}, typed ${JSON.stringify(v)}`);
    for (const [sel, v] of Object.entries(f.select || {}))
      if ((await page.inputValue(sel)) !== v) bad(`${sel} shows ${await page.inputValue(sel)}`);
    for (const sel of f.check || [])
      if (!(await page.isChecked(sel))) bad(sel + ' is no longer ticked');
    if (['automatic reply', 'package', 'mail domain removal'].includes(f.name))
      await page.screenshot({ path: path.join(e2e.BUILD, 'shots', `refused-${f.name.replace(/ /g, '-')}.png`), fullPage: true });
  }
  // Nothing refused was stored.
  if (psql(db, "SELECT count(*) FROM mail_aliases") !== '0') failures.push('a forwarder was stored');
  if (psql(db, "SELECT count(*) FROM users WHERE username ILIKE 'bobsmith'") !== '0') failures.push('a user was stored');
  if (psql(db, "SELECT reply_on FROM mail_accounts") !== 'f') failures.push('the reply was stored');
  if (psql(db, "SELECT count(*) FROM domains WHERE name = 'spare.test'") !== '1') failures.push('the domain was removed');
  if (failures.length) throw new Error(failures.join('\n'));
  // The browser notes every 422 answer on its console: those are the refusals asked for.
  const other = problems.filter(p => !p.includes('status of 422'));
  if (other.length) throw new Error(other.join('\n'));
  await e2e.finish('ok: seven refused forms come back as typed, their text under the field');
}

main().catch(e2e.fail);

// Browser test of the mail and FTP main road: an administrator adds a domain
// for mail only for a customer, creates a mailbox (its password shown once),
// a forwarder and a list, then an FTP login; the stand-in agent receives the
// mail configuration and the login list. Screenshots of every mail tab and of
// the FTP page (light and dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { psql, flash } = e2e;

async function submit(page, form) {
  await Promise.all([page.waitForNavigation(), page.click(`${form} button[type="submit"]`)]);
}

async function main() {
  const dsn = e2e.createDatabase('mail');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const pkg = psql(db, `INSERT INTO packages (kind, name, disk_mb, max_domains, max_email_accounts, max_ftp_accounts,
                          max_email_forwarders, max_email_lists) VALUES ('customer', 'mail', 1000, 5, 5, 5, 5, 5) RETURNING id`);
  const cust = e2e.createAdmin(dsn, 'carol', 'carol@example.test');
  psql(db, `UPDATE users SET role = 'customer', package_id = '${pkg}', home_dir = '/home/carol' WHERE id = '${cust.id}'`);
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // Empty tabs first (for the screenshots of empty lists).
  await page.goto(base + '/mail');
  if (!page.url().endsWith('/mail/mailboxes')) throw new Error('GET /mail went to ' + page.url());
  if (!(await page.content()).includes('No mailboxes yet.')) throw new Error('no empty mailbox list');

  // A domain for mail only, owned by the customer.
  await page.goto(base + '/mail/domains');
  await page.fill('#add-domain-name', '  Shop.Example.Test. ');
  // The only owner with mail goes as a hidden field.
  if (await page.$('#add-domain-owner')) throw new Error('an owner choice of one');
  await submit(page, '#add-domain form');
  let msg = await flash(page);
  if (!msg.startsWith('shop.example.test is added. Mail is on.')) throw new Error('add domain: ' + msg);
  if (!(await page.textContent('#domains')).includes('mail only')) throw new Error('no mail-only badge');

  // A mailbox with a made password, shown once and not cached.
  await page.goto(base + '/mail/mailboxes');
  await page.fill('#box-local', 'Info');
  const [resp] = await Promise.all([page.waitForResponse(r => r.url().endsWith('/mail/accounts/new')),
                                    page.click('#new-mailbox button[type="submit"]')]);
  await page.waitForLoadState();
  if (resp.headers()['cache-control'] !== 'no-store') throw new Error('password page may be cached');
  await page.click('#new-password .secret-box button[title="Show"]');
  const shown = (await page.textContent('code.secret')).trim();
  if (shown.length !== 20) throw new Error('password: ' + shown);
  if (!(await page.textContent('#new-password h2')).includes('Password of info@shop.example.test')) throw new Error('no card');
  const sync = ((await e2e.agentLast('mail.sync')) || {}).result.payload;
  if (!sync || !sync.accounts || sync.accounts[0].address !== 'info@shop.example.test' ||
      !/^\$2b\$11\$/.test(sync.accounts[0].hash)) throw new Error('mail.sync: ' + JSON.stringify(sync));
  // A reload of the answer asks for the tab again instead of posting the form
  // a second time, and the password is not shown again.
  const reloadAsksAgain = async (what, card) => {
    const [again] = await Promise.all([page.waitForNavigation(), page.reload()]);
    if (again.request().method() !== 'GET') throw new Error(what + ': the reload posted again');
    if (await page.$(card)) throw new Error(what + ': the password is shown a second time');
  };
  await reloadAsksAgain('mailbox', '#new-password');
  if (psql(db, "SELECT count(*) FROM mail_accounts") !== '1') throw new Error('a second mailbox after the reload');
  await page.goto(base + '/mail/mailboxes');
  if ((await page.content()).includes(shown)) throw new Error('the password is shown again');

  // The automatic reply through the Manage fold.
  await page.click('#mailboxes details.fold > summary');
  await page.check('#mailboxes input[name="on"]');
  await page.fill('#mailboxes input[name="subject"]', 'Away until Monday');
  await page.fill('#mailboxes textarea[name="body"]', 'Back on Monday.\nRegards');
  await submit(page, '#mailboxes form[action$="/autoreply"]');
  msg = await flash(page);
  if (msg !== 'info@shop.example.test answers automatically now, once a day to each sender.') throw new Error('reply: ' + msg);

  // A forwarder and a list.
  await page.goto(base + '/mail/forwarders');
  await page.fill('#fw-local', 'sales');
  await page.fill('#fw-dest', 'info@shop.example.test\nboss@example.test');
  await submit(page, '#new-forwarder form');
  msg = await flash(page);
  if (msg !== 'Mail to sales@shop.example.test goes to info@shop.example.test, boss@example.test.') throw new Error('fw: ' + msg);
  await page.goto(base + '/mail/lists');
  await page.fill('#list-local', 'team');
  await page.fill('#list-members', 'a@example.test\nb@example.test');
  await submit(page, '#new-list form');
  msg = await flash(page);
  if (msg !== 'Mail to team@shop.example.test goes to 2 members.') throw new Error('list: ' + msg);

  // An FTP login for the customer.
  await page.goto(base + '/ftp');
  await page.selectOption('#ftp-owner', cust.id);
  await page.fill('#ftp-suffix', 'web');
  await page.fill('#ftp-dir', '/public_html/');
  await submit(page, '#new-login form');
  if (!(await page.textContent('#new-password h2')).includes('Password of carol_web')) throw new Error('no FTP card');
  const ftp = ((await e2e.agentLast('ftp.sync')) || {}).result.payload;
  if (!ftp || ftp.accounts.length !== 1 || ftp.accounts[0].login !== 'carol_web' || ftp.accounts[0].dir !== 'public_html')
    throw new Error('ftp.sync: ' + JSON.stringify(ftp));
  await reloadAsksAgain('FTP login', '#new-password');
  if (psql(db, "SELECT count(*) FROM ftp_accounts") !== '1') throw new Error('a second FTP login after the reload');

  // Screenshots of every new page.
  const tabs = ['mailboxes', 'forwarders', 'lists', 'domains'].map(tab => [`mail_${tab}`, '/mail/' + tab]);
  await e2e.screenshots(page, base, db, id, [...tabs, ['ftp', '/ftp']], async (page, name) => {
    // One row opened, so that its forms are in the picture.
    if (name === 'mail_mailboxes') await page.click('#mailboxes details.fold > summary');
    if (name === 'ftp') await page.click('#logins details.fold > summary');
  });

  // Deleting a forwarder or a list asks first: dismissed, both stay; accepted,
  // they go.
  for (const [tab, sel, open, ask] of [
    ['forwarders', '#forwarders form[action$="/delete"] button', null, 'Delete the forwarder sales@shop.example.test? Mail to it is no longer passed on.'],
    ['lists', '#lists form[action$="/delete"] button', '#lists details.fold > summary', 'Delete the list team@shop.example.test with its 2 members?'],
  ]) {
    await page.goto(base + '/mail/' + tab);
    if (open) await page.click(open);
    let asked = '';
    page.once('dialog', d => { asked = d.message(); d.dismiss(); });
    await page.click(sel);
    if (asked !== ask) throw new Error(tab + ' delete asked: ' + JSON.stringify(asked));
    if (!(await page.$(sel))) throw new Error(tab + ': deleted although the question was dismissed');
    page.once('dialog', d => d.accept());
    await Promise.all([page.waitForNavigation(), page.click(sel)]);
    if (await page.$(sel)) throw new Error(tab + ': still there after the delete was confirmed');
  }

  // Deleting the login asks for its name.
  await page.goto(base + '/ftp');
  await page.click('#logins details.fold > summary');
  await page.fill('#logins input[name="confirm"]', 'carol_web');
  await submit(page, '#logins form[action$="/delete"]');
  msg = await flash(page);
  if (msg !== 'Deleted carol_web. The files stay.') throw new Error('ftp delete: ' + msg);
  if ((await e2e.agentLast('ftp.sync')).result.payload.accounts.length !== 0) throw new Error('the login is still pushed');
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: a mail-only domain, a mailbox with its reply, a forwarder, a list and an FTP login');
}

main().catch(e2e.fail);

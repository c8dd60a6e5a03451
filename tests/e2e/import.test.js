// Browser test: an administrator connects to the fixture source through the
// stand-in agent, reads its inventory and plan, starts the import and
// watches the page follow the run and its copies to their summary; the
// imported sites, zone records, mailboxes (as the stand-in's mail server
// holds them), forwarders and databases appear on their pages; then it
// disconnects, and an imported customer signs in with the password it had
// on the source.
// Screenshots of the page (not connected, the plan, the finished run; light
// and dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { audit } = require('./axe');
const { psql } = e2e;

// The fixture source (tests/fixtures/import-source/README.md), with ann's
// password hash replaced by a SHA-512 crypt hash of a password known here.
const SOURCE = { host: 'da.example.test', password: 'fixture-source-pass' };
const ANN_PASSWORD = 'legacy-password';
const ANN_HASH = '$6$saltsalt$Uy8zfSflRPgt9ICkX09SS9Trzmzwd5Dfi4dDGbbC9UUay7dCEgrwEKU9VTkBvmI7jvrmG3Zid9xfhycKU862N1';

function fixtureSource() {
  const dir = path.join(e2e.tmp, 'import-source');
  fs.cpSync(path.join(process.env.VELQOR_SOURCE_DIR, 'tests/fixtures/import-source'), dir, { recursive: true });
  const file = path.join(dir, 'inventory.json');
  const inv = JSON.parse(fs.readFileSync(file, 'utf8'));
  inv.users.find(u => u.name === 'ann').hash = ANN_HASH;
  fs.writeFileSync(file, JSON.stringify(inv, null, 1));
  return dir;
}

async function main() {
  const dsn = e2e.createDatabase('import');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  // The reseller the source's users go to, with room for them.
  const pool = psql(db, "INSERT INTO packages (kind, name, disk_mb, max_domains, max_sites, max_apps, " +
    "max_email_accounts, max_customers, max_mysql_dbs, db_engines, allow_filebrowser) VALUES " +
    "('reseller', 'Pool', 10000, 20, 20, 20, 50, 10, 10, '{mysql}', true) RETURNING id");
  psql(db, "UPDATE packages SET max_subdomains = 20, max_email_forwarders = 50 WHERE id = '" + pool + "'");
  psql(db, "INSERT INTO users (username, email, password_hash, role, package_id, home_dir, linux_uid) VALUES " +
    `('rex', 'rex@example.test', '!', 'reseller', '${pool}', '/home/rex', 5001)`);
  // Zones are made only where the panel knows its address and name server.
  const base = await e2e.startPanel(dsn, keyFile, ['-web-ipv4', '192.0.2.10', '-ns1', 'ns1.b.test', '-ns1-ip', '192.0.2.53'],
                                    ['-import-source', fixtureSource()]);
  // The accessibility check injects its script: the context bypasses the CSP.
  const { page, problems } = await e2e.openBrowser({ bypassCSP: true });
  const found = [];
  await e2e.signIn(page, base, 'ada', password);

  await page.goto(base + '/import');
  if (!(await page.$('nav a[href="/import"]'))) throw new Error('no import link in the navigation');
  if ((await page.textContent('main h1')).trim() !== 'Import from DirectAdmin') throw new Error('not the import page');
  await e2e.screenshots(page, base, db, id, [['import-connect', '/import']]);

  // Connect: the port and user are preset.
  await page.fill('#imp-host', SOURCE.host);
  await page.fill('#imp-password', SOURCE.password);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Connect and read")')]);
  const source = await page.textContent('#source');
  if (!source.includes('SHA256:')) throw new Error('no fingerprint: ' + source);
  if (!source.includes('2 users, 3 domains, 3 mailboxes')) throw new Error('inventory: ' + source);
  if (!(await page.$('#notes'))) throw new Error('the source\'s notes are not shown');
  const plan = await page.textContent('#plan');
  for (const piece of ['ann', 'bob', 'ann-shop.test', 'app :3000', 'password known', 'gets a new password'])
    if (!plan.includes(piece)) throw new Error(`the plan lacks "${piece}": ${plan}`);
  await e2e.screenshots(page, base, db, id, [['import-plan', '/import']]);
  found.push(...await audit(page, 'the plan'));

  // The run: a slow agent keeps it going long enough to watch the page reload.
  await e2e.agentControl('slow', { op: 'user.create', ms: 2500 });
  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Start the import")')]);
  if (!asked.startsWith('Import the ticked users now?')) throw new Error('question: ' + asked);
  const first = await page.textContent('#progress');
  if (!first.includes('Importing…')) throw new Error('the run is not shown as running: ' + first);
  if (await page.$('form[action="/import/close"]')) throw new Error('disconnect offered while running');
  // The page reloads itself every 4 s until the run is over.
  await page.waitForSelector('#progress h2:has-text("Import finished")', { timeout: 40000 });
  const done = await page.textContent('#progress');
  for (const piece of ['ann: customer of rex made (package DirectAdmin gold); it keeps the password it had.',
                       'bob: customer of rex made (package DirectAdmin default); it has a new password (below).',
                       'ann-shop.test: php site made; its files go in public_html.',
                       'ann-shop.test: mail on, 3 mailboxes, 1 forwarders.',
                       'ann_shop: database made with the password its site uses.',
                       'The copy is over: 9 of 9 done.', 'bob (panel)', 'sales@ann-shop.test', 'me@bob-app.test'])
    if (!done.includes(piece)) throw new Error(`the log lacks "${piece}": ${done}`);
  if ((await page.textContent('button.btn-primary[type="submit"]')).trim() !== 'Run again') throw new Error('no "Run again"');
  await e2e.screenshots(page, base, db, id, [['import-finished', '/import']]);
  found.push(...await audit(page, 'the finished run'));
  if (found.length) throw new Error(found.join('\n'));

  // What came over, on its pages.
  const pages = [
    ['/sites', ['ann-shop.test', 'blog.ann-shop.test']],
    ['/dns/ann-shop.test', ['shop-api', '192.0.2.44', 'ann-docs.hosted.test', 'mail2024._domainkey']],
    ['/mail/mailboxes', ['info@ann-shop.test', 'sales@ann-shop.test', 'ann@ann-shop.test', 'me@bob-app.test']],
    ['/mail/forwarders', ['contact@ann-shop.test', 'sales@ann-shop.test']],
    ['/databases', ['ann_shop', 'bob_app']],
  ];
  for (const [url, pieces] of pages) {
    await page.goto(base + url);
    const text = await page.textContent('main');
    for (const piece of pieces)
      if (!text.includes(piece)) throw new Error(`${url} lacks "${piece}": ${text}`);
  }
  // The mail server holds the mailboxes with the hashes they had, and the
  // copied messages are in the customer's home.
  const held = await e2e.agentState({});
  const boxes = Object.fromEntries(held.mail.accounts.map(a => [a.address, a.hash]));
  const info = JSON.parse(fs.readFileSync(path.join(process.env.VELQOR_SOURCE_DIR, 'tests/fixtures/import-source/inventory.json'), 'utf8'))
    .users[0].domains[0].mailboxes[0].hash;
  if (boxes['info@ann-shop.test'] !== info) throw new Error('info@ann-shop.test holds ' + boxes['info@ann-shop.test']);
  if (!/^\$2b\$11\$/.test(boxes['sales@ann-shop.test'] || '')) throw new Error('sales@ann-shop.test holds ' + boxes['sales@ann-shop.test']);
  if (!boxes['ann@ann-shop.test']) throw new Error('no own mailbox of ann: ' + Object.keys(boxes));
  const maildir = path.join(e2e.tmp, 'root/home/ann/mail/ann-shop.test/info/Maildir');
  if (!fs.existsSync(path.join(maildir, 'cur/1765875601.M2P101.source,S=170:2,S'))) throw new Error('the mail was not copied');
  if (fs.existsSync(path.join(maildir, 'dovecot.index'))) throw new Error('the source\'s index came along');

  // Disconnect: the passwords made go with the connection.
  await page.goto(base + '/import');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/import/close"] button')]);
  const flash = await page.textContent('.flash');
  if (!flash.includes('Disconnected from the source.')) throw new Error('flash: ' + flash);
  if ((await page.content()).includes('bob (panel)')) throw new Error('the passwords outlived the connection');
  if (!(await page.$('#imp-host'))) throw new Error('no connect form after disconnecting');
  const audits = psql(db, "SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'import.%'");
  if (audits !== 'import.connect,import.run') throw new Error('audit: ' + audits);

  // The imported customer signs in with the password it had on the source.
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'ann', ANN_PASSWORD);
  if (!page.url().startsWith(base + '/') || page.url().includes('/login')) throw new Error('ann did not sign in: ' + page.url());
  const who = (await page.textContent('details.account .menu-head strong')).trim();
  if (who !== 'ann') throw new Error('signed in as: ' + who);
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: connected, planned, ran and followed the import, disconnected; ann signed in with her old password');
}

main().catch(e2e.fail);

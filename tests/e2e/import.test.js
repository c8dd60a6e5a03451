// Browser test: an administrator connects to the fixture source through the
// stand-in agent, reads its inventory and plan, starts the import and
// watches the page follow the run to its summary, then disconnects; an
// imported customer signs in with the password it had on the source.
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
  const base = await e2e.startPanel(dsn, keyFile, [], ['-import-source', fixtureSource()]);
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
  await page.waitForSelector('#progress h2:has-text("Import finished")', { timeout: 20000 });
  const done = await page.textContent('#progress');
  for (const piece of ['ann: customer of rex made (package DirectAdmin gold); it keeps the password it had.',
                       'bob: customer of rex made (package DirectAdmin default); it has a new password (below).',
                       'Done. Nothing to copy.', 'bob (panel)'])
    if (!done.includes(piece)) throw new Error(`the log lacks "${piece}": ${done}`);
  if ((await page.textContent('button.btn-primary[type="submit"]')).trim() !== 'Run again') throw new Error('no "Run again"');
  await e2e.screenshots(page, base, db, id, [['import-finished', '/import']]);
  found.push(...await audit(page, 'the finished run'));
  if (found.length) throw new Error(found.join('\n'));

  // Disconnect: the passwords made go with the connection.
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

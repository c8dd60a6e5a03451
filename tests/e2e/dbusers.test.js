// Browser test of database users, remote access and the engines page: a
// customer adds a read-only user to a MySQL database and reveals its
// password; an administrator opens MySQL to remote networks on the engines
// page, changes a setting and restarts the engine; the customer then lists a
// network for the database. Screenshots of the pages (light and dark,
// desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { psql, submit, flash } = e2e;
const { auditPages } = require('./axe');
const dbpages = require('./dbpages');
const { shownPassword } = dbpages;

async function main() {
  const { db, admin, cara, base, page, problems } = await dbpages.start('dbusers', {
    pkg: { name: 'dbs', db_engines: '{postgresql,mysql}', max_postgresql_dbs: 3, max_mysql_dbs: 3 },
    serve: ['-web-ipv4', '192.0.2.10'],
    browser: { bypassCSP: true },
  });

  // A MySQL database through the form.
  await page.goto(base + '/databases/new');
  await page.selectOption('#db-engine', 'mysql');
  await page.fill('#db-suffix', 'shop');
  await submit(page, 'button.btn-primary[type="submit"]');
  const id = psql(db, "SELECT id FROM user_databases WHERE name = 'cara_shop'");
  const url = '/databases/' + id;

  // A read-only user; its password is shown once, then revealed again.
  await page.goto(base + url);
  await page.fill('#user-suffix', 'report');
  await page.selectOption('#user-access', 'read');
  await submit(page, '#users button[type="submit"]:text("Add user")');
  if ((await page.textContent('main h1')).trim() !== 'User created') throw new Error(await page.content());
  const pw = await shownPassword(page);
  const made = (await e2e.agentLast('db.user.create')).result.payload;
  if (made.user !== 'cara_report' || made.read_only !== true || made.password !== pw || made.database !== 'cara_shop')
    throw new Error('db.user.create: ' + JSON.stringify(made));
  await page.goto(base + url);
  if (!(await page.textContent('#users')).includes('read-only')) throw new Error('no read-only user listed');
  await submit(page, '#users form[action$="/reveal"] button');
  if ((await page.textContent('main h1')).trim() !== 'Database password') throw new Error('reveal heading');
  if (await shownPassword(page) !== pw) throw new Error('revealed another password');
  await page.goto(base + url);
  if ((await page.textContent('#remote')).includes('Address or network')) throw new Error('remote form while off');

  // The administrator opens MySQL to remote networks, changes a setting and
  // restarts the engine.
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'ada', admin.password);
  await page.goto(base + '/engines');
  await page.check('#remote-mysql');
  await submit(page, '#engine-mysql form[action$="/remote"] button');
  if (!(await flash(page)).startsWith('Remote connections are allowed for mysql')) throw new Error('switch: ' + await flash(page));
  const pushed = (await e2e.agentLast('db.remote.sync')).result.payload;
  if (pushed.engines.mysql.enabled !== true) throw new Error('db.remote.sync: ' + JSON.stringify(pushed));
  await page.fill('#set-mysql-max_connections', '300');
  await submit(page, '#engine-mysql form[action$="/settings"] button');
  if (await flash(page) !== "Saved: Connections at most. Settings marked 'restart' take effect after a restart.")
    throw new Error('settings: ' + await flash(page));
  if (!(await page.textContent('#engine-mysql')).includes('300')) throw new Error('the new value is not shown');
  await page.fill('#set-mysql-innodb_buffer_pool_size', '256');
  await submit(page, '#engine-mysql form[action$="/settings"] button');
  if (!(await page.textContent('#engine-mysql')).includes('restart needed')) throw new Error('no restart badge');
  await e2e.screenshots(page, base, db, admin.id, [['engines', '/engines']]);
  await submit(page, '#engine-mysql form[action$="/restart"] button');
  if (await flash(page) !== 'Restarted mysql.') throw new Error('restart: ' + await flash(page));
  if ((await page.textContent('#engine-mysql')).includes('restart needed')) throw new Error('still pending');
  await auditPages(page, base, db, admin.id, ['/engines']);

  // The customer lists a network for the database.
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'cara', cara.password);
  await page.goto(base + url);
  await page.fill('#remote-cidr', '203.0.113.7');
  await submit(page, '#remote button[type="submit"]:text("Allow")');
  if (await flash(page) !== '203.0.113.7/32 may now connect to cara_shop.') throw new Error('add: ' + await flash(page));
  const rules = (await e2e.agentLast('db.remote.sync')).result.payload.engines.mysql.rules;
  const rule = rules.find(r => r.name === 'cara_shop');
  if (JSON.stringify(rule) !== '{"cidrs":["203.0.113.7/32"],"name":"cara_shop","users":[{"name":"cara_report","read_only":true}]}')
    throw new Error('rule: ' + JSON.stringify(rule));
  await e2e.screenshots(page, base, db, cara.id, [['database_view-users', url]]);
  await auditPages(page, base, db, cara.id, [url]);

  const unexpected = problems.filter(p => !p.includes('status of 422'));
  if (unexpected.length) throw new Error(unexpected.join('\n'));
  await e2e.finish('ok: added and revealed a read-only user, opened MySQL, listed a network, changed a setting, restarted');
}

main().catch(e2e.fail);

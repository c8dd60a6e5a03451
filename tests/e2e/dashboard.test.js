// Browser test of the dashboard as each role: an administrator (server
// panel, the host's graphs; the setup card has its own test, setup.test.js),
// a reseller and a customer
// (tiles with meters and badges, visitors, recent activity, quick links,
// backups). Screenshots of each (light and dark, desktop and phone) go to
// $VELQOR_BUILD_DIR/shots/; nothing may be wider than a phone's screen.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;
const { auditPages } = require('./axe');

async function main() {
  const dsn = e2e.createDatabase('dashboard');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const q = sql => psql(db, sql);
  const { keyFile } = e2e.masterKey();
  const ada = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const rosa = e2e.createAdmin(dsn, 'rosa', 'rosa@example.test');
  const cleo = e2e.createAdmin(dsn, 'cleo', 'cleo@example.test');
  q(`UPDATE users SET full_name = 'Ada Lovelace' WHERE id = '${ada.id}'`);
  const resPkg = q("INSERT INTO packages (kind, name, max_sites, max_apps, max_customers, max_email_accounts, disk_mb, " +
                   "allow_filebrowser, db_engines) VALUES ('reseller', 'Partner', 50, 10, 20, 50, 100000, true, " +
                   "'{postgresql}') RETURNING id");
  q(`UPDATE users SET role = 'reseller', full_name = 'Rosa Reseller', package_id = '${resPkg}', home_dir = '/home/rosa' ` +
    `WHERE id = '${rosa.id}'`);
  const custPkg = q("INSERT INTO packages (owner_id, kind, name, max_sites, max_email_accounts, disk_mb, bandwidth_mb, " +
                    `allow_filebrowser, db_engines) VALUES ('${rosa.id}', 'customer', 'Customer gold with a long name', ` +
                    "4, 10, 1000, 2000, true, '{postgresql}') RETURNING id");
  q(`UPDATE users SET role = 'customer', full_name = 'Cleo Maria Customer', parent_id = '${rosa.id}', ` +
    `package_id = '${custPkg}', home_dir = '/home/cleo' WHERE id = '${cleo.id}'`);
  const doms = [];
  for (const name of ['shop.example.org', 'a-rather-long-subdomain-name.example-customer-domain.test', 'blog.example.org']) {
    const d = q(`INSERT INTO domains (user_id, name, docroot) VALUES ('${cleo.id}', '${name}', 'public_html') RETURNING id`);
    q(`INSERT INTO sites (domain_id, kind) VALUES ('${d}', 'static')`);
    doms.push(d);
  }
  // 95 % of the disk, 60 % of the traffic, visitors, a day of readings.
  q(`INSERT INTO quota_usage (user_id, disk_bytes, database_bytes) VALUES ('${cleo.id}', 900000000, 96000000)`);
  q(`INSERT INTO traffic_usage (user_id, domain, month, bytes) VALUES ('${cleo.id}', 'shop.example.org', ` +
    "date_trunc('month', now())::date, 1300000000)");
  q(`INSERT INTO site_stats_day SELECT '${doms[0]}', current_date - d, 40 + (d * 37) % 90, 12 + (d * 13) % 30, 0 ` +
    'FROM generate_series(0, 29) d');
  q("INSERT INTO metrics_host SELECT 'min', date_trunc('minute', now()) - m * interval '1 minute', " +
    "30 + 25 * sin(m / 90.0), 60 + 30 * sin(m / 60.0), 0.8 + sin(m / 120.0) * 0.5, 3200000000 + m * 100000, " +
    "8300000000, 0, 41000000000, 100000000000, 20000 + 15000 * sin(m / 40.0), 9000 + 4000 * cos(m / 50.0) " +
    'FROM generate_series(2, 1439) m');
  q("INSERT INTO metrics_user SELECT 'min', date_trunc('minute', now()) - m * interval '1 minute', " +
    `'${cleo.id}', 4 + 3 * sin(m / 30.0), 4 + 3 * sin(m / 30.0), 180000000, 190000000 FROM generate_series(2, 1439) m`);
  q("INSERT INTO audit_log (actor_id, effective_user_id, action, target_type, target_id, ip) VALUES " +
    `('${cleo.id}', '${cleo.id}', 'site.create', 'site', 'shop.example.org', '203.0.113.5'), ` +
    `('${rosa.id}', '${cleo.id}', 'mail.account_create', 'mail', 'info@shop.example.org', '203.0.113.6'), ` +
    `('${ada.id}', '${ada.id}', 'settings.save', '', '', '127.0.0.1')`);

  const base = await e2e.startPanel(dsn, keyFile, ['-hostname', 'host.example.test']);
  const { page, problems } = await e2e.openBrowser({ bypassCSP: true });
  const fits = async p => {
    const wide = await p.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    if (wide) throw new Error('wider than the screen: ' + p.url());
  };
  const text = async sel => (await page.$eval(sel, e => e.innerText)).replace(/\s+/g, ' ').trim();

  // The administrator: server panel, every account counted, four links.
  await e2e.signIn(page, base, 'ada', ada.password);
  if (await text('main h1') !== 'Hello, Ada') throw new Error('greeting: ' + await text('main h1'));
  const server = await text('#server');
  if (!/Host name host\.example\.test Daemon running/i.test(server)) throw new Error('server: ' + server);
  const tiles = await page.$$eval('.metric', ts => ts.map(t => t.getAttribute('aria-label')));
  if (tiles.join('|') !== 'Websites|Users|Apps') throw new Error('tiles: ' + tiles);
  if ((await page.$$('#quick li')).length !== 4) throw new Error('quick links');
  await e2e.screenshots(page, base, db, ada.id, [['dashboard-admin', '/']], fits);
  await auditPages(page, base, db, ada.id, ['/']);
  await e2e.signOut(page);

  await e2e.signIn(page, base, 'rosa', rosa.password);
  if (await text('.metric[aria-label="Users"] .tile-value') !== '1') throw new Error('reseller users');
  if (await page.$('#server')) throw new Error('a reseller sees the server panel');
  await e2e.screenshots(page, base, db, rosa.id, [['dashboard-reseller', '/']], fits);
  await auditPages(page, base, db, rosa.id, ['/']);
  await e2e.signOut(page);

  // The customer: his tiles with meters, his visitors and activity.
  await e2e.signIn(page, base, 'cleo', cleo.password);
  if (await text('main h1') !== 'Hello, Cleo') throw new Error('greeting: ' + await text('main h1'));
  if (!/^Websites 3 \/ 4 (75 % )?3 published$/.test(await text('.metric[aria-label="Websites"]'))) throw new Error('sites: ' + await text('.metric[aria-label="Websites"]'));
  if (await page.getAttribute('.metric[aria-label="Websites"] progress', 'value') !== '75') throw new Error('sites meter');
  if (!(await text('.metric[aria-label="Disk"]')).endsWith('almost full')) throw new Error('disk: ' + await text('.metric[aria-label="Disk"]'));
  if (!(await page.$('.metric[aria-label="Disk"] progress.bar-warn'))) throw new Error('no warning meter');
  if (!(await text('#activity')).includes('rosa as cleo')) throw new Error('activity: ' + await text('#activity'));
  if ((await text('#activity')).includes('settings.save')) throw new Error('the administrator\'s entry shows');
  if (!(await text('main')).includes('Visitors in the last 30 days')) throw new Error('no visitors chart');
  await Promise.all([page.waitForNavigation(), page.click('#activity a:has-text("All")')]);
  if (new URL(page.url()).pathname !== '/audit') throw new Error('All leads to ' + page.url());
  await e2e.screenshots(page, base, db, cleo.id, [['dashboard-customer', '/']], fits);
  await auditPages(page, base, db, cleo.id, ['/']);
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: the dashboard as administrator, reseller and customer');
}

main().catch(e2e.fail);

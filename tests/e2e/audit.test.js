// Browser test of the audit log's main road: a customer opens it from the
// navigation, filters it by category and period, pages keep the filter, and
// the download holds exactly the filtered entries. Screenshots of the page
// (light and dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const e2e = require('./lib');
const { psql } = e2e;
const { auditPages } = require('./axe');

async function main() {
  const dsn = e2e.createDatabase('audit');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const cleo = e2e.createAdmin(dsn, 'cleo', 'cleo@example.test');
  psql(db, `UPDATE users SET role = 'customer', home_dir = '/home/cleo' WHERE id = '${cleo.id}'`);
  const other = psql(db, "INSERT INTO users (username, email, password_hash, role) VALUES " +
                         "('otto', 'otto@example.test', 'x', 'customer') RETURNING id");
  // Forty days of cleo's entries, one site and one mail action a day (and
  // her sign-in makes one more), and someone else's that must never show.
  psql(db, "INSERT INTO audit_log (at, actor_id, effective_user_id, action, target_type, target_id, ip, details) " +
           `SELECT date_trunc('day', now()) - d * interval '1 day' + interval '10 hours', '${cleo.id}', '${cleo.id}', ` +
           "a, 'site', 'shop' || d || '.example.test', ('203.0.113.' || d)::inet, " +
           "CASE WHEN a = 'site.create' THEN jsonb_build_object('kind', 'php', 'note', '=HYPERLINK(\"x\")') ELSE '{}' END " +
           "FROM generate_series(0, 39) d, unnest(ARRAY['site.create', 'mail.account_create']) a ORDER BY d DESC, a");
  psql(db, `INSERT INTO audit_log (actor_id, effective_user_id, action) VALUES ('${other}', '${other}', 'site.delete')`);

  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser({ acceptDownloads: true, bypassCSP: true });
  await e2e.signIn(page, base, 'cleo', cleo.password);

  // The navigation leads there.
  await Promise.all([page.waitForNavigation(), page.click('aside.sidebar a[href="/audit"]')]);
  if ((await page.textContent('main h1')).trim() !== 'Audit log') throw new Error('not the audit log');
  const rows = async () => page.$$eval('main tbody tr', trs => trs.map(tr => tr.textContent.replace(/\s+/g, ' ').trim()));
  if ((await rows()).length !== 25) throw new Error('first page: ' + (await rows()).length);
  if (!(await page.textContent('.pager')).includes('Page 1 of 4 · 81 in total')) throw new Error('pager: ' + await page.textContent('.pager'));

  // Category "site" over the last 30 days (the server's calendar, here the browser's too).
  const day = n => { const d = new Date(Date.now() - n * 86400000); return new Date(d - d.getTimezoneOffset() * 60000).toISOString().slice(0, 10); };
  await page.selectOption('#audit-category', 'site');
  await page.fill('#audit-from', day(29));
  await page.fill('#audit-to', day(0));
  await Promise.all([page.waitForNavigation(), page.click('form.audit-filter button[type="submit"]')]);
  const url = new URL(page.url());
  if (url.searchParams.get('category') !== 'site' || url.searchParams.get('from') !== day(29)) throw new Error('query: ' + page.url());
  let got = await rows();
  if (got.length !== 25 || got.some(r => !r.includes('site.create'))) throw new Error('filtered: ' + got.join('\n'));
  if (!(await page.textContent('.pager')).includes('Page 1 of 2 · 30 in total')) throw new Error('filtered pager');
  await Promise.all([page.waitForNavigation(), page.click('.pager a[rel="next"]')]);
  got = await rows();
  if (got.length !== 5 || new URL(page.url()).searchParams.get('category') !== 'site') throw new Error('page 2: ' + page.url());
  // The details fold out.
  await page.click('main tbody tr details summary');
  if (!(await page.textContent('main tbody tr details pre')).includes('HYPERLINK')) throw new Error('details');

  // The download: the same thirty entries, newest first, formula-safe.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a:has-text("Download CSV")')]);
  if (!/^audit-\d{8}-\d{4}\.csv$/.test(download.suggestedFilename())) throw new Error('file: ' + download.suggestedFilename());
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.split('\n');
  if (lines[0] !== 'time,signed_in_as,acting_as,action,target,address,details') throw new Error('header: ' + lines[0]);
  if (lines.length !== 32 || lines[31] !== '') throw new Error('lines: ' + lines.length + '\n' + text.slice(0, 400));
  const body = lines.slice(1, 31);
  if (body.some(l => !l.includes(',cleo,cleo,site.create,site shop'))) throw new Error('rows: ' + body.slice(0, 3).join('\n'));
  if (!body[0].includes('site shop0.example.test') || !body[29].includes('site shop29.example.test')) throw new Error('order');
  if (body.some(l => l.includes('otto'))) throw new Error('another account\'s entry');
  if (!body[0].includes('""note"": ""=HYPERLINK(')) throw new Error('details: ' + body[0]);

  // Clear goes back to everything.
  await Promise.all([page.waitForNavigation(), page.click('a:has-text("Clear")')]);
  if (new URL(page.url()).search !== '') throw new Error('clear: ' + page.url());

  await e2e.screenshots(page, base, db, cleo.id, [['audit', '/audit'], ['audit-filtered', '/audit?category=nothing&from=2020-01-01']],
    async p => {
      const wide = await p.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
      if (wide) throw new Error('wider than the screen: ' + p.url());
    });
  await auditPages(page, base, db, cleo.id, ['/audit', '/audit?category=site&from=2020-01-01']);
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: a customer filtered the audit log by category and period, paged it and downloaded it');
}

main().catch(e2e.fail);

// Browser test of the databases' main road: a customer creates a PostgreSQL
// and a MySQL database through the form, sees each password once, reveals
// it, replaces it, downloads a dump and drops the database after typing its
// name; an administrator gives the other one to another customer.
// Screenshots of the pages (light and dark, desktop and phone) go to
// $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql, submit, flash } = e2e;
const { auditPages } = require('./axe');
const dbpages = require('./dbpages');
const { shownPassword } = dbpages;

async function main() {
  const { db, pkg, admin, cara, base, page, problems } = await dbpages.start('databases', {
    pkg: { name: 'dbs', db_engines: '{postgresql,mysql}', max_postgresql_dbs: 3, max_mysql_dbs: 3 },
    serve: ['-web-ipv4', '192.0.2.10'],
    browser: { acceptDownloads: true, bypassCSP: true },
  });
  const dave = psql(db, "INSERT INTO users (username, email, password_hash, role, home_dir, package_id) VALUES " +
                        `('dave', 'dave@example.test', 'x', 'customer', '/home/dave', '${pkg}') RETURNING id`);

  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const shoot = (name, url, who = cara.id) => e2e.screenshots(page, base, db, who, [[name, url]]);
  await shoot('databases-empty', '/databases');
  await shoot('database_form', '/databases/new');

  // Two databases through the form; each password is shown in the answer only.
  const made = {};
  for (const [engine, suffix] of [['postgresql', 'shop'], ['mysql', 'blog']]) {
    await page.goto(base + '/databases/new');
    await page.selectOption('#db-engine', engine);
    await page.fill('#db-suffix', suffix);
    const [resp] = await Promise.all([page.waitForResponse(r => r.url().endsWith('/databases/new')),
                                      page.click('button.btn-primary[type="submit"]')]);
    await page.waitForLoadState();
    if (resp.headers()['cache-control'] !== 'no-store') throw new Error('the password page may be cached');
    if ((await page.textContent('main h1')).trim() !== 'Database created') throw new Error(await page.content());
    const pw = await shownPassword(page);
    const sent = (await e2e.agentLast('db.create')).result.payload;
    if (sent.name !== 'cara_' + suffix || sent.password !== pw || pw.length !== 24)
      throw new Error('db.create: ' + JSON.stringify(sent) + ' shown ' + pw);
    if (suffix === 'shop') await page.screenshot({ path: path.join(shots, 'database_secret-light-desktop.png'), fullPage: true });
    made[suffix] = { pw, id: psql(db, `SELECT id FROM user_databases WHERE name = 'cara_${suffix}'`) };
  }
  // A refused form keeps what was typed.
  await page.goto(base + '/databases/new');
  await page.fill('#db-suffix', 'shop');
  await submit(page, 'button.btn-primary[type="submit"]');
  if ((await page.textContent('.flash-error')).trim() !== 'A database with this name already exists.') throw new Error('no refusal');
  await page.screenshot({ path: path.join(shots, 'database_form-light-desktop-error.png'), fullPage: true });

  await page.goto(base + '/databases');
  const list = await page.textContent('main');
  if (!list.includes('cara_shop') || !list.includes('cara_blog') || list.includes(made.shop.pw))
    throw new Error('list: ' + list);
  await shoot('databases', '/databases');
  const shopURL = '/databases/' + made.shop.id;
  await shoot('database_view', shopURL);
  // No serious or critical accessibility fault on the pages, in both themes
  // and sizes.
  await auditPages(page, base, db, cara.id, ['/databases', '/databases/new', shopURL]);

  // Reveal: the stored password.
  await page.goto(base + shopURL);
  await submit(page, 'form[action$="/reveal"] button');
  if ((await page.textContent('main h1')).trim() !== 'Database password') throw new Error('reveal heading');
  if (await shownPassword(page) !== made.shop.pw) throw new Error('revealed another password');

  // Replace: a new password, the one the agent got.
  await page.goto(base + shopURL);
  await submit(page, 'form[action$="/reset"] button');
  const fresh = await shownPassword(page);
  const reset = (await e2e.agentLast('db.password')).result.payload;
  if (fresh === made.shop.pw || reset.password !== fresh || reset.name !== 'cara_shop') throw new Error('reset: ' + fresh);

  // The dump as a file named after the database.
  await page.goto(base + shopURL);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('form[action$="/backup"] button')]);
  if (dl.suggestedFilename() !== 'cara_shop.sql') throw new Error('file name ' + dl.suggestedFilename());
  const dump = fs.readFileSync(await dl.path(), 'utf8');
  if (!dump.startsWith('-- postgresql dump of database cara_shop')) throw new Error('dump: ' + dump.slice(0, 80));

  // Drop: only after typing the exact name.
  await page.goto(base + shopURL);
  await page.fill('#db-confirm', 'CARA_SHOP');
  await submit(page, '#drop button[type="submit"]');
  if (await flash(page) !== 'Type the database name to confirm the deletion.') throw new Error('drop typed wrong: ' + await flash(page));
  await page.fill('#db-confirm', 'cara_shop');
  await submit(page, '#drop button[type="submit"]');
  if (await flash(page) !== 'Dropped database cara_shop.') throw new Error('drop: ' + await flash(page));
  if (new URL(page.url()).pathname !== '/databases') throw new Error('not back at the list');
  const drop = (await e2e.agentLast('db.drop')).result.payload;
  if (drop.name !== 'cara_shop' || drop.users !== null) throw new Error('db.drop: ' + JSON.stringify(drop));
  if (psql(db, "SELECT count(*) FROM user_databases WHERE name = 'cara_shop'") !== '0') throw new Error('row kept');

  // The administrator gives the other database to dave.
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'ada', admin.password);
  const blogURL = '/databases/' + made.blog.id;
  await shoot('database_view-admin', blogURL, admin.id);
  await page.goto(base + blogURL);
  await page.selectOption('#db-owner', dave);
  await submit(page, '#owner button[type="submit"]');
  if (await flash(page) !== 'cara_blog now belongs to dave. Its name, users and passwords are unchanged.')
    throw new Error('move: ' + await flash(page));
  if (psql(db, `SELECT user_id FROM user_databases WHERE id = '${made.blog.id}'`) !== dave) throw new Error('owner kept');
  await shoot('databases-admin', '/databases?q=cara', admin.id);

  const unexpected = problems.filter(p => !p.includes('status of 422'));
  if (unexpected.length) throw new Error(unexpected.join('\n'));
  await e2e.finish('ok: created two databases, revealed, replaced, downloaded and dropped one, moved the other');
}

main().catch(e2e.fail);

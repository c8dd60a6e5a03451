// What the browser tests of the database pages share: the customer cara on
// a package of database engines, signed in to the panel, and the password a
// page shows.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

// A throwaway database named after the test, the administrator ada (unless
// admin is false), the customer cara on a customer package of the columns
// pkg gives (column: value, with its name), the stand-in and the panel
// (serve: more flags), and a browser (browser: context options) signed in as
// cara that accepts what the buttons ask first. Returns { db, pkg, admin,
// cara, base, page, problems }.
async function start(name, { pkg, admin = true, serve = [], browser = {} }) {
  const dsn = e2e.createDatabase(name);
  const { keyFile } = e2e.masterKey();
  const ada = admin ? e2e.createAdmin(dsn, 'ada', 'ada@example.test') : null;
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const cols = Object.keys(pkg);
  const pkgID = psql(db, `INSERT INTO packages (kind, ${cols.join(', ')}) VALUES ` +
                         `('customer', ${cols.map(c => `'${pkg[c]}'`).join(', ')}) RETURNING id`);
  const cara = e2e.createAdmin(dsn, 'cara', 'cara@example.test');
  psql(db, `UPDATE users SET role = 'customer', package_id = '${pkgID}', home_dir = '/home/cara' WHERE id = '${cara.id}'`);
  const base = await e2e.startPanel(dsn, keyFile, serve);
  const { page, problems } = await e2e.openBrowser(browser);
  page.on('dialog', d => d.accept());
  await e2e.signIn(page, base, 'cara', cara.password);
  return { db, pkg: pkgID, admin: ada, cara, base, page, problems };
}

// The password the page shows, unmasked through its Show button.
async function shownPassword(page) {
  await page.click('#db-password + button[title="Show"], .secret-box:has(#db-password) button[title="Show"]');
  return (await page.textContent('#db-password')).trim();
}

module.exports = { start, shownPassword };

// Browser test: the main road of accounts. An administrator makes a reseller
// package and a reseller; the reseller signs in, makes a customer package
// and a customer; the administrator signs in as that customer and returns.
// Screenshots of every page of users, packages and the pool (light and
// dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql } = e2e;

async function submit(page, selector = 'form button.btn-primary[type="submit"]') {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

async function flash(page) {
  return (await page.textContent('.flash')).trim();
}

async function main() {
  const dsn = e2e.createDatabase('users');
  const { keyFile } = e2e.masterKey();
  const admin = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', admin.password);

  // A reseller package: the customers field shows because the kind is reseller.
  await page.goto(base + '/packages');
  await page.click('a[href="/packages/new"]');
  await page.fill('#name', 'Reseller S');
  await page.fill('#disk_mb', '10000');
  await page.fill('#max_domains', '10');
  await page.fill('#max_sites', '10');
  await page.fill('#max_customers', '5');
  await page.check('input[name="db_engines"][value="mysql"]');
  if (!(await page.isVisible('#max_mysql'))) throw new Error('the MySQL count is hidden while MySQL is ticked');
  if (await page.isVisible('#max_pg')) throw new Error('the PostgreSQL count shows while it is not ticked');
  await page.fill('#max_mysql', '5');
  await submit(page);
  if ((await flash(page)) !== 'Saved package Reseller S.') throw new Error('flash: ' + await flash(page));

  // The reseller, with a typed password.
  await page.goto(base + '/users/new');
  await page.selectOption('#role', 'reseller');
  if (await page.isVisible('#parent_id') ) throw new Error('the reseller choice shows for a reseller');
  await page.fill('#username', 'rex');
  await page.fill('#email', 'rex@example.test');
  const rexPassword = 'rex-password-123';
  await page.fill('#password', rexPassword);
  await page.selectOption('#package_id', { label: 'Reseller S (reseller)' });
  await submit(page);
  if ((await page.textContent('main h1')).trim() !== 'User created') throw new Error(await page.content());
  const made = (await e2e.agentLast("user.create")).result.payload;
  if (JSON.stringify(made) !== JSON.stringify({ index: '', parent: '', username: 'rex' }))
    throw new Error('user.create: ' + JSON.stringify(made));
  await e2e.signOut(page);

  // The reseller makes a customer package and a customer.
  await e2e.signIn(page, base, 'rex', rexPassword);
  await page.goto(base + '/packages/new');
  await page.fill('#name', 'Small');
  await page.fill('#disk_mb', '500');
  await page.fill('#max_domains', '1');
  await page.fill('#max_sites', '1');
  await submit(page);
  if ((await flash(page)) !== 'Saved package Small.') throw new Error('flash: ' + await flash(page));
  await page.goto(base + '/users/new');
  await page.fill('#username', 'cleo');
  await page.fill('#email', 'cleo@example.test');
  await page.selectOption('#package_id', { label: 'Small (customer, rex)' });
  await submit(page);
  // The generated password is shown masked, with the page script's controls.
  if (!(await page.content()).includes('This password was generated and is shown only once.'))
    throw new Error('no generated password');
  const cleo = psql(db, "SELECT id FROM users WHERE username = 'cleo'");
  const parent = psql(db, "SELECT p.username FROM users u JOIN users p ON p.id = u.parent_id WHERE u.username = 'cleo'");
  if (parent !== 'rex') throw new Error('parent: ' + parent);
  await page.goto(base + '/pool');
  if (!(await page.content()).includes('Reseller S of rex')) throw new Error('pool page');
  await e2e.signOut(page);

  // The administrator signs in as the customer and returns.
  await e2e.signIn(page, base, 'ada', admin.password);
  await page.goto(base + '/users');
  await submit(page, `form[action="/users/${cleo}/impersonate"] button`);
  if (!(await page.textContent('.banner-imp')).includes('cleo')) throw new Error('no impersonation banner');
  await submit(page, 'form[action="/impersonate/stop"] button');
  if (await page.$('.banner-imp')) throw new Error('still impersonating');
  const trail = psql(db, "SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'impersonate.%'");
  if (trail !== 'impersonate.start,impersonate.stop') throw new Error('audit: ' + trail);

  // Screenshots of every page.
  const rex = psql(db, "SELECT id FROM users WHERE username = 'rex'");
  const smallPkg = psql(db, "SELECT id FROM packages WHERE name = 'Small'");
  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const pages = [['users', '/users'], ['user_form', '/users/new'], ['user_edit', `/users/${rex}/edit`],
                 ['packages', '/packages'], ['package_form', '/packages/new'], ['package_edit', `/packages/${smallPkg}/edit`],
                 ['pool', '/pool']];
  for (const theme of ['light', 'dark']) {
    psql(db, `UPDATE users SET theme = '${theme}' WHERE id = '${admin.id}'`);
    for (const [name, size] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
      await page.setViewportSize(size);
      for (const [key, url] of pages) {
        await page.goto(base + url);
        await page.screenshot({ path: path.join(shots, `${key}-${theme}-${name}.png`), fullPage: true });
      }
    }
  }
  // The result page of a creation, and a refused form.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(base + '/users/new');
  await page.selectOption('#role', 'reseller');
  await page.fill('#username', 'a-rather-long-user-name-for-show');
  await page.fill('#email', 'long@example.test');
  await submit(page);
  await page.screenshot({ path: path.join(shots, 'user_created-dark-desktop.png'), fullPage: true });
  await page.goto(base + '/users/new');
  await page.selectOption('#role', 'customer');
  await page.fill('#username', 'x');
  await page.fill('#email', 'x@example.test');
  await submit(page);
  await page.screenshot({ path: path.join(shots, 'user_form-dark-desktop-error.png'), fullPage: true });
  // The refused form above answers 422 on purpose.
  const real = problems.filter(p => !p.includes('status of 422'));
  if (real.length) throw new Error(real.join('\n'));

  await e2e.finish('ok: packages, a reseller, his customer, signing in as the customer and back');
}

main().catch(e2e.fail);

// Browser test: the main road of accounts. An administrator makes a reseller
// package and a reseller; the reseller signs in, makes a customer package
// and a customer with a first site and database (a reload of the answer
// makes nothing twice); the administrator signs in as that customer and
// returns.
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

// A page the server answered to a form, shown again at each viewport from
// its saved answer (a POST cannot be repeated), as a fresh load would show it.
async function shootAnswer(page, base, answer, file) {
  const headers = { 'content-type': answer.headers['content-type'] };
  if (answer.headers['content-security-policy']) headers['content-security-policy'] = answer.headers['content-security-policy'];
  for (const [name, size] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
    await page.setViewportSize(size);
    await page.route(base + '/shot', route => route.fulfill({ status: 200, headers, body: answer.body }));
    await page.goto(base + '/shot');
    await page.unroute(base + '/shot');
    await page.screenshot({ path: file.replace('SIZE', name), fullPage: true });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

async function answerOf(response) {
  return { headers: response.headers(), body: await response.text() };
}

async function flash(page) {
  return (await page.textContent('.flash')).trim();
}

async function main() {
  const dsn = e2e.createDatabase('users');
  const { keyFile } = e2e.masterKey();
  const admin = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const base = await e2e.startPanel(dsn, keyFile, ['-web-ipv4', '192.0.2.10']);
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
  await page.check('input[name="db_engines"][value="mysql"]');
  await page.fill('#max_mysql', '1');
  await submit(page);
  if ((await flash(page)) !== 'Saved package Small.') throw new Error('flash: ' + await flash(page));
  await page.goto(base + '/users/new');
  await page.fill('#username', 'cleo');
  await page.fill('#email', 'cleo@example.test');
  await page.selectOption('#package_id', { label: 'Small (customer, rex)' });
  await page.fill('#site_domain', 'cleo-shop.test');
  await page.selectOption('#db_engine', 'mysql');
  await page.fill('#db_suffix', 'shop');
  const [cleoAnswer] = await Promise.all([page.waitForNavigation(), page.click('form button.btn-primary[type="submit"]')]);
  const created = await answerOf(cleoAnswer);
  if (cleoAnswer.headers()['cache-control'] !== 'no-store') throw new Error('the passwords may be kept by the browser');
  // The generated password is shown masked, with the page script's controls.
  if (!(await page.content()).includes('This password was generated and is shown only once.'))
    throw new Error('no generated password');
  // The first site and database were made for the new account; the
  // database's password is the one the agent received, shown masked.
  const shown = await page.textContent('main');
  if (shown.includes('was not created')) throw new Error('site or database not created: ' + shown);
  const dbMade = (await e2e.agentLast('db.create')).result.payload;
  if (dbMade.engine !== 'mysql' || dbMade.name !== 'cleo_shop' || dbMade.password.length !== 24)
    throw new Error('db.create: ' + JSON.stringify(dbMade));
  if (shown.includes(dbMade.password)) throw new Error('the database password is not masked');
  await page.click('#db-password + button');
  if (!(await page.textContent('main')).includes(dbMade.password)) throw new Error('the database password does not show');
  const owned = psql(db, "SELECT (SELECT string_agg(d.name, ',') FROM domains d JOIN users u ON u.id = d.user_id " +
                         "WHERE u.username = 'cleo') || ' ' || (SELECT string_agg(b.name, ',') FROM user_databases b " +
                         "JOIN users u ON u.id = b.user_id WHERE u.username = 'cleo')");
  if (owned !== 'cleo-shop.test cleo_shop') throw new Error('owned: ' + owned);
  // A reload of the answer asks for the users list instead of posting the
  // form again: no second account, no password shown again.
  const accounts = psql(db, 'SELECT count(*) FROM users');
  const [again] = await Promise.all([page.waitForNavigation(), page.reload()]);
  if (again.request().method() !== 'GET' || new URL(page.url()).pathname !== '/users')
    throw new Error(`the reload sent ${again.request().method()} ${page.url()}`);
  if (psql(db, 'SELECT count(*) FROM users') !== accounts) throw new Error('an account more after the reload');
  if (await page.$('#new-password, #db-password') || (await page.content()).includes(dbMade.password))
    throw new Error('a password is shown again after the reload');
  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  await shootAnswer(page, base, created, path.join(shots, 'user_created-light-SIZE.png'));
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
  await e2e.screenshots(page, base, db, admin.id, [
    ['users', '/users'], ['user_form', '/users/new'], ['user_edit', `/users/${rex}/edit`], ['packages', '/packages'],
    ['package_form', '/packages/new'], ['package_edit', `/packages/${smallPkg}/edit`], ['pool', '/pool']]);
  psql(db, `UPDATE users SET theme = 'dark' WHERE id = '${admin.id}'`);  // for the pictures below
  // The result page of a creation with long names and a database the server
  // refused, and a refused form.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(base + '/users/new');
  await page.selectOption('#role', 'customer');
  await page.selectOption('#parent_id', { label: 'rex' });
  await page.selectOption('#package_id', { label: 'Small (customer, rex)' });
  await page.fill('#username', 'averylongcustomername_2026');
  await page.fill('#email', 'long@example.test');
  await page.fill('#site_domain', 'a-rather-long-domain-name-for-the-first-site.example.test');
  await page.selectOption('#db_engine', 'postgresql');
  await page.fill('#db_suffix', 'shop');
  // An engine the package does not include is refused at the form, before
  // the account is made.
  await submit(page);
  if (!(await page.textContent('main')).includes('Database: the chosen package does not include postgresql.'))
    throw new Error('an engine outside the package: ' + await page.textContent('main'));
  if (psql(db, "SELECT count(*) FROM users WHERE username = 'averylongcustomername_2026'") !== '0')
    throw new Error('the account was made although the form was refused');
  // A database the server refuses: the account stands and the page says why.
  await page.selectOption('#db_engine', 'mysql');
  await e2e.agentFail('db.create', 500, 'mysqld is down', 1);
  const [longAnswer] = await Promise.all([page.waitForNavigation(), page.click('form button.btn-primary[type="submit"]')]);
  if (!(await page.textContent('main')).includes('The server could not create the database: mysqld is down'))
    throw new Error('a refused database: ' + await page.textContent('main'));
  // A link in running text is underlined, not told apart by colour alone.
  const linkLine = await page.evaluate(() => {
    const a = [...document.querySelectorAll('main p a')].find(x => x.textContent === 'Databases');
    return a ? getComputedStyle(a).textDecorationLine : 'no link';
  });
  if (linkLine !== 'underline') throw new Error('the link in the text is ' + linkLine);
  await shootAnswer(page, base, await answerOf(longAnswer), path.join(shots, 'user_created-dark-SIZE.png'));
  await page.goto(base + '/users/new');
  await page.selectOption('#role', 'customer');
  await page.fill('#username', 'x');
  await page.fill('#email', 'x@example.test');
  await submit(page);
  await page.screenshot({ path: path.join(shots, 'user_form-dark-desktop-error.png'), fullPage: true });
  // The refused form above answers 422 on purpose.
  const real = problems.filter(p => !p.includes('status of 422'));
  if (real.length) throw new Error(real.join('\n'));

  await e2e.finish('ok: packages, a reseller, his customer with a first site and database, signing in as the customer and back');
}

main().catch(e2e.fail);

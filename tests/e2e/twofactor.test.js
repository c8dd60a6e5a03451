// Browser test: a user sets up the second factor from the account page by
// reading the shown key (no QR scanning), signs out, and signs in again with
// a code from that key; then once more with a recovery code typed on the
// keyboard (its letters reach the field: no numeric keypad is asked for).
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('twofactor');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'grace', 'grace@example.test');
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();

  // No second factor yet: the password alone leads to the dashboard.
  await e2e.signIn(page, base, 'grace', password);
  if (new URL(page.url()).pathname !== '/') throw new Error('expected the dashboard, at ' + page.url());

  // Account page, set up, read the key as a person would.
  await page.goto(base + '/account');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/account/2fa/setup"] button')]);
  const key = (await page.textContent('code.totp-key')).replace(/\s+/g, '');
  if (!/^[A-Z2-7]{16,}$/.test(key)) throw new Error('no readable key on the setup page: ' + key);
  if (!(await page.$('img.qr[src^="data:image/png;base64,"]'))) throw new Error('no QR image');
  await page.fill('input[name="code"]', e2e.totp(key));
  await Promise.all([page.waitForNavigation(), page.click('form[action="/account/2fa/enable"] button')]);
  if (psql(db, `SELECT totp_enabled FROM users WHERE id = '${id}'`) !== 't') throw new Error('the second factor is not on');
  if (!(await page.$('pre.codes'))) throw new Error('no recovery codes shown after turning it on');
  await page.click('.secret-block button[aria-label="Show"]');  // masked until asked for
  const recovery = (await page.textContent('pre.codes')).trim().split(/\s+/).find(c => /[a-z]/i.test(c));
  if (!recovery) throw new Error('no recovery code with letters');

  // Sign out, sign in again: now the code step comes.
  await page.goto(base + '/');
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'grace', password);
  if ((await page.textContent('h1')).trim() !== 'Two-factor code') throw new Error('expected the code step');
  // A code of the next step may not be accepted twice; wait for a fresh step if the current one was used.
  await page.fill('input[name="code"]', e2e.totp(key, Date.now() + 30000));
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (new URL(page.url()).pathname !== '/') throw new Error('expected the dashboard after the code, at ' + page.url());

  // A recovery code holds letters: the code field asks for a text keyboard.
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'grace', password);
  const mode = await page.getAttribute('input[name="code"]', 'inputmode');
  if (mode === 'numeric' || mode === 'decimal') throw new Error('the code field asks for a ' + mode + ' keypad');
  await page.focus('input[name="code"]');
  await page.keyboard.type(recovery);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (new URL(page.url()).pathname !== '/') throw new Error('expected the dashboard after a recovery code, at ' + page.url());
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: set up the second factor from the shown key, signed in with a code and with a recovery code');
}

main().catch(e2e.fail);

// Browser test: the real panel (serve) with the stand-in agent over a fresh
// database; an administrator with a second factor signs in through the real
// sign-in page (its browser check solved by the page script), passes the
// code step with a TOTP code computed here, sees the layout, and signs out.
'use strict';

const crypto = require('crypto');
const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('signin');
  const { key, keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'Ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];

  // The administrator's second factor, sealed as the panel seals it.
  const secret = Array.from(crypto.randomBytes(32), b => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[b & 31]).join('');
  const nonce = crypto.randomBytes(12);
  const gcm = crypto.createCipheriv('aes-256-gcm', key, nonce);
  gcm.setAAD(Buffer.from('totp:' + id));
  const sealed = Buffer.concat([nonce, gcm.update(secret), gcm.final(), gcm.getAuthTag()]);
  psql(db, `UPDATE users SET totp_secret_enc = '\\x${sealed.toString('hex')}', totp_enabled = true WHERE id = '${id}'`);

  const base = await e2e.startPanel(dsn, keyFile);
  const { browser, page, problems } = await e2e.openBrowser();

  // Password step: the page script solves the browser check before the form goes.
  await e2e.signIn(page, base, 'ada', password);
  const heading = await page.textContent('h1');
  if (heading.trim() !== 'Two-factor code') throw new Error('expected the code step, got: ' + heading + '\n' + await page.content());

  // Code step.
  await page.fill('input[name="code"]', e2e.totp(secret));
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (new URL(page.url()).pathname !== '/') throw new Error('expected the dashboard, at ' + page.url());
  for (const sel of ['aside.sidebar', 'header.topbar', 'main#main', 'footer.footer']) {
    if (!(await page.$(sel))) throw new Error('the layout lacks ' + sel);
  }
  const welcome = await page.textContent('main h1');
  if (!/Hello, ada/.test(welcome)) throw new Error('unexpected heading: ' + welcome);
  const cookies = await browser.cookies();
  if (!cookies.some(c => c.name === 'velqor_session' && c.httpOnly)) throw new Error('no session cookie');

  // Sign out from the account menu.
  await e2e.signOut(page);
  if (new URL(page.url()).pathname !== '/login') throw new Error('expected the sign-in page, at ' + page.url());
  await page.goto(base + '/');
  if (new URL(page.url()).pathname !== '/login') throw new Error('still signed in after signing out');
  if (psql(db, `SELECT count(*) FROM sessions WHERE user_id = '${id}'`) !== '0') throw new Error('the session row stayed');
  const actions = psql(db, `SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE target_id = '${id}'`);
  if (actions !== 'login.ok,logout') throw new Error('audit: ' + actions);
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: signed in with the browser check and a TOTP code, saw the layout, signed out');
}

main().catch(e2e.fail);

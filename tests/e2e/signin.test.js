// Browser test: the real panel (serve) with the stand-in agent over a fresh
// database; an administrator with a second factor signs in through the real
// sign-in page (its browser check solved by the page script), passes the
// code step with a TOTP code computed here, sees the layout, and signs out.
'use strict';

const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const PG = process.env.VELQOR_TEST_PG;
const BUILD = process.env.VELQOR_BUILD_DIR;
if (!PG || !BUILD) {
  console.error('VELQOR_TEST_PG and VELQOR_BUILD_DIR must be set (scripts/test sets them)');
  process.exit(1);
}
const deadline = setTimeout(() => fail(new Error('time is up (90 s)')), 90000);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velqor-e2e-'));
const children = [];
let browser;
const db = 'e2e_signin_' + process.pid;

function cleanup() {
  clearTimeout(deadline);
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  try { psql('postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`); } catch (e) { /* the cluster may be gone */ }
  fs.rmSync(tmp, { recursive: true, force: true });
}

async function fail(err) {
  console.error('FAIL:', err && err.stack ? err.stack : err);
  for (const c of children) if (c.log) console.error(`--- ${c.name} log ---\n${c.log.slice(-4000)}`);
  if (browser) await browser.close().catch(() => {});
  cleanup();
  process.exit(1);
}

function psql(database, sql) {
  return execFileSync('psql', ['-qtA', '-v', 'ON_ERROR_STOP=1', '-c', sql, `${PG} dbname=${database}`],
                      { encoding: 'utf8' }).trim();
}

function start(name, file, args) {
  const c = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  c.name = name;
  c.log = '';
  c.stdout.on('data', d => { c.log += d; });
  c.stderr.on('data', d => { c.log += d; });
  children.push(c);
  return c;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

async function waitFor(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await test()) return;
    if (Date.now() > end) throw new Error('waited in vain for ' + what);
    await new Promise(r => setTimeout(r, 100));
  }
}

// RFC 6238: HMAC-SHA1, 30-second steps, 6 digits.
function totp(base32, when = Date.now()) {
  const alpha = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0, acc = 0;
  const bytes = [];
  for (const ch of base32) {
    acc = (acc << 5) | alpha.indexOf(ch);
    bits += 5;
    if (bits >= 8) { bytes.push((acc >> (bits - 8)) & 0xff); bits -= 8; }
  }
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(Math.floor(when / 1000 / 30)));
  const md = crypto.createHmac('sha1', Buffer.from(bytes)).update(msg).digest();
  const off = md[19] & 0x0f;
  return String((md.readUInt32BE(off) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function main() {
  psql('postgres', `CREATE DATABASE ${db} TEMPLATE velqor_template`);
  const dsn = `${PG} dbname=${db}`;

  // The master key file, as an operator makes it: base64 of 32 random bytes, mode 600.
  const key = crypto.randomBytes(32);
  const keyFile = path.join(tmp, 'master.key');
  fs.writeFileSync(keyFile, key.toString('base64') + '\n', { mode: 0o600 });

  // The administrator, with a second factor sealed as the panel seals it.
  const pwFile = path.join(tmp, 'pw');
  const password = 'e2e-' + crypto.randomBytes(12).toString('hex');
  fs.writeFileSync(pwFile, password + '\n', { mode: 0o600 });
  const created = execFileSync(path.join(BUILD, 'velqor-web'),
    ['create-admin', '-db-dsn', dsn, '-username', 'Ada', '-email', 'ada@example.test', '-password-file', pwFile],
    { encoding: 'utf8' });
  const id = /\(id ([0-9a-f-]{36})\)/.exec(created)[1];
  const secret = Array.from(crypto.randomBytes(32), b => 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'[b & 31]).join('');
  const nonce = crypto.randomBytes(12);
  const gcm = crypto.createCipheriv('aes-256-gcm', key, nonce);
  gcm.setAAD(Buffer.from('totp:' + id));
  const sealed = Buffer.concat([nonce, gcm.update(secret), gcm.final(), gcm.getAuthTag()]);
  psql(db, `UPDATE users SET totp_secret_enc = '\\x${sealed.toString('hex')}', totp_enabled = true WHERE id = '${id}'`);

  // The stand-in agent and the panel.
  const sock = path.join(tmp, 'agent.sock');
  start('velqord-sim', path.join(BUILD, 'velqord-sim'), ['-socket', sock, '-root', path.join(tmp, 'root')]);
  await waitFor('the agent socket', () => fs.existsSync(sock));
  const port = await freePort();
  const panel = start('velqor-web', path.join(BUILD, 'velqor-web'),
    ['serve', '-db-dsn', dsn, '-socket', sock, '-master-key', keyFile, '-listen', `127.0.0.1:${port}`]);
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the panel to listen', async () => {
    if (panel.exitCode !== null) throw new Error('the panel ended: ' + panel.log);
    try { return (await fetch(base + '/login')).ok; } catch (e) { return false; }
  });

  // A new, empty profile folder for this run.
  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
  const page = browser.pages()[0] || await browser.newPage();
  page.setDefaultTimeout(20000);
  const problems = [];
  page.on('pageerror', e => problems.push('page error: ' + e.message));
  page.on('console', m => { if (m.type() === 'error') problems.push('console: ' + m.text()); });

  // Password step: the page script solves the browser check before the form goes.
  await page.goto(base + '/login');
  await page.fill('input[name="login"]', 'ada');
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  const heading = await page.textContent('h1');
  if (heading.trim() !== 'Two-factor code') throw new Error('expected the code step, got: ' + heading + '\n' + await page.content());

  // Code step.
  await page.fill('input[name="code"]', totp(secret));
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (new URL(page.url()).pathname !== '/') throw new Error('expected the dashboard, at ' + page.url());
  for (const sel of ['aside.sidebar', 'header.topbar', 'main#main', 'footer.footer']) {
    if (!(await page.$(sel))) throw new Error('the layout lacks ' + sel);
  }
  const welcome = await page.textContent('main h1');
  if (!/Welcome, ada/.test(welcome)) throw new Error('unexpected heading: ' + welcome);
  const cookies = await browser.cookies();
  if (!cookies.some(c => c.name === 'velqor_session' && c.httpOnly)) throw new Error('no session cookie');

  // Sign out from the account menu.
  await page.click('details.account > summary');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/logout"] button')]);
  if (new URL(page.url()).pathname !== '/login') throw new Error('expected the sign-in page, at ' + page.url());
  await page.goto(base + '/');
  if (new URL(page.url()).pathname !== '/login') throw new Error('still signed in after signing out');
  if (psql(db, `SELECT count(*) FROM sessions WHERE user_id = '${id}'`) !== '0') throw new Error('the session row stayed');
  const actions = psql(db, `SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE target_id = '${id}'`);
  if (actions !== 'login.ok,logout') throw new Error('audit: ' + actions);
  if (problems.length) throw new Error(problems.join('\n'));

  await browser.close();
  cleanup();
  console.log('ok: signed in with the browser check and a TOTP code, saw the layout, signed out');
}

main().catch(fail);

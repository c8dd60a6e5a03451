// Shared pieces of the browser tests: the environment scripts/test sets,
// child processes, a throwaway database, the panel with the stand-in agent,
// Chromium through playwright-core, and TOTP codes.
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
// A hung browser or panel ends the test; the accessibility walks take over a
// minute on a busy machine.
const deadline = setTimeout(() => fail(new Error('time is up (150 s)')), 150000);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velqor-e2e-'));
const children = [];
let browser;
let db = 'e2e_' + process.pid;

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

// A database cloned from the migrated template; its connection string.
function createDatabase(name) {
  db = `e2e_${name}_${process.pid}`;
  psql('postgres', `CREATE DATABASE ${db} TEMPLATE velqor_template`);
  return `${PG} dbname=${db}`;
}

// A master key file as an operator makes it: base64 of 32 random bytes, mode 600.
function masterKey() {
  const key = crypto.randomBytes(32);
  const keyFile = path.join(tmp, 'master.key');
  fs.writeFileSync(keyFile, key.toString('base64') + '\n', { mode: 0o600 });
  return { key, keyFile };
}

// An administrator made with create-admin; returns its id and password.
function createAdmin(dsn, username, email) {
  const pwFile = path.join(tmp, 'pw-' + username);
  const password = 'e2e-' + crypto.randomBytes(12).toString('hex');
  fs.writeFileSync(pwFile, password + '\n', { mode: 0o600 });
  const created = execFileSync(path.join(BUILD, 'velqor-web'),
    ['create-admin', '-db-dsn', dsn, '-username', username, '-email', email, '-password-file', pwFile],
    { encoding: 'utf8' });
  return { id: /\(id ([0-9a-f-]{36})\)/.exec(created)[1], password };
}

// The stand-in agent (with its MongoDB server) and the panel on a free
// loopback port; returns the base URL. extra: more flags for serve;
// agentExtra: more flags for the stand-in.
async function startPanel(dsn, keyFile, extra = [], agentExtra = []) {
  const sock = path.join(tmp, 'agent.sock');
  const dnsFile = path.join(tmp, 'dns.addr');
  const mongoFile = path.join(tmp, 'mongo.addr');
  start('velqord-sim', path.join(BUILD, 'velqord-sim'),
        ['-socket', sock, '-root', path.join(tmp, 'root'), '-dns', '127.0.0.1:0', '-dns-addr-file', dnsFile,
         '-mongo', '127.0.0.1:0', '-mongo-addr-file', mongoFile, ...agentExtra]);
  await waitFor('the agent socket', () => fs.existsSync(sock) && fs.existsSync(dnsFile) && fs.existsSync(mongoFile));
  // The public DNS checks ask the stand-in's name server, never the Internet.
  const dns = fs.readFileSync(dnsFile, 'utf8').trim();
  const port = await freePort();
  const panel = start('velqor-web', path.join(BUILD, 'velqor-web'),
    ['serve', '-db-dsn', dsn, '-socket', sock, '-master-key', keyFile, '-listen', `127.0.0.1:${port}`,
     '-dns-resolvers', dns, '-mongo-addr', fs.readFileSync(mongoFile, 'utf8').trim(), ...extra]);
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the panel to listen', async () => {
    if (panel.exitCode !== null) throw new Error('the panel ended: ' + panel.log);
    try { return (await fetch(base + '/login')).ok; } catch (e) { return false; }
  });
  return base;
}

// Chromium with a new, empty profile (options: more context options); page
// errors are collected in problems.
async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  browser = await chromium.launchPersistentContext(profile, {
    ...options,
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
  return { browser, page, problems };
}

// Signs in through the real sign-in page (the page script solves the browser check).
async function signIn(page, base, login, password) {
  await page.goto(base + '/login');
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
}

// Clicks selector and waits for the page it leads to.
async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

// The text of the page's flash message, '' when there is none.
async function flash(page) {
  const el = await page.$('.flash');
  return el ? (await el.textContent()).trim() : '';
}

async function signOut(page) {
  await page.click('details.account > summary');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/logout"] button')]);
}

// What the stand-in agent last received for op (its payload), or null.
function agentLast(op) {
  const http = require('http');
  return new Promise((resolve, reject) => {
    http.get({ socketPath: path.join(tmp, 'agent.sock'), path: '/v1/sim/last/' + op }, res => {
      let body = '';
      res.on('data', d => { body += d; });
      res.on('end', () => {
        try { resolve(res.statusCode === 200 ? JSON.parse(body) : null); } catch (e) { reject(e); }
      });
    }).on('error', reject);
  });
}

// Merges patch into the stand-in agent's state (its zones, its name
// server's extra records and faults, ...); resolves to the whole state.
function agentState(patch) {
  const http = require('http');
  const body = JSON.stringify(patch);
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: path.join(tmp, 'agent.sock'), path: '/v1/sim/state', method: 'POST',
                               headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      res => {
        let out = '';
        res.on('data', d => { out += d; });
        res.on('end', () => {
          try { resolve(JSON.parse(out).result); } catch (e) { reject(e); }
        });
      });
    req.on('error', reject);
    req.end(body);
  });
}

// An instruction to the stand-in agent (fail, slow, reply ...) with its payload.
function agentControl(name, payload) {
  const http = require('http');
  const body = JSON.stringify(payload);
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath: path.join(tmp, 'agent.sock'), path: '/v1/sim/' + name, method: 'POST',
                               headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } },
      res => { res.resume(); res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(name + ': ' + res.statusCode)))); });
    req.on('error', reject);
    req.end(body);
  });
}

// Makes the stand-in agent refuse op the next `times` calls (0: until told
// otherwise) with status and message.
function agentFail(op, status = 500, message = 'simulated failure', times = 1) {
  return agentControl('fail', { op, status, message, times });
}

// Full-page pictures of each [name, url] of pages, in user userId's light and
// dark theme at desktop and phone size, as build/shots/NAME-THEME-SIZE.png;
// prepare(page, name), when given, runs on each loaded page first (to open a
// fold). Ends in the light theme at desktop size.
const SCREENS = [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]];
async function screenshots(page, base, db, userId, pages, prepare = async () => {}) {
  const dir = path.join(BUILD, 'shots');
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['light', 'dark']) {
    psql(db, `UPDATE users SET theme = '${theme}' WHERE id = '${userId}'`);
    for (const [size, viewport] of SCREENS) {
      await page.setViewportSize(viewport);
      for (const [name, url] of pages) {
        await page.goto(base + url);
        await prepare(page, name);
        await page.screenshot({ path: path.join(dir, `${name}-${theme}-${size}.png`), fullPage: true });
      }
    }
  }
  psql(db, `UPDATE users SET theme = 'light' WHERE id = '${userId}'`);
  await page.setViewportSize(SCREENS[0][1]);
}

async function finish(message) {
  if (browser) await browser.close();
  cleanup();
  console.log(message);
}

module.exports = { PG, BUILD, tmp, psql, fail, screenshots, agentFail, agentControl, createDatabase, masterKey, createAdmin, startPanel, openBrowser,
                   signIn, signOut, submit, flash, totp, finish, agentLast, agentState, waitFor };

// Browser test: the forgotten password and the invitation through the real
// pages in Chromium. A user asks for a link on the forgotten-password page
// (its browser check solved by the page script), the stand-in agent keeps
// the mail, the link's page sets a new password, and the user signs in with
// it. An invited user sets a first password from an invitation link. Both
// forms are posted by the browser itself, with the origin it sends.
'use strict';

const crypto = require('crypto');
const e2e = require('./lib');
const { psql } = e2e;

async function linkFromMail(before) {
  let mail = null;
  await e2e.waitFor('the mail at the agent', async () => {
    mail = await e2e.agentLast('mail.send');
    return mail && JSON.stringify(mail) !== before;
  });
  const text = JSON.stringify(mail);
  const m = /https:\/\/panel\.example\.test(?::\d+)?(\/login\/reset\?t=[A-Za-z0-9_-]{43})/.exec(text);
  if (!m) throw new Error('no link in the mail: ' + text);
  return { path: m[1], text };
}

async function main() {
  const dsn = e2e.createDatabase('password');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const admin = e2e.createAdmin(dsn, 'admin', 'admin@example.test');
  psql(db, `INSERT INTO users (username, email, password_hash, role, is_active)
            VALUES ('lena', 'lena@example.test', 'x', 'customer', true),
                   ('nina', 'nina@example.test', 'x', 'customer', true)`);
  const base = await e2e.startPanel(dsn, keyFile, ['-panel-domain', 'panel.example.test']);
  const { page, problems } = await e2e.openBrowser();

  // The browser check runs in a worker, off the page's thread.
  let workers = 0;
  page.on('worker', () => { workers++; });

  // Forgotten password: the sign-in page links to the form.
  await page.goto(base + '/login');
  await Promise.all([page.waitForNavigation(), page.click('a[href="/login/forgot"]')]);
  await page.fill('input[name="login"]', 'Lena@Example.Test');
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  const sent = (await page.textContent('h1')).trim();
  if (sent !== 'Check your e-mail') throw new Error('after asking: ' + sent + '\n' + await page.content());

  const mail = await linkFromMail('null');
  if (!mail.text.includes('lena@example.test')) throw new Error('the mail is not to lena: ' + mail.text);
  await page.goto(base + mail.path);
  if ((await page.textContent('h1')).trim() !== 'New password') throw new Error('link page: ' + await page.content());
  const fresh = 'lena-' + crypto.randomBytes(8).toString('hex');
  await page.fill('input[name="password"]', fresh);
  await page.fill('input[name="password2"]', fresh);
  const [answer] = await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if (answer.status() !== 200 || (await page.textContent('h1')).trim() !== 'Password set')
    throw new Error(`setting the password: ${answer.status()}\n` + await page.content());

  await e2e.signIn(page, base, 'lena', fresh);
  if (new URL(page.url()).pathname !== '/') throw new Error('lena could not sign in with the new password: ' + page.url());
  await e2e.signOut(page);

  // An invitation: the link a new account's mail carries (made here as the
  // user pages make it: the SHA-256 of the token is stored).
  const token = crypto.randomBytes(32).toString('base64url');
  const hash = crypto.createHash('sha256').update(token).digest('hex');
  psql(db, `INSERT INTO password_tokens (user_id, kind, token_hash, expires_at)
            SELECT id, 'invite', '\\x${hash}', now() + interval '72 hours' FROM users WHERE username = 'nina'`);
  await page.goto(base + '/login/reset?t=' + token);
  if ((await page.textContent('h1')).trim() !== 'Set your password') throw new Error('invitation page: ' + await page.content());
  const first = 'nina-' + crypto.randomBytes(8).toString('hex');
  await page.fill('input[name="password"]', first);
  await page.fill('input[name="password2"]', first);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
  if ((await page.textContent('h1')).trim() !== 'Password set') throw new Error('invitation: ' + await page.content());
  await e2e.signIn(page, base, 'nina', first);
  if (new URL(page.url()).pathname !== '/') throw new Error('nina could not sign in: ' + page.url());

  if (workers < 3) throw new Error(`the browser check ran in ${workers} workers for 3 checked forms`);
  const actions = psql(db, `SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'password.%'`);
  if (actions !== 'password.reset_sent,password.reset,password.invite_used') throw new Error('audit: ' + actions);
  if (admin.id === '') throw new Error('no administrator');
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: forgot -> mail -> link -> new password -> sign-in, and an invitation, in Chromium');
}

main().catch(e2e.fail);

// Browser test: an administrator sets the start page of new sites by loading
// an HTML file into the form (the page script reads it), saves it, opens the
// sandboxed preview (its script does not run), and goes back to the default
// page after confirming. Screenshots of the page (light and dark, desktop and
// phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('startpage');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const base = await e2e.startPanel(dsn, keyFile);
  const { browser, page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  await page.goto(base + '/start-page');
  if (!(await page.$('nav a[href="/start-page"]'))) throw new Error('no start page link in the navigation');
  if ((await page.textContent('main h1')).trim() !== 'Start page') throw new Error('not the start page form');
  if (!(await page.content()).includes('New sites start with the default page.')) throw new Error('no default notice');

  // The file is read into the text area by the page script; it is not posted itself.
  const html = '<!doctype html>\n<title>Hello</title>\n<h1>Coming soon</h1>\n' +
               '<script>document.title = "scripts ran";</script>\n';
  await page.setInputFiles('#page-file', { name: 'index.html', mimeType: 'text/html', buffer: Buffer.from(html) });
  await page.waitForFunction(() => document.getElementById('page').value.includes('Coming soon'));
  await Promise.all([page.waitForNavigation(), page.click('button.btn-primary[type="submit"]')]);
  const saved = await page.textContent('.flash');
  if (!saved.includes('Saved: new sites start with this page. Sites that exist keep theirs.')) throw new Error('flash: ' + saved);
  const stored = psql(db, "SELECT value #>> '{}' FROM settings WHERE key = 'start_page'");
  if (stored + '\n' !== html) throw new Error('stored: ' + JSON.stringify(stored));
  if ((await page.inputValue('#page')) !== html) throw new Error('the text area lost its line breaks');

  // The preview: the saved page in a new window, its script kept from running.
  const [preview] = await Promise.all([browser.waitForEvent('page'), page.click('a[href="/start-page/preview"]')]);
  await preview.waitForLoadState();
  if ((await preview.textContent('h1')) !== 'Coming soon') throw new Error('preview: ' + await preview.content());
  if ((await preview.title()) !== 'Hello') throw new Error('the preview ran the page script');
  await preview.close();

  // Screenshots: light and dark, desktop and phone.
  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  await e2e.screenshots(page, base, db, id, [['start_page', '/start-page']]);
  psql(db, `UPDATE users SET theme = 'dark' WHERE id = '${id}'`);  // for the refused form's picture

  // A page over the limit comes back with its message and the text as typed.
  await page.fill('#page', 'x'.repeat(262145));
  await Promise.all([page.waitForNavigation(), page.click('button.btn-primary[type="submit"]')]);
  // The message stands under the text area, which has the focus.
  const refused = await page.textContent('#page-error');
  if (refused.trim() !== 'The page is over 256 KB.') throw new Error('refusal: ' + refused);
  if (await page.evaluate(() => document.activeElement.id) !== 'page') throw new Error('the focus is not on the text area');
  if ((await page.inputValue('#page')).length !== 262145) throw new Error('the refused text is gone');
  await page.fill('#page', '<p>' + 'a very long line without breaks '.repeat(12) + '</p>');
  await page.screenshot({ path: path.join(shots, 'start_page-dark-desktop-error.png'), fullPage: true });
  await page.goto(base + '/start-page');

  // Back to the default page, after the question.
  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await Promise.all([page.waitForNavigation(), page.click('button[name="default"]')]);
  if (asked !== 'New sites start with the default page again?') throw new Error('question: ' + asked);
  const back = await page.textContent('.flash');
  if (!back.includes('New sites start with the default page.')) throw new Error('flash: ' + back);
  if (psql(db, "SELECT value #>> '{}' FROM settings WHERE key = 'start_page'") !== '') throw new Error('not cleared');
  if ((await page.request.get(base + '/start-page/preview')).status() !== 404) throw new Error('a preview of nothing');
  const audits = psql(db, "SELECT string_agg(details->>'bytes', ',' ORDER BY id) FROM audit_log WHERE action = 'start_page.set'");
  if (audits !== `${Buffer.byteLength(html)},0`) throw new Error('audit: ' + audits);

  // A reseller without a page of its own sees what its customers inherit.
  await page.goto(base + '/start-page');
  await page.fill('#page', html);
  await Promise.all([page.waitForNavigation(), page.click('button.btn-primary[type="submit"]')]);
  const rex = e2e.createAdmin(dsn, 'rex', 'rex@example.test');
  psql(db, `UPDATE users SET role = 'reseller' WHERE id = '${rex.id}'`);
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'rex', rex.password);
  await page.goto(base + '/start-page');
  const note = await page.textContent('#start-page');
  if (!note.includes("your customers' new sites get the administrator's page")) throw new Error('not inherited: ' + note);
  if ((await page.inputValue('#page')) !== '') throw new Error('the reseller has no page of its own');
  await page.screenshot({ path: path.join(shots, 'start_page-light-desktop-reseller.png'), fullPage: true });
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: loaded, saved, previewed in a sandbox and cleared the start page');
}

main().catch(e2e.fail);

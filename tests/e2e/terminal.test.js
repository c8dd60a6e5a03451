// Browser test: an administrator without a system account creates it from the
// terminal page, types a command into the real terminal and sees its output,
// resizes the window and sees the new size reach the shell (stty size), ends
// the shell and sees the reason, takes the terminal back, and starts a new
// session. Screenshots of both states of the page (light and dark, desktop and
// phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');

async function screenText(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('#terminal .xterm-rows');
    return rows ? Array.from(rows.children).map(r => r.textContent).join('\n') : '';
  });
}

async function waitScreen(page, piece, what) {
  await e2e.waitFor(what || JSON.stringify(piece), async () => (await screenText(page)).includes(piece), 15000)
    .catch(async e => { throw new Error(e.message + '\n--- screen ---\n' + await screenText(page)); });
}

async function typeLine(page, text) {
  await page.click('#terminal');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function lastSize() {
  const got = await e2e.agentLast('shell');
  const rec = got && got.result;
  const sizes = ((rec && rec.frames) || []).filter(f => f.kind === 1);
  return sizes.length ? sizes[sizes.length - 1] : null;
}

async function main() {
  const dsn = e2e.createDatabase('terminal');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'bea', 'bea@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'bea', password);

  // No system account yet: the card with the button.
  await page.goto(base + '/shell');
  if ((await page.textContent('main h1')).trim() !== 'Terminal') throw new Error('not the terminal page');
  await e2e.screenshots(page, base, db, id, [['shell_account', '/shell']]);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Create the system account bea")')]);
  const flash = await page.textContent('.flash');
  if (!flash.includes('Your system account bea is ready.')) throw new Error('flash: ' + flash);
  const made = (await e2e.agentLast('user.create')).result;
  if (JSON.stringify(made.payload) !== '{"index":"","parent":"","username":"bea"}') throw new Error('user.create: ' + JSON.stringify(made.payload));

  // The terminal: a command and its output.
  await page.waitForSelector('#terminal .xterm-rows');
  await waitScreen(page, '$', 'the prompt');
  await typeLine(page, 'echo hi-$((6*7))');
  await waitScreen(page, 'hi-42');

  // A smaller window: the terminal is fitted again and the shell learns the size.
  const first = await lastSize();
  if (!first) throw new Error('no size was sent on open');
  await page.setViewportSize({ width: 900, height: 600 });
  await e2e.waitFor('a new size at the agent', async () => {
    const s = await lastSize();
    return s && (s.cols !== first.cols || s.rows !== first.rows);
  });
  const size = await lastSize();
  await typeLine(page, 'clear; stty size');
  await waitScreen(page, `${size.rows} ${size.cols}`, 'stty size ' + JSON.stringify(size));
  await page.setViewportSize({ width: 1280, height: 900 });

  // The shell ends: the reason, then the note that the socket closed.
  await typeLine(page, 'exit 3');
  await waitScreen(page, '[the shell exited with status 3]');
  await waitScreen(page, '[disconnected: the session keeps running; reload the page to see it again]');
  await page.waitForSelector('button[data-shell="back"]:visible');

  // "Take it back" connects again to a new shell.
  await page.click('button[data-shell="back"]');
  await page.waitForSelector('button[data-shell="back"]', { state: 'hidden' });
  await waitScreen(page, '$', 'the prompt again');
  await typeLine(page, 'echo back-$((2+3))');
  await waitScreen(page, 'back-5');

  // "New session" asks first, ends the session and starts another.
  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await page.click('button[data-shell="new"]');
  await e2e.waitFor('the question', async () => asked !== '');
  if (asked !== 'End this terminal session and start a new one? Programs running in it stop.') throw new Error('question: ' + asked);
  await e2e.waitFor('a fresh screen', async () => !(await screenText(page)).includes('back-5'));
  await waitScreen(page, '$', 'the prompt of the new session');
  await typeLine(page, 'echo fresh');
  await waitScreen(page, 'fresh');

  const audits = e2e.psql(db, "SELECT string_agg(action || ':' || coalesce(details->>'reason', ''), ',' ORDER BY id) FROM audit_log WHERE action LIKE 'shell.%'");
  for (const want of ['shell.account:', 'shell.open:', 'shell.close:the shell exited with status 3', 'shell.close:the session was ended'])
    if (!audits.includes(want)) throw new Error('audit: ' + audits);

  await e2e.screenshots(page, base, db, id, [['shell', '/shell']], async p => {
    await p.waitForSelector('#terminal .xterm-rows');
    await waitScreen(p, '$', 'the prompt');
    await typeLine(p, 'ls -la; echo done');
    await waitScreen(p, 'done');
  });

  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('terminal: ok');
}

main().catch(e2e.fail);

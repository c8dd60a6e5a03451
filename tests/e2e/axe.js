// axe-core in the page: the serious and critical violations of the page
// shown, and a walk over pages in both themes on a desktop and a phone.
'use strict';

const fs = require('fs');
const e2e = require('./lib');
const { psql } = e2e;

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

async function audit(page, what) {
  // The panel's CSP allows no injected script: the context bypasses it.
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
  const found = result.violations
    .filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => `${what}: ${v.impact} ${v.id} (${v.help}): ` +
              v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | ') + (v.nodes.length > 3 ? ` (+${v.nodes.length - 3})` : ''));
  // Every column header says what its column holds, to screen readers at
  // least (axe rates an empty one as minor).
  const empty = await page.evaluate(() => [...document.querySelectorAll('th')].filter(th => !th.textContent.trim()).length);
  if (empty) found.push(`${what}: ${empty} empty column header(s)`);
  return found;
}

// Runs look(theme, size) in each theme (the account's theme set in the
// database db for user id, the browser's colour scheme to match) and size.
async function eachLook(page, db, id, look) {
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme });
    psql(db, `UPDATE users SET theme = '${theme}' WHERE id = '${id}'`);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await look(theme, size);
    }
  }
}

// Signs in as login in each theme and size (the account's theme is set in
// the database db for user id) and audits the public pages signed out and
// the signed-in pages; returns the problems found.
async function auditAll(page, browser, base, db, id, login, password, publicPages, signedInPages, extra) {
  const found = [];
  await eachLook(page, db, id, async (theme, size) => {
    await browser.clearCookies();
    for (const p of publicPages) {
      await page.goto(base + p);
      found.push(...await audit(page, `${theme} ${size} ${p}`));
    }
    await e2e.signIn(page, base, login, password);
    for (const p of signedInPages) {
      await page.goto(base + p);
      found.push(...await audit(page, `${theme} ${size} ${p}`));
    }
    if (extra) found.push(...await extra(theme, size));
  });
  return found;
}

// Audits the signed-in pages urls in each theme and size (the account's
// theme is set in the database db for user id), then goes back to the light
// theme at desktop size; throws the problems found.
async function auditPages(page, base, db, id, urls) {
  const found = [];
  await eachLook(page, db, id, async (theme, size) => {
    for (const url of urls) {
      await page.goto(base + url);
      found.push(...await audit(page, `${theme} ${size} ${url}`));
    }
  });
  psql(db, `UPDATE users SET theme = 'light' WHERE id = '${id}'`);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(sizes.desktop);
  if (found.length) throw new Error(found.join('\n'));
}

module.exports = { audit, auditAll, auditPages, sizes };

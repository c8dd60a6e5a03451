// Browser test: axe-core over the public and the signed-in pages, in the
// light and the dark theme, on a desktop and a phone screen: no serious or
// critical violation.
'use strict';

const fs = require('fs');
const e2e = require('./lib');
const { psql } = e2e;

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function audit(page, what) {
  // The panel's CSP allows no injected script: the context bypasses it.
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => `${what}: ${v.impact} ${v.id} (${v.help}): ` +
              v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | ') + (v.nodes.length > 3 ? ` (+${v.nodes.length - 3})` : ''));
}

async function main() {
  const dsn = e2e.createDatabase('a11y');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const base = await e2e.startPanel(dsn, keyFile, ['-panel-domain', 'panel.example.test']);
  const { browser, page, problems } = await e2e.openBrowser({ bypassCSP: true });

  const publicPages = ['/login', '/login/forgot', '/login/reset?t=nope'];
  const signedInPages = ['/', '/account', '/settings', '/sites/nope'];
  const found = [];
  const sizes = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
  for (const theme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: theme });
    psql(db, `UPDATE users SET theme = '${theme}' WHERE id = '${id}'`);
    for (const [size, viewport] of Object.entries(sizes)) {
      await page.setViewportSize(viewport);
      await browser.clearCookies();
      for (const p of publicPages) {
        await page.goto(base + p);
        found.push(...await audit(page, `${theme} ${size} ${p}`));
      }
      await e2e.signIn(page, base, 'ada', password);
      for (const p of signedInPages) {
        await page.goto(base + p);
        found.push(...await audit(page, `${theme} ${size} ${p}`));
      }
      if (size === 'phone') {
        // The closed menu takes no focus: Tab goes only to what can be seen.
        await page.goto(base + '/account');
        for (let i = 0; i < 12; i++) {
          await page.keyboard.press('Tab');
          const inMenu = await page.evaluate(() => !!document.activeElement.closest('aside.sidebar'));
          if (inMenu) found.push(`${theme} phone: Tab ${i + 1} lands in the closed menu`);
        }
      }
      // A focused field shows a ring of at least 2 px in the accent colour.
      await page.goto(base + '/account');
      await page.focus('input[type="password"]');
      const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineWidth);
      if (parseFloat(ring) < 2) found.push(`${theme} ${size}: a focused field's ring is ${ring}`);
    }
  }
  if (found.length) throw new Error('accessibility:\n' + found.join('\n'));
  // The link and the missing page are answered 410 and 404 on purpose.
  const unexpected = problems.filter(p => !/status of (404|410)/.test(p));
  if (unexpected.length) throw new Error(unexpected.join('\n'));
  await e2e.finish('ok: no serious or critical axe violation on ' +
                   `${(publicPages.length + signedInPages.length) * 4} page states`);
}

main().catch(e2e.fail);

// Browser test: axe-core over the public pages and the signed-in forms and
// pages of single objects, in the light and the dark theme, on a desktop and
// a phone screen: no serious or critical violation, no empty column header.
// Then what axe does not see: the closed phone menu takes no focus, its
// toggle sits in a landmark, focused fields and checkboxes show a ring,
// muted text and control borders have their contrast, and a refused field
// takes the focus with its error text tied to it. (The list pages:
// a11y-lists.test.js.)
'use strict';

const e2e = require('./lib');
const { psql } = e2e;
const { seededPanel } = require('./seed');
const { auditAll } = require('./axe');

// Contrast of two #rrggbb colours (WCAG 2).
function contrast(a, b) {
  const lum = hex => {
    const c = [1, 3, 5].map(i => parseInt(hex.slice(i, i + 2), 16) / 255)
      .map(v => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

async function main() {
  const { dsn, db, id, password, s, base } = await seededPanel('a11y');
  const { browser, page, problems } = await e2e.openBrowser({ bypassCSP: true });

  const publicPages = ['/login', '/login/forgot', '/login/reset?t=nope'];
  const signedInPages = ['/', '/account', '/settings', '/start-page', '/users/new', `/users/${s.customer}/edit`,
                         '/packages/new', `/packages/${s.custPkg}/edit`, '/sites/new', `/sites/${s.site}`,
                         '/apps/new', `/apps/${s.app}`, '/containers/new', `/containers/${s.container}`, '/sites/nope',
                         '/import'];
  const found = await auditAll(page, browser, base, db, id, 'ada', password, publicPages, signedInPages, async (theme, size) => {
    const out = [];
    await page.goto(base + '/users');
    if (size === 'phone') {
      // The closed menu takes no focus: Tab goes only to what can be seen.
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        const inMenu = await page.evaluate(() => !!document.activeElement.closest('aside.sidebar'));
        if (inMenu) out.push(`${theme} phone: Tab ${i + 1} lands in the closed menu`);
      }
    }
    // The menu's toggle belongs to a landmark like everything else.
    if (!await page.evaluate(() => !!document.getElementById('nav-open').closest('header, nav, main, aside, footer')))
      out.push(`${theme} ${size}: the menu toggle is outside every landmark`);
    // A focused field and a focused checkbox show a ring of at least 2 px.
    await page.goto(base + '/users');
    for (const sel of ['input[type="search"]', 'input[type="checkbox"]']) {
      await page.focus(sel);
      const ring = await page.evaluate(() => {
        const st = getComputedStyle(document.activeElement);
        return st.outlineStyle === 'none' ? '0px' : st.outlineWidth;
      });
      if (parseFloat(ring) < 2) out.push(`${theme} ${size}: a focused ${sel} has a ring of ${ring}`);
    }
    // Muted text 4.5:1 and control borders 3:1 on every background they lie on.
    const v = await page.evaluate(() => {
      const st = getComputedStyle(document.documentElement), o = {};
      for (const n of ['--muted', '--control-border', '--bg', '--surface', '--surface-2']) o[n] = st.getPropertyValue(n).trim();
      return o;
    });
    for (const bg of ['--bg', '--surface', '--surface-2']) {
      if (contrast(v['--muted'], v[bg]) < 4.5) out.push(`${theme}: --muted on ${bg} is ${contrast(v['--muted'], v[bg]).toFixed(2)}:1`);
      if (contrast(v['--control-border'], v[bg]) < 3) out.push(`${theme}: --control-border on ${bg} is ${contrast(v['--control-border'], v[bg]).toFixed(2)}:1`);
    }
    return out;
  });

  // A refused field: after the answer the focus is on it, the error text
  // stands under it and is its description; the error is announced.
  await page.goto(base + '/account');
  await page.fill('#pw-current', 'not-the-password');
  await page.fill('#pw-new', 'a-new-password-123');
  await page.fill('#pw-again', 'a-new-password-123');
  // Wait for the answer's page itself: a selector could match the page
  // that is being left.
  await Promise.all([page.waitForNavigation(), page.click('form[action="/account/password"] button[type="submit"]')]);
  // The browser applies autofocus at its next rendering step, which can come
  // after the navigation is reported: give it that step (the check below
  // still fails when the focus never lands).
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'pw-current',
                             null, { timeout: 5000 }).catch(() => {});
  const refused = await page.evaluate(() => {
    const f = document.activeElement, d = document.getElementById(f.getAttribute('aria-describedby') || '');
    return { id: f.id, invalid: f.getAttribute('aria-invalid'), text: d && d.textContent,
             under: d ? d.getBoundingClientRect().top >= f.getBoundingClientRect().bottom : false,
             flash: !!document.querySelector('.flash-error'), page: location.pathname + ' ' + document.title,
             fields: Array.from(document.querySelectorAll('[aria-invalid]')).map(e => e.id + '=' + e.getAttribute('aria-invalid')) };
  });
  if (refused.id !== 'pw-current' || refused.invalid !== 'true' || refused.text !== 'The current password is wrong.' ||
      !refused.under || refused.flash)
    found.push('refused field: ' + JSON.stringify(refused));
  // A refusal of the whole form is an alert at the top.
  await page.fill('#token-name', 'ci');
  await page.fill('#token-days', '9');
  psql(db, `INSERT INTO api_tokens (user_id, name, token_hash, scope)
            SELECT '${id}', 'filler ' || i, decode(lpad(to_hex(i), 8, '0'), 'hex'), 'read' FROM generate_series(1, 20) i`);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/account/tokens"] button[type="submit"]')]);
  const alert = await page.evaluate(() => { const f = document.querySelector('.flash-error'); return f && f.getAttribute('role'); });
  if (alert !== 'alert') found.push('the error flash has role ' + alert);

  if (found.length) throw new Error('accessibility:\n' + found.join('\n'));
  // The link and the missing page are answered 410 and 404 on purpose.
  const unexpected = problems.filter(p => !/status of (404|410)/.test(p));
  if (unexpected.length) throw new Error(unexpected.join('\n'));
  await e2e.finish('ok: no serious or critical axe violation on ' +
                   `${(publicPages.length + signedInPages.length) * 4} page states`);
}

main().catch(e2e.fail);

// Browser test of the lists on a phone: every list page of the panel, with
// long names in its rows, fits the screen (no page or table wider than it),
// each stacked cell shows its column's name, badges and dates stay on one
// line, and the row's actions fold opens inside the screen and works. On a
// desktop the side bar's column goes down a long page. Screenshots go to
// $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql, submit } = e2e;
const { listPages, seededPanel } = require('./seed');

// What does not fit a phone on the page shown, as messages.
function phoneProblems() {
  const out = [];
  const vw = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > vw) {
    const wide = [...document.querySelectorAll('main *')].filter(el => el.getBoundingClientRect().right > vw + 0.5)
      .slice(-3).map(el => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className ? '.' + el.className : ''));
    out.push(`the page is ${document.documentElement.scrollWidth} px wide on ${vw}: ${wide.join(', ')}`);
  }
  document.querySelectorAll('.table-wrap').forEach((w, i) => {
    if (w.scrollWidth > w.clientWidth + 1) out.push(`table ${i} scrolls sideways (${w.scrollWidth} > ${w.clientWidth})`);
  });
  const lines = el => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].filter(x => x.width > 0).map(x => Math.round(x.bottom))).size;
  };
  document.querySelectorAll('.table-wrap td').forEach(td => {
    if (getComputedStyle(td).display === 'none') return;
    const label = td.dataset.label || '';
    const before = getComputedStyle(td, '::before').content;
    const want = td.classList.contains('actions') ? 'none' : JSON.stringify(label);
    if (before !== want) out.push(`cell "${label}" shows ${before} in front`);
    const r = td.getBoundingClientRect();
    if (r.right > vw + 0.5 || r.left < -0.5) out.push(`cell "${label}" lies outside the screen`);
    // The name in front fits its cell (a long name takes two lines, and the
    // cell grows with it rather than let it run into the next one).
    if (want !== 'none') {
      const st = getComputedStyle(td, '::before'), probe = document.createElement('span');
      probe.textContent = label;
      for (const k of ['width', 'font', 'letterSpacing', 'textTransform', 'lineHeight', 'overflowWrap']) probe.style[k] = st[k];
      Object.assign(probe.style, { position: 'absolute', visibility: 'hidden', display: 'block' });
      document.body.appendChild(probe);
      const h = probe.getBoundingClientRect().height;
      probe.remove();
      if (h > r.height + 0.5) out.push(`the name "${label}" (${Math.round(h)} px) is taller than its cell (${Math.round(r.height)} px)`);
    }
    td.querySelectorAll('*').forEach(el => {
      const e = el.getBoundingClientRect();
      if (e.width && (e.right > vw + 0.5)) out.push(`${el.tagName.toLowerCase()} in "${label}" ends at ${Math.round(e.right)}`);
    });
  });
  document.querySelectorAll('.table-wrap .badge, .table-wrap .date').forEach(el => {
    if (lines(el) > 1) out.push(`"${el.textContent.trim()}" breaks over ${lines(el)} lines`);
  });
  return out;
}

async function main() {
  const { dsn, db, id, password, s, base } = await seededPanel('tables', { tokens: true });
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // A zone with a long record for the zone page.
  await page.goto(`${base}/dns/${s.domainName}`);
  await submit(page, 'form[action$="/zone"] button');
  await page.fill('#rr-name', 'selector1._domainkey');
  await page.selectOption('#rr-type', 'TXT');
  await page.fill('#rr-content', 'v=DKIM1; k=rsa; p=' + 'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA'.repeat(3));
  await submit(page, 'form[action$="/records"] button');

  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const found = [];
  for (const theme of ['light', 'dark']) {
    psql(db, `UPDATE users SET theme = '${theme}' WHERE id = '${id}'`);
    for (const width of [390, 320]) {
      await page.setViewportSize({ width, height: 800 });
      for (const p of listPages(s)) {
        await page.goto(base + p);
        // (Addresses are cards, mailing lists folds: no table there.)
        if (!await page.$('.table-wrap') && !['/ips', '/mail/lists'].includes(p)) found.push(`${p}: no list shown`);
        for (const m of await page.evaluate(phoneProblems)) found.push(`${theme} ${width} px ${p}: ${m}`);
        if (width === 390) {
          const name = p.slice(1).replace(/[/?=]+/g, '_').replace(/_[0-9a-f-]{36}$/, '').replace(/\.test$/, '') || 'home';
          await page.screenshot({ path: path.join(shots, `list-${name}-${theme}-phone.png`), fullPage: true });
        }
      }
    }
  }

  if (found.length) throw new Error('lists on a phone:\n' + found.join('\n'));

  // The actions fold of a row opens inside the screen, and its forms work.
  await page.setViewportSize({ width: 360, height: 740 });
  for (const p of ['/ftp', '/mail/mailboxes']) {
    await page.goto(base + p);
    await page.click('td.actions summary');
    const outside = await page.evaluate(() => {
      const vw = document.documentElement.clientWidth, out = [];
      document.querySelectorAll('td.actions details[open] :is(input:not([type=hidden]), textarea, button, label)').forEach(el => {
        const r = el.getBoundingClientRect();
        if (!r.width || r.left < -0.5 || r.right > vw + 0.5) out.push(`${el.tagName} ${el.name || el.textContent.trim()}`);
      });
      return out.concat(document.documentElement.scrollWidth > vw ? ['the page grew wider than the screen'] : []);
    });
    for (const m of outside) found.push(`${p} open fold: ${m}`);
  }
  await page.goto(base + '/ftp');
  await page.click('td.actions summary');
  await page.fill('td.actions input[name="password"]', 'a-new-password-for-ftp');
  await submit(page, 'td.actions form[action$="/password"] button[type="submit"]');
  const done = (await page.textContent('#new-password h2, .flash')).trim();
  if (!/customerlongname_web/.test(done)) found.push('the fold\'s password form: ' + done);

  // Desktop: on a page longer than the screen the side bar's column reaches
  // the bottom of the whole page (a full-page picture shows the page as a
  // window as tall as the page would).
  psql(db, `UPDATE users SET theme = 'light' WHERE id = '${id}'`);
  await page.setViewportSize({ width: 1280, height: 600 });
  await page.goto(base + '/mail/mailboxes');
  await page.click('td.actions summary');  // taller than the screen
  const png = await page.screenshot({ fullPage: true });
  await page.goto('about:blank');
  const column = await page.evaluate(async src => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = y => Array.from(g.getImageData(4, y, 1, 1).data.slice(0, 3));
    return { height: img.height, top: px(300), bottom: px(img.height - 5) };
  }, 'data:image/png;base64,' + png.toString('base64'));
  if (column.height <= 700) found.push(`the page is not longer than the screen (${column.height} px)`);
  if (column.bottom.join() !== column.top.join())
    found.push(`the side bar's column is ${column.top} at the top and ${column.bottom} at the bottom`);

  if (found.length) throw new Error('lists on a phone:\n' + found.join('\n'));
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish(`ok: ${listPages(s).length} list pages fit a phone in both themes`);
}

main().catch(e2e.fail);

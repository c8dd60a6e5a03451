// Browser test: axe-core over every list page of the panel, with rows in
// each list, in the light and the dark theme, on a desktop and a phone
// screen: no serious or critical violation, no empty column header.
'use strict';

const e2e = require('./lib');
const { listPages, seededPanel } = require('./seed');
const { auditAll } = require('./axe');

async function main() {
  const { dsn, db, id, password, s, base } = await seededPanel('a11y_lists', { tokens: true });
  const { browser, page, problems } = await e2e.openBrowser({ bypassCSP: true });
  // The zone page with records.
  await e2e.signIn(page, base, 'ada', password);
  await page.goto(`${base}/dns/${s.domainName}`);
  await Promise.all([page.waitForNavigation(), page.click('form[action$="/zone"] button')]);

  const pages = listPages(s);
  const found = await auditAll(page, browser, base, db, id, 'ada', password, [], pages);
  if (found.length) throw new Error('accessibility:\n' + found.join('\n'));
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish(`ok: no serious or critical axe violation on ${pages.length * 4} list page states`);
}

main().catch(e2e.fail);

// Browser test: a new API token is shown once, at the top of the page the
// creation answers with; a reload of that page asks for the account page
// again instead of posting the form a second time. Screenshots of the token
// card go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('tokens');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'tess', 'tess@example.test');
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await page.setViewportSize({ width: 1280, height: 800 });

  await e2e.signIn(page, base, 'tess', password);
  await page.goto(base + '/account');
  await page.fill('#token-name', 'deploy script');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/account/tokens"] button[type="submit"]')]);

  const box = await page.locator('#new-token').boundingBox();
  if (!box || box.y > 400) throw new Error('the new token is not at the top: ' + JSON.stringify(box));
  await page.click('#new-token button[title="Show"]');
  const shown = (await page.textContent('#new-token code')).trim();
  if (!/^vqr_[A-Za-z0-9_-]{43}$/.test(shown)) throw new Error('no token shown: ' + shown);
  if (new URL(page.url()).pathname !== '/account') throw new Error('the address is ' + page.url());

  // A reload asks for the page: no second token, and the token is gone.
  const [again] = await Promise.all([page.waitForNavigation(), page.reload()]);
  if (again.request().method() !== 'GET') throw new Error('the reload posted again');
  if (await page.$('#new-token')) throw new Error('the token is shown a second time');
  const count = psql(db, `SELECT count(*) FROM api_tokens WHERE user_id = '${id}'`);
  if (count !== '1') throw new Error(`${count} tokens after a reload`);
  // The card with its token listed (used, and without an expiry).
  psql(db, `UPDATE api_tokens SET last_used_at = now(), last_ip = '192.0.2.7' WHERE user_id = '${id}'`);
  await e2e.screenshots(page, base, db, id, [['account-tokens', '/account']]);
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: the new token at the top, shown once; a reload does not post again');
}

main().catch(e2e.fail);

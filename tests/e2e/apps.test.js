// Browser test: an administrator creates an app for a customer, sees it
// running, stops it, changes its environment and deletes it; then a
// container with a port and a volume, which he stops. Each page offers the
// run buttons its state allows. Screenshots of every app and container
// page (light and dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql, submit } = e2e;

async function flash(page) {
  return (await page.textContent('.flash')).trim();
}

// The run buttons the page offers, in their order (Pull and recreate aside).
async function runButtons(page) {
  return (await page.$$eval('.card-head .toolbar button', bs => bs.map(b => b.textContent.trim())))
    .filter(t => ['Start', 'Restart', 'Stop'].includes(t)).join(' ');
}

async function main() {
  const dsn = e2e.createDatabase('apps');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const pkg = psql(db, "INSERT INTO packages (kind, name, max_apps, max_containers, container_memory_mb) " +
                       "VALUES ('customer', 'Apps', 3, 3, 256) RETURNING id").split('\n')[0];
  const ann = psql(db, "INSERT INTO users (username, email, password_hash, role, package_id, home_dir) VALUES " +
                       `('ann', 'ann@example.test', 'h', 'customer', '${pkg}', '/home/ann') RETURNING id`).split('\n')[0];
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);
  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const shoot = (url, name) => e2e.screenshots(page, base, db, id, [[name, url]]);

  // The empty list, then the form; a refused form keeps what was typed.
  await page.goto(base + '/apps');
  if (!(await page.content()).includes('No apps yet.')) throw new Error('no empty text');
  await shoot('/apps', 'apps-empty');
  await page.click('a[href="/apps/new"]');
  await page.selectOption('#app-owner', ann);
  await page.fill('#app-name', 'web');
  await page.fill('#app-command', '/usr/bin/node\nserver.js');
  await page.fill('#app-env', 'NODE_ENV=production\nBAD NAME=1');
  await submit(page, 'button.btn-primary[type="submit"]');
  // The refusal stands under the field it is about, which has the focus.
  const refused = (await page.textContent('#app-env-error')).trim();
  if (!refused.startsWith('environment variable names are letters')) throw new Error('refusal: ' + refused);
  if (await page.evaluate(() => document.activeElement.id) !== 'app-env') throw new Error('the focus is not on the field');
  if ((await page.inputValue('#app-command')) !== '/usr/bin/node\nserver.js') throw new Error('the command was lost');
  await page.screenshot({ path: path.join(shots, 'app_form-light-desktop-error.png'), fullPage: true });
  // The browser reports the refusal's 422 on its console: expected here.
  problems.splice(0, problems.length, ...problems.filter(p => !p.includes('status of 422')));
  await page.fill('#app-env', 'NODE_ENV=production\nDATABASE_URL=postgres://app:secret@127.0.0.1/app');
  await submit(page, 'button.btn-primary[type="submit"]');
  if ((await flash(page)) !== 'App web is running.') throw new Error('flash: ' + await flash(page));
  const appURL = new URL(page.url()).pathname;
  if ((await page.textContent('.card-head .badge')).trim() !== 'running') throw new Error('not running');
  if ((await runButtons(page)) !== 'Restart Stop') throw new Error('a running app offers ' + await runButtons(page));
  const sent = (await e2e.agentLast('app.apply')).result.payload;
  if (sent.workdir !== '/home/ann/app' || sent.port !== 21000) throw new Error('sent: ' + JSON.stringify(sent));
  await shoot(appURL, 'app_view');
  await shoot('/apps/new', 'app_form');

  // Stop: the state the agent reports.
  await page.goto(base + appURL);
  await submit(page, `form[action="${appURL}/stop"] button`);
  if ((await flash(page)) !== 'Done: stop.') throw new Error('stop: ' + await flash(page));
  if ((await page.textContent('.card-head .badge')).trim() !== 'inactive') throw new Error('still running');
  if ((await runButtons(page)) !== 'Start') throw new Error('a stopped app offers ' + await runButtons(page));

  // The environment, shown again as saved.
  await page.fill('#app-env', 'NODE_ENV=staging');
  await submit(page, `form[action="${appURL}/env"] button`);
  if ((await flash(page)) !== 'Environment saved; the app was restarted.') throw new Error('env: ' + await flash(page));
  if ((await page.inputValue('#app-env')) !== 'NODE_ENV=staging\n') throw new Error('env shown: ' + await page.inputValue('#app-env'));
  await shoot('/apps', 'apps');

  await shoot(appURL, 'app_view-stopped');

  // A container with a port and a volume; the package's memory cap fills in.
  await page.goto(base + '/containers/new');
  await page.selectOption('#c-owner', ann);
  await page.fill('#c-name', 'cache');
  await page.fill('#c-image', 'redis:7');
  await page.fill('#c-port', '6379');
  await page.fill('#c-volumes', 'redis:/data');
  await submit(page, 'button.btn-primary[type="submit"]');
  if ((await flash(page)) !== 'Container cache is running.') throw new Error('flash: ' + await flash(page));
  const boxURL = new URL(page.url()).pathname;
  const c = (await e2e.agentLast('container.apply')).result.payload;
  if (c.memory_mb !== 256 || c.host_port !== 21001 || c.volumes[0].target !== '/data') throw new Error('sent: ' + JSON.stringify(c));
  if ((await page.inputValue('#c-memory')) !== '256') throw new Error('the cap is not shown');
  if ((await runButtons(page)) !== 'Restart Stop') throw new Error('a running container offers ' + await runButtons(page));
  await shoot(boxURL, 'container_view');
  await shoot('/containers', 'containers');
  await shoot('/containers/new', 'container_form');

  // Stopped, the container offers only Start.
  await page.goto(base + boxURL);
  await submit(page, `form[action="${boxURL}/stop"] button`);
  if ((await flash(page)) !== 'Done: stop.') throw new Error('container stop: ' + await flash(page));
  if ((await runButtons(page)) !== 'Start') throw new Error('a stopped container offers ' + await runButtons(page));
  await page.screenshot({ path: path.join(shots, 'container_view-light-desktop-stopped.png'), fullPage: true });

  // Deletion asks for the name.
  await page.goto(base + appURL);
  await page.fill('#app-confirm', 'web');
  await submit(page, `form[action="${appURL}/delete"] button`);
  if ((await flash(page)) !== 'Deleted app web.') throw new Error('delete: ' + await flash(page));
  if (psql(db, 'SELECT count(*) FROM apps') !== '0') throw new Error('the row stayed');
  if (problems.length) throw new Error(problems.join('\n'));

  await e2e.finish('ok: created, stopped, changed and deleted an app; created and stopped a container');
}

main().catch(e2e.fail);

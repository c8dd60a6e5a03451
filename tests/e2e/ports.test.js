// Browser test: an administrator looks at the ports page and restarts a
// service; starts a panel update from Settings and watches its live status
// to the end (the page script asks every 3 s and reloads); installs the
// system packages and sees the reboot notice. Screenshots of the ports page,
// a unit's status page, the Updates card and the system updates page (light
// and dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { submit } = e2e;

async function flash(page) {
  return (await page.textContent('.flash')).trim();
}

async function main() {
  const dsn = e2e.createDatabase('ports');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const base = await e2e.startPanel(dsn, keyFile);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // Ports and services: a port nothing answers on, then a restart.
  await e2e.agentState({ reach_down: [] });
  await page.goto(base + '/ports');
  const ports = await page.content();
  for (const want of ['Ports the services need', 'Other listening ports', '8080/tcp', 'Services'])
    if (!ports.includes(want)) throw new Error('the ports page lacks ' + want);
  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await submit(page, '#unit-nginx button[type="submit"]');
  if (asked !== 'Restart nginx?') throw new Error('asked ' + asked);
  if ((await flash(page)) !== 'nginx is restarted.') throw new Error('flash: ' + (await flash(page)));
  const sent = (await e2e.agentLast('service.control')).result.payload;
  if (sent.unit !== 'nginx' || sent.action !== 'restart') throw new Error('sent ' + JSON.stringify(sent));
  await page.click('#unit-nginx a[href="/ports/service/nginx"]');
  await page.waitForSelector('h1:has-text("Status of nginx")');

  // The panel's update: a check finds it, the banner shows, the update runs
  // with its live status until the page reloads by itself.
  await e2e.agentState({ latest: '0.2.0', notes_url: 'https://velqor.example/releases/0.2.0', run_seconds: 4 });
  await page.goto(base + '/settings#updates');
  await submit(page, 'form[action="/settings/updates/check"] button');
  if (!(await flash(page)).startsWith('Velqor 0.2.0 is available')) throw new Error('check: ' + (await flash(page)));
  if (!(await page.isVisible('.banner-update'))) throw new Error('no banner');
  await e2e.screenshots(page, base, db, id, [['settings-updates', '/settings#updates'], ['ports', '/ports'],
                                             ['service-status', '/ports/service/nginx']]);
  await page.goto(base + '/settings#updates');
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await submit(page, 'form[action="/settings/updates/start"] button');
  if (!asked.startsWith('Update Velqor to 0.2.0 now?')) throw new Error('asked ' + asked);
  await page.waitForSelector('[data-update-wait]');
  await page.screenshot({ path: require('path').join(e2e.BUILD, 'shots', 'settings-updating-light-desktop.png'), fullPage: true });
  await page.waitForFunction(() => !document.querySelector('[data-update-wait]') &&
                             document.body.innerText.includes('→ 0.2.0'), null, { timeout: 20000 });

  // System packages: install them and see the reboot notice.
  await e2e.agentState({
    run_seconds: 3,
    packages: [
      { name: 'nginx', from: '1.22.1-9', to: '1.22.1-9+deb12u1', suite: 'bookworm-security', security: true },
      { name: 'linux-image-amd64', from: '6.1.115-1', to: '6.1.119-1', suite: 'bookworm', security: false },
    ],
  });
  await page.goto(base + '/system-updates');
  await submit(page, 'form[action="/system-updates/check"] button');
  if ((await flash(page)) !== '2 packages have a newer version.') throw new Error('check: ' + (await flash(page)));
  await e2e.screenshots(page, base, db, id, [['system-updates', '/system-updates']]);
  await page.goto(base + '/system-updates');
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await submit(page, 'form[action="/system-updates/start"] button');
  if (!asked.startsWith('Install 2 updates now?')) throw new Error('asked ' + asked);
  await page.waitForSelector('[data-refresh]');
  await page.waitForFunction(() => document.body.innerText.includes('The server waits for a restart'), null,
                             { timeout: 20000 });
  await page.screenshot({ path: require('path').join(e2e.BUILD, 'shots', 'system-updates-reboot-light-desktop.png'), fullPage: true });

  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: restarted a service, updated the panel with live status, installed system packages');
}

main().catch(e2e.fail);

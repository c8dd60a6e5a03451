// Browser test: an administrator sets a local backup target on the Settings
// page, runs "Back up now" and sees the run's result on the card; a customer
// lists his snapshots, downloads a file of one and restores it. Screenshots
// of the Settings card and the Backups page (light and dark, desktop and
// phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const axe = require('./axe');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('backups');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const admin = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const cleo = e2e.createAdmin(dsn, 'cleo', 'cleo@example.test');
  psql(db, `UPDATE users SET role = 'customer', home_dir = '/home/cleo' WHERE id = '${cleo.id}'`);
  const base = await e2e.startPanel(dsn, keyFile);
  const home = path.join(e2e.tmp, 'root', 'home', 'cleo');
  fs.mkdirSync(path.join(home, 'public_html'), { recursive: true });
  fs.writeFileSync(path.join(home, 'public_html', 'index.html'), '<h1>Cleo</h1>\n');

  const { page, problems } = await e2e.openBrowser({ acceptDownloads: true, bypassCSP: true });
  await e2e.signIn(page, base, 'ada', admin.password);

  // The target: a directory of this server; the S3 fields stay hidden.
  await page.goto(base + '/settings');
  if (await page.isVisible('#backup-bucket')) throw new Error('the S3 fields show for a local target');
  await page.selectOption('#backup-kind', 's3');
  if (!(await page.isVisible('#backup-bucket')) || await page.isVisible('#backup-path')) throw new Error('the S3 fields do not follow the choice');
  await page.selectOption('#backup-kind', 'local');
  await page.fill('#backup-path', '/srv/backups');
  await page.check('#backup input[name="enabled"]');
  await Promise.all([page.waitForNavigation(), page.click('#backup form[action="/settings/backup"] button[type="submit"]')]);
  const saved = (await page.textContent('.flash')).trim();
  if (!saved.includes('Backup settings saved.')) throw new Error('flash: ' + saved);
  const set = (await e2e.agentLast('backup.config.set')).result;
  if (set.payload.target.path !== '/srv/backups') throw new Error('sent: ' + JSON.stringify(set.payload));

  // Back up now, and the card shows the finished run.
  await Promise.all([page.waitForNavigation(), page.click('form[action="/settings/backup/run"] button')]);
  const ran = (await page.textContent('.flash')).trim();
  if (!ran.includes('The backup is running; its result shows here when it ends.')) throw new Error('flash: ' + ran);
  await e2e.waitFor('the run to finish', async () => {
    await page.goto(base + '/settings');
    return (await page.content()).includes('Last backup:');
  });
  const row = await page.textContent('#backup tbody');
  if (!row.includes('cleo') || !row.includes('ok')) throw new Error('result rows: ' + row);
  await e2e.screenshots(page, base, db, admin.id, [['settings_backup', '/settings'], ['backups_admin', '/backups']]);

  // The repository key, shown in this one answer.
  await page.goto(base + '/settings');
  await page.fill('input[name="confirm"]', 'yes');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/settings/backup/key"] button')]);
  await page.click('.key-box button[aria-label="Show"]');  // masked until asked for
  if (!(await page.textContent('.key-box')).includes('velqor-repo-key-')) throw new Error('no key shown: ' + (await page.textContent('.key-box')));
  await page.screenshot({ path: path.join(e2e.BUILD, 'shots', 'settings_backup-key-light-desktop.png'), fullPage: true });
  const keyViolations = await axe.audit(page, 'the repository key');
  if (keyViolations.length) throw new Error(keyViolations.join('\n'));
  await page.goto(base + '/settings');
  if (await page.$('.key-box')) throw new Error('the key is shown again');
  await e2e.signOut(page);

  // The customer's snapshots, a file of the first and its restore.
  await e2e.signIn(page, base, 'cleo', cleo.password);
  await page.goto(base + '/backups');
  if ((await page.textContent('main h1')).trim() !== 'Backups of cleo') throw new Error('heading: ' + await page.textContent('main h1'));
  const short = (await page.textContent('#snapshots tbody code')).trim();
  if (!/^[0-9a-f]{8}$/.test(short)) throw new Error('snapshot: ' + short);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a:has-text("account.json")')]);
  if (download.suggestedFilename() !== `${short}-account.json`) throw new Error('file name: ' + download.suggestedFilename());
  const record = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  if (record.username !== 'cleo' || record.role !== 'customer') throw new Error('record: ' + JSON.stringify(record));

  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await Promise.all([page.waitForNavigation(), page.click('#snapshots button:has-text("Restore files")')]);
  if (!asked.includes('new folder of the home directory')) throw new Error('question: ' + asked);
  const restored = (await page.textContent('.flash')).trim();
  const folder = /Restored into the folder (\S+) of the home directory/.exec(restored);
  if (!folder) throw new Error('flash: ' + restored);
  if (!fs.existsSync(path.join(home, folder[1], 'files', 'public_html', 'index.html'))) throw new Error('nothing restored');
  const audits = psql(db, "SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'backup.%'");
  if (audits !== 'backup.settings,backup.run,backup.key_shown,backup.download,backup.restore') throw new Error('audit: ' + audits);
  await e2e.screenshots(page, base, db, cleo.id, [['backups', '/backups']]);
  await page.goto(base + '/backups');
  const violations = await axe.audit(page, '/backups');
  if (violations.length) throw new Error(violations.join('\n'));

  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('backups: ok');
}

main().catch(e2e.fail);

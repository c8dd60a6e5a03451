// Browser test of the sites' main road: an administrator creates a site of
// each kind for a customer through the form (the form shows the fields of the
// chosen kind), opens its page, issues its certificate, removes and adds the
// www alias, moves it to another address and deletes it after typing its
// name; then looks at the DNS pages. The customer then makes a subdomain
// site with mail ticked and deletes it, its records staying in the parent
// zone. Screenshots of the new pages (light and dark, desktop and phone) go
// to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql, submit } = e2e;

async function flash(page) {
  return (await page.textContent('.flash')).trim();
}

async function main() {
  const dsn = e2e.createDatabase('sites');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const pkg = psql(db, "INSERT INTO packages (kind, name, max_sites, max_domains, max_subdomains) VALUES " +
                       "('customer', 'basic', 20, 20, 20) RETURNING id");
  // The customer signs in herself further on, so she gets a real password.
  const { id: cara, password: caraPassword } = e2e.createAdmin(dsn, 'cara', 'cara@example.test');
  psql(db, `UPDATE users SET role = 'customer', home_dir = '/home/cara', package_id = '${pkg}' WHERE id = '${cara}'`);
  const app = psql(db, `INSERT INTO apps (user_id, name, runtime, workdir, command, port) VALUES ('${cara}', 'api', ` +
                       "'node', '/home/cara/api', '[]', 21000) RETURNING id");
  const ctr = psql(db, `INSERT INTO containers (user_id, name, image, host_port, container_port) VALUES ('${cara}', ` +
                       "'shop', 'nginx', 21001, 80) RETURNING id");
  const base = await e2e.startPanel(dsn, keyFile, ['-web-ipv4', '192.0.2.10', '-ns1', 'ns1.example.net',
                                                   '-ns1-ip', '192.0.2.53', '-panel-domain', 'panel.example.net']);
  psql(db, "INSERT INTO ips (address, use_web, is_default) VALUES ('192.0.2.10', true, true) ON CONFLICT DO NOTHING");
  const second = psql(db, "INSERT INTO ips (address, use_web) VALUES ('192.0.2.20', true) RETURNING id");
  const { browser, page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  const shots = path.join(e2e.BUILD, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const shoot = (name, url) => e2e.screenshots(page, base, db, id, [[name, url]]);
  await shoot('sites-empty', '/sites');
  await shoot('site_form', '/sites/new');

  // One site of each kind through the form; the kind's own field shows.
  const kinds = [
    ['static', 'plain.example.org', null],
    ['php', 'php.example.org', ['#site-php', '8.2']],
    ['proxy', 'proxy.example.org', ['#site-port', '21005']],
    ['app', 'app.example.org', ['#site-app', app]],
    ['container', 'shop.example.org', ['#site-container', ctr]],
  ];
  let siteURL = '';
  for (const [kind, domain, field] of kinds) {
    await page.goto(base + '/sites/new');
    await page.selectOption('#site-owner', cara);
    await page.fill('#site-domain', domain);
    await page.selectOption('#site-kind', kind);
    if (field) {
      if (!(await page.isVisible(field[0]))) throw new Error(`the ${kind} field is hidden`);
      if (field[0] === '#site-port') await page.fill(field[0], field[1]);
      else await page.selectOption(field[0], field[1]);
    }
    for (const other of ['#site-php', '#site-port', '#site-app', '#site-container'])
      if ((!field || other !== field[0]) && await page.isVisible(other)) throw new Error(`${other} shows for ${kind}`);
    await submit(page, 'button.btn-primary[type="submit"]');
    const msg = await flash(page);
    if (!msg.startsWith(`Site ${domain} is published.`)) throw new Error(`${kind}: ${msg}`);
    if (kind === 'static') siteURL = new URL(page.url()).pathname;
  }
  const sent = (await e2e.agentLast('site.apply')).result.payload;
  if (sent.kind !== 'proxy' || sent.proxy_port !== 21001) throw new Error('container: ' + JSON.stringify(sent));

  // A refused form keeps what was typed.
  await page.goto(base + '/sites/new');
  await page.fill('#site-domain', 'plain.example.org');
  await submit(page, 'button.btn-primary[type="submit"]');
  // The text stands under the domain field, which is marked and has the focus.
  if ((await page.textContent('#site-domain-error')).trim() !== 'This domain is already in use.') throw new Error('no refusal');
  if ((await page.getAttribute('#site-domain', 'aria-invalid')) !== 'true') throw new Error('the field is not marked');
  if ((await page.evaluate(() => document.activeElement.id)) !== 'site-domain') throw new Error('the focus is elsewhere');
  if ((await page.inputValue('#site-domain')) !== 'plain.example.org') throw new Error('the typed name is gone');
  await page.screenshot({ path: path.join(shots, 'site_form-light-desktop-error.png'), fullPage: true });

  // The site's page: certificate, www, address.
  await page.goto(base + siteURL);
  if ((await page.textContent('main h1')).trim() !== 'plain.example.org') throw new Error('not the site page');
  await page.check('input[name="force_https"]');
  await submit(page, '#https button[type="submit"]');
  if (await flash(page) !== 'HTTPS is active for plain.example.org.') throw new Error('ssl: ' + await flash(page));
  const issued = (await e2e.agentLast('ssl.issue')).result.payload;
  if (JSON.stringify(issued.names) !== '["plain.example.org","www.plain.example.org"]') throw new Error(JSON.stringify(issued));

  await submit(page, 'form[action$="/www"] button');
  if (await flash(page) !== 'The site no longer answers on www.plain.example.org.') throw new Error('www: ' + await flash(page));
  await submit(page, 'form[action$="/www"] button');
  if (!(await flash(page)).startsWith('The site now answers on www.plain.example.org too. Renew the certificate'))
    throw new Error('www back: ' + await flash(page));

  await page.selectOption('#site-ip', second);
  await submit(page, '#address button[type="submit"]');
  if (await flash(page) !== 'The site now listens on its new address. The DNS records now point to 192.0.2.20.')
    throw new Error('ip: ' + await flash(page));
  await shoot('site_view', siteURL);
  await shoot('sites', '/sites');
  await shoot('dns_list', '/dns?all=1');
  await shoot('dns_zone', '/dns/plain.example.org');
  await shoot('dns_zone-none', '/dns/proxy.example.org');

  // A DNS record through the zone page.
  await page.goto(base + '/dns/plain.example.org');
  await page.fill('#rr-name', 'txt');
  await page.selectOption('#rr-type', 'TXT');
  await page.fill('#rr-content', 'hello');
  await submit(page, 'form[action$="/records"] button');
  if (await flash(page) !== 'Record saved.') throw new Error('record: ' + await flash(page));

  // Deletion after typing the name.
  await page.goto(base + siteURL);
  await page.fill('#site-confirm', 'plain.example.org');
  await submit(page, '#delete button[type="submit"]');
  if (await flash(page) !== 'Removed plain.example.org. Its DNS zone (if any) was kept.') throw new Error('delete: ' + await flash(page));
  if (new URL(page.url()).pathname !== '/sites') throw new Error('not back at the list');
  if (psql(db, "SELECT count(*) FROM domains WHERE name = 'plain.example.org'") !== '0') throw new Error('row kept');

  // The customer, whose package now has mail, makes a subdomain site with the
  // mail box ticked: the answer says where mail belongs instead of "Mail is on.".
  psql(db, `UPDATE packages SET max_email_accounts = 5 WHERE id = '${pkg}'`);
  await e2e.signOut(page);
  await e2e.signIn(page, base, 'cara', caraPassword);
  await page.goto(base + '/sites/new');
  await page.fill('#site-domain', 'shop.php.example.org');
  await page.check('input[name="mail"]');
  await submit(page, 'button.btn-primary[type="submit"]');
  const subMsg = await flash(page);
  if (!subMsg.includes('Mail was not switched on: shop.php.example.org is a subdomain; mail is switched on for ' +
                       'the domain above it on the Mail domains tab.') || subMsg.includes('Mail is on.'))
    throw new Error('subdomain mail: ' + subMsg);
  if (psql(db, "SELECT mail_enabled FROM domains WHERE name = 'shop.php.example.org'") !== 'f') throw new Error('mail flag set');
  const subURL = new URL(page.url()).pathname;
  await page.screenshot({ path: path.join(shots, 'site_view-light-desktop-submail.png'), fullPage: true });
  // Its records stand in the parent's zone, before and after its deletion,
  // and the answer to the deletion says so.
  const parentRecords = async () => {
    await page.goto(base + '/dns/php.example.org');
    return page.$$eval('main tbody tr', rows => rows.map(r =>
      r.querySelector('td[data-label="Name"]').textContent.trim() + ' ' + r.querySelector('td[data-label="Type"]').textContent.trim()));
  };
  const subRecords = rows => rows.filter(r => /^(www\.)?shop\b/.test(r)).sort().join(', ');
  const before = subRecords(await parentRecords());
  if (!/^shop\S* A, www\.shop\S* CNAME$/.test(before)) throw new Error('parent zone before: ' + before);
  await page.goto(base + subURL);
  await page.fill('#site-confirm', 'shop.php.example.org');
  await submit(page, '#delete button[type="submit"]');
  if (await flash(page) !== 'Removed shop.php.example.org. Its DNS zone (if any) was kept. ' +
                            'Its records in the DNS zone of php.example.org were kept.')
    throw new Error('subdomain delete: ' + await flash(page));
  await page.screenshot({ path: path.join(shots, 'sites-light-desktop-subdeleted.png'), fullPage: true });
  const after = subRecords(await parentRecords());
  if (after !== before) throw new Error('parent zone after: ' + after);
  // The refused form is answered with 422 on purpose; the browser logs it.
  const unexpected = problems.filter(p => !p.includes('status of 422'));
  if (unexpected.length) throw new Error(unexpected.join('\n'));

  await e2e.finish('ok: created a site of each kind, issued its certificate, switched www, moved and deleted it; ' +
                   'a customer\'s subdomain site: no mail of its own, its records in the parent zone kept');
}

main().catch(e2e.fail);

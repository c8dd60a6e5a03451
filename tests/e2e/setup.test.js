// Browser test: an administrator of a server with a panel domain works
// through the setup checklist on the dashboard (sets up the base domain,
// lets the mail server greet with the reverse name the public DNS gives),
// manages the server's addresses (detection, dedication, removal) and the
// panel's listen address. The public DNS is the stand-in's name server on
// loopback. Screenshots of the three pages (light and dark, desktop and
// phone) go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return (await page.textContent('.flash')).trim();
}

function shots(page, base, db, id, route, name) {
  return e2e.screenshots(page, base, db, id, [[name, route]]);
}

async function main() {
  const dsn = e2e.createDatabase('setup');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const base = await e2e.startPanel(dsn, keyFile, [
    '-panel-domain', 'panel.b.test', '-web-ipv4', '192.0.2.10', '-mail-ipv4', '192.0.2.25',
    '-ns1', 'ns1.b.test', '-ns1-ip', '192.0.2.53', '-ns2', 'ns2.elsewhere.net', '-ns2-ip', '198.51.100.53']);
  await e2e.agentState({ panel_domain: 'panel.b.test' });
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // The checklist is open while something needs doing.
  await page.goto(base + '/');
  if (!(await page.$('details#setup[open]'))) throw new Error('the checklist is not open');
  if (!(await page.textContent('#setup summary')).includes('needs attention')) throw new Error('no attention mark');
  await shots(page, base, db, id, '/', 'dashboard');

  // The base domain (unless the start-up pass was quicker).
  if (await page.$('form[action="/setup/base-domain"]')) {
    const done = await submitAndWait(page, 'form[action="/setup/base-domain"] button');
    if (done !== 'The DNS zone of b.test is served here.') throw new Error('base domain: ' + done);
  }
  await page.goto(base + '/');
  const ns = await page.textContent('#setup');
  if (!ns.includes('Delegated to ns1.b.test and ns2.elsewhere.net.')) throw new Error('delegation: ' + ns);
  if (!ns.includes('Points to 192.0.2.10.')) throw new Error('panel address: ' + ns);
  if (!ns.includes('192.0.2.25 has no reverse DNS (PTR).')) throw new Error('reverse: ' + ns);

  // The provider sets a reverse name that points back: the panel offers to greet with it.
  await e2e.agentState({ dns_extra: [
    { name: '25.2.0.192.in-addr.arpa.', type: 'PTR', records: ['mail.b.test.'] },
    { name: 'mail.b.test.', type: 'A', records: ['192.0.2.25'] }] });
  await submitAndWait(page, 'form[action="/setup/recheck"] button').catch(() => {});
  await page.goto(base + '/');
  const greet = await page.$('form[action="/setup/mail-name"] button');
  if (!greet || (await greet.textContent()) !== 'Greet with mail.b.test') throw new Error('no greeting button');
  const greeted = await submitAndWait(page, 'form[action="/setup/mail-name"] button');
  if (greeted !== 'The mail server now greets with mail.b.test.') throw new Error('greeting: ' + greeted);
  if ((await e2e.agentLast('mail.hostname.set')).result.payload.name !== 'mail.b.test') throw new Error('greeting not sent');
  if (!(await page.textContent('#setup')).includes('Resolves to mail.b.test, the name the mail server greets with.'))
    throw new Error('reverse name not accepted');

  // The addresses: detection adds the one the table lacks.
  await page.goto(base + '/ips');
  if ((await page.textContent('main h1')).trim() !== 'IP addresses') throw new Error('not the address page');
  const detected = await submitAndWait(page, 'form[action="/ips/detect"] button');
  if (detected !== '1 new address was added. Choose what they are used for.') throw new Error('detect: ' + detected);
  const catchall = (await e2e.agentLast('nginx.catchall')).result.payload;
  if (JSON.stringify(catchall.ipv6) !== '["2001:db8::10"]' || !catchall.ipv4.includes('198.51.100.53'))
    throw new Error('catch-all: ' + JSON.stringify(catchall));
  const ipID = a => psql(db, `SELECT id FROM ips WHERE address = '${a}'`);
  const ns2 = ipID('198.51.100.53');
  if (!(await page.textContent(`#ip-${ns2}`)).includes('not on this server')) throw new Error('no missing mark');

  // Dedicate the mail address to a customer, then take the second name server off the list.
  const cleo = e2e.createAdmin(dsn, 'cleo', 'cleo@example.test');
  psql(db, `UPDATE users SET role = 'customer' WHERE id = '${cleo.id}'`);
  await page.goto(base + '/ips');
  const mail = ipID('192.0.2.25');
  await page.selectOption(`#owner-${mail}`, cleo.id);
  const owned = await submitAndWait(page, `form[action="/ips/${mail}/dedicate"] button`);
  if (owned !== 'The address now belongs to one customer.') throw new Error('dedicate: ' + owned);
  if (!(await page.textContent(`#ip-${mail}`)).replace(/\u00a0/g, ' ').includes('dedicated to cleo')) throw new Error('no owner mark');
  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  const removed = await submitAndWait(page, `form[action="/ips/${ns2}/delete"] button`);
  if (asked !== 'Remove 198.51.100.53 from the list? The address itself stays on the server.') throw new Error('question: ' + asked);
  if (removed !== 'Removed from the list. The address itself stays on the server.') throw new Error('remove: ' + removed);
  if (await page.$(`#ip-${ns2}`)) throw new Error('the address is still listed');
  await shots(page, base, db, id, '/ips', 'ips');

  // The panel's listen address: one address only through a connection on it.
  await page.goto(base + '/settings');
  if (!(await page.textContent('#panel-address')).includes('answers on 127.0.0.1 only')) throw new Error('listen card');
  await page.selectOption('#panel-ip', '192.0.2.10');
  const refused = await submitAndWait(page, 'form[action="/settings/panel-listen"] button');
  if (refused !== 'You reached the panel through an unknown address, not 192.0.2.10: choosing it would cut you off. ' +
                  'Open the panel through 192.0.2.10 first, then choose it.') throw new Error('refusal: ' + refused);
  await page.selectOption('#panel-ip', '');
  const every = await submitAndWait(page, 'form[action="/settings/panel-listen"] button');
  if (every !== 'The panel now answers on every address of the server.') throw new Error('every: ' + every);
  if ((await e2e.agentLast('panel.listen.set')).result.payload.ip !== '') throw new Error('not sent');
  await shots(page, base, db, id, '/settings', 'settings');

  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: set up the base domain and the mail greeting, managed the addresses and the listen address');
}

main().catch(e2e.fail);

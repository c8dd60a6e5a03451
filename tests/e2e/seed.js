// A panel with a row or two in every list, with long names where names can be
// long: the phone layout and the accessibility checks walk these pages.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

// Fills the database db (an administrator exists already); returns the ids
// and names the pages need.
function seedLists(db) {
  const q = sql => psql(db, sql);
  const resPkg = q(`INSERT INTO packages (kind, name, description, max_domains, max_sites, max_apps, max_customers,
                      max_subdomains, db_engines, disk_mb)
                    VALUES ('reseller', 'Reseller package with a rather long name', 'For partners who resell hosting',
                            50, 50, 10, 20, 100, '{postgresql,mysql}', 100000) RETURNING id`);
  const reseller = q(`INSERT INTO users (username, email, password_hash, full_name, role, package_id, home_dir, linux_uid)
                      VALUES ('resellerwithalongname', 'reseller.with.a.long.address@example-reseller.test', '!',
                              'Rebecca Reseller-Longname', 'reseller', '${resPkg}', '/home/resellerwithalongname', 2001)
                      RETURNING id`);
  const custPkg = q(`INSERT INTO packages (owner_id, kind, name, max_domains, max_sites, max_apps, max_subdomains,
                       max_email_accounts, max_email_forwarders, max_email_lists, max_ftp_accounts, max_containers,
                       db_engines, disk_mb)
                     VALUES ('${reseller}', 'customer', 'Customer gold', 5, 5, 3, 10, 10, 10, 10, 5, 2,
                             '{postgresql}', 10000) RETURNING id`);
  const customer = q(`INSERT INTO users (username, email, password_hash, full_name, role, parent_id, package_id,
                        home_dir, linux_uid, is_active)
                      VALUES ('customerlongname', 'customer.with.a.long.address@example-customer.test', '!',
                              'Carla Customer', 'customer', '${reseller}', '${custPkg}', '/home/customerlongname',
                              2002, true) RETURNING id`);
  q(`INSERT INTO users (username, email, password_hash, role, parent_id, package_id, home_dir, linux_uid, is_active)
     VALUES ('disabledone', 'disabled@example.test', '!', 'customer', '${reseller}', '${custPkg}', '/home/disabledone',
             2003, false)`);
  q(`INSERT INTO quota_usage (user_id, disk_bytes, bandwidth_bytes) VALUES ('${customer}', 9900000000, 123456789)`);

  const domainName = 'a-rather-long-subdomain-name.example-customer-domain.test';
  const domain = q(`INSERT INTO domains (user_id, name, mail_enabled, mail_cert_status, dns_managed, docroot)
                    VALUES ('${customer}', '${domainName}', true, 'active', true, 'public_html') RETURNING id`);
  const site = q(`INSERT INTO sites (domain_id, kind, php_version) VALUES ('${domain}', 'php', '8.2') RETURNING id`);
  q(`INSERT INTO ssl_certs (domain_id, provider, method, names, cert_path, key_path, issued_at, expires_at, status)
     VALUES ('${domain}', 'letsencrypt', 'http-01', '{${domainName}}', '/etc/c.pem', '/etc/k.pem', now(),
             now() + interval '80 days', 'active')`);
  const other = q(`INSERT INTO domains (user_id, name, mail_enabled, dns_managed)
                   VALUES ('${customer}', 'mail-only-domain.test', false, false) RETURNING id`);
  // The mail and FTP servers take only bcrypt hashes of cost 11.
  const hash = '$2b$11$' + 'a'.repeat(53);
  q(`INSERT INTO mail_accounts (domain_id, local_part, password_hash, quota_mb)
     VALUES ('${domain}', 'a.very.long.mailbox.name.for.testing', '${hash}', 2048), ('${domain}', 'info', '${hash}', 0)`);
  q(`INSERT INTO mail_aliases (domain_id, local_part, destinations)
     VALUES ('${domain}', 'sales', '{someone.with.a.long.address@elsewhere-example.test,second@example.test}'),
            ('${domain}', '*', '{catchall@example.test}')`);
  q(`INSERT INTO mail_lists (domain_id, local_part, members)
     VALUES ('${domain}', 'team', '{a@example.test,b@example.test}')`);
  q(`INSERT INTO ftp_accounts (user_id, login, password_hash, dir)
     VALUES ('${customer}', 'customerlongname_web', '${hash}', 'public_html/a/rather/deep/directory/of/the/site')`);
  const app = q(`INSERT INTO apps (user_id, name, runtime, workdir, command, port)
                 VALUES ('${customer}', 'an-app-with-a-long-name', 'node', '/home/customerlongname/app', '["/usr/bin/node"]', 31001) RETURNING id`);
  const container = q(`INSERT INTO containers (user_id, name, image, host_port, container_port)
                       VALUES ('${customer}', 'web-container', 'registry.example.test/team/a-long-image-name:1.2.3',
                               31002, 8080) RETURNING id`);
  q(`INSERT INTO ips (address, interface, is_default, use_web)
     VALUES ('203.0.113.10', 'eth0', true, true), ('2001:db8:1234:5678:9abc:def0:1234:5678', 'eth0', false, true)`);
  return { reseller, customer, resPkg, custPkg, domain, domainName, site, other, app, container };
}

// API tokens of the administrator id: one that expires, one used from an
// IPv6 address.
function seedTokens(db, id) {
  psql(db, `INSERT INTO api_tokens (user_id, name, token_hash, scope, expires_at, last_used_at, last_ip)
            VALUES ('${id}', 'deploy script of the staging server', '\\x01', 'write', now() + interval '30 days',
                    now(), '2001:db8:ffff:ffff:ffff:ffff:ffff:1'),
                   ('${id}', 'old', '\\x02', 'read', now() - interval '1 day', NULL, NULL)`);
}

// The list pages of an administrator (after seedLists).
function listPages(s) {
  return ['/account', '/users', '/packages', `/pool?u=${s.reseller}`, '/sites', '/dns', `/dns/${s.domainName}`,
          '/mail/domains', '/mail/mailboxes', '/mail/forwarders', '/mail/lists', '/ftp', '/ips', '/apps',
          '/containers'];
}

// A panel with a panel domain and a name server over a database of name
// seeded with every list (and the administrator's API tokens when asked).
async function seededPanel(name, { tokens = false } = {}) {
  const dsn = e2e.createDatabase(name);
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const s = seedLists(db);
  if (tokens) seedTokens(db, id);
  const base = await e2e.startPanel(dsn, keyFile, ['-panel-domain', 'panel.example.test', '-ns1', 'ns1.example.net',
                                                   '-ns1-ip', '192.0.2.53', '-web-ipv4', '203.0.113.10']);
  return { dsn, db, id, password, s, base };
}

module.exports = { seedLists, seedTokens, listPages, seededPanel };

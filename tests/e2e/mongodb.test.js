// Browser test of the MongoDB browser's main road against the stand-in's
// MongoDB server: a customer creates a MongoDB database, opens it from the
// database page, creates a collection, inserts, edits and deletes a
// document, pages through 45 documents, adds and drops an index and runs a
// command. Screenshots of the pages (light and dark, desktop and phone) go
// to $VELQOR_BUILD_DIR/shots/.
'use strict';

const e2e = require('./lib');
const { psql, submit, flash } = e2e;
const dbpages = require('./dbpages');
const { auditPages } = require('./axe');

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function main() {
  const { db, cara, base, page, problems } = await dbpages.start('mongodb', {
    pkg: { name: 'docs', db_engines: '{mongodb}', max_mongodb_dbs: 2 },
    admin: false,
    browser: { bypassCSP: true },
  });

  // The database, through the form, and the link from its page.
  await page.goto(base + '/databases/new');
  await page.selectOption('#db-engine', 'mongodb');
  await page.fill('#db-suffix', 'shop');
  await submit(page, 'button.btn-primary[type="submit"]');
  const id = psql(db, "SELECT id FROM user_databases WHERE name = 'cara_shop'");
  await page.goto(base + '/databases/' + id);
  await submit(page, 'a:has-text("Browse collections")');
  const home = `/databases/${id}/mongo`;
  check(page.url().endsWith(home), 'the link leads to the browser: ' + page.url());
  await e2e.screenshots(page, base, db, cara.id, [['database_mongo-empty', home]]);

  // A collection, and a document inserted, edited and deleted.
  await page.fill('#mongo-new', 'orders');
  await submit(page, '#collections button[type="submit"]');
  check(await flash(page) === 'Created the collection orders.', 'create: ' + await flash(page));
  await submit(page, 'a:has-text("New document")');
  await page.fill('#mongo-json', '{"customer": "Ann", "total": 42}');
  await submit(page, 'button:has-text("Save")');
  const saved = await flash(page);
  check(/^Saved the document \{"\$oid":"[0-9a-f]{24}"\}\.$/.test(saved), 'insert: ' + saved);
  await page.click('details.mongo-doc > summary');
  await submit(page, 'details.mongo-doc a:has-text("Edit")');
  const text = await page.inputValue('#mongo-json');
  check(text.includes('"total": 42'), 'the form holds the document: ' + text);
  await page.fill('#mongo-json', text.replace('"total": 42', '"total": 43'));
  await submit(page, 'button:has-text("Save")');
  check(await flash(page) === saved, 'edit: ' + await flash(page));
  check((await page.textContent('details.mongo-doc > summary')).includes('"total":43'), 'the edit shows');
  await page.click('details.mongo-doc > summary');
  await submit(page, 'details.mongo-doc button:has-text("Delete")');
  check(await flash(page) === 'Deleted the document.', 'delete: ' + await flash(page));
  check((await page.textContent('#documents')).includes('No documents.'), 'the list is empty');

  // 45 documents over three pages.
  await page.goto(base + home);
  await page.fill('#mongo-command', JSON.stringify({
    insert: 'orders',
    documents: Array.from({ length: 45 }, (_, i) => ({ n: i + 1, customer: 'customer ' + (i + 1), note: 'x'.repeat(i * 4) })),
  }));
  await submit(page, '#command button[type="submit"]');
  check((await page.textContent('pre.mongo-json')).includes('"n": 45'), 'the insert command ran');
  await page.goto(base + `${home}/c?c=orders`);
  check((await page.$$('details.mongo-doc')).length === 20, 'page 1 holds 20');
  await submit(page, 'a[rel="next"]');
  await submit(page, 'a[rel="next"]');
  check((await page.textContent('.pager')).includes('Page 3 of 3'), 'page 3');
  check((await page.$$('details.mongo-doc')).length === 5, 'page 3 holds 5');
  check(!(await page.$('a[rel="next"]')), 'no next page after the last');
  await submit(page, 'a[rel="prev"]');
  check((await page.textContent('.pager')).includes('Page 2 of 3'), 'back to page 2');

  // A filter and a sort.
  await page.fill('#mongo-filter', '{"n": {"$gt": 40}}');
  await page.fill('#mongo-sort', '{"n": -1}');
  await submit(page, '#documents button:has-text("Find")');
  check((await page.$$('details.mongo-doc')).length === 5, 'the filter keeps 5');
  check((await page.textContent('details.mongo-doc > summary')).includes('"n":45'), 'sorted down');

  // An index added and dropped.
  await page.fill('#mongo-keys', '{"customer": 1}');
  await page.check('input[name="unique"]');
  await submit(page, 'button:has-text("Create index")');
  check(await flash(page) === 'Created the index customer_1.', 'index: ' + await flash(page));
  check((await page.textContent('#indexes')).includes('{ "customer": 1 }'), 'the index is listed');
  await e2e.screenshots(page, base, db, cara.id, [
    ['database_mongo-collection', `${home}/c?c=orders&p=3`],
    ['database_mongo-home', home],
    ['database_mongo-error', `${home}/c?c=orders&q=%5B1%5D`],
  ], async (p, name) => { if (name === 'database_mongo-collection') await p.click('details.mongo-doc > summary'); });
  const docLink = await (await page.goto(base + `${home}/c?c=orders`), page.getAttribute('details.mongo-doc a:has-text("Edit")', 'href'));
  await e2e.screenshots(page, base, db, cara.id, [['database_mongo_doc', docLink], ['database_mongo_doc-new', `${home}/doc?c=orders`]]);
  await auditPages(page, base, db, cara.id, [home, `${home}/c?c=orders&p=3`, `${home}/c?c=orders&q=%5B1%5D`, docLink, `${home}/doc?c=orders`]);
  await page.goto(base + `${home}/c?c=orders`);
  await submit(page, '#indexes button:has-text("Drop")');
  check(await flash(page) === 'Dropped the index customer_1.', 'drop index: ' + await flash(page));

  // A command; an error stays on the page with the command.
  await page.goto(base + home);
  await page.fill('#mongo-command', '{"count": "orders", "query": {"n": {"$lte": 10}}}');
  await submit(page, '#command button[type="submit"]');
  check((await page.textContent('pre.mongo-json')).includes('"n": 10'), 'count: ' + await page.textContent('pre.mongo-json'));
  await page.fill('#mongo-command', '{"count": ');
  await submit(page, '#command button[type="submit"]');
  check((await flash(page)).startsWith('invalid input: The command is not a JSON object: '), 'bad command: ' + await flash(page));
  check(await page.inputValue('#mongo-command') === '{"count": ', 'the command stays');

  const audits = psql(db, "SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'database.mongo%'");
  check(audits === 'database.mongo_collection_create,database.mongo_doc_save,database.mongo_doc_save,' +
                   'database.mongo_doc_delete,database.mongo_command,database.mongo_index_create,' +
                   'database.mongo_index_drop,database.mongo_command,database.mongo_command', 'audits: ' + audits);
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('mongodb: ok');
}

main().catch(e2e.fail);

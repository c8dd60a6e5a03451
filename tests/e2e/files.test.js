// Browser test of the file manager's main road: an administrator opens a
// customer's home, uploads several files at once (one of 50 MB), makes a
// folder, edits a text file, renames it, downloads it, extracts an archive
// and deletes. Screenshots of its pages (light and dark, desktop and phone)
// go to $VELQOR_BUILD_DIR/shots/.
'use strict';

const fs = require('fs');
const path = require('path');
const e2e = require('./lib');
const { psql } = e2e;

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive of stored files: [[name, text], ...].
function zip(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const data = Buffer.from(text);
    const n = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(n.length, 26);
    const cd = Buffer.alloc(46);
    cd.writeUInt32LE(0x02014b50, 0); cd.writeUInt16LE(0x031e, 4); cd.writeUInt16LE(20, 6); cd.writeUInt16LE(0x21, 14);
    cd.writeUInt32LE(crc, 16); cd.writeUInt32LE(data.length, 20); cd.writeUInt32LE(data.length, 24);
    cd.writeUInt16LE(n.length, 28); cd.writeUInt32LE((0o100644 << 16) >>> 0, 38); cd.writeUInt32LE(offset, 42);
    parts.push(local, n, data);
    central.push(cd, n);
    offset += 30 + n.length + data.length;
  }
  const cdBuf = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cdBuf.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, cdBuf, end]);
}

async function flash(page) { return (await page.textContent('.flash')).trim(); }

async function main() {
  const dsn = e2e.createDatabase('files');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const pkg = psql(db, "INSERT INTO packages (kind, name, allow_filebrowser, disk_mb) VALUES " +
                       "('customer', 'basic', true, 1000) RETURNING id");
  const cara = psql(db, "INSERT INTO users (username, email, password_hash, role, home_dir, package_id) VALUES " +
                        `('cara', 'cara@example.test', 'x', 'customer', '/home/cara', '${pkg}') RETURNING id`);
  psql(db, "INSERT INTO users (username, email, password_hash, role, home_dir, package_id) VALUES " +
           `('doralongusername', 'dora@example.test', 'x', 'customer', '/home/dora', '${pkg}')`);
  const base = await e2e.startPanel(dsn, keyFile);
  const home = path.join(e2e.tmp, 'root', 'home', 'cara');
  const { page, problems } = await e2e.openBrowser({ acceptDownloads: true });
  await e2e.signIn(page, base, 'ada', password);

  await page.goto(base + '/files?u=' + cara);
  if ((await page.textContent('main h1')).trim() !== 'Files') throw new Error('not the file manager');
  if (!(await page.content()).includes('This folder is empty.')) throw new Error('a new home is not empty');

  // Several files at once, one of 50 MB, streamed to the agent.
  const big = path.join(e2e.tmp, 'video.bin');
  fs.writeFileSync(big, Buffer.alloc(50 << 20, 7));
  const notes = path.join(e2e.tmp, 'notes.txt');
  fs.writeFileSync(notes, 'first line\n');
  const site = path.join(e2e.tmp, 'site.zip');
  fs.writeFileSync(site, zip([['site/index.html', '<h1>hi</h1>'], ['site/a.css', 'b{}']]));
  await page.setInputFiles('#files-file', [big, notes, site]);
  await Promise.all([page.waitForNavigation(), page.click('#files-upload button[type="submit"]')]);
  if (await flash(page) !== 'Uploaded 3 file(s).') throw new Error('upload: ' + await flash(page));
  if (fs.statSync(path.join(home, 'video.bin')).size !== 50 << 20) throw new Error('the big file did not arrive whole');

  // A folder.
  await page.fill('#files-dir', 'docs');
  await Promise.all([page.waitForNavigation(), page.click('#files-new form:first-of-type button')]);
  if (await flash(page) !== 'Folder docs created.') throw new Error('mkdir: ' + await flash(page));

  // Edit a text file: the browser sends CR LF, the file keeps LF.
  await Promise.all([page.waitForNavigation(), page.click('tr:has-text("notes.txt") a:has-text("Edit")')]);
  if ((await page.inputValue('#file-content')) !== 'first line\n') throw new Error('editor: ' + await page.inputValue('#file-content'));
  await page.fill('#file-content', 'first line\nsecond line\n');
  await Promise.all([page.waitForNavigation(), page.click('#file-edit button[type="submit"]')]);
  if (await flash(page) !== 'Saved.') throw new Error('save: ' + await flash(page));
  if (fs.readFileSync(path.join(home, 'notes.txt'), 'utf8') !== 'first line\nsecond line\n') throw new Error('saved text');
  await e2e.screenshots(page, base, db, id, [['file_edit', `/files/edit?p=notes.txt&u=${cara}`]]);

  // Rename (a move into the folder).
  await page.goto(base + '/files?u=' + cara);
  await Promise.all([page.waitForNavigation(), page.click('tr:has-text("notes.txt") a:has-text("Rename")')]);
  await page.fill('#file-to', 'docs/notes.txt');
  await Promise.all([page.waitForNavigation(), page.click('#file-rename button[type="submit"]')]);
  if (await flash(page) !== 'Renamed to docs/notes.txt.') throw new Error('rename: ' + await flash(page));

  // Download it from its folder.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a:has-text("notes.txt")')]);
  if (download.suggestedFilename() !== 'notes.txt') throw new Error('download name: ' + download.suggestedFilename());
  const got = fs.readFileSync(await download.path(), 'utf8');
  if (got !== 'first line\nsecond line\n') throw new Error('downloaded: ' + got);

  // Extract the archive.
  await page.goto(base + '/files?u=' + cara);
  await Promise.all([page.waitForNavigation(), page.click('tr:has-text("site.zip") button:has-text("Extract")')]);
  if (await flash(page) !== 'Extracted 2 file(s) into ..') throw new Error('extract: ' + await flash(page));
  if (fs.readFileSync(path.join(home, 'site', 'index.html'), 'utf8') !== '<h1>hi</h1>') throw new Error('extracted');

  // Delete, after the question.
  await Promise.all([page.waitForNavigation(), page.click('tr:has-text("video.bin") a:has-text("Delete")')]);
  await e2e.screenshots(page, base, db, id, [['file_delete', `/files/delete?p=video.bin&u=${cara}`],
                                             ['file_rename', `/files/rename?p=site.zip&u=${cara}`]]);
  await page.goto(base + `/files/delete?p=video.bin&u=${cara}`);
  await Promise.all([page.waitForNavigation(), page.click('#file-delete button[type="submit"]')]);
  if (await flash(page) !== 'Deleted video.bin.') throw new Error('delete: ' + await flash(page));
  if (fs.existsSync(path.join(home, 'video.bin'))) throw new Error('not deleted');

  const audits = psql(db, "SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE target_type = 'file'");
  const want = 'file.upload,file.upload,file.upload,file.mkdir,file.write,file.rename,file.download,file.unzip,file.delete';
  if (audits !== want) throw new Error('audit: ' + audits);

  // A long name and the listing with folders, files and the account picker.
  fs.writeFileSync(path.join(home, 'a-very-long-file-name-that-goes-on-and-on-for-the-phone-layout.txt'), 'x');
  await e2e.screenshots(page, base, db, id, [['files', `/files?u=${cara}`],
                                             ['files_folder', `/files?p=site&u=${cara}`]]);
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('files: ok');
}

main().catch(e2e.fail);

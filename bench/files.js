// Figures of the file manager (bench/files-figures runs it): the panel's
// resident size while 1 GiB goes up and comes down through it, and the time
// of a listing of 5,000 entries beyond the agent's own answer.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const e2e = require('../tests/e2e/lib');
const { psql } = e2e;

const GiB = 1 << 30;
// The whole request may be 1 GiB: the file is 1 MiB less, for the multipart frame.
const FILE = GiB - (1 << 20);

function rssKB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

function panelPid() {
  const out = require('child_process').execFileSync('pgrep', ['-P', String(process.pid), '-x', 'velqor-web'],
                                                     { encoding: 'utf8' });
  return Number(out.trim().split('\n')[0]);
}

function request(opts, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(opts, res => resolve(res));
    req.on('error', reject);
    if (body) body(req); else req.end();
  });
}

async function drain(res) {
  let n = 0;
  for await (const c of res) n += c.length;
  return n;
}

async function main() {
  const dsn = e2e.createDatabase('filesbench');
  const { keyFile } = e2e.masterKey();
  const { password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const pkg = psql(db, "INSERT INTO packages (kind, name, allow_filebrowser) VALUES ('customer', 'b', true) RETURNING id");
  const cara = psql(db, "INSERT INTO users (username, email, password_hash, role, home_dir, package_id) VALUES " +
                        `('cara', 'cara@example.test', 'x', 'customer', '/home/cara', '${pkg}') RETURNING id`);
  const base = await e2e.startPanel(dsn, keyFile);
  const { browser, page } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);
  await page.goto(`${base}/files?u=${cara}`);
  const action = await page.getAttribute('#files-upload form', 'action');
  const cookie = (await browser.cookies()).map(c => `${c.name}=${c.value}`).join('; ');
  const url = new URL(base);
  const pid = panelPid();
  const idle = rssKB(pid);

  // 1 GiB up, made while it is sent.
  let peak = idle;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKB(pid)); }, 50);
  const boundary = 'benchBoundary';
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.bin"\r\n` +
                           'Content-Type: application/octet-stream\r\n\r\n');
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const chunk = Buffer.alloc(1 << 20, 0x5a);
  let t0 = Date.now();
  const up = await request({ host: url.hostname, port: url.port, method: 'POST', path: action,
                             headers: { Cookie: cookie, Origin: base,
                                        'Content-Type': `multipart/form-data; boundary=${boundary}`,
                                        'Content-Length': head.length + FILE + tail.length } },
    async req => {
      const write = b => new Promise(r => { if (req.write(b)) r(); else req.once('drain', r); });
      await write(head);
      for (let i = 0; i < FILE / chunk.length; i++) await write(chunk);
      req.end(tail);
    });
  await drain(up);
  const upSecs = (Date.now() - t0) / 1000;
  const upPeak = peak;
  const size = fs.statSync(path.join(e2e.tmp, 'root', 'home', 'cara', 'big.bin')).size;
  if (size !== FILE) throw new Error('uploaded ' + size + ', status ' + up.statusCode + ' ' + up.headers.location);

  // 1 GiB down.
  peak = rssKB(pid);
  t0 = Date.now();
  const down = await request({ host: url.hostname, port: url.port, path: `/files/download?p=big.bin&u=${cara}`,
                               headers: { Cookie: cookie } });
  const got = await drain(down);
  const downSecs = (Date.now() - t0) / 1000;
  clearInterval(sampler);
  if (got !== FILE) throw new Error('downloaded ' + got);
  fs.unlinkSync(path.join(e2e.tmp, 'root', 'home', 'cara', 'big.bin'));

  // 5,000 entries: the panel's whole answer against the agent's own.
  const dir = path.join(e2e.tmp, 'root', 'home', 'cara', 'many');
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 5000; i++) fs.writeFileSync(path.join(dir, `file-${String(i).padStart(5, '0')}.txt`), 'x');
  const median = a => a.sort((x, y) => x - y)[a.length >> 1];
  const panelMs = [];
  const agentMs = [];
  for (let i = 0; i < 21; i++) {
    let t = process.hrtime.bigint();
    const res = await request({ host: url.hostname, port: url.port, path: `/files?p=many&u=${cara}`,
                                headers: { Cookie: cookie } });
    const n = await drain(res);
    panelMs.push(Number(process.hrtime.bigint() - t) / 1e6);
    if (res.statusCode !== 200 || n < 5000 * 100) throw new Error('listing ' + res.statusCode + ' ' + n);
    t = process.hrtime.bigint();
    const body = JSON.stringify({ username: 'cara', parent: '', path: 'many' });
    const a = await request({ socketPath: path.join(e2e.tmp, 'agent.sock'), method: 'POST', path: '/v1/op/file.list',
                              headers: { 'Content-Type': 'application/json', 'Content-Length': body.length } },
                            req => req.end(body));
    await drain(a);
    agentMs.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  await browser.close();
  console.log(`idle RSS ${(idle / 1024).toFixed(1)} MB`);
  console.log(`upload of 1 GiB less 1 MiB: ${upSecs.toFixed(1)} s, peak RSS ${(upPeak / 1024).toFixed(1)} MB`);
  console.log(`download of the same: ${downSecs.toFixed(1)} s, peak RSS ${(peak / 1024).toFixed(1)} MB`);
  console.log(`listing of 5,000 entries: panel ${median(panelMs).toFixed(1)} ms, agent alone ${median(agentMs).toFixed(1)} ms (medians of 21)`);
  await e2e.finish('files figures: done');
}

main().catch(e2e.fail);

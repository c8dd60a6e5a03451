// Browser test of the monitor and a site's visitor statistics: the sampling
// job stores the stand-in's readings, an administrator reads the host's
// charts, switches the period by button and by dates, opens a customer's
// view from the accounts table, downloads the readings, then opens a site's
// statistics and its table of days. Screenshots of both pages (light and
// dark, desktop and phone) go to $VELQOR_BUILD_DIR/shots/; on a phone the
// charts must fit the screen.
'use strict';

const e2e = require('./lib');
const { psql } = e2e;

async function main() {
  const dsn = e2e.createDatabase('monitor');
  const { keyFile } = e2e.masterKey();
  const { id, password } = e2e.createAdmin(dsn, 'ada', 'ada@example.test');
  const db = /dbname=(\S+)/.exec(dsn)[1];
  const cara = psql(db, "INSERT INTO users (username, email, password_hash, role, home_dir, linux_uid) VALUES " +
                        "('cara', 'cara@example.test', 'x', 'customer', '/home/cara', 1001) RETURNING id");
  const dom = psql(db, `INSERT INTO domains (user_id, name, docroot) VALUES ('${cara}', 'shop.example.org', ` +
                       "'public_html') RETURNING id");
  psql(db, `INSERT INTO sites (domain_id, kind) VALUES ('${dom}', 'static')`);
  // A day of minutes with a pause, a month of hours, a customer's load.
  psql(db, "INSERT INTO metrics_host SELECT 'min', date_trunc('minute', now()) - m * interval '1 minute', " +
           "30 + 25 * sin(m / 90.0), 60 + 30 * sin(m / 60.0), 0.8 + sin(m / 120.0) * 0.5, 3200000000 + m * 100000, " +
           "8300000000, 0, 41000000000, 100000000000, 20000 + 15000 * sin(m / 40.0), 9000 + 4000 * cos(m / 50.0) " +
           "FROM generate_series(2, 1439) m WHERE m NOT BETWEEN 600 AND 640");
  psql(db, "INSERT INTO metrics_host SELECT 'hour', date_trunc('hour', now()) - h * interval '1 hour', " +
           "30 + 20 * sin(h / 9.0), 70 + 20 * sin(h / 7.0), 0.9, 3300000000, 8300000000, 200000000, 41000000000, " +
           "100000000000, 18000, 8000 FROM generate_series(1, 720) h");
  psql(db, "INSERT INTO metrics_user SELECT 'min', date_trunc('minute', now()) - m * interval '1 minute', " +
           `'${cara}', 4 + 3 * sin(m / 30.0), 4 + 3 * sin(m / 30.0), 180000000, 190000000 FROM generate_series(2, 1439) m`);
  psql(db, `INSERT INTO site_stats_day SELECT '${dom}', current_date - d, 40 + (d * 37) % 90, 12 + (d * 13) % 30, ` +
           "d % 7 FROM generate_series(0, 29) d");
  psql(db, `INSERT INTO site_stats_dim SELECT '${dom}', current_date - d, k, v, n FROM generate_series(0, 29) d, ` +
           "(VALUES ('country', 'DE', 6), ('country', 'FR', 3), ('country', '', 2), ('language', 'de', 5), " +
           "('language', '', 2), ('device', 'desktop', 7), ('device', 'phone', 5), ('browser', 'Firefox', 6), " +
           "('browser', 'Chrome', 5), ('os', 'Linux', 6), ('os', 'Android', 4), ('page', '/', 30), " +
           "('page', '/products/a-rather-long-path-name/with-parts', 12), ('referrer', 'https://search.example/', 9), " +
           "('not_found', '/favicon.ico', 4)) AS x(k, v, n)");
  const base = await e2e.startPanel(dsn, keyFile, []);
  const { page, problems } = await e2e.openBrowser();
  await e2e.signIn(page, base, 'ada', password);

  // The job samples at start-up: the stand-in's readings are stored.
  await e2e.waitFor('a sample of this minute', () =>
    psql(db, "SELECT count(*) FROM metrics_host WHERE bucket = 'min' AND " +
             "at >= date_trunc('minute', now()) - interval '1 minute'") !== '0');

  await page.goto(base + '/monitor');
  const titles = await page.$$eval('.chart-card h2', hs => hs.map(h => h.textContent));
  if (titles.join('|') !== 'Processor|Memory in use|Load|Network|Visitors per day') throw new Error('charts: ' + titles);
  if (await page.$$eval('svg.line-chart path.series', ps => ps.length) !== 5) throw new Error('series');
  // The pause of forty minutes breaks the lines.
  const d = await page.getAttribute('svg.line-chart path.series', 'd');
  if ((d.match(/M/g) || []).length < 2) throw new Error('no break in the line: ' + d.slice(0, 80));
  await Promise.all([page.waitForNavigation(), page.click('a.btn:has-text("7 days")')]);
  if (await page.getAttribute('a[aria-current="true"]', 'href') !== '?range=7d') throw new Error('7 days not chosen');
  if (!(await page.isVisible('.chart-legend li:has-text("highest minute")'))) throw new Error('no legend');

  const today = new Date(Date.now() - new Date().getTimezoneOffset() * 60000).toISOString().slice(0, 10);
  const yesterday = new Date(Date.now() - 86400000 - new Date().getTimezoneOffset() * 60000).toISOString().slice(0, 10);
  await page.fill('#monitor-from', yesterday);
  await page.fill('#monitor-to', today);
  await Promise.all([page.waitForNavigation(), page.click('form.period-form button')]);
  const hint = await page.textContent('p.hint');
  if (!hint.endsWith(': one reading a minute.')) throw new Error('hint: ' + hint);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('a:has-text("Readings (CSV)")')]);
  if (!/^server-\d{8}-\d{8}\.csv$/.test(download.suggestedFilename())) throw new Error(download.suggestedFilename());

  // The accounts table leads to the customer's own view and back.
  await page.goto(base + '/monitor');
  await Promise.all([page.waitForNavigation(), page.click('#loads a:has-text("cara")')]);
  if ((await page.textContent('h1')) !== 'Resource usage of cara') throw new Error('customer view');
  await Promise.all([page.waitForNavigation(), page.click('a.btn:has-text("Back")')]);
  if ((await page.textContent('h1')) !== 'Resource usage') throw new Error('not back');

  // The site's statistics from the site's page.
  await page.goto(base + '/sites/' + dom);
  await Promise.all([page.waitForNavigation(), page.click('a.btn:has-text("Visitors")')]);
  if ((await page.textContent('h1')) !== 'Visitors of shop.example.org') throw new Error('stats page');
  await page.click('details.chart-table summary');
  if (await page.$$eval('details.chart-table tbody tr', rs => rs.length) !== 30) throw new Error('table of days');
  await Promise.all([page.waitForNavigation(), page.click('a.btn:has-text("7 days")')]);
  if (await page.$$eval('svg.stats-chart rect.bar', rs => rs.length) !== 7) throw new Error('bars of a week');

  const shots = [['monitor', '/monitor'], ['monitor-account', '/monitor?user=' + cara],
                 ['site_stats', '/sites/' + dom + '/stats']];
  await e2e.screenshots(page, base, db, id, shots, async p => {
    // Nothing wider than the screen; the chart labels stay legible.
    const wide = await p.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
    if (wide) throw new Error('wider than the screen: ' + p.url());
    const px = await p.$eval('svg .axis', t => t.getBoundingClientRect().height);
    if (px < 9) throw new Error(`chart labels of ${px.toFixed(1)} px on ${p.url()}`);
  });
  if (problems.length) throw new Error(problems.join('\n'));
  await e2e.finish('ok: sampled, read the host and an account over three periods, downloaded, read a site\'s visitors');
}

main().catch(e2e.fail);

// The live page: rows that follow the service's stream, outcome pills, the strip of recent runs,
// the log dialog's outcomes and chart, the server's zone, and no requests while hidden.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PREPARED, SECRET, TASKS } from './fixture.mjs';
import { button, byId, launch, localTime, nextAlert, openDashboard, saveScreenshot, statusOf, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

const TOKEN = `${SECRET}:1`;

function post(path, fields) {
  return context.request.post(path, { form: fields, headers: { 'X-CSRF-Token': TOKEN } });
}

// The strip of a row as the page drew it: one entry per bar, oldest first.
function strip(page, name) {
  return byId(page, 'strip-', name).evaluate((svg) => ({
    label: svg.getAttribute('aria-label'),
    bars: [...svg.querySelectorAll('rect')].map((bar) => ({
      outcome: bar.dataset.outcome,
      fill: getComputedStyle(bar).fill,
      tip: bar.querySelector('title').textContent,
      height: Number(bar.getAttribute('height')),
    })),
  }));
}

async function untilText(page, prefix, name, pattern, timeout = 5000) {
  await waitFor(async () => pattern.test(await byId(page, prefix, name).textContent()), timeout);
}

describe('live rows', () => {
  test('a run started from the page shows at once, then its outcome; the strip counts every kind', async () => {
    const { page } = await openDashboard(context);
    const before = await strip(page, 'Streifen');
    assert.equal(before.bars.length, PREPARED.Streifen.length);
    assert.equal(before.label, 'letzte 5 Läufe: 3 Erfolg, 2 Fehler; Eingabetaste öffnet die Logs');

    // Times out after its limit of a second.
    const started = nextAlert(page);
    const clicked = Date.now();
    await button(page, 'Streifen', 'Jetzt starten').click();
    await untilText(page, 'running-', 'Streifen', /^läuft seit \d\d:\d\d:\d\d$/, 1000);
    assert.ok(Date.now() - clicked < 1000, 'the row showed the run within a second');
    assert.equal(await byId(page, 'running-', 'Streifen').isVisible(), true);
    assert.equal(await started, 'Gestartet.');
    await untilText(page, 'last-', 'Streifen', /^Zeitlimit /);
    assert.equal(await byId(page, 'running-', 'Streifen').isVisible(), false);

    // Cancelled through the API, from another client: the row follows all the same.
    assert.equal((await post('/api/start', { name: 'Streifen', csrf_token: TOKEN })).status(), 202);
    await waitFor(async () => (await statusOf(context, 'Streifen')).running);
    await post('/api/cancel', { name: 'Streifen', csrf_token: TOKEN });
    await untilText(page, 'last-', 'Streifen', /^Abgebrochen /);

    const shown = await strip(page, 'Streifen');
    assert.equal(shown.label, 'letzte 7 Läufe: 3 Erfolg, 2 Fehler, 1 Zeitlimit, 1 Abgebrochen; Eingabetaste öffnet die Logs');
    assert.deepEqual(shown.bars.map((bar) => bar.outcome),
                     ['success', 'error', 'success', 'error', 'success', 'timeout', 'cancelled']);
    const fills = Object.fromEntries(shown.bars.map((bar) => [bar.outcome, bar.fill]));
    assert.deepEqual(fills, {
      success: 'rgb(46, 125, 50)',
      error: 'url("#pat-error")',
      timeout: 'url("#pat-timeout")',
      cancelled: 'url("#pat-cancelled")',
    });
    // The longest prepared run is the tallest bar; each bar tells its run.
    const heights = shown.bars.map((bar) => bar.height);
    assert.equal(Math.max(...heights), heights[4]);
    assert.match(shown.bars[5].tip, /^\d{1,2}\.\d{1,2}\.\d{4}, \d\d:\d\d:\d\d · 1\.\d\d s · Zeitlimit$/);
    await page.close();
  });

  test('a missing script shows as such', async () => {
    const { page } = await openDashboard(context);
    const started = nextAlert(page);
    await button(page, 'Verschwunden', 'Jetzt starten').click();
    assert.equal(await started, 'Gestartet.');
    await untilText(page, 'last-', 'Verschwunden', /^Skript fehlt /);
    assert.match(await byId(page, 'last-', 'Verschwunden').getAttribute('title'), /^Letzter Lauf: Skript fehlt, /);
    await page.close();
  });

  test('a schedule changed elsewhere updates "Nächster Lauf" without a reload', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await byId(page, 'next-', 'Plan').textContent(), '–');
    const answer = await post('/api/set-interval', { name: 'Plan', interval: '2h', enable: '1', csrf_token: TOKEN });
    assert.equal(answer.status(), 200);
    await untilText(page, 'next-', 'Plan', /\d/);
    const status = await statusOf(context, 'Plan');
    assert.equal(await byId(page, 'next-', 'Plan').textContent(), await localTime(page, status.next_run));
    assert.equal(await byId(page, 'status-', 'Plan').textContent(), 'Aktiv');
    await page.close();
  });

  test('says which zone the times are in', async () => {
    const { page } = await openDashboard(context);
    await untilText(page, '', 'zone', /^Zeiten in der Zeitzone des Servers: \S+ \(UTC[+-]\d\d:\d\d\)$/);
    await page.close();
  });
});

describe('hidden tab', () => {
  test('makes no requests while hidden and catches up once shown', async () => {
    const { page } = await openDashboard(context);
    const requests = [];
    page.on('request', (request) => requests.push(new URL(request.url()).pathname));
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // Changes happen meanwhile: a run of a task whose row the page shows.
    assert.equal((await post('/api/start', { name: 'Versteckt', csrf_token: TOKEN })).status(), 202);
    await waitFor(async () => !(await statusOf(context, 'Versteckt')).running);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.deepEqual(requests, []);
    assert.equal(await page.evaluate(() => stream), null, 'the stream was closed');
    const stale = await byId(page, 'last-', 'Versteckt').textContent();

    await page.evaluate(() => {
      delete document.hidden;
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitFor(async () => (await byId(page, 'last-', 'Versteckt').textContent()) !== stale);
    assert.deepEqual(requests, ['/api/events']);
    await page.close();
  });
});

describe('log dialog', () => {
  test('a bar opens its entry; entries name their outcome under a duration chart', async () => {
    const { page } = await openDashboard(context);
    const bars = byId(page, 'strip-', 'Bericht B').locator('rect');
    assert.equal(await bars.count(), 30);
    const picked = await bars.nth(3).evaluate((bar) => bar.dataset.time);
    await bars.nth(3).click();
    await page.locator('#logdlg[open]').waitFor();
    const focused = await page.evaluate(() => document.activeElement.dataset.time);
    assert.equal(focused, picked);
    assert.equal(await page.locator('#logcontent .entry.picked').count(), 1);

    const outcomes = await page.locator('#logcontent .entry em.outcome').allTextContents();
    const expected = PREPARED['Bericht B'].map(([, , success]) => (success ? 'Erfolg' : 'Fehler')).reverse();
    assert.deepEqual(outcomes, expected);
    assert.equal(await page.locator('#logchart svg rect').count(), 30);
    assert.match(await page.locator('#logchart svg').getAttribute('aria-label'),
                 /^Dauer der letzten 30 Läufe: 20 Erfolg, 10 Fehler; längster \d/);
    await page.keyboard.press('Escape');
    await page.close();
  });

  test('the keyboard reaches the strip, and Enter opens the newest entry', async () => {
    const { page } = await openDashboard(context);
    await byId(page, 'strip-', 'Plan').focus();
    await page.keyboard.press('Enter');
    await page.locator('#logdlg[open]').waitFor();
    assert.equal(await page.locator('#logtitle').textContent(), 'Logs – Plan');
    const newest = (await statusOf(context, 'Plan')).history[0].time;
    assert.equal(await page.evaluate(() => document.activeElement.dataset.time), newest);
    await page.keyboard.press('Escape');
    assert.equal(await page.getByLabel('Intervall von Plan', { exact: true }).getAttribute('id'), 'ival-Plan');
    await page.close();
  });
});

describe('screenshots', () => {
  test('of twenty tasks with their histories, also in forced colours', async () => {
    assert.equal(TASKS.length, 20);
    const { page } = await openDashboard(context);
    await page.setViewportSize({ width: 1600, height: 900 });
    await untilText(page, 'last-', 'Bericht C', /^(Erfolg|Fehler) /);
    await saveScreenshot(page, 'dashboard-20-tasks.png');
    await page.emulateMedia({ forcedColors: 'active' });
    await saveScreenshot(page, 'dashboard-20-tasks-forced-colors.png');
    await page.close();
  });
});

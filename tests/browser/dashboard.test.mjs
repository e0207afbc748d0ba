// The table, the initial status pass, switching schedules and setting intervals.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { SECRET, TASKS } from './fixture.mjs';
import { button, byId, launch, localTime, nextAlert, openDashboard, recordAlerts, statusOf, waitForText } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

describe('initial status pass', () => {
  test('lists every task and refreshes the rows one after another', async () => {
    const { page, pass } = await openDashboard(context);
    const ids = await page.locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.id));
    assert.deepEqual(ids, TASKS.map((task) => 'row-' + task.name));
    assert.equal(pass.length, TASKS.length);
    for (let i = 1; i < pass.length; i++) {
      assert.ok(pass[i][1] >= pass[i - 1][2], `request ${i} began before request ${i - 1} ended`);
    }
    const names = pass.map(([url]) => decodeURIComponent(new URL(url).searchParams.get('name')));
    assert.deepEqual(names, TASKS.map((task) => task.name));
    await page.close();
  });

  test('shows the next run of a planned task and a dash for the others', async () => {
    const { page } = await openDashboard(context);
    const status = await statusOf(context, 'Stündlich');
    assert.ok(status.next_run, 'a task with an interval is planned at start-up');
    const expected = await localTime(page, status.next_run);
    assert.equal(await byId(page, 'next-', 'Stündlich').textContent(), expected);
    assert.equal(await byId(page, 'next-', 'Nie').textContent(), '–');
    assert.equal(await byId(page, 'status-', 'Stündlich').textContent(), 'Aktiv');
    assert.equal(await byId(page, 'status-', 'Nie').getAttribute('class'), 'pill off');
    assert.equal(await byId(page, 'running-', 'Nie').isVisible(), false);
    await page.close();
  });

  test('renders the start line and the headers', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await page.title(), 'Planomat');
    const startLine = await page.locator('p.muted.small').textContent();
    assert.match(startLine, /^Gestartet: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9} · Lauscht auf: 127\.0\.0\.1:\d+$/);
    const headers = await page.locator('thead th').allTextContents();
    assert.deepEqual(headers, ['Name', 'Pfad', 'Status', 'Intervall', 'Nächster Lauf', 'Aktionen']);
    await page.close();
  });
});

describe('Aktivieren and Deaktivieren', () => {
  test('switch the schedule and the badge follows', async () => {
    const { page } = await openDashboard(context);
    const alerts = recordAlerts(page);
    const badge = byId(page, 'status-', 'Schalter');

    await button(page, 'Schalter', 'Aktivieren').click();
    await waitForText(page, 'status-', 'Schalter', 'Aktiv');
    assert.equal(await badge.getAttribute('class'), 'pill on');
    assert.equal((await statusOf(context, 'Schalter')).enabled, true);

    await button(page, 'Schalter', 'Deaktivieren').click();
    await waitForText(page, 'status-', 'Schalter', 'Deaktiviert');
    assert.equal(await badge.getAttribute('class'), 'pill off');
    assert.equal((await statusOf(context, 'Schalter')).enabled, false);
    assert.deepEqual(alerts, []);
    await page.close();
  });
});

describe('Setzen', () => {
  test('saves the interval, enables the task and shows its next run', async () => {
    const { page } = await openDashboard(context);
    await byId(page, 'ival-', 'Intervall').fill(' 1h ');
    const alert = nextAlert(page);
    const before = Date.now();
    await button(page, 'Intervall', 'Setzen').click();
    assert.equal(await alert, 'Gespeichert.');
    await page.waitForFunction(() => document.getElementById('next-Intervall').textContent !== '–');
    const status = await statusOf(context, 'Intervall');
    assert.equal(status.enabled, true);
    const planned = Date.parse(status.next_run);
    assert.ok(Math.abs(planned - (before + 3600e3)) < 60e3, `next run ${status.next_run}`);
    const expected = await localTime(page, status.next_run);
    assert.equal(await byId(page, 'next-', 'Intervall').textContent(), expected);
    assert.equal(await byId(page, 'status-', 'Intervall').textContent(), 'Aktiv');
    assert.equal(await byId(page, 'ival-', 'Intervall').inputValue(), ' 1h ');

    const reloaded = await openDashboard(context);
    assert.equal(await byId(reloaded.page, 'ival-', 'Intervall').inputValue(), '1h');
    await reloaded.page.close();
    await page.close();
  });
});

// The token the page is served with: the configured secret and ":1".
const TOKEN = `${SECRET}:1`;

describe('the script', () => {
  test('ms writes durations as the dialog shows them', async () => {
    const { page } = await openDashboard(context);
    // The thresholds compare unrounded values, so 999.6 ms and 59.996 s round up past them.
    const cases = [
      [999e6, '999 ms'], [1e9, '1.00 s'], [59.5e9, '59.50 s'], [60e9, '1 m 0 s'],
      [150.4e9, '2 m 30 s'], [0, '0 ms'], [1.5e6, '2 ms'], [999.6e6, '1000 ms'],
      [59.996e9, '60.00 s'], [119.6e9, '2 m 0 s'], [179.5e9, '3 m 0 s'], [61.4e9, '1 m 1 s'],
      ['abc', 'abc'], [null, 'null'],
    ];
    const texts = await page.evaluate((values) => values.map((v) => ms(v)), cases.map(([v]) => v));
    assert.deepEqual(texts, cases.map(([, text]) => text));
    await page.close();
  });

  test('an unknown task name alerts the server message for actions and logs', async () => {
    const { page } = await openDashboard(context);
    // What each call sends and shows, in order: only toggle and setInterval refresh the row,
    // and only once the alert is gone. A start says it in German.
    const name = 'name=gibt+es+nicht';
    const token = 'csrf_token=' + encodeURIComponent(TOKEN);
    const logs = 'GET /api/logs?name=gibt%20es%20nicht';
    const cases = [
      ["runNow('gibt es nicht')", [`POST /api/start ${name}&${token}`, 'alert'], 'Aufgabe nicht gefunden.'],
      ["toggle('gibt es nicht', true)", [`POST /api/toggle ${name}&enable=1&${token}`, 'alert', logs]],
      ["toggle('gibt es nicht', false)", [`POST /api/toggle ${name}&enable=0&${token}`, 'alert', logs]],
      ["setInterval('gibt es nicht', ' 5m', 1)",
       [`POST /api/set-interval ${name}&interval=+5m&enable=1&${token}`, 'alert', logs]],
      ["cancelRun('gibt es nicht')", [`POST /api/cancel ${name}&${token}`, 'alert']],
      ["openLogs('gibt es nicht')", [logs, 'alert']],
    ];
    let events = [];
    const headerTokens = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (!url.pathname.startsWith('/api/')) return;
      if (request.method() === 'POST') {
        events.push(`POST ${url.pathname} ${request.postData()}`);
        headerTokens.push(request.headers()['x-csrf-token']);
      } else {
        events.push(`${request.method()} ${url.pathname}${url.search}`);
      }
    });
    // Noted when the alert appears, before it is accepted.
    page.on('dialog', () => events.push('alert'));
    for (const [call, expected, message = 'Task not found\n'] of cases) {
      events = [];
      const alert = nextAlert(page);
      await page.evaluate(call);
      assert.equal(await alert, message, call);
      assert.deepEqual(events, expected, call);
    }
    assert.deepEqual(headerTokens, Array(5).fill(TOKEN));
    assert.equal(await page.locator('#logdlg').evaluate((d) => d.open), false);
    await page.close();
  });

  test('posts the token in the header and as the last form field', async () => {
    const { page } = await openDashboard(context);
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/cancel'));
    await button(page, 'Nie', 'Abbrechen').click();
    const request = await posted;
    const token = await page.evaluate(() => CSRF);
    assert.equal(token, TOKEN);
    assert.equal(request.headers()['x-csrf-token'], token);
    assert.match(request.headers()['content-type'], /^application\/x-www-form-urlencoded/);
    assert.equal(request.postData(), 'name=Nie&csrf_token=' + encodeURIComponent(TOKEN));
    await page.close();
  });
});

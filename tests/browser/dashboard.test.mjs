// The table, the initial status pass, switching schedules and setting intervals.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { TASKS } from './fixture.mjs';
import { byId, launch, nextAlert, openDashboard, recordAlerts, statusOf } from './browser.mjs';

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
    const expected = await page.evaluate((t) => new Date(t).toLocaleString(), status.next_run);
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
    const buttons = page.locator('[id="row-Schalter"] button');

    await buttons.getByText('Aktivieren', { exact: true }).click();
    await page.waitForFunction(() => document.getElementById('status-Schalter').textContent === 'Aktiv');
    assert.equal(await badge.getAttribute('class'), 'pill on');
    assert.equal((await statusOf(context, 'Schalter')).enabled, true);

    await buttons.getByText('Deaktivieren', { exact: true }).click();
    await page.waitForFunction(() => document.getElementById('status-Schalter').textContent === 'Deaktiviert');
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
    await page.locator('[id="row-Intervall"] button', { hasText: 'Setzen' }).click();
    assert.equal(await alert, 'Gespeichert.');
    await page.waitForFunction(() => document.getElementById('next-Intervall').textContent !== '–');
    const status = await statusOf(context, 'Intervall');
    assert.equal(status.enabled, true);
    const planned = Date.parse(status.next_run);
    assert.ok(Math.abs(planned - (before + 3600e3)) < 60e3, `next run ${status.next_run}`);
    const expected = await page.evaluate((t) => new Date(t).toLocaleString(), status.next_run);
    assert.equal(await byId(page, 'next-', 'Intervall').textContent(), expected);
    assert.equal(await byId(page, 'status-', 'Intervall').textContent(), 'Aktiv');
    assert.equal(await byId(page, 'ival-', 'Intervall').inputValue(), ' 1h ');

    const reloaded = await openDashboard(context);
    assert.equal(await byId(reloaded.page, 'ival-', 'Intervall').inputValue(), '1h');
    await reloaded.page.close();
    await page.close();
  });
});

describe('the script', () => {
  test('ms writes durations as the dialog shows them', async () => {
    const { page } = await openDashboard(context);
    const texts = await page.evaluate(() =>
      [999e6, 1e9, 59.5e9, 60e9, 150.4e9, 0, 1.5e6, 'abc', null].map((v) => ms(v)));
    assert.deepEqual(texts, ['999 ms', '1.00 s', '59.50 s', '1 m 0 s', '2 m 30 s', '0 ms', '2 ms', 'abc', 'null']);
    await page.close();
  });

  test('an unknown task name alerts the server message for actions and logs', async () => {
    const { page } = await openDashboard(context);
    for (const call of ["runNow('gibt es nicht')", "toggle('gibt es nicht', true)",
                        "setInterval('gibt es nicht', '5m', 1)", "cancelRun('gibt es nicht')",
                        "openLogs('gibt es nicht')"]) {
      const alert = nextAlert(page);
      await page.evaluate(call);
      assert.equal(await alert, 'Task not found\n', call);
    }
    assert.equal(await page.locator('#logdlg').evaluate((d) => d.open), false);
    await page.close();
  });

  test('posts the token in the header and as the last form field', async () => {
    const { page } = await openDashboard(context);
    const posted = page.waitForRequest((r) => r.url().endsWith('/api/cancel'));
    await page.locator('[id="row-Nie"] button', { hasText: 'Abbrechen' }).click();
    const request = await posted;
    const token = await page.evaluate(() => CSRF);
    assert.equal(token, 'BrowserTestSecret0123456:1');
    assert.equal(request.headers()['x-csrf-token'], token);
    assert.match(request.headers()['content-type'], /^application\/x-www-form-urlencoded/);
    assert.equal(request.postData(), 'name=Nie&csrf_token=BrowserTestSecret0123456%3A1');
    await page.close();
  });
});

// Starting and cancelling runs from the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { button, byId, launch, nextAlert, openDashboard, recordAlerts, runFromPage, statusOf, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

describe('Jetzt starten', () => {
  test('alerts "Gestartet."; the row shows the run\'s outcome once it has ended', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await runFromPage(page, 'Erfolg'), 'Gestartet.');
    const status = await statusOf(context, 'Erfolg');
    assert.equal(status.history.length, 1);
    assert.equal(status.history[0].success, true);
    assert.equal(status.history[0].manual, true);
    await untilOutcome(page, 'Erfolg', 'Erfolg');
    await waitFor(async () => !(await byId(page, 'running-', 'Erfolg').isVisible()));
    await page.close();
  });

  test('a failing script shows as "Fehler" in its row, not as an alert', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await runFromPage(page, 'Fehlschlag'), 'Gestartet.');
    const alerts = recordAlerts(page);
    await untilOutcome(page, 'Fehlschlag', 'Fehler');
    const status = await statusOf(context, 'Fehlschlag');
    assert.equal(status.history[0].success, false);
    assert.match(status.history[0].output, /3$/);
    assert.deepEqual(alerts, []);
    await page.close();
  });

  test('alerts "Gestartet." while the run goes on; a second press is refused in German', async () => {
    const { page } = await openDashboard(context);
    const alerts = recordAlerts(page);
    await button(page, 'Langsam', 'Jetzt starten').click();
    await waitFor(() => alerts.length === 1);
    assert.equal(alerts[0], 'Gestartet.');
    assert.equal((await statusOf(context, 'Langsam')).running, true, 'the alert waited for the run');
    assert.equal(await byId(page, 'running-', 'Langsam').isVisible(), true);
    await waitFor(async () => /^läuft seit /.test(await byId(page, 'running-', 'Langsam').textContent()));
    await button(page, 'Langsam', 'Jetzt starten').click();
    await waitFor(() => alerts.length === 2);
    assert.equal(alerts[1], 'Die Aufgabe läuft bereits.');
    assert.equal(await byId(page, 'running-', 'Langsam').isVisible(), true, 'the refusal hid the run');
    await untilOutcome(page, 'Langsam', 'Erfolg', 15000);
    assert.equal((await statusOf(context, 'Langsam')).history.length, 1);
    assert.equal(alerts.length, 2);
    await page.close();
  });
});

describe('the answers to a start', () => {
  test('each has its German message, and a start refused leaves no running mark', async () => {
    const { page } = await openDashboard(context);
    // Answered by the browser, so that 'Nie' is never run.
    const cases = [
      [202, '{"queued":true}', 'In Warteschlange.'],
      [403, 'Forbidden\n', 'Keine Berechtigung für diese Aktion.'],
      [500, 'Run failed: Task läuft bereits\n', 'Die Aufgabe läuft bereits.'],
      [404, 'Task not found\n', 'Aufgabe nicht gefunden.'],
      [500, 'Run failed: kein Platz\n', 'Start fehlgeschlagen: Run failed: kein Platz'],
      [503, 'Service Unavailable\n', 'Start fehlgeschlagen: Service Unavailable'],
    ];
    let answer;
    await page.route('**/api/start', (route) => route.fulfill({ status: answer[0], body: answer[1] }));
    for (const [status, body, message] of cases) {
      answer = [status, body];
      const alert = nextAlert(page);
      await button(page, 'Nie', 'Jetzt starten').click();
      assert.equal(await alert, message, body);
      await waitFor(async () => !(await byId(page, 'running-', 'Nie').isVisible()));
    }
    await page.unroute('**/api/start');
    await page.route('**/api/start', (route) => route.abort());
    const alert = nextAlert(page);
    await button(page, 'Nie', 'Jetzt starten').click();
    assert.match(await alert, /^Start fehlgeschlagen: /);
    assert.deepEqual((await statusOf(context, 'Nie')).history ?? [], []);
    await page.close();
  });
});

describe('Abbrechen', () => {
  test('ends a running script; the row shows the run as cancelled', async () => {
    const { page } = await openDashboard(context);
    const alert = nextAlert(page);
    await button(page, 'Langsam', 'Jetzt starten').click();
    assert.equal(await alert, 'Gestartet.');
    await waitUntilRunning(context, 'Langsam');
    const alerts = recordAlerts(page);
    const started = Date.now();
    await button(page, 'Langsam', 'Abbrechen').click();
    await waitFor(async () => !(await statusOf(context, 'Langsam')).running, 3500);
    assert.ok(Date.now() - started < 3500, 'the script was not cut short');
    await untilOutcome(page, 'Langsam', 'Abgebrochen');
    const status = await statusOf(context, 'Langsam');
    assert.equal(status.running, false);
    assert.equal(status.history[0].success, false);
    assert.deepEqual(alerts, []);
    await page.close();
  });

  test('shows nothing when nothing runs', async () => {
    const { page } = await openDashboard(context);
    const alerts = recordAlerts(page);
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/cancel'));
    await button(page, 'Nie', 'Abbrechen').click();
    assert.equal(await (await answered).text(), 'Nothing to cancel');
    await page.waitForTimeout(300);
    assert.deepEqual(alerts, []);
    await page.close();
  });
});

// Waits until the row's last-result pill names `outcome`.
async function untilOutcome(page, name, outcome, timeout = 5000) {
  const pill = byId(page, 'last-', name).locator('.pill');
  await waitFor(async () => (await pill.count()) === 1 && (await pill.textContent()) === outcome, timeout);
}

async function waitUntilRunning(context, name) {
  await waitFor(async () => (await statusOf(context, name)).running, 5000);
}

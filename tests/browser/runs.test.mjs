// Starting and cancelling runs from the page.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { button, byId, launch, nextAlert, openDashboard, recordAlerts, runFromPage, statusOf, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

describe('Jetzt starten', () => {
  test('alerts "Gestartet." once the run has ended', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await runFromPage(page, 'Erfolg'), 'Gestartet.');
    const status = await statusOf(context, 'Erfolg');
    assert.equal(status.history.length, 1);
    assert.equal(status.history[0].success, true);
    assert.equal(status.history[0].manual, true);
    // The row is not refreshed by a run.
    assert.equal(await byId(page, 'running-', 'Erfolg').isVisible(), false);
    await page.close();
  });

  test('alerts "Run failed: " for a failing script', async () => {
    const { page } = await openDashboard(context);
    const message = await runFromPage(page, 'Fehlschlag');
    assert.ok(message.startsWith('Run failed: '), message);
    assert.match(message, /3\n$/);
    await page.close();
  });

  test('a second press during the run is refused, the first alerts when its run ends', async () => {
    const { page } = await openDashboard(context);
    const alerts = recordAlerts(page);
    await button(page, 'Langsam', 'Jetzt starten').click();
    await waitUntilRunning(context, 'Langsam');
    await button(page, 'Langsam', 'Jetzt starten').click();
    await waitFor(() => alerts.length === 1);
    assert.equal(alerts[0], 'Run failed: Task läuft bereits\n');
    await waitFor(() => alerts.length === 2, 15000);
    assert.equal(alerts[1], 'Gestartet.');
    await page.close();
  });
});

describe('Abbrechen', () => {
  test('ends a running script; the run reports its failure', async () => {
    const { page } = await openDashboard(context);
    const alert = nextAlert(page);
    await button(page, 'Langsam', 'Jetzt starten').click();
    await waitUntilRunning(context, 'Langsam');
    const started = Date.now();
    await button(page, 'Langsam', 'Abbrechen').click();
    const message = await alert;
    assert.ok(message.startsWith('Run failed: '), message);
    assert.ok(Date.now() - started < 3500, 'the script was not cut short');
    const status = await statusOf(context, 'Langsam');
    assert.equal(status.running, false);
    assert.equal(status.history[0].success, false);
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

async function waitUntilRunning(context, name) {
  await waitFor(async () => (await statusOf(context, name)).running, 5000);
}

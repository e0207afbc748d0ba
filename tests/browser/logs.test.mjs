// The log dialog: title, entries with their badges and meta texts, empty states, closing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, localTime, openDashboard, runFromPage, saveScreenshot, showLogs, statusOf, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

// Each entry block as the user sees it.
function entries(page) {
  return page.locator('#logcontent > div').evaluateAll((blocks) =>
    blocks.map((block) => ({
      badge: block.querySelector('.row > span').textContent,
      badgeClass: block.querySelector('.row > span').className,
      meta: block.querySelector('.row > span:last-child').textContent,
      output: block.querySelector('pre').textContent,
      margin: block.style.margin,
    })));
}

describe('log dialog', () => {
  test('shows successful and failed manual runs, newest first', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await runFromPage(page, 'Protokoll'), 'Gestartet.');
    assert.equal(await runFromPage(page, 'Panne'), 'Gestartet.');
    assert.equal(await runFromPage(page, 'Protokoll'), 'Gestartet.');

    await showLogs(page, 'Protokoll');
    const dialog = page.locator('#logdlg');
    assert.equal(await page.locator('#logtitle').textContent(), 'Logs – Protokoll');
    const status = await statusOf(context, 'Protokoll');
    const shown = await entries(page);
    assert.equal(shown.length, 2);
    for (const [i, entry] of shown.entries()) {
      const time = await localTime(page, status.history[i].time);
      const duration = await page.evaluate((d) => ms(d), status.history[i].duration);
      assert.match(duration, /^1\.\d\d s$/);
      assert.deepEqual(entry, {
        badge: 'OK',
        badgeClass: 'pill ok',
        meta: `${time} · manuell · ${duration}`,
        output: status.history[i].output,
        margin: '1rem 0px',
      });
      assert.match(entry.output, /Zeile 1\r?\nZeile 2/);
    }
    assert.ok(status.history[0].time > status.history[1].time);
    assert.equal(await page.locator('#logcontent pre').first().evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-wrap');
    await saveScreenshot(page, 'dashboard-log-dialog.png');

    await dialog.getByText('Schließen', { exact: true }).click();
    assert.equal(await dialog.evaluate((d) => d.open), false);

    await showLogs(page, 'Panne');
    assert.equal(await page.locator('#logtitle').textContent(), 'Logs – Panne');
    const failed = await entries(page);
    assert.equal(failed.length, 1);
    assert.equal(failed[0].badge, 'Fehler');
    assert.equal(failed[0].badgeClass, 'pill bad');
    assert.match(failed[0].output, /kaputt/);
    await page.keyboard.press('Escape');
    assert.equal(await dialog.evaluate((d) => d.open), false);
    await page.close();
  });

  test('marks scheduled runs as geplant with a millisecond duration', async () => {
    const { page } = await openDashboard(context);
    await waitFor(async () => (await statusOf(context, 'Takt')).history, 10000);
    await showLogs(page, 'Takt');
    const shown = await entries(page);
    assert.ok(shown.length >= 1);
    assert.match(shown[0].meta, / · geplant · \d+ ms$/);
    assert.equal(shown[0].badge, 'OK');
    await page.close();
  });

  test('shows "(kein Output)" for an empty output and "Keine Einträge." without runs', async () => {
    const { page } = await openDashboard(context);
    assert.equal(await runFromPage(page, 'Still'), 'Gestartet.');
    await showLogs(page, 'Still');
    const shown = await entries(page);
    assert.equal(shown.length, 1);
    assert.equal(shown[0].output, '(kein Output)');
    await page.getByText('Schließen', { exact: true }).click();

    await showLogs(page, 'Nie');
    assert.equal(await page.locator('#logtitle').textContent(), 'Logs – Nie');
    assert.equal(await page.locator('#logcontent').textContent(), 'Keine Einträge.');
    assert.equal(await page.locator('#logcontent > *').count(), 0);
    await page.close();
  });
});

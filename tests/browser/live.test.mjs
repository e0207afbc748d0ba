// The log dialog's live block: a running task's output so far, refreshed while the dialog is
// open, gone once the run has ended; no polling otherwise.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { button, launch, localTime, nextAlert, openDashboard, saveScreenshot, showLogs, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

// Counts the page's requests to /api/output.
function countOutputRequests(page) {
  const seen = { count: 0, headers: [] };
  page.on('response', (response) => {
    if (!response.url().includes('/api/output')) return;
    seen.count++;
    seen.headers.push(response.headers());
  });
  return seen;
}

function liveBlock(page) {
  return page.locator('#logrunning').evaluate((area) => {
    const block = area.firstElementChild;
    if (!block) return null;
    return {
      pill: block.querySelector('.row > span').textContent,
      pillClass: block.querySelector('.row > span').className,
      meta: block.querySelector('.row > span:last-child').textContent,
      output: block.querySelector('pre').textContent,
      markup: area.querySelectorAll('b').length,
      blocks: area.children.length,
    };
  });
}

// Starts the task from its row; resolves with the alert the start answers with.
function startRun(page, name) {
  const started = nextAlert(page, 20000);
  return button(page, name, 'Jetzt starten').click().then(() => started);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('live output in the log dialog', () => {
  test('shows the first line while the script sleeps, then the history without the block', async () => {
    const { page } = await openDashboard(context);
    const requests = countOutputRequests(page);
    const answered = startRun(page, 'Live');
    await waitFor(async () => (await context.request.get('/api/output?name=Live')).status() === 200);
    await showLogs(page, 'Live');

    await waitFor(async () => (await liveBlock(page))?.output.includes('erste'), 5000);
    const shown = await liveBlock(page);
    const started = requests.headers.at(-1)['x-run-started'];
    assert.ok(started, 'the answer carries X-Run-Started');
    assert.deepEqual(shown, {
      pill: 'läuft',
      pillClass: 'pill run',
      meta: 'Läuft seit ' + (await localTime(page, started)),
      output: shown.output,
      markup: 0,
      blocks: 1,
    });
    assert.match(shown.output, /^<b>erste<\/b> Zeile\r?\n$/, 'the output as text, not markup');
    assert.equal(await page.locator('#logcontent').textContent(), 'Keine Einträge.');
    await saveScreenshot(page, 'log-dialog-live.png');

    assert.equal(await answered, 'Gestartet.');
    // The alert comes at once; the script sleeps on for up to three seconds.
    await waitFor(async () => (await liveBlock(page)) === null, 8000);
    const entries = page.locator('#logcontent > div');
    assert.equal(await entries.count(), 1);
    assert.match(await entries.first().locator('pre').textContent(), /erste<\/b> Zeile\r?\nletzte Zeile/);
    assert.ok(requests.count >= 2, `refreshed while the run went on (${requests.count} requests)`);

    const afterEnd = requests.count;
    await pause(2500);
    assert.equal(requests.count, afterEnd, 'no polling once the run has ended');
    await page.keyboard.press('Escape');
    await page.close();
  });

  test('polls neither for an idle task nor once the dialog is closed', async () => {
    const { page } = await openDashboard(context);
    const requests = countOutputRequests(page);
    await showLogs(page, 'Nie');
    await pause(1500);
    assert.equal(requests.count, 0, 'an idle task is not polled');
    await page.keyboard.press('Escape');

    const answered = startRun(page, 'Live');
    await waitFor(async () => (await context.request.get('/api/output?name=Live')).status() === 200);
    await showLogs(page, 'Live');
    await waitFor(async () => (await liveBlock(page)) !== null, 5000);
    await page.getByText('Schließen', { exact: true }).click();
    await pause(300);  // an answer on its way may still arrive
    const closed = requests.count;
    await pause(1500);
    assert.equal(requests.count, closed, 'no polling while the dialog is closed');
    assert.equal(await liveBlock(page), null);
    assert.equal(await answered, 'Gestartet.');
    await page.close();
  });
});

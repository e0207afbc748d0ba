// A task name full of characters that mean something in markup, scripts and URLs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { HOSTILE, TASKS } from './fixture.mjs';
import { button, byId, launch, localTime, nextAlert, openDashboard, row, runFromPage, showLogs, statusOf, waitForText } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

const hostileTask = TASKS.find((task) => task.name === HOSTILE);

// Every name the page sent to the API, from form bodies and from the logs query.
function recordNames(page) {
  const names = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!url.pathname.startsWith('/api/')) return;
    const form = request.method() === 'POST' ? new URLSearchParams(request.postData() ?? '') : url.searchParams;
    names.push([url.pathname, form.get('name')]);
  });
  return names;
}

describe('hostile task name', () => {
  test('shows literally and keeps its ids', async () => {
    const { page } = await openDashboard(context);
    const strong = row(page, HOSTILE).locator('td strong');
    assert.equal(await strong.textContent(), HOSTILE);
    assert.equal(await strong.evaluate((e) => e.children.length), 0);
    // The path's own cell: the interval hint in the row shows an example in code too.
    assert.equal(await row(page, HOSTILE).locator('td > code').textContent(), hostileTask.path);
    assert.equal(await page.locator('b').count(), 0, 'part of the name was read as markup');
    for (const prefix of ['row-', 'status-', 'running-', 'ival-', 'next-']) {
      assert.equal(await page.evaluate((id) => document.getElementById(id) !== null, prefix + HOSTILE), true, prefix);
    }
    // The initial status pass found the row again: the task is planned, so its time shows.
    const status = await statusOf(context, HOSTILE);
    const expected = await localTime(page, status.next_run);
    assert.equal(await byId(page, 'next-', HOSTILE).textContent(), expected);
    assert.equal(await byId(page, 'ival-', HOSTILE).inputValue(), '5m');
    await page.close();
  });

  test('every button reaches that task', async () => {
    const { page } = await openDashboard(context);
    const names = recordNames(page);

    assert.equal(await runFromPage(page, HOSTILE), 'Gestartet.');
    assert.equal((await statusOf(context, HOSTILE)).history.length, 1);

    await button(page, HOSTILE, 'Deaktivieren').click();
    await waitForText(page, 'status-', HOSTILE, 'Deaktiviert');
    assert.equal((await statusOf(context, HOSTILE)).enabled, false);

    await button(page, HOSTILE, 'Aktivieren').click();
    await waitForText(page, 'status-', HOSTILE, 'Aktiv');
    assert.equal((await statusOf(context, HOSTILE)).enabled, true);

    await byId(page, 'ival-', HOSTILE).fill('10m');
    const alert = nextAlert(page);
    await button(page, HOSTILE, 'Setzen').click();
    assert.equal(await alert, 'Gespeichert.');

    const cancelled = page.waitForResponse((r) => r.url().endsWith('/api/cancel'));
    await button(page, HOSTILE, 'Abbrechen').click();
    assert.equal(await (await cancelled).text(), 'Nothing to cancel');

    await showLogs(page, HOSTILE);
    assert.equal(await page.locator('#logtitle').textContent(), 'Logs – ' + HOSTILE);
    assert.equal(await page.locator('#logcontent pre').textContent(), 'seltsam\n');
    await page.getByText('Schließen', { exact: true }).click();

    // run, toggle + refresh twice, set-interval + refresh, cancel, logs.
    assert.equal(names.length, 9, JSON.stringify(names));
    for (const [path, name] of names) assert.equal(name, HOSTILE, path);
    const reloaded = await openDashboard(context);
    assert.equal(await byId(reloaded.page, 'ival-', HOSTILE).inputValue(), '10m');
    await reloaded.page.close();
    await page.close();
  });
});

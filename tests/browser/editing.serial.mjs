// Creating, editing and deleting tasks on the page, the interval preview, and a viewer, who
// sees none of these controls. Run after the other files: it changes the task list.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { VIEWER_TOKEN } from './fixture.mjs';
import { BASE_URL, button, byId, launch, openDashboard, row, statusOf, waitFor } from './browser.mjs';

let browser;
let context;
before(async () => ({ browser, context } = await launch()));
after(async () => browser?.close());

async function openEditorFor(page, name) {
  if (name === null) await page.locator('#new-task').click();
  else await button(page, name, 'Bearbeiten').click();
  await page.locator('#editdlg[open]').waitFor();
}

async function save(page) {
  const loaded = page.waitForEvent('load', { timeout: 15000 });
  await page.locator('#save-task').click();
  await loaded;
}

describe('Neue Aufgabe', () => {
  test('previews the interval, shows an error beside its field and creates the task', async () => {
    const { page } = await openDashboard(context);
    await openEditorFor(page, null);
    await page.locator('#f-name').fill('Neu im Browser');
    await page.locator('#f-path').fill('ok.ps1');

    await page.locator('#f-interval').fill('0 2 * * *');
    await waitFor(async () => (await page.locator('#preview').textContent()).startsWith('Nächste Läufe: '));
    const runs = (await page.locator('#preview').textContent()).replace('Nächste Läufe: ', '').split(', ');
    assert.equal(runs.length, 3);
    for (const run of runs) assert.match(run, / 02:00:00$/);
    await page.locator('#f-interval').fill('0 0 30 2 *');
    await waitFor(async () => (await page.locator('#preview').textContent()) === 'Kein gültiger Zeitplan');

    await page.locator('#save-task').click();
    await waitFor(async () => (await page.locator('#err-interval').textContent()) !== '');
    assert.match(await page.locator('#err-interval').textContent(), /Intervall/);
    assert.equal(await page.locator('#err-name').textContent(), '');
    assert.equal(await row(page, 'Neu im Browser').count(), 0, 'a refused task was added');

    await page.locator('#f-interval').fill('5m');
    await page.locator('#f-enabled').check();
    await save(page);
    assert.equal(await row(page, 'Neu im Browser').count(), 1);
    const status = await statusOf(context, 'Neu im Browser');
    assert.equal(status.enabled, true);
    assert.ok(status.next_run);
    await page.close();
  });
});

describe('Bearbeiten and Löschen', () => {
  test('the form opens filled, a rename keeps the history, and a delete asks first', async () => {
    const { page } = await openDashboard(context);
    const ran = await context.request.post('/api/run', {
      form: { name: 'Neu im Browser' },
      headers: { 'X-CSRF-Token': await page.evaluate(() => CSRF) },
    });
    assert.equal(ran.status(), 200);

    await openEditorFor(page, 'Neu im Browser');
    assert.equal(await page.locator('#f-name').inputValue(), 'Neu im Browser');
    assert.equal(await page.locator('#f-path').inputValue(), 'ok.ps1');
    assert.equal(await page.locator('#f-interval').inputValue(), '5m');
    assert.equal(await page.locator('#f-enabled').isChecked(), true);
    await page.locator('#f-name').fill('Umbenannt');
    await page.locator('#f-timeout').fill('10m');
    await save(page);
    assert.equal(await row(page, 'Neu im Browser').count(), 0);
    const renamed = await statusOf(context, 'Umbenannt');
    assert.equal(renamed.history.length, 1, 'the rename lost the history');

    // Dismissed, the delete changes nothing; accepted, the row goes.
    const asked = [];
    page.once('dialog', async (dialog) => { asked.push(dialog.message()); await dialog.dismiss(); });
    await button(page, 'Umbenannt', 'Löschen').click();
    await waitFor(async () => asked.length === 1);
    assert.equal(asked[0], 'Aufgabe „Umbenannt“ wirklich löschen?');
    assert.equal(await row(page, 'Umbenannt').count(), 1);
    page.once('dialog', (dialog) => dialog.accept());
    const loaded = page.waitForEvent('load', { timeout: 15000 });
    await button(page, 'Umbenannt', 'Löschen').click();
    await loaded;
    assert.equal(await row(page, 'Umbenannt').count(), 0);
    const gone = await context.request.get('/api/logs?name=Umbenannt');
    assert.equal(gone.status(), 404);
    await page.close();
  });
});

describe('a viewer', () => {
  test('sees no editing controls', async () => {
    const viewer = await browser.newContext({
      baseURL: BASE_URL,
      extraHTTPHeaders: { Authorization: `Bearer ${VIEWER_TOKEN}` },
      locale: 'de-DE',
    });
    const page = await viewer.newPage();
    const response = await page.goto('/');
    assert.equal(response.status(), 200);
    assert.equal(await page.locator('#new-task').count(), 0);
    assert.equal(await page.locator('#reload').count(), 0);
    assert.equal(await page.getByText('Bearbeiten', { exact: true }).count(), 0);
    assert.equal(await page.getByText('Löschen', { exact: true }).count(), 0);
    assert.ok(await byId(page, 'row-', 'Nie').count() === 1);
    await viewer.close();
  });
});

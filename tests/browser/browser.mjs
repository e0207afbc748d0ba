// Chromium from the system, driven by playwright-core, with the service's Basic Auth set once.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { USER, PASSWORD, TASKS } from './fixture.mjs';

export const BASE_URL = process.env.PLANOMAT_URL;
export const ARTIFACTS = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium not found on PATH');
}

export async function launch() {
  if (!BASE_URL) throw new Error('PLANOMAT_URL is not set: start the tests with run.sh');
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: [
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  const context = await browser.newContext({
    baseURL: BASE_URL,
    httpCredentials: { username: USER, password: PASSWORD },
    locale: 'de-DE',
  });
  return { browser, context };
}

// Loads the dashboard and waits until the initial status pass has refreshed every row.
// Returns the page and the pass's requests as [url, started, finished] in order.
export async function openDashboard(context) {
  const page = await context.newPage();
  const pass = [];
  let finished = 0;
  const allRefreshed = new Promise((resolve) => {
    page.on('request', (request) => {
      if (request.url().includes('/api/logs')) pass.push([request.url(), Date.now(), null]);
    });
    page.on('requestfinished', (request) => {
      const entry = pass.find((item) => item[0] === request.url() && item[2] === null);
      if (entry) entry[2] = Date.now();
      if (entry && ++finished === TASKS.length) resolve();
    });
  });
  await page.goto('/');
  await withTimeout(allRefreshed, 15000, 'the initial status pass did not finish');
  await page.waitForTimeout(200);  // the last refresh writes its row once its body is parsed
  return { page, pass };
}

function withTimeout(promise, ms, message) {
  let timer;
  const expired = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(message)), ms)));
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The next alert's text, accepted so that the page's script carries on.
export function nextAlert(page, timeout = 15000) {
  const shown = new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const message = dialog.message();
      await dialog.accept();
      resolve(message);
    });
  });
  return withTimeout(shown, timeout, 'no alert appeared');
}

// Collects every alert shown, for checks that none appeared.
export function recordAlerts(page) {
  const messages = [];
  page.on('dialog', async (dialog) => {
    messages.push(dialog.message());
    await dialog.accept();
  });
  return messages;
}

export function row(page, name) {
  return page.locator(`[id="row-${cssString(name)}"]`);
}

export function byId(page, prefix, name) {
  return page.locator(`[id="${prefix}${cssString(name)}"]`);
}

function cssString(text) {
  return text.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
}

export async function statusOf(context, name) {
  const response = await context.request.get('/api/logs?name=' + encodeURIComponent(name));
  if (!response.ok()) throw new Error(`status of ${name}: ${response.status()}`);
  return response.json();
}

// An ISO time as the page writes it, in the browser's locale and time zone.
export function localTime(page, iso) {
  return page.evaluate((t) => new Date(t).toLocaleString(), iso);
}

export function saveScreenshot(page, file) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: path.join(ARTIFACTS, file), fullPage: true });
}

// A button of the task's row by its text.
export function button(page, name, text) {
  return row(page, name).locator('button').getByText(text, { exact: true });
}

// Waits until the element with the id `prefix + name` shows exactly `text`.
export function waitForText(page, prefix, name, text) {
  return page.waitForFunction(([id, want]) => document.getElementById(id).textContent === want,
                              [prefix + name, text]);
}

// Clicks the row's "Jetzt starten" and takes the alert the start answers with; for a run that
// started, waits until it has ended (the newest history entry is a new one and nothing runs).
// Resolves with the alert.
export async function runFromPage(page, name, timeout = 15000) {
  const context = page.context();
  const newest = async () => (await statusOf(context, name)).history?.[0]?.time;
  const before = await newest();
  const alert = nextAlert(page);
  await button(page, name, 'Jetzt starten').click();
  const message = await alert;
  if (message !== 'Gestartet.') return message;
  await waitFor(async () => {
    const status = await statusOf(context, name);
    return !status.running && status.history?.[0] && status.history[0].time !== before;
  }, timeout);
  return message;
}

// Clicks the row's "Logs" and waits until the dialog has opened with the content.
export async function showLogs(page, name) {
  await button(page, name, 'Logs').click();
  await page.locator('#logdlg[open]').waitFor();
}

// Polls `condition` every 50 ms until it holds; fails after `timeout` ms.
export async function waitFor(condition, timeout = 5000) {
  const end = Date.now() + timeout;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

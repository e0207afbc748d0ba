// The scratch service the browser tests run against: its configuration, scripts and tasks.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const USER = 'admin';
export const PASSWORD = 'geheim:pass';
export const SECRET = 'BrowserTestSecret0123456';
// An API token with the viewer role, sent as "Authorization: Bearer".
export const VIEWER_TOKEN = 'leser-token-for-the-browser-tests';

// Quotes, apostrophes, markup, an entity, plus, blanks, a backslash and non-ASCII letters.
export const HOSTILE = `Büro "Q" 'A' <b>x</b> &amp; + C:\\temp ñ`;

export const SCRIPTS = {
  'ok.ps1': "Write-Output 'hallo welt'\n",
  'fail.ps1': "[Console]::Error.WriteLine('kaputt')\nexit 3\n",
  'slow.ps1': "Write-Output 'beginne'\nStart-Sleep -Milliseconds 4000\nWrite-Output 'fertig'\n",
  'second.ps1': "Start-Sleep -Milliseconds 1250\nWrite-Output 'Zeile 1'\nWrite-Output 'Zeile 2'\n",
  'quiet.ps1': '# writes nothing\n',
  'live.ps1': "Write-Output '<b>erste</b> Zeile'\nStart-Sleep -Milliseconds 3000\nWrite-Output 'letzte Zeile'\n",
  '<y> &"z" ä.ps1': "Write-Output 'seltsam'\n",
};

// One task per concern, so that test files running side by side never change a task another
// file looks at. Only `Nie` is shared: it is never run nor changed, and cancelling it is a no-op.
export const TASKS = [
  { name: 'Stündlich', path: 'ok.ps1', interval: '1h', enabled: true },
  { name: 'Schalter', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Intervall', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Erfolg', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Fehlschlag', path: 'fail.ps1', interval: '', enabled: false },
  { name: 'Langsam', path: 'slow.ps1', interval: '', enabled: false },
  { name: 'Protokoll', path: 'second.ps1', interval: '', enabled: false },
  { name: 'Panne', path: 'fail.ps1', interval: '', enabled: false },
  { name: 'Still', path: 'quiet.ps1', interval: '', enabled: false },
  { name: 'Nie', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Live', path: 'live.ps1', interval: '', enabled: false },
  { name: 'Takt', path: 'ok.ps1', interval: '1s', enabled: true },
  { name: HOSTILE, path: '<y> &"z" ä.ps1', interval: '5m', enabled: true },
];

// Writes tasks.json and the scripts into `dir` for a service on `port`.
export function writeScratch(dir, port) {
  const scripts = path.join(dir, 'scripts');
  fs.mkdirSync(scripts, { recursive: true });
  for (const [name, text] of Object.entries(SCRIPTS)) {
    fs.writeFileSync(path.join(scripts, name), text);
  }
  const config = {
    listen: `127.0.0.1:${port}`,
    username: USER,
    password: PASSWORD,
    scripts_dir: 'scripts',
    csrf_secret: SECRET,
    tasks: TASKS,
    tokens: [{ name: 'leser', sha256: crypto.createHash('sha256').update(VIEWER_TOKEN).digest('hex'), role: 'viewer' }],
  };
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify(config, null, 2));
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  writeScratch(process.argv[2], Number(process.argv[3]));
}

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
  'sleep.ps1': "Write-Output 'warte'\nStart-Sleep -Milliseconds 3000\n",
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
  // The live page's tasks; together with the ones above, twenty with histories to show.
  { name: 'Streifen', path: 'sleep.ps1', interval: '', enabled: false, timeout: '1s' },
  { name: 'Verschwunden', path: 'fehlt.ps1', interval: '', enabled: false },
  { name: 'Plan', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Versteckt', path: 'ok.ps1', interval: '', enabled: false },
  { name: 'Bericht A', path: 'ok.ps1', interval: '0 2 * * *', enabled: true },
  { name: 'Bericht B', path: 'fail.ps1', interval: '', enabled: false },
  { name: 'Bericht C', path: 'slow.ps1', interval: '12h', enabled: true },
];

// Runs that the service reads back at start-up, oldest first, as its history files hold them:
// [seconds ago, duration in ms, success].
const PAST = {
  Streifen: [[600, 1200, true], [500, 900, false], [400, 1500, true], [300, 200, false], [200, 2500, true]],
};
for (const name of ['Plan', 'Versteckt', 'Bericht A', 'Bericht B', 'Bericht C', 'Verschwunden']) {
  PAST[name] = Array.from({ length: 30 }, (_, i) =>
    [3600 - i * 100, 200 + ((i * 7919) % 5000), name === 'Bericht B' ? i % 3 !== 0 : i % 7 !== 3]);
}
export const PREPARED = PAST;

// The history file's name for a task name: a-z, 0-9, - and _ stay, an upper-case letter becomes
// + and the letter, every other byte % and two hex digits.
function historyFileName(name) {
  let text = '';
  for (const byte of Buffer.from(name, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[a-z0-9_-]/.test(c)) text += c;
    else if (/[A-Z]/.test(c)) text += '+' + c.toLowerCase();
    else text += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return text + '.jsonl';
}

function writeHistories(dir) {
  const folder = path.join(dir, 'verlauf');
  fs.mkdirSync(folder, { recursive: true });
  const now = Date.now();
  for (const [name, runs] of Object.entries(PAST)) {
    const lines = runs.map(([ago, duration, success]) => JSON.stringify({
      time: new Date(now - ago * 1000).toISOString(),
      manual: false,
      success,
      duration: duration * 1e6,
      output: success ? 'erledigt\n' : 'kaputt\n[Fehler] exit status 3',
    }) + '\n');
    fs.writeFileSync(path.join(folder, historyFileName(name)), lines.join(''));
  }
}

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
    history_dir: 'verlauf',
    tasks: TASKS,
    tokens: [{ name: 'leser', sha256: crypto.createHash('sha256').update(VIEWER_TOKEN).digest('hex'), role: 'viewer' }],
  };
  fs.writeFileSync(path.join(dir, 'tasks.json'), JSON.stringify(config, null, 2));
  writeHistories(dir);
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  writeScratch(process.argv[2], Number(process.argv[3]));
}

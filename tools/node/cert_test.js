// HTTPS a browser trusts, in chromium and in Firefox ESR: run.sh's setup (tools/run-demo.sh) makes
// the development CA and the server certificate it signs; a page of another origin
// (http://127.0.0.1:<port>) fetch()es /api/Version and, over h2, /api/ReadMsg from
// https://localhost:<port>. Before tools/trust-dev-cert.sh both browsers refuse (with the texts
// README.md quotes); after it both get the records. HOME is a scratch folder with a fresh NSS
// database and fresh Firefox profiles, so the machine's own are never touched. Also checks the
// chain with openssl, that the trust step is idempotent, trusts the CA and never the server
// certificate, and that --remove undoes it. Writes a screenshot of the page in each browser
// before and after the trust step.
// Usage: node cert_test.js <build folder> <source folder> <screenshot folder>
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { freePort, writeConfig } = require('./service_harness');

const [build, src, shots] = process.argv.slice(2).map((a) => path.resolve(a));
const nickname = 'QorCard development CA';

function check(ok, what) {
  if (!ok) throw new Error(what);
}

function getOnce(url, ca) {
  return new Promise((resolve) => {
    https.get(url, { ca, timeout: 2000 }, (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', () => resolve(0));
  });
}

// The page of another origin: it asks the HTTPS port as an integrator's page would and shows what
// came back.
const PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>HTTPS from another origin</title>
<style>body{font:15px sans-serif;margin:20px} pre{white-space:pre-wrap;word-break:break-all}
.ok{color:#060}.bad{color:#a00}</style></head><body>
<h1>QorCard over HTTPS from <span id="origin"></span></h1><p id="target"></p><div id="out"></div>
<script>
document.getElementById('origin').textContent = location.origin;
async function ask(base) {
  const out = document.getElementById('out');
  document.getElementById('target').textContent = 'fetch() to ' + base;
  const results = {};
  for (const route of ['/api/Version', '/api/ReadMsg?NoPhoto=1']) {
    const row = document.createElement('pre');
    try {
      const r = await fetch(base + route);
      const rec = await r.json();
      results[route] = { ok: true, rec };
      row.className = 'ok';
      row.textContent = route + ': ' + (rec.name ? rec.code + ' ' + rec.name + ' ' + rec.cardno : rec.retmsg);
    } catch (e) {
      results[route] = { ok: false, error: String(e) };
      row.className = 'bad';
      row.textContent = route + ': ' + e;
    }
    out.appendChild(row);
  }
  return results;
}
</script></body></html>`;

function pageServer(port) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

// Both browsers through WebDriver BiDi, whose network events carry the protocol of each response.
async function launch(which, home) {
  const env = Object.assign({}, process.env, { HOME: home });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (which === 'firefox') {
    return puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, env,
                              userDataDir: firefoxProfile(home) });
  }
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(home, 'chromium')];
  // Chromium's sandbox does not start as root.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  return puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, env, protocol: 'webDriverBiDi', args });
}

// The profile "qortest" as a new user's Firefox makes it, under ~/.config/mozilla/firefox.
function firefoxProfile(home) {
  const dir = path.join(home, '.config', 'mozilla', 'firefox');
  const ini = fs.readFileSync(path.join(dir, 'profiles.ini'), 'utf8');
  const section = ini.split(/^(?=\[)/m).find((s) => /^Name=qortest$/m.test(s));
  const rel = /^Path=(.*)$/m.exec(section)[1];
  return /^IsRelative=0$/m.test(section) ? rel : path.join(dir, rel);
}

// One browser, one phase: the page's two requests, the protocol each response came over, the
// error of opening the HTTPS address itself, and a screenshot.
async function visit(which, phase, home, pageUrl, base) {
  const browser = await launch(which, home);
  try {
    const protocols = {};
    browser.connection.on('network.responseCompleted', (e) => { protocols[e.request.url] = e.response.protocol; });
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 360 });
    await page.goto(pageUrl, { waitUntil: 'load' });
    const results = await page.evaluate((b) => ask(b), base);
    await page.screenshot({ path: path.join(shots, `${which}_${phase}_trust.png`) });
    let opened = 'opened';
    try {
      await browser.newPage().then((p) => p.goto(base + '/api/Version'));
    } catch (e) {
      opened = e.message;
    }
    return { results, opened, protocol: protocols[base + '/api/ReadMsg?NoPhoto=1'] };
  } finally {
    await browser.close();
  }
}

function certutilList(db) {
  return execFileSync('certutil', ['-d', 'sql:' + db, '-L'], { encoding: 'utf8' });
}
// The database's entries, one line each: nickname and trust.
function certutilEntries(db) {
  return certutilList(db).split('\n').filter((l) => l.trim() && !/Certificate Nickname|SSL,S\/MIME,JAR\/XPI/.test(l));
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_cert_'));
  const demo = path.join(root, 'demo');
  const web = await freePort(), sio = await freePort(), tls = await freePort(), other = await freePort();
  // run-demo.sh keeps a config.ini it finds in the demo's data folder (appdata/Qoravint).
  writeConfig(demo, { web, sio, https: tls });
  fs.renameSync(path.join(demo, 'app'), path.join(demo, 'appdata'));
  const data = path.join(demo, 'appdata', 'Qoravint');
  const env = Object.assign({}, process.env, { QOR_DEMO_DIR: demo });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const logFile = path.join(root, 'run-demo.log');
  const service = spawn(path.join(src, 'tools', 'run-demo.sh'), [build],
                        { env, stdio: ['ignore', fs.openSync(logFile, 'w'), 'inherit'], detached: true });
  const stop = () => { try { process.kill(-service.pid, 'SIGTERM'); } catch (e) { /* already ended */ } };
  let pages;
  try {
    const ca = path.join(data, 'dev-ca.crt');
    const base = `https://localhost:${tls}`;
    let up = false;
    for (let i = 0; i < 600 && !up; i++) {
      if (fs.existsSync(ca)) up = (await getOnce(base + '/api/Version', fs.readFileSync(ca))) === 200;
      if (!up) await new Promise((r) => setTimeout(r, 100));
    }
    const log = () => fs.readFileSync(logFile, 'utf8');
    check(up, 'the service did not answer ' + base + ' with a chain to its CA:\n' + log());
    for (let i = 0; i < 200 && !log().includes('读卡器连接成功'); i++) await new Promise((r) => setTimeout(r, 100));
    check(log().includes('读卡器连接成功'), 'the service found no reader:\n' + log());
    // The banner comes once the service has opened its ports.
    const hint = `curl --cacert ${ca} ${base}/api/Version`;
    for (let i = 0; i < 100 && !log().includes(hint); i++) await new Promise((r) => setTimeout(r, 100));
    check(log().includes(hint), 'run-demo.sh named no HTTPS check:\n' + log());

    // The chain: a CA:FALSE server certificate for TLS servers, signed by the CA, then the CA.
    const pems = fs.readFileSync(path.join(data, 'server.crt'), 'utf8').match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n/g);
    check(pems && pems.length === 2 && pems[1] === fs.readFileSync(ca, 'utf8'), 'server.crt is not the server certificate and the CA');
    const leaf = path.join(root, 'leaf.pem');
    fs.writeFileSync(leaf, pems[0]);
    const verified = execFileSync('openssl', ['verify', '-CAfile', ca, '-purpose', 'sslserver', leaf], { encoding: 'utf8' });
    check(verified.trim() === leaf + ': OK', 'openssl verify: ' + verified);
    const bc = execFileSync('openssl', ['x509', '-in', leaf, '-noout', '-ext', 'basicConstraints'], { encoding: 'utf8' });
    check(/critical\s+CA:FALSE/.test(bc), 'server certificate: ' + bc);
    for (const key of ['dev-ca.key', 'server.key']) {
      const mode = fs.statSync(path.join(data, key)).mode & 0o777;
      check(mode === 0o600, `${key} has mode ${mode.toString(8)}`);
    }

    // A scratch HOME: chromium's NSS database, the profile a new user's Firefox ESR makes
    // (~/.config/mozilla/firefox) and one in the place older versions used (~/.mozilla/firefox),
    // both without a certificate database until Firefox or the trust step makes one.
    const home = path.join(root, 'home');
    const nssdb = path.join(home, '.pki', 'nssdb');
    fs.mkdirSync(nssdb, { recursive: true });
    execFileSync('certutil', ['-d', 'sql:' + nssdb, '-N', '--empty-password']);
    const homeEnv = Object.assign({}, process.env, { HOME: home });
    delete homeEnv.DISPLAY;
    delete homeEnv.WAYLAND_DISPLAY;
    delete homeEnv.XDG_CONFIG_HOME;
    const legacy = path.join(home, '.mozilla', 'firefox', 'qortest.legacy');
    for (const name of ['qortest', 'legacy ' + legacy]) {
      execFileSync('/usr/bin/firefox-esr', ['--headless', '-CreateProfile', name], { env: homeEnv, stdio: 'ignore' });
    }
    const profile = firefoxProfile(home);
    check(profile.startsWith(path.join(home, '.config', 'mozilla', 'firefox')), 'Firefox made its profile at ' + profile);

    pages = await pageServer(other);
    const pageUrl = `http://127.0.0.1:${other}/`;
    const browsers = ['chromium', 'firefox'];
    const phase = (name) => Promise.all(browsers.map((b) => visit(b, name, home, pageUrl, base)));

    const refused = { chromium: 'ERR_CERT_AUTHORITY_INVALID', firefox: 'SEC_ERROR_UNKNOWN_ISSUER' };
    const before = await phase('before');
    before.forEach((r, i) => {
      const b = browsers[i];
      for (const [route, got] of Object.entries(r.results)) check(!got.ok, `${b} fetched ${route} before the trust step`);
      check(r.opened.includes(refused[b]), `${b} opened ${base} before the trust step: ${r.opened}`);
    });

    const trust = (...args) => execFileSync(path.join(src, 'tools', 'trust-dev-cert.sh'), ['--nss-only', ...args],
                                            { env: homeEnv, encoding: 'utf8' });
    const dbs = [nssdb, profile, legacy];
    const first = trust(ca);
    check((first.match(/: trusts it now$/gm) || []).length === dbs.length, 'trust step:\n' + first);
    const again = trust(ca);
    check((again.match(/: trusts it already$/gm) || []).length === dbs.length, 'trust step run again:\n' + again);
    for (const db of dbs) {
      // The CA alone, trusted to issue server certificates; never the server certificate.
      const entries = certutilEntries(db);
      check(entries.length === 1 && entries[0].startsWith(nickname) && /\sC,,\s*$/.test(entries[0]),
            db + ':\n' + certutilList(db));
    }

    const after = await phase('after');
    after.forEach((r, i) => {
      const b = browsers[i];
      const version = r.results['/api/Version'], card = r.results['/api/ReadMsg?NoPhoto=1'];
      check(version.ok && version.rec.retcode === '0', `${b}: /api/Version after the trust step: ${JSON.stringify(version)}`);
      check(card.ok && card.rec.code === '0' && card.rec.name === '林晓梅', `${b}: /api/ReadMsg: ${JSON.stringify(card)}`);
      check(r.protocol === 'h2', `${b}: /api/ReadMsg came over ${r.protocol}, not h2`);
      check(r.opened === 'opened', `${b} could not open ${base}: ${r.opened}`);
    });

    const removed = trust('--remove');
    check((removed.match(/: removed$/gm) || []).length === dbs.length, 'trust step --remove:\n' + removed);
    for (const db of dbs) check(certutilEntries(db).length === 0, db + ' after --remove:\n' + certutilList(db));
    console.log('before: ' + before.map((r, i) => `${browsers[i]} ${r.opened.split('\n')[0].slice(0, 160)}`).join('; '));
    console.log('after: ' + after.map((r, i) => `${browsers[i]} ${r.results['/api/ReadMsg?NoPhoto=1'].rec.name} over ${r.protocol}`).join('; '));
  } finally {
    if (pages) pages.close();
    stop();
    await new Promise((r) => (service.exitCode !== null ? r() : service.once('exit', r)));
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

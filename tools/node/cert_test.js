// HTTPS a browser trusts: run.sh's setup (tools/run-demo.sh) makes the development certificate,
// tools/trust-dev-cert.sh adds it to the NSS database of a temporary HOME, and headless chromium
// with that HOME, without --ignore-certificate-errors, fetches /api/Version over HTTPS from a
// page of another origin. The same fetch from a chromium whose database lacks the certificate
// fails, so it is the trust step that lets it through.
// Usage: node cert_test.js <build folder> <source folder>
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { freePort, writeConfig } = require('./service_harness');

const [build, src] = process.argv.slice(2).map((a) => path.resolve(a));

function getOnce(url, ca) {
  return new Promise((resolve) => {
    https.get(url, { ca, timeout: 2000 }, (res) => { res.resume(); resolve(res.statusCode); })
      .on('error', () => resolve(0));
  });
}

async function fetchFromPage(home, pageUrl, target) {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: Object.assign({}, process.env, { HOME: home }),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--user-data-dir=' + path.join(home, 'chromium')],
  });
  try {
    const page = await browser.newPage();
    await page.goto(pageUrl, { waitUntil: 'load' });
    return await page.evaluate(async (u) => {
      try {
        const r = await fetch(u);
        return { ok: true, body: await r.text() };
      } catch (e) {
        return { ok: false, body: String(e) };
      }
    }, target);
  } finally {
    await browser.close();
  }
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_cert_'));
  const demo = path.join(root, 'demo');
  const web = await freePort(), sio = await freePort(), tls = await freePort();
  // run-demo.sh keeps a config.ini it finds in the demo's data folder (appdata/Qoravint).
  writeConfig(demo, { web, sio, https: tls });
  fs.renameSync(path.join(demo, 'app'), path.join(demo, 'appdata'));
  const env = Object.assign({}, process.env, { QOR_DEMO_DIR: demo });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const service = spawn(path.join(src, 'tools', 'run-demo.sh'), [build], { env, stdio: 'ignore', detached: true });
  const stop = () => { try { process.kill(-service.pid, 'SIGTERM'); } catch (e) { /* already ended */ } };
  try {
    const cert = path.join(demo, 'appdata', 'Qoravint', 'server.crt');
    const target = `https://localhost:${tls}/api/Version`;
    let up = false;
    for (let i = 0; i < 300 && !up; i++) {
      if (fs.existsSync(cert)) up = (await getOnce(target, fs.readFileSync(cert))) === 200;
      if (!up) await new Promise((r) => setTimeout(r, 100));
    }
    if (!up) throw new Error('the service did not answer ' + target);

    const trusted = path.join(root, 'home-trusted'), plain = path.join(root, 'home-plain');
    fs.mkdirSync(trusted);
    fs.mkdirSync(path.join(plain, '.pki', 'nssdb'), { recursive: true });
    execFileSync('certutil', ['-d', 'sql:' + path.join(plain, '.pki', 'nssdb'), '-N', '--empty-password']);
    execFileSync(path.join(src, 'tools', 'trust-dev-cert.sh'), ['--nss-only', cert],
                 { env: Object.assign({}, process.env, { HOME: trusted }), stdio: 'inherit' });

    // The page: the demo page of the plain HTTP port, another origin than the HTTPS port.
    const pageUrl = `http://localhost:${web}/`;
    const good = await fetchFromPage(trusted, pageUrl, target);
    if (!good.ok || !good.body.includes('"retcode":"0"')) throw new Error('trusted fetch failed: ' + good.body);
    const bad = await fetchFromPage(plain, pageUrl, target);
    if (bad.ok) throw new Error('a chromium without the certificate fetched it: ' + bad.body);
    console.log('trusted: ' + good.body + '; untrusted: ' + bad.body);
  } finally {
    stop();
    await new Promise((r) => (service.exitCode !== null ? r() : service.once('exit', r)));
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// The development CA's name constraints where it is trusted as tools/trust-dev-cert.sh trusts it:
// leaves that its key signs for this machine's names open in headless chromium and Firefox ESR,
// leaves for another name are refused for the constraints, also one that names localhost beside
// example.com. The same leaves signed by a CA of the version before the constraints, trusted
// beside it, show what the constraints change: its example.com opens, its 10.0.0.1 is refused as
// the wrong name, not for the constraints. No request leaves loopback: example.com is mapped to 127.0.0.1 in each browser,
// and the leaf for 10.0.0.1 is served at https://127.0.0.1. HOME is a scratch folder; Firefox runs
// on a profile folder of the test's own, as a test runner's is, trusted with --profile. Writes a
// screenshot of what each browser shows for each leaf.
// Usage: node cert_constraints_test.js <source folder> <screenshot folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [src, shots] = process.argv.slice(2).map((a) => path.resolve(a));

function check(ok, what) {
  if (!ok) throw new Error(what);
}

// What each browser reports for a chain that breaks the name constraints (chromium's verifier has
// no more particular code for it), and for a leaf that does not name the address opened.
const REFUSED = {
  constraints: { chromium: 'ERR_CERT_INVALID', firefox: 'SEC_ERROR_CERT_NOT_IN_NAME_SPACE' },
  name: { chromium: 'ERR_CERT_COMMON_NAME_INVALID', firefox: 'SSL_ERROR_BAD_CERT_DOMAIN' },
};
// name: what the leaf is for (and its screenshot's name); san: its names; ca: the CA that signs
// it, dev (make-dev-cert.sh's) or earlier (the same without the name constraints); listen: the
// loopback address it is served on; host: the address the browsers open; want: opens, or the
// reason it is refused for.
const LEAVES = [
  { name: 'localhost', san: 'DNS:localhost', ca: 'dev', listen: '127.0.0.1', host: 'localhost', want: 'opens' },
  { name: 'app.localhost', san: 'DNS:app.localhost', ca: 'dev', listen: '127.0.0.1', host: 'app.localhost',
    want: 'opens' },
  { name: '127.0.0.1', san: 'IP:127.0.0.1', ca: 'dev', listen: '127.0.0.1', host: '127.0.0.1', want: 'opens' },
  { name: '::1', san: 'IP:::1', ca: 'dev', listen: '::1', host: '[::1]', want: 'opens' },
  { name: 'example.com', san: 'DNS:example.com', ca: 'dev', listen: '127.0.0.1', host: 'example.com',
    want: 'constraints' },
  { name: '10.0.0.1', san: 'IP:10.0.0.1', ca: 'dev', listen: '127.0.0.1', host: '127.0.0.1', want: 'constraints' },
  { name: 'localhost+example.com', san: 'DNS:localhost, DNS:example.com', ca: 'dev', listen: '127.0.0.1',
    host: 'localhost', want: 'constraints' },
  { name: 'example.com-earlier-CA', san: 'DNS:example.com', ca: 'earlier', listen: '127.0.0.1', host: 'example.com',
    want: 'opens' },
  { name: '10.0.0.1-earlier-CA', san: 'IP:10.0.0.1', ca: 'earlier', listen: '127.0.0.1', host: '127.0.0.1',
    want: 'name' },
];

// A leaf as make-dev-cert.sh makes the server's, with other names, signed by the CA of folder data.
function makeLeaf(root, data, leaf, i) {
  const base = path.join(root, `leaf${i}`);
  fs.writeFileSync(base + '.ext', 'basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature, ' +
    `keyEncipherment\nextendedKeyUsage = serverAuth\nsubjectAltName = ${leaf.san}\n`);
  const quiet = { stdio: ['ignore', 'ignore', 'pipe'] };
  execFileSync('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj',
                           '/O=QorCard development/CN=leaf ' + i, '-keyout', base + '.key', '-out', base + '.csr'], quiet);
  execFileSync('openssl', ['x509', '-req', '-in', base + '.csr', '-CA', path.join(data, 'dev-ca.crt'), '-CAkey',
                           path.join(data, 'dev-ca.key'), '-set_serial', String(100 + i), '-days', '30', '-extfile',
                           base + '.ext', '-out', base + '.crt'], quiet);
  return { key: fs.readFileSync(base + '.key'),
           cert: fs.readFileSync(base + '.crt', 'utf8') + fs.readFileSync(path.join(data, 'dev-ca.crt'), 'utf8') };
}

function serve(leaf, tls) {
  const server = https.createServer(tls, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><html><head><meta charset="utf-8"><title>${leaf.name}</title></head>` +
            '<body style="font:16px sans-serif;margin:20px"><h1>Opened over HTTPS</h1>' +
            `<p id="leaf">${leaf.name}</p><p>a certificate for ${leaf.san}, signed by the development CA</p></body></html>`);
  });
  return new Promise((resolve) => server.listen(0, leaf.listen, () => resolve(server)));
}

async function launch(which, home, profile) {
  const env = Object.assign({}, process.env, { HOME: home });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (which === 'firefox') {
    return puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, env,
                              userDataDir: profile, extraPrefsFirefox: { 'network.dns.localDomains': 'example.com' } });
  }
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--user-data-dir=' + path.join(home, 'chromium'),
                '--host-resolver-rules=MAP example.com 127.0.0.1'];
  // Chromium's sandbox does not start as root.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  return puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true, env, protocol: 'webDriverBiDi', args });
}

// Opens every leaf's address in one browser; what it showed, or the error it refused with.
async function visit(which, home, profile, urls) {
  const browser = await launch(which, home, profile);
  const seen = [];
  try {
    for (const [i, leaf] of LEAVES.entries()) {
      const page = await browser.newPage();
      await page.setViewport({ width: 800, height: 560 });
      let shown = null, error = null;
      try {
        await page.goto(urls[i], { waitUntil: 'load' });
        shown = await page.$eval('#leaf', (e) => e.textContent);
      } catch (e) {
        error = e.message.split('\n')[0];
        // The error page comes after the refusal (in Firefox from about:blank), and is drawn after that.
        for (let t = 0; t < 30 && page.url() === 'about:blank'; t++) await new Promise((r) => setTimeout(r, 100));
        await new Promise((r) => setTimeout(r, 500));
      }
      await page.screenshot({ path: path.join(shots, `${which}_${leaf.name.replace(/[^\w.+-]/g, '_')}.png`) });
      await page.close();
      seen.push({ shown, error });
    }
  } finally {
    await browser.close();
  }
  return seen;
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_constraints_'));
  const servers = [];
  try {
    const data = path.join(root, 'data');
    fs.mkdirSync(data);
    execFileSync(path.join(src, 'tools', 'make-dev-cert.sh'), [data], { stdio: 'ignore' });
    // The version before the constraints: this make-dev-cert.sh without them. Its CA's subject is
    // told apart from the other's, made in the same second: NSS keeps one nickname per subject.
    const before = path.join(root, 'before'), earlier = path.join(root, 'earlier');
    fs.mkdirSync(before);
    fs.mkdirSync(earlier);
    const script = fs.readFileSync(path.join(src, 'tools', 'make-dev-cert.sh'), 'utf8');
    fs.writeFileSync(path.join(before, 'make-dev-cert.sh'),
                     script.replace(/^nameConstraints.*\n/m, '').replace(/^OU = /m, 'OU = before, '));
    fs.copyFileSync(path.join(src, 'tools', 'dev-ca-common.sh'), path.join(before, 'dev-ca-common.sh'));
    execFileSync('bash', [path.join(before, 'make-dev-cert.sh'), earlier], { stdio: 'ignore' });
    const cas = { dev: data, earlier };
    for (const [i, leaf] of LEAVES.entries()) servers.push(await serve(leaf, makeLeaf(root, cas[leaf.ca], leaf, i)));
    const urls = servers.map((s, i) => `https://${LEAVES[i].host}:${s.address().port}/`);

    // The trust step as a developer runs it, in a scratch HOME and with the test's own profile.
    const home = path.join(root, 'home');
    const profile = path.join(root, 'runner-profile');
    fs.mkdirSync(home);
    fs.mkdirSync(profile);
    const env = Object.assign({}, process.env, { HOME: home });
    delete env.XDG_CONFIG_HOME;
    const said = execFileSync(path.join(src, 'tools', 'trust-dev-cert.sh'),
                              ['--nss-only', '--profile', profile, path.join(data, 'dev-ca.crt')], { env, encoding: 'utf8' });
    check((said.match(/: trusts it now$/gm) || []).length === 2, 'trust step:\n' + said);
    // The earlier CA beside it, by hand: the trust step refuses it.
    for (const db of [path.join(home, '.pki', 'nssdb'), profile]) {
      execFileSync('certutil', ['-d', 'sql:' + db, '-A', '-t', 'C,,', '-n', 'earlier CA without name constraints', '-i',
                                path.join(earlier, 'dev-ca.crt')]);
    }

    const report = [], failed = [];
    for (const which of ['chromium', 'firefox']) {
      const seen = await visit(which, home, profile, urls);
      seen.forEach(({ shown, error }, i) => {
        const leaf = LEAVES[i];
        const got = error ? 'refused: ' + error : 'opened: ' + shown;
        report.push(`${which} ${urls[i]} (${leaf.ca} CA, ${leaf.san}): ${got}`);
        const ok = leaf.want === 'opens' ? shown === leaf.name
                                         : Boolean(error && error.includes(REFUSED[leaf.want][which]));
        if (!ok) failed.push(`${which} ${urls[i]}, a leaf for ${leaf.san} signed by the ${leaf.ca} CA: want ` +
                             `${leaf.want === 'opens' ? 'opened' : REFUSED[leaf.want][which]}, ${got}`);
      });
    }
    console.log(report.join('\n'));
    check(failed.length === 0, failed.join('\n'));
  } finally {
    for (const s of servers) s.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// The push page in a real browser: QorCard with the stand-in reader serves service/asset and the
// client's browser bundle on its socket.io port; headless chromium loads the page from
// "localhost" and connects to "127.0.0.1" with credentials, so only the echoed Origin lets it in;
// the page says "startRead" and shows the pushed card. Writes a screenshot.
// Usage: node browser_test.js <QorCard> <stand-in folder> <source folder> <screenshot.png>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { freePort, writeConfig, startService, launchChromium } = require('./service_harness');

const [qorcard, simDir, srcDir, shot] = process.argv.slice(2).map((a) => path.resolve(a));

async function main() {
  fs.mkdirSync(path.dirname(shot), { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_browser_'));
  const work = path.join(root, 'work');
  fs.mkdirSync(path.join(work, 'asset'), { recursive: true });
  fs.mkdirSync(path.join(root, 'sim'));
  fs.copyFileSync(path.join(srcDir, 'service', 'main.ico'), path.join(work, 'main.ico'));
  fs.copyFileSync(path.join(srcDir, 'service', 'asset', 'index.html'), path.join(work, 'asset', 'index.html'));
  fs.copyFileSync(require.resolve('socket.io-client/dist/socket.io.js'), path.join(work, 'asset', 'socket.io.js'));
  fs.copyFileSync(path.join(srcDir, 'sim', 'samples', 'resident.json'), path.join(root, 'sim', 'state.json'));
  const sio = await freePort();
  writeConfig(root, { web: await freePort(), sio, https: await freePort() });

  const service = startService(qorcard, { root, work, simDir });
  let browser;
  try {
    await service.ready(sio);
    browser = await launchChromium(root);
    const page = await browser.newPage();
    await page.setViewport({ width: 800, height: 520 });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(`http://localhost:${sio}/?server=http://127.0.0.1:${sio}`);
    await page.waitForFunction(() => document.body.dataset.code !== undefined, { timeout: 20000 });
    const got = await page.evaluate(() => ({ code: document.body.dataset.code, name: document.body.dataset.name }));
    await page.screenshot({ path: shot });
    const polled = requests.some((u) => u.startsWith(`http://127.0.0.1:${sio}/socket.io/?EIO=3&transport=polling`) &&
                                         !u.includes('b64=1'));
    console.log(JSON.stringify({ got, polledWithoutB64: polled }));
    if (got.code !== '0' || got.name !== '林晓梅' || !polled) throw new Error('unexpected page state');
    console.log('browser test passed; screenshot ' + shot);
  } finally {
    if (browser) await browser.close();
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// The demo page in a real browser, as an integrator meets it: QorCard with the stand-in reader, the
// simulated scanner and the stand-in face program serves the page at "/"; headless chromium reads
// the sample card, captures and compares a finger, compares the face, receives pushed cards over
// websocket and over polling, and reads the card again from a page of another origin through CORS
// and through JSONP; the M1 and beep panels name the reader that serves them when the standard
// reader answers -1. Fails on any console error. Writes a screenshot after each journey.
// Usage: node demo_test.js <QorCard> <stand-in folder> <source folder> <bin folder> <screenshot folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { freePort, writeConfig, startService, launchChromium } = require('./service_harness');

const [qorcard, simDir, srcDir, binDir, shots] = process.argv.slice(2).map((a) => path.resolve(a));

// A plain static server for the same page on another origin, as an old integration page would be.
function staticServer(dir, port) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'application/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(dir, rel);
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_demo_'));
  const work = path.join(root, 'work');
  const dist = path.join(work, 'vue', 'QorCardFrontEnd', 'dist');
  fs.mkdirSync(path.join(root, 'sim', 'prints'), { recursive: true });
  fs.mkdirSync(path.dirname(dist), { recursive: true });
  fs.cpSync(path.join(srcDir, 'service', 'frontend'), dist, { recursive: true });
  fs.copyFileSync(require.resolve('socket.io-client/dist/socket.io.js'), path.join(dist, 'static', 'socket.io.js'));
  fs.copyFileSync(path.join(srcDir, 'service', 'main.ico'), path.join(work, 'main.ico'));
  fs.symlinkSync(path.join(simDir, 'Vizorel'), path.join(work, 'Vizorel'));
  fs.copyFileSync(path.join(srcDir, 'sim', 'samples', 'resident.json'), path.join(root, 'sim', 'state.json'));
  execFileSync(path.join(binDir, 'qorsim_fpprints'), [path.join(root, 'sim', 'prints')]);
  const web = await freePort(), sio = await freePort(), https = await freePort(), other = await freePort();
  writeConfig(root, { web, sio, https });

  const service = startService(qorcard, {
    root, work, simDir,
    env: { QOR_VELATRIX_TRANSPORT: 'QorScannerSim.dll', DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });

  let browser, otherServer;
  const problems = [];
  try {
    await service.ready(sio);
    otherServer = await staticServer(dist, other);
    browser = await launchChromium(root);

    async function openPage(url) {
      const page = await browser.newPage();
      await page.setViewport({ width: 1280, height: 1000 });
      page.on('console', (m) => { if (m.type() === 'error') problems.push(url + ': console: ' + m.text()); });
      page.on('pageerror', (e) => problems.push(url + ': page error: ' + e.message));
      await page.goto(url, { waitUntil: 'networkidle0' });
      await page.waitForFunction(() => document.getElementById('version').textContent.length > 0, { timeout: 20000 });
      return page;
    }
    const text = (page, id) => page.$eval('#' + id, (e) => e.textContent);
    const shown = (page, id) => page.$eval('#' + id, (e) => e.classList.contains('shown') && e.naturalWidth > 0);
    async function until(page, what, fn, ...args) {
      try {
        await page.waitForFunction(fn, { timeout: 30000, polling: 100 }, ...args);
      } catch (e) {
        throw new Error(what + ' did not happen: ' + e.message);
      }
    }
    const check = (ok, what) => { if (!ok) throw new Error(what); };
    const shot = (page, name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });

    // Read the card on the service's own page.
    const page = await openPage(`http://localhost:${web}/`);
    check((await text(page, 'version')).includes('3.'), 'version not shown');
    await page.click('#readCard');
    await until(page, 'card read', () => document.getElementById('cardStatus').textContent.length > 0);
    check((await text(page, 'cardStatus')).startsWith('读卡成功'), 'card read failed: ' + (await text(page, 'cardStatus')));
    check((await text(page, 'cardFields')).includes('林晓梅'), 'name not shown');
    for (const id of ['cardPhoto', 'cardFront', 'cardBack']) check(await shown(page, id), id + ' not shown');
    await shot(page, 'card');

    // The standard reader on port 1001 has no M1 card or buzzer: the panels say which reader does.
    await page.click('#m1Reset');
    await until(page, 'M1 hint', () => !document.getElementById('m1Hint').hidden);
    await page.click('#beep');
    await until(page, 'beep hint', () => !document.getElementById('soundHint').hidden);
    for (const id of ['m1Hint', 'soundHint']) check((await text(page, id)).includes('9999'), id + ' names no port');
    await page.$eval('#m1', (e) => e.scrollIntoView());
    await shot(page, 'reader_hints');
    // The port field starts at the service's port; after another is chosen, a new page starts there.
    check((await page.$eval('#port', (e) => e.value)) === '1001', 'port field does not show 1001');
    await page.$eval('#port', (e) => { e.value = '9999'; });
    await page.click('#setPort');
    await until(page, 'port set', () => document.getElementById('deviceReply').textContent.includes('端口设置为:9999'));
    const again = await openPage(`http://localhost:${web}/`);
    await until(again, 'port field 9999', () => document.getElementById('port').value === '9999');
    await again.close();
    await page.$eval('#port', (e) => { e.value = '1001'; });
    await page.click('#setPort');
    await until(page, 'port set back', () => document.getElementById('deviceReply').textContent.includes('端口设置为:1001'));

    // Fingerprint: open, capture, compare with the card's templates.
    await page.click('#fpInit');
    await until(page, 'scanner opened', () => document.getElementById('fpReply').textContent.includes('retcode'));
    check(JSON.parse(await text(page, 'fpReply')).retcode === '1', 'InitFP failed: ' + (await text(page, 'fpReply')));
    await page.click('#fpCapture');
    await until(page, 'capture', () => document.getElementById('fpImage').classList.contains('shown'));
    check(await shown(page, 'fpImage'), 'print not shown');
    check((await text(page, 'fpStatus')).includes('采集成功'), 'capture status: ' + (await text(page, 'fpStatus')));
    await page.click('#fpMatch');
    await until(page, 'comparison', () => /核验/.test(document.getElementById('fpStatus').textContent));
    check((await text(page, 'fpStatus')).includes('核验成功'), 'comparison: ' + (await text(page, 'fpStatus')));
    await shot(page, 'fingerprint');

    // Face: the card photo against the camera.
    await page.click('#faceMatch');
    await until(page, 'face comparison', () => document.getElementById('faceReply').textContent.length > 0);
    check(await shown(page, 'camImage'), 'camera picture not shown: ' + (await text(page, 'faceReply')));
    check(JSON.parse(await text(page, 'faceReply')).retcode === '0', 'face: ' + (await text(page, 'faceReply')));
    await shot(page, 'face');

    // socket.io push, over websocket and over polling only.
    for (const transport of ['websocket', 'polling']) {
      await page.select('#sioTransport', transport);
      await page.$eval('#sioBase', (e, v) => { e.value = v; }, `http://localhost:${sio}`);
      await page.$eval('#pushed', (e) => { e.textContent = ''; });
      await page.click('#sioConnect');
      await until(page, transport + ' connect', (t) => document.getElementById('sioStatus').textContent.includes(t),
                  transport);
      // readOnce off, so the card left on the reader is pushed every cycle.
      if (await page.$eval('#pushOnce', (e) => e.checked)) await page.click('#pushOnce');
      await page.click('#startRead');
      await until(page, transport + ' push', () => document.getElementById('pushed').textContent.includes('林晓梅'));
      // Times in the page's language (zh-CN): 24-hour, no AM/PM.
      const time = (await text(page, 'pushed')).split('  ')[0];
      check(/^\d{1,2}:\d{2}:\d{2}$/.test(time), 'push time not in the page language: ' + time);
      await shot(page, 'push_' + transport);
      await page.click('#stopRead');
      await page.click('#sioDisconnect');
    }
    await page.close();

    // The same page from another origin: CORS (fetch), then JSONP as old pages do.
    for (const mode of ['cors', 'jsonp']) {
      const q = `api=${encodeURIComponent('http://localhost:' + web)}${mode === 'jsonp' ? '&jsonp=1' : ''}`;
      const p = await openPage(`http://127.0.0.1:${other}/index.html?${q}`);
      await p.click('#readCard');
      await until(p, mode + ' card read', () => document.getElementById('cardStatus').textContent.length > 0);
      check((await text(p, 'cardFields')).includes('林晓梅'), mode + ': name not shown: ' + (await text(p, 'cardStatus')));
      await shot(p, 'other_origin_' + mode);
      await p.close();
    }

    if (problems.length) throw new Error('console errors:\n' + problems.join('\n'));
    console.log('demo page test passed; screenshots in ' + shots);
  } finally {
    if (browser) await browser.close();
    if (otherServer) otherServer.close();
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// The demo page in a real browser, as an integrator meets it: QorCard with the stand-in reader, the
// simulated scanner and the stand-in face program serves the page at "/"; headless chromium reads
// the sample card, captures and compares a finger (each route's reply coloured by what it calls
// success), compares the face and receives pushed cards over websocket and over polling; the M1
// and beep panels name the reader that serves them when the standard reader answers -1. Then
// chromium and Firefox ESR open the page as the source tree holds it (no socket.io client of its
// own) from another origin: they read the card through CORS and through JSONP, and the push panel
// loads the client from the socket.io port and receives cards. Fails on any console error but the
// missing client's 404 there. Writes a screenshot after each journey.
// Usage: node demo_test.js <QorCard> <stand-in folder> <source folder> <bin folder> <screenshot folder>
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { freePort, writeConfig, startService, launchChromium, launchFirefox } = require('./service_harness');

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
  const client = require.resolve('socket.io-client/dist/socket.io.js');
  fs.copyFileSync(client, path.join(dist, 'static', 'socket.io.js'));
  // The socket.io port serves the folder asset, with the client as run.sh puts it there.
  fs.mkdirSync(path.join(work, 'asset'));
  fs.copyFileSync(client, path.join(work, 'asset', 'socket.io.js'));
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
    // Served as the source tree holds it, without the client that run.sh copies beside it.
    otherServer = await staticServer(path.join(srcDir, 'service', 'frontend'), other);
    browser = await launchChromium(root);

    // A console error fails the test, but for the page's own client missing on the other origin and
    // the client asked of a push server that is not there.
    const closed = await freePort();
    const missing = [`http://127.0.0.1:${other}/static/socket.io.js`, `http://localhost:${closed}/socket.io.js`];
    const expected = (m) => missing.includes(m.location()?.url) && /404|ERR_CONNECTION_REFUSED/.test(m.text());
    async function openPage(url, b = browser) {
      const page = await b.newPage();
      await page.setViewport({ width: 1280, height: 1000 });
      page.on('console', (m) => { if (m.type() === 'error' && !expected(m)) problems.push(url + ': console: ' + m.text()); });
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
    // Each reply coloured by what its route calls success: "1" for opening and capturing and for a
    // comparison with 核验成功, "0" for closing; a capture after closing is a failure.
    const fpSteps = [
      ['fpInit', '通道数', 'ok'], ['fpCapture', '采集成功', 'ok'], ['fpMatch', '核验成功', 'ok', 'fingerprint'],
      ['fpClose', '关闭指纹仪成功', 'ok', 'fingerprint_closed'], ['fpCapture', '采集指纹未初始化', 'bad', 'fingerprint_not_open'],
    ];
    for (const [button, said, colour, name] of fpSteps) {
      await page.$eval('#fpStatus', (e) => { e.textContent = ''; });
      await page.click('#' + button);
      await until(page, button, () => document.getElementById('fpStatus').textContent.length > 0);
      const status = await text(page, 'fpStatus');
      check(status.includes(said), `${button}: ${status}`);
      check(await page.$eval('#fpStatus', (e, c) => e.classList.contains(c), colour), `${button} not shown ${colour}: ${status}`);
      if (said === '采集成功') check(await shown(page, 'fpImage'), 'print not shown');
      if (name) await shot(page, name);
    }
    await page.click('#fpInit');
    await until(page, 'scanner opened again', () => document.getElementById('fpStatus').textContent.includes('通道数'));

    // Face: the card photo against the camera.
    await page.click('#faceMatch');
    await until(page, 'face comparison', () => document.getElementById('faceReply').textContent.length > 0);
    check(await shown(page, 'camImage'), 'camera picture not shown: ' + (await text(page, 'faceReply')));
    check(JSON.parse(await text(page, 'faceReply')).retcode === '0', 'face: ' + (await text(page, 'faceReply')));
    await shot(page, 'face');

    // socket.io push: connect, say startRead and see the card pushed, until the page shows it.
    async function push(p, transport, what) {
      await p.select('#sioTransport', transport);
      await p.$eval('#sioBase', (e, v) => { e.value = v; }, `http://localhost:${sio}`);
      await p.$eval('#pushed', (e) => { e.textContent = ''; });
      await p.click('#sioConnect');
      await until(p, what + ' connect', (t) => /已连接（(polling|websocket)）/.test(document.getElementById('sioStatus').textContent) &&
                  (t === 'auto' || document.getElementById('sioStatus').textContent.includes(t)), transport);
      // readOnce off, so the card left on the reader is pushed every cycle.
      if (await p.$eval('#pushOnce', (e) => e.checked)) await p.click('#pushOnce');
      await p.click('#startRead');
      await until(p, what + ' push', () => document.getElementById('pushed').textContent.includes('林晓梅'));
      // Times in the page's language (zh-CN): 24-hour, no AM/PM.
      const time = (await text(p, 'pushed')).split('  ')[0];
      check(/^\d{1,2}:\d{2}:\d{2}$/.test(time), what + ': push time not in the page language: ' + time);
    }
    for (const transport of ['websocket', 'polling']) {
      await push(page, transport, transport);
      await shot(page, 'push_' + transport);
      await page.click('#stopRead');
      await page.click('#sioDisconnect');
    }
    await page.close();

    // The page from another origin, in both browsers: CORS (fetch) with the push panel, then JSONP
    // as old pages do.
    for (const name of ['chromium', 'firefox']) {
      const b = name === 'chromium' ? browser : await launchFirefox(root);
      try {
        for (const mode of ['cors', 'jsonp']) {
          const q = `api=${encodeURIComponent('http://localhost:' + web)}${mode === 'jsonp' ? '&jsonp=1' : ''}`;
          const p = await openPage(`http://127.0.0.1:${other}/index.html?${q}`, b);
          const what = `${name} ${mode}`;
          // Without ?sio= the push server is port 5000 of the service's host.
          check((await p.$eval('#sioBase', (e) => e.value)) === 'http://localhost:5000', what + ': push address not the service host');
          await p.click('#readCard');
          await until(p, what + ' card read', () => document.getElementById('cardStatus').textContent.length > 0);
          check((await text(p, 'cardFields')).includes('林晓梅'), what + ': name not shown: ' + (await text(p, 'cardStatus')));
          if (mode === 'cors') {
            check(await p.evaluate(() => typeof io === 'undefined'), what + ': the page had a client of its own');
            // No push server there: the panel says where it looked for the client.
            await p.$eval('#sioBase', (e, v) => { e.value = v; }, `http://localhost:${closed}`);
            await p.click('#sioConnect');
            await until(p, what + ' no client', () => document.getElementById('sioStatus').textContent.includes('未找到'));
            const said = await text(p, 'sioStatus');
            check(said.includes(`localhost:${closed}/socket.io.js`) && await p.$eval('#sioStatus', (e) => e.classList.contains('bad')),
                  what + ': no push server: ' + said);
            await shot(p, `other_origin_no_push_server_${name}`);
            await push(p, 'auto', what);
            await p.click('#stopRead');
            await p.$eval('#push', (e) => e.scrollIntoView());
          }
          await shot(p, `other_origin_${mode}_${name}`);
          await p.close();
        }
      } finally {
        if (b !== browser) await b.close();
      }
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

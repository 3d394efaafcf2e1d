// The socket.io port under abuse, at full counts, against a release QorCard with its real limits
// and the stand-in reader holding a card: while each scenario runs, a socket.io handshake on the
// port every 200 ms (its p99 and failures; each probe's session is closed after it), a subscribed page (the socket.io 2.x client) counting
// the cards pushed to it, and the service's threads and memory before, during (peak) and after.
// Scenarios: 50 polling sessions that post their pings but never poll; 50 websockets that never
// read; 2,100 idle TCP connections; 200 clients dripping their headers; 1,200 handshakes in 0.6 s.
// A session that ends counts as a page's disconnection and stops the push loop, so the subscribed
// page asks for reading again twice a second, as a page that sees no card would.
// Usage: node bench/socketio_abuse.js [build folder, default build/release] [scenario ...]
// Scenario names: polling websocket idle slowheader burst (default: all). QOR_ABUSE_SCALE=0.2
// shortens every duration to a fifth (the counts stay).
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const src = path.resolve(__dirname, '..');
const io = require(path.join(src, 'tools/node/node_modules/socket.io-client'));
const { freePort, writeConfig, startService, sleep, pct, procStatus } = require(path.join(src, 'tools/node/service_harness.js'));
const build = path.resolve(process.argv[2] || path.join(src, 'build/release'));
const chosen = process.argv.slice(3);
const scale = Number(process.env.QOR_ABUSE_SCALE || 1);


// One GET on a fresh connection; resolves with the status (0 when it failed), the body and the
// time taken.
function get(port, target, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let body = '';
    const done = (status) => resolve({ status, body, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: timeoutMs }, (res) => {
      res.on('data', (d) => { body += d; });
      res.on('end', () => done(res.statusCode));
      res.on('error', () => done(0));
    });
    req.on('timeout', () => { req.destroy(); done(0); });
    req.on('error', () => done(0));
  });
}
const handshakePath = '/socket.io/?EIO=3&transport=polling&b64=1&t=';
const sidOf = (body) => (/"sid":"([^"]+)"/.exec(body) || [])[1];

function post(port, target, body) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method: 'POST', agent: false,
                               headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

function handshakeSid(port) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: handshakePath + Date.now(), agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(sidOf(body)));
    }).on('error', () => resolve(undefined));
  });
}

// Every session that ends (a probe's, an abusive one's) stops the push loop for all pages, as a
// page's disconnection does; the subscribed page asks again twice a second.
// The scenarios: each starts its abuse and returns what ends it.
const scenarios = {
  // Handshakes, then only the client's ping POSTs every 25 s; never a GET.
  async polling(port) {
    const sids = (await Promise.all(Array.from({ length: 50 }, () => handshakeSid(port)))).filter(Boolean);
    let alive = sids.length;
    const ping = async () => {
      const results = await Promise.all(sids.map((sid) => post(port, `/socket.io/?EIO=3&transport=polling&sid=${sid}`, '1:2')));
      alive = results.filter((s) => s === 200).length;
    };
    await ping();
    const timer = setInterval(ping, 25000);
    return { seconds: 180, note: () => `${sids.length} sessions opened, ${alive} still answering their pings`,
             end: () => clearInterval(timer) };
  },
  // The websocket handshake, then nothing is read.
  async websocket(port) {
    const socks = [];
    let closed = 0;
    for (let i = 0; i < 50; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => {
        s.write('GET /socket.io/?EIO=3&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n' +
                'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
        s.pause();  // never read
      });
      s.on('close', () => { closed++; });
      s.on('error', () => {});
      socks.push(s);
    }
    // A client that reads nothing never sees the service close it: the descriptors tell.
    return { seconds: 370, note: () => `${closed} of 50 seen closed (a deaf client cannot see it)`,
             end: () => socks.forEach((s) => s.destroy()) };
  },
  // Connections that send nothing.
  async idle(port) {
    const socks = [];
    let closed = 0;
    for (let i = 0; i < 2100; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('close', () => { closed++; });
      s.on('error', () => {});
      socks.push(s);
      if (i % 100 === 99) await sleep(10);
    }
    return { seconds: 90, note: () => `${closed} of 2100 closed or refused by the service`, end: () => socks.forEach((s) => s.destroy()) };
  },
  // A header byte every 5 s.
  async slowheader(port) {
    const socks = [];
    let closed = 0;
    const text = 'GET /socket.io/?EIO=3&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'a'.repeat(1000);
    for (let i = 0; i < 200; i++) {
      const s = net.connect(port, '127.0.0.1');
      let at = 0;
      const drip = setInterval(() => { if (!s.destroyed) s.write(text[at++ % text.length]); }, 5000);
      s.on('close', () => { closed++; clearInterval(drip); });
      s.on('error', () => {});
      socks.push({ s, drip });
    }
    return { seconds: 100, note: () => `${closed} of 200 cut by the service`,
             end: () => socks.forEach(({ s, drip }) => { clearInterval(drip); s.destroy(); }) };
  },
  // 1,200 handshakes as fast as 32 connections at a time make them, never polled again.
  async burst(port) {
    const t0 = Date.now();
    const results = [];
    await Promise.all(Array.from({ length: 32 }, async () => {
      while (results.length < 1200) {
        const i = results.push(0) - 1;
        results[i] = (await get(port, handshakePath + Date.now())).status;
      }
    }));
    const ok = results.filter((r) => r === 200).length;
    const took = Date.now() - t0;
    return { seconds: 90, note: () => `${ok} of 1200 handshakes answered 200 in ${took} ms`, end: () => {} };
  },
};

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_abuse_bench_'));
  const work = path.join(root, 'work');
  const simDir = path.join(root, 'sim');
  fs.mkdirSync(path.join(work, 'asset'), { recursive: true });
  fs.mkdirSync(simDir);
  fs.copyFileSync(path.join(src, 'service', 'main.ico'), path.join(work, 'main.ico'));
  const state = JSON.parse(fs.readFileSync(path.join(src, 'sim', 'samples', 'resident.json'), 'utf8'));
  state.log = false;
  state.card.present = true;
  fs.writeFileSync(path.join(simDir, 'state.json'), JSON.stringify(state));
  const port = await freePort();
  writeConfig(root, { web: await freePort(), sio: port, https: await freePort() });
  const service = startService(path.join(build, 'bin', 'QorCard'), { root, work, simDir: path.join(build, 'sim') });
  const pid = () => service.pid;
  const page = { cards: 0 };
  let sub;
  try {
    await service.ready(port);
    sub = io(`http://127.0.0.1:${port}`, { forceNew: true });
    sub.on('card message', () => { page.cards++; });
    await new Promise((r) => sub.on('connect', r));
    sub.emit('readOnce', 'false');  // every cycle reads and pushes the card left on the reader
    const ask = setInterval(() => sub.emit('startRead', ''), 500);
    sub.emit('startRead', '');
    await sleep(3000);

    for (const name of chosen.length ? chosen : Object.keys(scenarios)) {
      const before = procStatus(pid());
      const cardsBefore = page.cards;
      const t0 = Date.now();
      const run = await scenarios[name](port);
      const until = t0 + run.seconds * 1000 * scale;
      const times = [];
      let failed = 0;
      const peak = { rssKb: before.rssKb, threads: before.threads, fds: before.fds };
      let lastCards = page.cards, longestGap = 0, gapStart = Date.now();
      while (Date.now() < until) {
        const r = await get(port, handshakePath + Date.now(), 2000);
        if (r.status === 200) times.push(r.ms); else failed++;
        const sid = sidOf(r.body);  // the probe's session closes, as a page that leaves
        if (sid) post(port, `/socket.io/?EIO=3&transport=polling&sid=${sid}`, '1:1');
        const now = procStatus(pid());
        peak.rssKb = Math.max(peak.rssKb, now.rssKb);
        peak.threads = Math.max(peak.threads, now.threads);
        peak.fds = Math.max(peak.fds, now.fds);
        if (page.cards !== lastCards) { lastCards = page.cards; gapStart = Date.now(); }
        longestGap = Math.max(longestGap, Date.now() - gapStart);
        await sleep(200);
      }
      const cards = page.cards - cardsBefore;
      const note = run.note();
      const now = procStatus(pid());
      run.end();
      await sleep(5000);
      const after = procStatus(pid());
      const secs = (Date.now() - t0) / 1000;
      console.log(`${name}: ${note}; over ${secs.toFixed(0)} s: handshake p99 ${pct(times, 0.99).toFixed(1)} ms, ` +
                  `max ${Math.max(...times).toFixed(1)} ms, ${failed} of ${times.length + failed} failed ` +
                  `(target p99 < 50 ms: ${pct(times, 0.99) < 50 && failed === 0 ? 'met' : 'MISSED'}); ` +
                  `subscribed page: ${cards} cards, longest wait ${(longestGap / 1000).toFixed(1)} s; ` +
                  `threads ${before.threads} -> ${peak.threads} peak -> ${after.threads}; ` +
                  `descriptors ${before.fds} -> ${peak.fds} peak -> ${now.fds} at the end -> ${after.fds}; ` +
                  `RSS ${(before.rssKb / 1024).toFixed(1)} -> ${(peak.rssKb / 1024).toFixed(1)} peak -> ` +
                  `${(after.rssKb / 1024).toFixed(1)} MB`);
    }
    clearInterval(ask);
  } finally {
    if (sub) sub.close();
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// The HTTP (8989) and HTTPS (9199) ports under abuse, at full counts, against a release QorCard with
// its real limits and the stand-in reader with no card on it (so a card read waits its waitTime
// holding the reader lock): while each scenario runs, /api/Version on both ports every 200 ms,
// each on a fresh connection (p99, max, failures), and the service's threads, descriptors and
// memory before, during (peak) and after.
// Scenarios: 600 idle TCP connections to 8989, then to 9199, held 40 s; 10 h2 connections opening
// streams and resetting them at once while one card read holds the reader lock; 64 streams on each
// of 8 h2 connections of card reads, the connections closed after 3 s, then one card read timed;
// 512 h2 connections dripping a POST body one byte every 10 s for 70 s.
// Usage: node bench/http_abuse.js [build folder, default build/release] [scenario ...]
// Scenario names: idle8989 idle9199 reset burst drip (default: all). QOR_ABUSE_SCALE=0.2 shortens
// every duration to a fifth (the counts stay).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const src = path.resolve(__dirname, '..');
const { freePort, writeConfig, startService, sleep, pct, procStatus } = require(path.join(src, 'tools/node/service_harness.js'));
const build = path.resolve(process.argv[2] || path.join(src, 'build/release'));
const chosen = process.argv.slice(3);
const scale = Number(process.env.QOR_ABUSE_SCALE || 1);


// One GET on a fresh connection; resolves with the status (0 when it failed) and the time taken.
function get(port, target, { tls = false, timeoutMs = 5000 } = {}) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const done = (status) => resolve({ status, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    const lib = tls ? https : http;
    const req = lib.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: timeoutMs,
                          rejectUnauthorized: false }, (res) => {
      res.resume();
      res.on('end', () => done(res.statusCode));
      res.on('error', () => done(0));
    });
    const give = setTimeout(() => { req.destroy(); done(0); }, timeoutMs);
    req.on('close', () => clearTimeout(give));
    req.on('timeout', () => { req.destroy(); done(0); });
    req.on('error', () => done(0));
  });
}

function h2connect(port) {
  return new Promise((resolve) => {
    const s = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false });
    s.on('error', () => {});
    const give = setTimeout(() => { s.destroy(); resolve(s); }, 10000);
    s.once('connect', () => { clearTimeout(give); resolve(s); });
    s.once('close', () => { clearTimeout(give); resolve(s); });
  });
}

function idleConnections(port) {
  const socks = [];
  let closed = 0;
  for (let i = 0; i < 600; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('close', () => { closed++; });
    s.on('error', () => {});
    socks.push(s);
  }
  return { seconds: 40, note: () => `${closed} of 600 closed or refused by the service`,
           end: () => socks.forEach((s) => s.destroy()) };
}

// The scenarios: each starts its abuse on the ports and returns how long it runs, what it saw and
// what ends it.
const scenarios = {
  idle8989: ({ web }) => idleConnections(web),
  idle9199: ({ tls }) => idleConnections(tls),
  // HEADERS then RST_STREAM at once, in a loop, on 10 connections; a connection the service ends
  // is opened again. One card read on 8989 holds the reader lock meanwhile.
  async reset({ web, tls }) {
    const holder = get(web, '/api/ReadMsg?waitTime=20', { timeoutMs: 30000 });
    await sleep(200);
    let streams = 0, ended = 0, running = true;
    const limit = 2000000;  // streams in all, whatever the time
    const loop = async () => {
      while (running && streams < limit) {
        const s = await h2connect(tls);
        while (running && streams < limit && !s.closed && !s.destroyed) {
          // The reset follows once the HEADERS are out: a stream cancelled before that is never sent.
          const batch = [];
          for (let i = 0; i < 50 && !s.closed && !s.destroyed; i++, streams++) {
            try {
              const r = s.request({ ':path': '/api/ReadMsg?waitTime=20' });
              r.on('error', () => {});
              batch.push(r);
            } catch (e) { break; }
          }
          const closed = (r) => new Promise((res) => { r.once('close', res); setTimeout(res, 2000); });
          await sleep(1);
          batch.forEach((r) => r.close(http2.constants.NGHTTP2_CANCEL));
          await Promise.all(batch.map(closed));  // at most one batch outstanding
        }
        if (!s.destroyed) s.destroy();
        if (running) ended++;
      }
    };
    const loops = Array.from({ length: 10 }, loop);
    let held;
    holder.then((r) => { held = r; });
    return { seconds: 25,
             note: () => `${streams} streams opened and reset, ${ended} connections ended by the service; ` +
                         `the lock holder answered ${held ? `${held.status} after ${(held.ms / 1000).toFixed(1)} s` : 'not yet'}`,
             end: async () => { running = false; await Promise.race([Promise.all(loops), sleep(15000)]); } };
  },
  // 8 x 64 card reads over h2, their connections closed after 3 s; then one card read on 8989.
  async burst({ web, tls }) {
    const sessions = await Promise.all(Array.from({ length: 8 }, () => h2connect(tls)));
    let answered = 0;
    for (const s of sessions) {
      for (let i = 0; i < 64; i++) {
        const r = s.request({ ':path': '/api/ReadMsg?waitTime=5' });
        r.on('response', () => { answered++; });
        r.on('error', () => {});
        r.resume();
      }
    }
    await sleep(3000);
    sessions.forEach((s) => s.destroy());
    // A page whose card read is refused (503, the pool's queue full) asks again 100 ms later.
    const t0 = Date.now();
    const first = await get(web, '/api/ReadMsg?waitTime=1', { timeoutMs: 180000 });
    let read = first, tries = 1;
    while (read.status === 503 && Date.now() - t0 < 60000) {
      await sleep(100);
      read = await get(web, '/api/ReadMsg?waitTime=1', { timeoutMs: 180000 });
      tries++;
    }
    const took = Date.now() - t0;
    return { seconds: 20,
             note: () => `${answered} of 512 answered before the close; then /api/ReadMsg?waitTime=1 answered ` +
                         `${first.status} first, ${read.status} after ${tries} tries in ${(took / 1000).toFixed(2)} s`,
             end: () => {} };
  },
  // A POST body of 1,000 bytes sent one byte every 10 s on each of 512 h2 connections.
  async drip({ tls }) {
    const sessions = [];
    const drips = [];
    let reset = 0, refused = 0;
    for (let i = 0; i < 512; i += 32) {
      sessions.push(...await Promise.all(Array.from({ length: 32 }, () => h2connect(tls))));
    }
    for (const s of sessions) {
      if (s.closed || s.destroyed) { refused++; continue; }
      const r = s.request({ ':method': 'POST', ':path': '/api/FaceMatch', 'content-type': 'application/json',
                            'content-length': '1000' });
      r.on('error', () => {});
      r.on('close', () => { if (r.rstCode) reset++; });
      r.resume();
      const drip = setInterval(() => { if (!r.destroyed) r.write('x'); }, 10000);
      r.write('{');
      drips.push(drip);
    }
    return { seconds: 70, note: () => `${sessions.length - refused} of 512 connections opened a stream, ` +
                                       `${reset} streams reset by the service`,
             end: () => { drips.forEach(clearInterval); sessions.forEach((s) => s.destroy()); } };
  },
};

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_http_abuse_'));
  const work = path.join(root, 'work');
  const simDir = path.join(root, 'sim');
  fs.mkdirSync(path.join(work, 'asset'), { recursive: true });
  fs.mkdirSync(simDir);
  fs.copyFileSync(path.join(src, 'service', 'main.ico'), path.join(work, 'main.ico'));
  const state = JSON.parse(fs.readFileSync(path.join(src, 'sim', 'samples', 'resident.json'), 'utf8'));
  state.log = false;
  state.card.present = false;  // a card read waits its waitTime with the reader lock
  fs.writeFileSync(path.join(simDir, 'state.json'), JSON.stringify(state));
  const ports = { web: await freePort(), sio: await freePort(), tls: await freePort() };
  writeConfig(root, { web: ports.web, sio: ports.sio, https: ports.tls });
  const data = path.join(root, 'app', 'Qoravint');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
                           '-keyout', path.join(data, 'server.key'), '-out', path.join(data, 'server.crt')],
               { stdio: 'ignore' });
  const service = startService(path.join(build, 'bin', 'QorCard'), { root, work, simDir: path.join(build, 'sim') });
  try {
    await service.ready(ports.sio);
    for (let i = 0; i < 100 && (await get(ports.tls, '/api/Version', { tls: true })).status !== 200; i++) await sleep(100);
    await sleep(1000);

    for (const name of chosen.length ? chosen : Object.keys(scenarios)) {
      const before = procStatus(service.pid);
      const t0 = Date.now();
      const peak = Object.assign({}, before);
      const prober = new Worker(__filename, { workerData: { ports } });
      const probed = new Promise((resolve) => prober.once('message', resolve));
      const sample = setInterval(() => {
        const now = procStatus(service.pid);
        for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], now[k]);
      }, 200);
      const run = await scenarios[name](ports);
      const until = t0 + run.seconds * 1000 * scale;
      while (Date.now() < until) await sleep(100);
      const note = run.note();
      const atEnd = procStatus(service.pid);
      prober.postMessage('stop');
      const { times, failed } = await probed;
      clearInterval(sample);
      await run.end();
      await sleep(5000);
      const after = procStatus(service.pid);
      const secs = (Date.now() - t0) / 1000;
      const line = (key, port) => `${port} /api/Version p99 ${pct(times[key], 0.99).toFixed(1)} ms, max ` +
                                  `${Math.max(...times[key]).toFixed(1)} ms, ${failed[key]} of ` +
                                  `${times[key].length + failed[key]} failed (target p99 < 50 ms: ` +
                                  `${pct(times[key], 0.99) < 50 && failed[key] === 0 ? 'met' : 'MISSED'})`;
      console.log(`${name}: ${note}; over ${secs.toFixed(0)} s: ${line('web', 8989)}; ${line('tls', 9199)}; ` +
                  `threads ${before.threads} -> ${peak.threads} peak -> ${after.threads}; ` +
                  `descriptors ${before.fds} -> ${peak.fds} peak -> ${atEnd.fds} at the end -> ${after.fds}; ` +
                  `RSS ${(before.rssKb / 1024).toFixed(1)} -> ${(peak.rssKb / 1024).toFixed(1)} peak -> ` +
                  `${(after.rssKb / 1024).toFixed(1)} MB`);
    }
  } finally {
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// The probes: /api/Version on both ports every 200 ms, in a thread of their own so that the abuse's
// busy event loop does not delay them; their times go back when told to stop.
async function probeThread() {
  const { ports } = workerData;
  const times = { web: [], tls: [] }, failed = { web: 0, tls: 0 };
  let probing = true;
  parentPort.once('message', () => { probing = false; });
  const probe = async (key, tls) => {
    while (probing) {
      const r = await get(ports[key], '/api/Version', { tls, timeoutMs: 2000 });
      if (r.status === 200) times[key].push(r.ms); else failed[key]++;
      await sleep(200);
    }
  };
  await Promise.all([probe('web', false), probe('tls', true)]);
  parentPort.postMessage({ times, failed });
}

if (isMainThread) main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });
else probeThread();

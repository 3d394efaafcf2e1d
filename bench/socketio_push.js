// socket.io push latency: the time from a card laid on the stand-in reader to "card message" at a
// socket.io 2.x client, median and p99 over 50 cards, with 1 and with 200 clients connected (every
// client must receive each card), and the service's memory per connection. The design's floor for
// the worst case is the loop's 500 ms pause plus its two 20 ms pauses; the target is p99 < 600 ms.
// Usage: node bench/socketio_push.js [build folder, default build/release] [cards, default 50]
//        node bench/socketio_push.js --compare BEFORE_BUILD AFTER_BUILD [cards]
// With --compare the two builds' QorCards are measured one after the other in one run, in turns
// (before, after, after, before), and the figures are printed side by side with the load average.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const src = path.resolve(__dirname, '..');
const io = require(path.join(src, 'tools/node/node_modules/socket.io-client'));
const args = process.argv.slice(2);
const comparing = args[0] === '--compare';
const builds = (comparing ? args.slice(1, 3) : [args[0] || path.join(src, 'build/release')]).map((b) => path.resolve(b));
const cards = Number((comparing ? args[3] : args[1]) || 50);
if (comparing && builds.length !== 2) {
  console.error('usage: node bench/socketio_push.js --compare BEFORE_BUILD AFTER_BUILD [cards]');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(p * xs.length) - 1)];

// One build's QorCard: the latencies with 1 and with 200 clients and the memory per connection.
async function measure(build, tag) {
  const result = {};
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_push_bench_'));
  const work = path.join(root, 'work');
  const simDir = path.join(root, 'sim');
  fs.mkdirSync(path.join(root, 'app', 'Qoravint'), { recursive: true });
  fs.mkdirSync(path.join(work, 'asset'), { recursive: true });
  fs.mkdirSync(simDir);
  fs.copyFileSync(path.join(src, 'service', 'main.ico'), path.join(work, 'main.ico'));
  const state = JSON.parse(fs.readFileSync(path.join(src, 'sim', 'samples', 'resident.json'), 'utf8'));
  state.log = false;
  const lay = (present) => {
    state.card.present = present;
    fs.writeFileSync(path.join(simDir, 'state.tmp'), JSON.stringify(state));
    fs.renameSync(path.join(simDir, 'state.tmp'), path.join(simDir, 'state.json'));
  };
  lay(false);
  const port = await freePort();
  fs.writeFileSync(path.join(root, 'app', 'Qoravint', 'config.ini'),
    `[Ports]\nwebapiPort: ${await freePort()}\nsocketioPort: ${port}\n[Https]\nwebapiPort: ${await freePort()}\n` +
    '[Access]\nLocalhostOnly: true\nenableQuit: true\n');
  const service = spawn(path.join(build, 'bin', 'QorCard'), [], {
    cwd: work,
    env: Object.assign({}, process.env, { APPDATA: path.join(root, 'app'), QORSIM_DIR: simDir,
                                          LD_LIBRARY_PATH: path.join(build, 'sim') }),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let log = '';
  service.stdout.on('data', (d) => { log += d; });
  for (let i = 0; i < 400 && !log.includes('读卡器连接成功'); i++) await sleep(50);
  if (!log.includes('读卡器连接成功')) throw new Error('the service did not find the stand-in reader:\n' + log);

  const clients = [];
  let received = 0;
  let onCard = () => {};
  const connect = (n) => Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = io(`http://127.0.0.1:${port}`, { forceNew: true });
    s.on('card message', () => { received++; onCard(); });
    s.on('connect', resolve);
    clients.push(s);
  })));

  const run = async (label) => {
    clients[0].emit('startRead', '');
    await sleep(700);
    const times = [];
    for (let i = 0; i < cards; i++) {
      lay(false);
      await sleep(600 + Math.random() * 540);  // a cycle without the card, then a random phase
      received = 0;
      const all = new Promise((resolve) => { onCard = () => { if (received === clients.length) resolve(); }; });
      const t0 = process.hrtime.bigint();
      lay(true);
      const firstAll = await Promise.race([all.then(() => true), sleep(5000).then(() => false)]);
      if (!firstAll) throw new Error(`${label}: card ${i} reached ${received} of ${clients.length} clients`);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    lay(false);
    clients[0].emit('stopRead', '');
    await sleep(1200);
    const median = pct(times, 0.5), p99 = pct(times, 0.99);
    result[label] = { median, p99, max: Math.max(...times) };
    console.log(`${tag}${label}: ${cards} cards, card laid -> "card message" at every client: median ${median.toFixed(1)} ms, ` +
                `p99 ${p99.toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms (target p99 < 600 ms: ${p99 < 600 ? 'met' : 'MISSED'})`);
  };

  try {
    await connect(1);
    await sleep(500);
    const before = rssKb(service.pid);
    await run('1 client');
    await connect(199);
    await sleep(3000);  // let the upgrades settle
    const after = rssKb(service.pid);
    result.kbPerConnection = (after - before) / 199;
    console.log(`${tag}200 clients connected: service RSS ${before} kB -> ${after} kB, ` +
                `${((after - before) / 199).toFixed(1)} kB per connection`);
    await run('200 clients');
  } finally {
    for (const s of clients) s.close();
    service.kill('SIGTERM');
    await new Promise((r) => service.once('exit', r));
    fs.rmSync(root, { recursive: true, force: true });
  }
  return result;
}

async function main() {
  if (!comparing) return measure(builds[0], '');
  const tags = ['before', 'after'];
  const runs = { before: [], after: [] };
  for (const i of [0, 1, 1, 0]) {
    runs[tags[i]].push(await measure(builds[i], `${tags[i]} (${builds[i]}): `));
  }
  const fmt = (rs, label, k) => rs.map((r) => r[label][k].toFixed(1)).join(', ');
  for (const label of ['1 client', '200 clients']) {
    for (const k of ['median', 'p99']) {
      console.log(`${label} ${k} ms: before ${fmt(runs.before, label, k)}; after ${fmt(runs.after, label, k)}`);
    }
  }
  const kb = (rs) => rs.map((r) => r.kbPerConnection.toFixed(1)).join(', ');
  console.log(`kB per connection: before ${kb(runs.before)}; after ${kb(runs.after)}; ` +
              `load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

// socket.io push latency: the time from a card laid on the stand-in reader to "card message" at a
// socket.io 2.x client, median and p99 over 50 cards, with 1 and with N clients connected (every
// client must receive each card; N 200 unless given), the time from the first page's card to the
// last one's (the spread), and the service's memory per connection. The design's floor for the
// worst case is the loop's 500 ms pause plus its two 20 ms pauses; the target is p99 < 560 ms.
// Usage: node bench/socketio_push.js [--clients N] [--compare BEFORE AFTER | build folder, default
//        build/release] [cards, default 50]
// --compare runs both builds one after the other, in the same run, and prints them side by side.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const src = path.resolve(__dirname, '..');
const io = require(path.join(src, 'tools/node/node_modules/socket.io-client'));
const args = process.argv.slice(2);
let many = 200;
const ci = args.indexOf('--clients');
if (ci >= 0) many = Number(args.splice(ci, 2)[1]);
let builds;
const cmp = args.indexOf('--compare');
if (cmp >= 0) builds = args.splice(cmp, 3).slice(1).map((b) => path.resolve(b));
else builds = [path.resolve(args.shift() || path.join(src, 'build/release'))];
const cards = Number(args[0] || 50);
const target = 560;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(p * xs.length) - 1)];

async function bench(build) {
  const results = {};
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
  let received = 0, first = 0n, last = 0n;
  let onCard = () => {};
  const connect = (n) => Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const s = io(`http://127.0.0.1:${port}`, { forceNew: true });
    s.on('card message', () => {
      last = process.hrtime.bigint();
      if (received++ === 0) first = last;
      onCard();
    });
    s.on('connect', resolve);
    clients.push(s);
  })));

  const run = async (label) => {
    clients[0].emit('startRead', '');
    await sleep(700);
    const times = [], spreads = [];
    let missed = 0;
    for (let i = 0; i < cards; i++) {
      lay(false);
      await sleep(600 + Math.random() * 540);  // a cycle without the card, then a random phase
      received = 0;
      const all = new Promise((resolve) => { onCard = () => { if (received === clients.length) resolve(); }; });
      const t0 = process.hrtime.bigint();
      lay(true);
      const firstAll = await Promise.race([all.then(() => true), sleep(5000).then(() => false)]);
      if (!firstAll) {
        // Counted and shown rather than ending the run, so that both builds of a comparison report.
        missed++;
        console.error(`${label}: card ${i} reached ${received} of ${clients.length} clients; the service's log ends:\n` +
                      log.split('\n').slice(-8).join('\n'));
        continue;
      }
      times.push(Number(last - t0) / 1e6);
      spreads.push(Number(last - first) / 1e6);
    }
    lay(false);
    clients[0].emit('stopRead', '');
    await sleep(1200);
    const r = { median: pct(times, 0.5), p99: pct(times, 0.99), max: Math.max(...times),
                spread: pct(spreads, 0.99), missed, refused: (log.match(/new ones refused/g) || []).length };
    results[label] = r;
    console.log(`${build} ${label}: ${cards} cards, card laid -> ` +
                `"card message" at every client: median ${r.median.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms, ` +
                `max ${r.max.toFixed(1)} ms, first to last page p99 ${r.spread.toFixed(1)} ms, ` +
                `${missed} cards missed a client in 5 s, ${r.refused} lines of connections refused at the cap in the log ` +
                `(target p99 < ${target} ms, every card to every client: ${r.p99 < target && !missed ? 'met' : 'MISSED'})`);
  };

  try {
    await connect(1);
    await sleep(500);
    const before = rssKb(service.pid);
    await run('1 client');
    // In batches, as pages open over time, so that the handshakes do not all wait at once.
    for (let left = many - 1; left > 0; left -= 100) await connect(Math.min(100, left));
    await sleep(3000);  // let the upgrades settle
    const after = rssKb(service.pid);
    results.rss = (after - before) / (many - 1);
    console.log(`${many} clients connected: service RSS ${before} kB -> ${after} kB, ` +
                `${results.rss.toFixed(1)} kB per connection`);
    await run(`${many} clients`);
  } finally {
    for (const s of clients) s.close();
    service.kill('SIGTERM');
    await new Promise((r) => service.once('exit', r));
    fs.rmSync(root, { recursive: true, force: true });
  }
  return results;
}

async function main() {
  const all = [];
  for (const b of builds) all.push(await bench(b));
  if (all.length < 2) return;
  console.log(`\nside by side (load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, ${os.cpus().length} CPUs): before / after`);
  for (const label of ['1 client', `${many} clients`]) {
    const [a, b] = all.map((r) => r[label]);
    console.log(`${label}: median ${a.median.toFixed(1)} / ${b.median.toFixed(1)} ms, p99 ${a.p99.toFixed(1)} / ` +
                `${b.p99.toFixed(1)} ms, first to last page p99 ${a.spread.toFixed(1)} / ${b.spread.toFixed(1)} ms, ` +
                `cards missing a client ${a.missed} / ${b.missed}`);
  }
  console.log(`memory a connection: ${all[0].rss.toFixed(1)} / ${all[1].rss.toFixed(1)} kB`);
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

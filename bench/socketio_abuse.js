// The socket.io port under abuse and under crowds, at full counts, against a release QorCard with
// its real limits and the stand-in reader holding a card. While each scenario runs, well-behaved
// probes measure beside it every 200 ms: an engine.io handshake on the socket.io port (its session
// is closed after it, as a page that leaves) and GET /api/Version on the HTTP port (their p99, max
// and failures), and a subscribed page (the socket.io 2.x client) counts the cards pushed to it;
// the service's threads, descriptors and memory are taken before, at the peak, at the end and 30 s
// after.
// Scenarios: 50 polling sessions that post their pings but never poll; 50 websockets that never
// read; 2,100 idle TCP connections; 200 clients dripping their headers; 1,200 handshakes in 0.6 s;
// floods of 1,100 sessions that each look alive once (a poll held and given up, or a probe cut
// right after its 101), once and every 10 s, alone and beside a crowd of 1,000 pages: how long the
// probe's handshakes (a new page) are kept out at longest, target 15 s, and whether a page of the
// crowd is ended for them;
// crowds of 600, 1,000 and 1,100 pages (the subscribed page counts as one; half long-polling, half
// upgrading to the websocket; each a socket.io 2.x client, run in worker processes) that all
// connect at once: how many are served, refused with engine.io's error, reset or dropped, the
// cards they receive, and (1,100) whether the refused get in once 100 pages leave; websocket
// upgrades cut at random moments (in the request, before, during and just after the 101, after
// the probe or the upgrade; with and without a polling session first; by FIN or reset), about 20
// a second: every "on connection" the service logs must be followed by one "on disconnect".
// A session that ends counts as a page's disconnection and stops the push loop, so the subscribed
// page asks for reading again twice a second, as a page that sees no card would.
// Usage: node bench/socketio_abuse.js [build folder, default build/release] [scenario ...]
//        [--http=PORT] [--https=PORT] [--sio=PORT]   (default: free ports)
// Scenario names: polling websocket idle slowheader burst pollonce probecut flood10s pages600
// pages1000 pages1100 pages1000flood abrupt (default: all). QOR_ABUSE_SCALE=0.2 shortens every duration to a fifth (the counts stay).
// The crowds need about 2,000 descriptors in the node workers and in QorCard: run under
// `ulimit -n 8192` where the soft limit is lower (QorCard raises its own soft limit as far as the
// hard limit lets).
'use strict';
const { fork } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

const src = path.resolve(__dirname, '..');
const io = require(path.join(src, 'tools/node/node_modules/socket.io-client'));

const handshakePath = '/socket.io/?EIO=3&transport=polling&b64=1&t=';
const sidOf = (body) => (/"sid":"([^"]+)"/.exec(body) || [])[1];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- a worker process of a crowd: its share of the pages --------------------------------------

if (process.argv[2] === '--crowd-worker') {
  const pages = [];
  const summary = () => {
    const s = { served: 0, refused: 0, reset: 0, waiting: 0, refusals: 0, resets: 0, drops: 0, cards: 0,
                servedWithoutCard: 0, left: 0, dropReasons: {} };
    for (const p of pages) {
      if (p.left) { s.left++; continue; }
      if (p.connected) {
        s.served++;
        if (p.cards === p.mark) s.servedWithoutCard++;
      } else if (p.lastError === 'refused') {
        s.refused++;
      } else if (p.lastError === 'reset') {
        s.reset++;
      } else {
        s.waiting++;
      }
      s.refusals += p.refusals;
      s.resets += p.resets;
      s.drops += p.drops;
      s.cards += p.cards - p.mark;
      for (const [k, v] of Object.entries(p.dropReasons)) s.dropReasons[k] = (s.dropReasons[k] || 0) + v;
    }
    return s;
  };
  process.on('message', (m) => {
    if (m.op === 'start') {
      for (let i = 0; i < m.count; i++) {
        const polling = (m.first + i) % 2 === 0;
        const p = { connected: false, lastError: null, refusals: 0, resets: 0, drops: 0, cards: 0, mark: 0,
                    left: false, dropReasons: {} };
        p.sock = io(m.url, { forceNew: true, transports: polling ? ['polling'] : ['polling', 'websocket'] });
        p.sock.on('connect', () => { p.connected = true; p.lastError = null; });
        p.sock.on('disconnect', (reason) => {
          if (p.connected && !p.left) {
            p.drops++;
            p.dropReasons[reason] = (p.dropReasons[reason] || 0) + 1;
          }
          p.connected = false;
        });
        p.sock.on('connect_error', (e) => {
          const d = e && e.description;
          const refused = String((d && d.message) || d).includes('503');
          if (refused) p.refusals++; else p.resets++;
          p.lastError = refused ? 'refused' : 'reset';
        });
        p.sock.on('card message', () => { p.cards++; });
        pages.push(p);
      }
    } else if (m.op === 'mark') {
      for (const p of pages) p.mark = p.cards;
    } else if (m.op === 'leave') {
      let n = m.count;
      for (const p of pages) {
        if (n > 0 && p.connected && !p.left) {
          p.left = true;
          p.sock.close();
          n--;
        }
      }
    } else if (m.op === 'end') {
      for (const p of pages) p.sock.close();
      setTimeout(() => process.exit(0), 3000);  // the close packets go out
      return;
    }
    process.send({ op: m.op, status: summary() });
  });
  return;
}

// ---- the bench ------------------------------------------------------------------------------------

const { freePort, writeConfig, startService, pct, procStatus, postText: post } =
  require(path.join(src, 'tools/node/service_harness.js'));
const flags = Object.fromEntries(process.argv.slice(2).filter((a) => a.startsWith('--')).map((a) => {
  const [k, v] = a.slice(2).split('=');
  return [k, Number(v)];
}));
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const build = path.resolve(positional[0] || path.join(src, 'build/release'));
const chosen = positional.slice(1);
const scale = Number(process.env.QOR_ABUSE_SCALE || 1);

// One GET on a fresh connection; resolves with the status (0 when it failed), the body and the
// time taken.
function get(port, target, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let body = '';
    let settled = false;
    const done = (status) => {
      if (settled) return;
      settled = true;
      resolve({ status, body, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    };
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: timeoutMs }, (res) => {
      res.on('data', (d) => { body += d; });
      res.on('end', () => done(res.statusCode));
      res.on('error', () => done(0));
    });
    req.on('timeout', () => { req.destroy(); done(0); });
    req.on('error', () => done(0));
  });
}

function handshakeSid(port) {
  return get(port, handshakePath + Date.now()).then((r) => sidOf(r.body));
}

const upgradeRequest = (sid) =>
  `GET /socket.io/?EIO=3&transport=websocket${sid ? '&sid=' + sid : ''} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
  'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
  'Sec-WebSocket-Version: 13\r\n\r\n';
// A client's text frame; a zero mask leaves the payload as it is.
const maskedText = (text) => Buffer.concat([Buffer.from([0x81, 0x80 | text.length, 0, 0, 0, 0]), Buffer.from(text)]);

// An upgrade cut short at `at`, by a FIN or a reset; resolves once the socket is gone.
function cutUpgrade(port, sid, at, reset) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    let waiting = null;  // [condition, then]
    const until = (cond, then) => {
      if (cond()) return then();
      waiting = [cond, then];
    };
    const cut = () => {
      waiting = null;
      setTimeout(() => {
        if (reset) s.resetAndDestroy(); else s.end(() => s.destroy());
      }, Math.random() * 2);
    };
    const guard = setTimeout(() => s.destroy(), 3000);
    s.on('close', () => { clearTimeout(guard); resolve(); });
    s.on('error', () => {});
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (waiting && waiting[0]()) {
        const then = waiting[1];
        waiting = null;
        then();
      }
    });
    s.on('connect', () => {
      const req = upgradeRequest(sid);
      if (at === 'inRequest') {
        s.write(req.slice(0, 1 + Math.floor(Math.random() * (req.length - 1))));
        return cut();
      }
      s.write(req);
      if (at === 'afterRequest') return cut();
      if (at === 'in101') {
        const part = 1 + Math.floor(Math.random() * 30);
        return until(() => got.length >= part, cut);
      }
      until(() => got.includes('\r\n\r\n'), () => {
        if (at === 'after101') return cut();
        if (at === 'afterOpen') return until(() => got.includes('"sid"'), cut);
        s.write(maskedText('2probe'));
        until(() => got.includes('3probe'), () => {
          if (at === 'afterUpgrade') s.write(maskedText('5'));
          cut();
        });
      });
    });
  });
}

// A flood from one page: `count` handshakes as fast as 32 connections at a time make them, each
// session then polled once (the poll held and given up after 50 ms, as a page aborts its fetch) or
// upgraded by a probe cut right after its 101. The handshakes the cap refuses count too.
async function flood(port, kind, count = 1100) {
  const t0 = Date.now();
  let started = 0, admitted = 0, refused = 0;
  await Promise.all(Array.from({ length: 32 }, async () => {
    while (started < count) {
      started++;
      const h = await get(port, handshakePath + Date.now());
      const sid = sidOf(h.body);
      if (!sid) {
        refused += h.status === 503;
        continue;
      }
      admitted++;
      if (kind === 'poll') await get(port, `/socket.io/?EIO=3&transport=polling&b64=1&sid=${sid}`, 50);
      else await cutUpgrade(port, sid, 'after101', Math.random() < 0.5);
    }
  }));
  return { admitted, refused, ms: Date.now() - t0 };
}

// The flood of polled-once sessions every 10 s until stopped.
function floodEvery10s(port) {
  const rounds = [];
  let stop = false;
  const loop = (async () => {
    while (!stop) {
      const t0 = Date.now();
      rounds.push(await flood(port, 'poll'));
      const wait = 10000 - (Date.now() - t0);
      for (const end = Date.now() + wait; !stop && Date.now() < end;) await sleep(100);
    }
  })();
  return {
    note: () => `${rounds.length} floods of 1100 polled-once sessions, 10 s apart: ` +
                `${rounds.map((r) => r.admitted).join('/')} admitted, ${rounds.map((r) => r.refused).join('/')} refused`,
    stop: async () => { stop = true; await loop; },
  };
}

// A crowd of pages in worker processes, 250 pages each at most.
async function startCrowd(port, count) {
  const workers = [];
  const share = Math.ceil(count / Math.ceil(count / 250));
  for (let first = 0; first < count; first += share) {
    const w = fork(__filename, ['--crowd-worker'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    w.pending = [];
    w.on('message', (m) => { const r = w.pending.shift(); if (r) r(m.status); });
    workers.push(w);
    w.send({ op: 'start', url: `http://127.0.0.1:${port}`, first, count: Math.min(share, count - first) });
  }
  const ask = (op, extra = {}) => Promise.all(workers.map((w, i) => new Promise((resolve) => {
    w.pending.push(resolve);
    w.send(Object.assign({ op }, typeof extra === 'function' ? extra(i) : extra));
  }))).then((all) => {
    const sum = { dropReasons: {} };
    for (const s of all) {
      for (const [k, v] of Object.entries(s)) {
        if (k === 'dropReasons') {
          for (const [r, n] of Object.entries(v)) sum.dropReasons[r] = (sum.dropReasons[r] || 0) + n;
        } else {
          sum[k] = (sum[k] || 0) + v;
        }
      }
    }
    return sum;
  });
  await Promise.all(workers.map((w) => new Promise((r) => { w.pending.push(r); })));  // the start's answers
  return {
    status: () => ask('status'),
    mark: () => ask('mark'),
    leave: (n) => ask('leave', (i) => ({ count: Math.floor(n / workers.length) + (i < n % workers.length ? 1 : 0) })),
    end: () => { workers.forEach((w) => w.send({ op: 'end' })); },
  };
}

const describeCrowd = (s) =>
  `${s.served} served, ${s.refused} refused (503 with engine.io's error), ${s.reset} reset, ${s.waiting} not yet answered; ` +
  `${s.drops} dropped while served${s.drops ? ' ' + JSON.stringify(s.dropReasons) : ''}, ` +
  `${s.refusals} refusals and ${s.resets} resets over all tries`;

// A crowd of `total` pages counting the subscribed one: all connect at once, then stay; with
// `leave`, that many pages leave two thirds of the way through.
function crowdScenario(total, seconds, leave = 0) {
  return async (port, ctx) => {
    const crowd = await startCrowd(port, total - 1);
    const t0 = Date.now();
    let s;
    do {
      await sleep(500);
      s = await crowd.status();
    } while (s.waiting > 0 && Date.now() - t0 < 30000);
    const settled = s;
    const settleMs = Date.now() - t0;
    ctx.crowd = () => s.served + 1;
    await crowd.mark();
    const phases = [];
    let afterLeave = null;
    if (leave) {
      phases.push({ at: seconds * 2 / 3, fn: async () => {
        const before = await crowd.status();
        await crowd.leave(leave);
        const t1 = Date.now();
        let now;
        do {
          await sleep(250);
          now = await crowd.status();
        } while (now.served < before.served && Date.now() - t1 < 20000);
        afterLeave = `after ${leave} left: ${now.served} served again within ${((Date.now() - t1) / 1000).toFixed(1)} s ` +
                     `(${before.refused} were refused)`;
      } });
    }
    return {
      seconds,
      phases,
      sample: async () => { s = await crowd.status(); },
      note: () => `${total} pages: settled in ${(settleMs / 1000).toFixed(1)} s to ${describeCrowd(settled)}; ` +
                  `at the end ${describeCrowd(s)}; the crowd received ${s.cards} cards, ` +
                  `${s.servedWithoutCard} served pages none${afterLeave ? '; ' + afterLeave : ''}`,
      end: () => crowd.end(),
    };
  };
}

const count = (text, what) => text.split(what).length - 1;
// The process's CPU time so far, in seconds.
const cpuSeconds = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
};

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
        s.write(upgradeRequest(''));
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
    const refused = results.filter((r) => r === 503).length;
    const took = Date.now() - t0;
    return { seconds: 90, note: () => `of 1200 handshakes in ${took} ms ${ok} answered 200, ${refused} 503, ` +
                                      `${1200 - ok - refused} failed`, end: () => {} };
  },
  // One flood of sessions that each polled once, or of probes cut after their 101; the probes'
  // handshakes tell how long a new page is kept out.
  async pollonce(port) {
    const f = await flood(port, 'poll');
    return { seconds: 60, keptOutTarget: 15,
             note: () => `1100 handshakes that each polled once, in ${f.ms} ms: ${f.admitted} admitted, ${f.refused} refused`,
             end: () => {} };
  },
  async probecut(port) {
    const f = await flood(port, 'cut');
    return { seconds: 60, keptOutTarget: 15,
             note: () => `1100 upgrades cut right after their 101, in ${f.ms} ms: ${f.admitted} admitted, ` +
                         `${f.refused} refused`,
             end: () => {} };
  },
  async flood10s(port) {
    const floods = floodEvery10s(port);
    return { seconds: 70, keptOutTarget: 15, note: () => floods.note(), end: () => floods.stop() };
  },
  pages600: crowdScenario(600, 60),
  pages1000: crowdScenario(1000, 60),
  pages1100: crowdScenario(1100, 90, 100),
  // A crowd of 1,000 pages at the cap and the flood every 10 s beside it: no page is ended for the
  // flood's sessions (every one of them is refused), so the crowd drops none.
  async pages1000flood(port, ctx) {
    const crowd = await crowdScenario(1000, 70)(port, ctx);
    const floods = floodEvery10s(port);
    return Object.assign({}, crowd, {
      note: () => `${crowd.note()}; beside them ${floods.note()}`,
      end: async () => { await floods.stop(); crowd.end(); },
    });
  },
  // Upgrades cut at random moments, about 20 a second from 4 clients; then the wait until every
  // session that began has ended. A polling session whose probe was cut is left with no transport
  // and ends at its ping time-out (85 s), or makes room at the session cap once 5 s have passed.
  async abrupt(port, ctx) {
    const logged = ctx.service.log().length;
    const open = () => {
      const text = ctx.service.log().slice(logged);
      return { connections: count(text, 'on connection'), disconnections: count(text, 'on disconnect') };
    };
    const kinds = [];
    for (const at of ['inRequest', 'afterRequest', 'in101', 'after101', 'afterOpen']) kinds.push({ at, polling: false });
    for (const at of ['inRequest', 'afterRequest', 'in101', 'after101', 'afterProbe', 'afterUpgrade']) kinds.push({ at, polling: true });
    let tries = 0, stop = false;
    const runners = Array.from({ length: 4 }, async () => {
      while (!stop) {
        const k = kinds[Math.floor(Math.random() * kinds.length)];
        const sid = k.polling ? await handshakeSid(port) : '';
        await cutUpgrade(port, sid, k.at, Math.random() < 0.5);
        tries++;
        await sleep(200);
      }
    });
    let atEnd = null, balanced = null;
    return {
      seconds: 60,
      note: () => `${tries} upgrades cut; at the end of the cutting ${atEnd.connections} "on connection", ` +
                  `${atEnd.disconnections} "on disconnect" logged; ${balanced}`,
      end: async () => {
        stop = true;
        await Promise.all(runners);
        atEnd = open();
        // The probes' sessions and the cut ones, all ended: as many disconnections as connections.
        const t0 = Date.now();
        let now = open();
        while (now.connections !== now.disconnections && Date.now() - t0 < 100000) {
          await sleep(1000);
          now = open();
        }
        balanced = now.connections === now.disconnections
          ? `every one ended once within ${((Date.now() - t0) / 1000).toFixed(0)} s of the end (${now.disconnections})`
          : `${now.connections - now.disconnections} of ${now.connections} never ended (waited 100 s)`;
      },
    };
  },
};

async function main() {
  const limits = fs.readFileSync('/proc/self/limits', 'utf8');
  const soft = Number((/Max open files\s+(\d+)/.exec(limits) || [])[1]);
  if (soft < 4096 && (chosen.length === 0 || chosen.some((c) => c.startsWith('pages')))) {
    console.error(`the soft limit of open files is ${soft}: the crowds need more (ulimit -n 8192)`);
  }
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
  const port = flags.sio || await freePort();
  const web = flags.http || await freePort();
  writeConfig(root, { web, sio: port, https: flags.https || await freePort() });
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
      const cpuBefore = cpuSeconds(pid());
      const cardsBefore = page.cards;
      const t0 = Date.now();
      const ctx = { service };
      const run = await scenarios[name](port, ctx);
      const until = t0 + run.seconds * 1000 * scale;
      const phases = (run.phases || []).slice();
      const phasesRun = [];  // beside the probes, which go on meanwhile
      const hs = [], ver = [];
      let hsFailed = 0, hsRefused = 0, verFailed = 0;
      const peak = { rssKb: before.rssKb, threads: before.threads, fds: before.fds };
      let lastCards = page.cards, longestGap = 0, gapStart = Date.now();
      let outSince = null, longestOut = 0;  // the probe's handshakes refused in a row
      while (Date.now() < until) {
        if (phases.length && Date.now() >= t0 + phases[0].at * 1000 * scale) phasesRun.push(phases.shift().fn());
        const [h, v] = await Promise.all([get(port, handshakePath + Date.now(), 2000), get(web, '/api/Version', 2000)]);
        if (h.status === 200) hs.push(h.ms);
        else if (h.status === 503 && h.body.includes('"code"')) { hsRefused++; hs.push(h.ms); }
        else hsFailed++;
        if (h.status === 503) {
          if (outSince === null) outSince = Date.now();
          longestOut = Math.max(longestOut, Date.now() - outSince);
        } else {
          outSince = null;
        }
        if (v.status === 200) ver.push(v.ms); else verFailed++;
        const sid = sidOf(h.body);  // the probe's session closes, as a page that leaves
        if (sid) post(port, `/socket.io/?EIO=3&transport=polling&sid=${sid}`, '1:1');
        const now = procStatus(pid());
        peak.rssKb = Math.max(peak.rssKb, now.rssKb);
        peak.threads = Math.max(peak.threads, now.threads);
        peak.fds = Math.max(peak.fds, now.fds);
        if (page.cards !== lastCards) { lastCards = page.cards; gapStart = Date.now(); }
        longestGap = Math.max(longestGap, Date.now() - gapStart);
        await sleep(200);
      }
      await Promise.all(phasesRun);
      if (run.sample) await run.sample();
      const cards = page.cards - cardsBefore;
      const atEnd = procStatus(pid());
      const cpu = (cpuSeconds(pid()) - cpuBefore) / ((Date.now() - t0) / 1000);
      await run.end();
      const note = run.note();
      await sleep(30000 * Math.min(1, scale));
      const after = procStatus(pid());
      const secs = (Date.now() - t0) / 1000;
      const perPage = ctx.crowd ? `; ${((peak.rssKb - before.rssKb) / ctx.crowd()).toFixed(1)} kB a page at the peak` : '';
      const p99 = Math.max(pct(hs, 0.99), pct(ver, 0.99));
      console.log(`${name}: ${note}; over ${secs.toFixed(0)} s: ` +
                  `handshake p99 ${pct(hs, 0.99).toFixed(1)} ms, max ${Math.max(...hs).toFixed(1)} ms, ` +
                  `${hsFailed} of ${hs.length + hsFailed} failed, ${hsRefused} refused at the session cap, ` +
                  `kept out ${(longestOut / 1000).toFixed(1)} s at longest` +
                  `${run.keptOutTarget ? ` (target ${run.keptOutTarget} s: ${longestOut <= run.keptOutTarget * 1000 ? 'met' : 'MISSED'})` : ''}; ` +
                  `/api/Version p99 ${pct(ver, 0.99).toFixed(1)} ms, max ${Math.max(...ver).toFixed(1)} ms, ` +
                  `${verFailed} of ${ver.length + verFailed} failed ` +
                  `(target p99 < 50 ms, no failure: ${p99 < 50 && hsFailed === 0 && verFailed === 0 ? 'met' : 'MISSED'}); ` +
                  `subscribed page: ${cards} cards, longest wait ${(longestGap / 1000).toFixed(1)} s; ` +
                  `QorCard's CPU ${(cpu * 100).toFixed(0)} % of a core, load average ${os.loadavg()[0].toFixed(1)}; ` +
                  `threads ${before.threads} -> ${peak.threads} peak -> ${atEnd.threads} at the end -> ${after.threads}; ` +
                  `descriptors ${before.fds} -> ${peak.fds} peak -> ${atEnd.fds} at the end -> ${after.fds}; ` +
                  `RSS ${(before.rssKb / 1024).toFixed(1)} -> ${(peak.rssKb / 1024).toFixed(1)} peak -> ` +
                  `${(atEnd.rssKb / 1024).toFixed(1)} at the end -> ${(after.rssKb / 1024).toFixed(1)} MB 30 s after${perPage}`);
    }
    clearInterval(ask);
  } finally {
    if (sub) sub.close();
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });

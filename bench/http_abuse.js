// The HTTP (8989) and HTTPS (9199) ports under abuse, at full counts, against a release QorCard with
// its real limits and the stand-in reader: while each scenario runs, a well-behaved page beside it
// (/api/Version every 100 ms on the HTTP port and over h2 on the HTTPS port, each on a fresh
// connection; an engine.io handshake on the socket.io port; a socket.io page receiving the cards
// pushed to it): its p99, max and failures, the longest wait between two cards, and the service's
// threads, descriptors and memory before, at the peak, at the end and 30 s after.
// Scenarios: 600 idle TCP connections to 8989, then to 9199, held 40 s; 10 h2 connections opening
// streams and resetting them at once while one card read holds the reader lock; 64 streams on each
// of 8 h2 connections of card reads, the connections closed after 3 s, then one card read timed;
// 512 h2 connections dripping a POST body one byte every 10 s for 70 s (those four with no card on
// the reader, so that a card read waits its waitTime holding the reader lock; no card is pushed
// then). HTTP/2 flow control and the 2019 flood family: 512 connections giving no window for one
// small file each; 100 connections x 100 streams of the 63 kB socket.io.js, no window; 20 x 100
// streams of it with a window of one byte opened now and then (data dribble); 100 x 100 streams of
// it with a wide window on sockets never read (internal data buffering); 5 connections sending
// empty DATA frames on an open POST as fast as they can; 10 sending PRIORITY frames that reshuffle
// their streams (resource loop); 10 sending header blocks of empty fields (0-length headers);
// then 4 + 4 request bodies of 15 MB over HTTP/1.1 and h2 for 20 s (memory after large bodies).
// The ceiling on request bodies: 300 concurrent POST /api/FaceMatch over HTTP/1.1 of just under
// 16 MiB each; one h2 connection with 100 streams of 15 MB; 10 h2 connections with 100 streams of
// 15 MB each; every request must get an answer (its reply, 413 or 503), the peak RSS stay under
// 512 MB and the well-behaved page's p99 under 50 ms. Before each crowd one body of its size goes
// alone to the quiet service and must get its 200.
// Usage: node bench/http_abuse.js [build folder, default build/release] [scenario ...]
// Scenario names: idle8989 idle9199 reset burst drip zerowindow zerowindowjs zerowindowcap dribble buffering
// emptydata priority zeroheaders largebody facematch300 h2bodies h2bodies10 (default: all). QOR_ABUSE_SCALE=0.2 shortens every
// duration to a fifth (the counts stay). QOR_ABUSE_PORTS=http,https,socketio sets the service's
// ports (default: free ones).
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const tls = require('tls');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const src = path.resolve(__dirname, '..');
const { freePort, writeConfig, startService, sleep, pct, procStatus, postText } =
  require(path.join(src, 'tools/node/service_harness.js'));
const build = path.resolve(process.argv[2] || path.join(src, 'build/release'));
const chosen = process.argv.slice(3);
const scale = Number(process.env.QOR_ABUSE_SCALE || 1);
const socketioJs = path.join(src, 'tools/node/node_modules/socket.io-client/dist/socket.io.js');


// One GET on a fresh connection; resolves with the status (0 when it failed), the body and the
// time taken.
function get(port, target, { tls = false, timeoutMs = 5000 } = {}) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let body = '';
    const done = (status) => resolve({ status, body, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    const lib = tls ? https : http;
    const req = lib.get({ host: '127.0.0.1', port, path: target, agent: false, timeout: timeoutMs,
                          rejectUnauthorized: false }, (res) => {
      res.on('data', (d) => { body += d; });
      res.on('end', () => done(res.statusCode));
      res.on('error', () => done(0));
    });
    const give = setTimeout(() => { req.destroy(); done(0); }, timeoutMs);
    req.on('close', () => clearTimeout(give));
    req.on('timeout', () => { req.destroy(); done(0); });
    req.on('error', () => done(0));
  });
}

function h2connect(port, options = {}) {
  return new Promise((resolve) => {
    const s = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false, ...options });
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


// A bare HTTP/2 client over TLS that writes frames as told (flow control, empty and invalid frames
// are the peer's to choose) and reads only what it must: the server's SETTINGS (acknowledged),
// DATA (counted), RST_STREAM and GOAWAY.
function hpackInt(value, prefixBits, first) {
  const max = (1 << prefixBits) - 1;
  if (value < max) return [first | value];
  const out = [first | max];
  for (value -= max; value >= 128; value >>= 7) out.push((value & 127) | 128);
  out.push(value);
  return out;
}
// Literal fields without indexing, names and values as given.
function headerBlock(fields) {
  const bytes = [];
  for (const [k, v] of fields) {
    bytes.push(0, ...hpackInt(Buffer.byteLength(k), 7, 0), ...Buffer.from(k));
    bytes.push(...hpackInt(Buffer.byteLength(v), 7, 0), ...Buffer.from(v));
  }
  return Buffer.from(bytes);
}
function frame(type, flags, id, payload = Buffer.alloc(0)) {
  const h = Buffer.alloc(9);
  h.writeUIntBE(payload.length, 0, 3);
  h[3] = type;
  h[4] = flags;
  h.writeUInt32BE(id >>> 0, 5);
  return Buffer.concat([h, payload]);
}
const T = { DATA: 0, HEADERS: 1, PRIORITY: 2, RST: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW: 8 };
const END_STREAM = 1, END_HEADERS = 4, ACK = 1;
function u32(n) { const b = Buffer.alloc(4); b.writeUInt32BE(n >>> 0); return b; }
function settingsFrame(entries) {
  const b = Buffer.alloc(6 * entries.length);
  entries.forEach(([id, v], i) => { b.writeUInt16BE(id, 6 * i); b.writeUInt32BE(v >>> 0, 6 * i + 2); });
  return frame(T.SETTINGS, 0, 0, b);
}
function rawH2(port, { settings = [], read = true } = {}) {
  return new Promise((resolve) => {
    const c = { resets: 0, goaway: null, data: 0, closed: false, nextId: 1, onData: null };
    const s = tls.connect({ host: '127.0.0.1', port, ALPNProtocols: ['h2'], rejectUnauthorized: false }, () => {
      s.write(Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), settingsFrame(settings)]));
      resolve(c);
    });
    c.socket = s;
    let buf = Buffer.alloc(0);
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 9) {
        const len = buf.readUIntBE(0, 3);
        if (buf.length < 9 + len) break;
        const type = buf[3], flags = buf[4], id = buf.readUInt32BE(5) & 0x7fffffff;
        if (type === T.SETTINGS && !(flags & ACK)) s.write(frame(T.SETTINGS, ACK, 0));
        if (type === T.DATA) { c.data += len; if (c.onData) c.onData(id, len); }
        if (type === T.RST) c.resets++;
        if (type === T.GOAWAY) c.goaway = buf.readUInt32BE(13);
        buf = buf.subarray(9 + len);
      }
    });
    if (!read) s.once('secureConnect', () => s.pause());
    s.on('error', () => {});
    s.on('close', () => { c.closed = true; resolve(c); });
    const authority = `127.0.0.1:${port}`;
    // Opens a stream: its HEADERS, ending the stream unless a body is to follow.
    c.request = (method, target, { body = false, extra = [] } = {}) => {
      const id = c.nextId;
      c.nextId += 2;
      const fields = [[':method', method], [':scheme', 'https'], [':authority', authority], [':path', target], ...extra];
      c.write(frame(T.HEADERS, END_HEADERS | (body ? 0 : END_STREAM), id, headerBlock(fields)));
      return id;
    };
    c.write = (b) => { if (!c.closed && !s.destroyed) return s.write(b); return false; };
    c.destroy = () => s.destroy();
  });
}
// Opens `count` connections, `batch` at a time.
async function rawConnections(port, count, opts, batch = 32) {
  const conns = [];
  for (let i = 0; i < count; i += batch) {
    conns.push(...await Promise.all(Array.from({ length: Math.min(batch, count - i) }, () => rawH2(port, opts))));
  }
  return conns;
}
const SETTINGS_INITIAL_WINDOW_SIZE = 4;
const sum = (conns, f) => conns.reduce((n, c) => n + f(c), 0);

// Connections whose streams ask for a file and give no window for it.
async function noWindow({ tls: port }, conns, streams, target) {
  const cs = await rawConnections(port, conns, { settings: [[SETTINGS_INITIAL_WINDOW_SIZE, 0]] });
  for (const c of cs) for (let i = 0; i < streams; i++) c.request('GET', target);
  return { seconds: 45,
           note: () => `${conns} x ${streams} streams of ${target} with no window: ` +
                       `${sum(cs, (c) => c.resets)} streams reset and ${sum(cs, (c) => (c.closed ? 1 : 0))} ` +
                       `connections closed by the service, ${sum(cs, (c) => c.data)} body bytes sent`,
           end: () => cs.forEach((c) => c.destroy()) };
}

// Connections that send one kind of frame as fast as their sockets take it; a connection the
// service ends is opened again.
function flood(port, conns, seconds, what, setup, next) {
  let frames = 0, ended = 0, goaways = 0, running = true;
  const loop = async () => {
    while (running) {
      const c = await rawH2(port);
      const state = setup(c);
      while (running && !c.closed) {
        const chunk = [];
        for (let i = 0; i < 200; i++, frames++) chunk.push(next(c, state));
        if (!c.write(Buffer.concat(chunk))) await new Promise((r) => { c.socket.once('drain', r); setTimeout(r, 200); });
        await new Promise((r) => setImmediate(r));
      }
      if (c.goaway !== null) goaways++;
      if (running) ended++;
      c.destroy();
    }
  };
  const loops = Array.from({ length: conns }, loop);
  return { seconds, note: () => `${frames} ${what} written on ${conns} connections; ${ended} connections ended by ` +
                               `the service (${goaways} with GOAWAY)`,
           end: async () => { running = false; await Promise.race([Promise.all(loops), sleep(5000)]); } };
}

// Request bodies of 15 MB to a route that answers 405, over HTTP/1.1 and h2, again and again.
async function largeBodies({ web, tls: port }) {
  const body = Buffer.alloc(15 * 1024 * 1024, 'a');
  let done = 0, failed = 0, running = true;
  const h1 = async () => {
    while (running) {
      const status = await new Promise((resolve) => {
        const req = http.request({ host: '127.0.0.1', port: web, path: '/api/Version', method: 'POST', agent: false,
                                   headers: { 'Content-Length': body.length } }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', () => resolve(0));
        req.end(body);
      });
      if (status === 405) done++; else failed++;
    }
  };
  const h2 = async () => {
    while (running) {
      const s = await h2connect(port);
      const status = await new Promise((resolve) => {
        if (s.destroyed || s.closed) return resolve(0);
        const r = s.request({ ':method': 'POST', ':path': '/api/Version', 'content-length': body.length });
        r.on('response', (h) => resolve(h[':status']));
        r.on('error', () => resolve(0));
        r.on('close', () => resolve(0));
        r.resume();
        r.end(body);
      });
      s.destroy();
      if (status === 405) done++; else failed++;
    }
  };
  const loops = [...Array.from({ length: 4 }, h1), ...Array.from({ length: 4 }, h2)];
  return { seconds: 20, note: () => `${done} bodies of 15 MB answered 405, ${failed} failed`,
           end: async () => { running = false; await Promise.race([Promise.all(loops), sleep(20000)]); } };
}

// Many large request bodies at once, each answered or not: `count` POST /api/FaceMatch of `size`
// bytes, over HTTP/1.1 (each on its own connection) or over `conns` h2 connections. A JSON body
// whose image is not a photo: the route answers its record once the body is in.
async function bodyCrowd({ web, tls: port }, { h2 = false, conns = 1, count, size }) {
  const head = '{"image":"', tail = '"}';
  const body = Buffer.alloc(size, 'A');
  body.write(head, 0);
  body.write(tail, size - tail.length);
  // First one alone, on the quiet service.
  const alone = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: web, path: '/api/FaceMatch', method: 'POST', agent: false,
                               headers: { 'Content-Type': 'application/json', 'Content-Length': size } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
      res.on('error', () => resolve(0));
    });
    req.setTimeout(60000, () => req.destroy());
    req.on('error', () => resolve(0));
    req.end(body);
  });
  const answers = {};
  let pending = 0;
  const count1 = (status) => { answers[status] = (answers[status] || 0) + 1; pending--; };
  const sessions = [];
  const t0 = Date.now();
  let last = 0;
  const finished = new Promise((resolve) => {
    const done = (status) => { count1(status); last = Date.now() - t0; if (pending === 0) resolve(); };
    if (!h2) {
      for (let i = 0; i < count; i++) {
        pending++;
        const req = http.request({ host: '127.0.0.1', port: web, path: '/api/FaceMatch', method: 'POST', agent: false,
                                   headers: { 'Content-Type': 'application/json', 'Content-Length': size } }, (res) => {
          res.resume();
          res.on('end', () => done(res.statusCode));
          res.on('error', () => done(0));
        });
        req.setTimeout(180000, () => req.destroy());
        req.on('error', () => done(0));
        req.end(body);
      }
      return;
    }
    (async () => {
      for (let c = 0; c < conns; c++) {
        // Node resets its own streams (ENHANCE_YOUR_CALM) past 10 MB of session memory by default:
        // room (in MB) for every body it sends.
        const s = await h2connect(port, { maxSessionMemory: 16 * 1024 });
        sessions.push(s);
        for (let i = 0; i < count / conns; i++) {
          pending++;
          let settled = false;
          const once = (status) => { if (!settled) { settled = true; done(status); } };
          if (s.destroyed || s.closed) { once(0); continue; }
          const r = s.request({ ':method': 'POST', ':path': '/api/FaceMatch', 'content-type': 'application/json',
                                'content-length': size });
          let status = 0;
          r.on('response', (h) => { status = h[':status']; });
          r.on('end', () => once(status));
          r.on('close', () => once(status));
          r.on('error', () => once(status));
          r.resume();
          r.end(body);
        }
      }
    })();
  });
  let over = false;
  finished.then(() => { over = true; });
  const what = h2 ? `${conns} h2 connection${conns > 1 ? 's' : ''} x ${count / conns} streams` : `${count} HTTP/1.1 connections`;
  return { seconds: 5, until: () => over, limitSeconds: 240, peakMb: 512,
           answered: () => pending === 0 && !answers[0] && alone === 200,
           note: () => `one POST /api/FaceMatch of ${size} bytes alone first: ${alone || 'no answer'}; then ` +
                       `${what} of POST /api/FaceMatch, ${size} bytes each: answers ` +
                       `${Object.entries(answers).map(([k, v]) => `${k === '0' ? 'none' : k} x ${v}`).join(', ')}` +
                       `${pending ? `, ${pending} still waiting` : ''}, the last after ${(last / 1000).toFixed(1)} s`,
           end: () => sessions.forEach((s) => s.destroy()) };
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
  // 512 connections, one small file each, no window given.
  zerowindow: (ports) => noWindow(ports, 512, 1, '/static/app.css'),
  // 100 x 100 streams of socket.io.js, no window given.
  zerowindowjs: (ports) => noWindow(ports, 100, 100, '/static/socket.io.js'),
  // The worst case at the cap: 512 x 100 streams of socket.io.js, no window given.
  zerowindowcap: (ports) => noWindow(ports, 512, 100, '/static/socket.io.js'),
  // 20 x 100 streams of socket.io.js with a window of one byte, opened by one byte a stream (and
  // the connection) twice a second.
  async dribble({ tls: port }) {
    const cs = await rawConnections(port, 20, { settings: [[SETTINGS_INITIAL_WINDOW_SIZE, 1]] });
    const ids = cs.map((c) => Array.from({ length: 100 }, () => c.request('GET', '/static/socket.io.js')));
    const timer = setInterval(() => cs.forEach((c, i) => {
      c.write(Buffer.concat([frame(T.WINDOW, 0, 0, u32(100)), ...ids[i].map((id) => frame(T.WINDOW, 0, id, u32(1)))]));
    }), 500);
    return { seconds: 45, note: () => `${sum(cs, (c) => c.data)} body bytes dribbled, ${sum(cs, (c) => c.resets)} ` +
                                      `streams reset and ${sum(cs, (c) => (c.closed ? 1 : 0))} connections closed by the service`,
             end: () => { clearInterval(timer); cs.forEach((c) => c.destroy()); } };
  },
  // 100 x 100 streams of socket.io.js with the widest window, on sockets never read.
  async buffering({ tls: port }) {
    const cs = await rawConnections(port, 100, { settings: [[SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff]], read: false });
    for (const c of cs) {
      c.write(frame(T.WINDOW, 0, 0, u32(0x7fffffff - 65535)));
      for (let i = 0; i < 100; i++) c.request('GET', '/static/socket.io.js');
    }
    // A client that reads nothing never sees the service close it: the descriptors tell.
    return { seconds: 45, note: () => '100 connections x 100 streams never read',
             end: () => cs.forEach((c) => c.destroy()) };
  },
  // Empty DATA frames on an open POST.
  emptydata: ({ tls: port }) => flood(port, 5, 20, 'empty DATA frames',
    (c) => c.request('POST', '/api/FaceMatch', { body: true, extra: [['content-length', '1000']] }),
    (c, id) => frame(T.DATA, 0, id)),
  // PRIORITY frames that make each of 100 open streams depend on another, round and round.
  priority: ({ tls: port }) => flood(port, 10, 20, 'PRIORITY frames',
    (c) => ({ ids: Array.from({ length: 100 }, () => c.request('POST', '/api/FaceMatch', { body: true })), n: 0 }),
    (c, st) => {
      const id = st.ids[st.n % 100], on = st.ids[(st.n * 7 + 1) % 100];
      st.n++;
      return frame(T.PRIORITY, 0, id, Buffer.concat([u32(on === id ? 0 : on), Buffer.from([st.n & 255])]));
    }),
  // Header blocks of 1,000 fields without name or value, each on a stream of its own.
  zeroheaders: ({ tls: port }) => {
    const empty = headerBlock(Array.from({ length: 1000 }, () => ['', '']));
    return flood(port, 10, 20, 'header blocks of empty fields', () => null, (c) => {
      const id = c.nextId;
      c.nextId += 2;
      return frame(T.HEADERS, END_HEADERS | END_STREAM, id,
                   Buffer.concat([headerBlock([[':method', 'GET'], [':scheme', 'https'], [':path', '/']]), empty]));
    });
  },
  largebody: (ports) => largeBodies(ports),
  facematch300: (ports) => bodyCrowd(ports, { count: 300, size: 16 * 1024 * 1024 - 1024 }),
  h2bodies: (ports) => bodyCrowd(ports, { h2: true, conns: 1, count: 100, size: 15 * 1000 * 1000 }),
  h2bodies10: (ports) => bodyCrowd(ports, { h2: true, conns: 10, count: 1000, size: 15 * 1000 * 1000 }),
};

// The scenarios that need no card on the reader (a card read then waits, holding the reader lock).
const noCard = new Set(['reset', 'burst', 'drip']);

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qor_http_abuse_'));
  const work = path.join(root, 'work');
  const simDir = path.join(root, 'sim');
  const dist = path.join(work, 'vue', 'QorCardFrontEnd', 'dist');
  fs.mkdirSync(path.join(work, 'asset'), { recursive: true });
  fs.cpSync(path.join(src, 'service', 'frontend'), dist, { recursive: true });
  fs.copyFileSync(socketioJs, path.join(dist, 'static', 'socket.io.js'));
  fs.mkdirSync(simDir);
  fs.copyFileSync(path.join(src, 'service', 'main.ico'), path.join(work, 'main.ico'));
  const state = JSON.parse(fs.readFileSync(path.join(src, 'sim', 'samples', 'resident.json'), 'utf8'));
  state.log = false;
  const card = (present) => {
    state.card.present = present;
    fs.writeFileSync(path.join(simDir, 'state.json'), JSON.stringify(state));
  };
  card(true);
  const given = (process.env.QOR_ABUSE_PORTS || '').split(',').filter(Boolean).map(Number);
  const ports = given.length === 3 ? { web: given[0], tls: given[1], sio: given[2] }
                                   : { web: await freePort(), sio: await freePort(), tls: await freePort() };
  writeConfig(root, { web: ports.web, sio: ports.sio, https: ports.tls });
  const data = path.join(root, 'app', 'Qoravint');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
                           '-keyout', path.join(data, 'server.key'), '-out', path.join(data, 'server.crt')],
               { stdio: 'ignore' });
  const service = startService(path.join(build, 'bin', 'QorCard'), { root, work, simDir: path.join(build, 'sim') });
  const mb = (kb) => (kb / 1024).toFixed(1);
  try {
    await service.ready(ports.sio);
    for (let i = 0; i < 100 && (await get(ports.tls, '/api/Version', { tls: true })).status !== 200; i++) await sleep(100);
    await sleep(1000);
    const start = procStatus(service.pid);
    console.log(`service started: RSS ${mb(start.rssKb)} MB, ${start.threads} threads, ${start.fds} descriptors`);

    for (const name of chosen.length ? chosen : Object.keys(scenarios)) {
      card(!noCard.has(name));
      const before = procStatus(service.pid);
      const t0 = Date.now();
      const peak = Object.assign({}, before);
      const prober = new Worker(__filename, { workerData: { ports, cards: !noCard.has(name) } });
      const probed = new Promise((resolve) => prober.once('message', resolve));
      const sample = setInterval(() => {
        const now = procStatus(service.pid);
        for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], now[k]);
      }, 200);
      await sleep(1000);  // the page has its first card
      const run = await scenarios[name](ports);
      // A scenario that ends when its requests are answered (until) runs at least its seconds.
      const until = t0 + 1000 + run.seconds * 1000 * scale;
      const limit = t0 + 1000 + (run.limitSeconds || run.seconds) * 1000;
      while (Date.now() < until || (run.until && !run.until() && Date.now() < limit)) await sleep(100);
      const note = run.note();
      const atEnd = procStatus(service.pid);
      prober.postMessage('stop');
      const { times, failed, cards, gap } = await probed;
      clearInterval(sample);
      await run.end();
      await sleep(30000 * Math.min(1, scale * 2));
      const after = procStatus(service.pid);
      const secs = (Date.now() - t0) / 1000;
      const line = (key, what) => `${what} p99 ${pct(times[key], 0.99).toFixed(1)} ms, max ` +
                                  `${Math.max(...times[key]).toFixed(1)} ms, ${failed[key]} of ` +
                                  `${times[key].length + failed[key]} failed`;
      const met = ['web', 'tls', 'sio'].every((k) => pct(times[k], 0.99) < 50 && failed[k] === 0) &&
                  (noCard.has(name) || gap < 3000) && after.rssKb - start.rssKb < 20 * 1024 &&
                  (!run.answered || run.answered()) && (!run.peakMb || peak.rssKb < run.peakMb * 1024);
      console.log(`${name}: ${note}; over ${secs.toFixed(0)} s: ${line('web', `${ports.web} /api/Version`)}; ` +
                  `${line('tls', `${ports.tls} h2 /api/Version`)}; ${line('sio', `${ports.sio} engine.io handshake`)}; ` +
                  (noCard.has(name) ? 'no card on the reader; '
                                    : `socket.io page: ${cards} cards, longest gap ${(gap / 1000).toFixed(1)} s; `) +
                  `threads ${before.threads} -> ${peak.threads} peak -> ${after.threads}; ` +
                  `descriptors ${before.fds} -> ${peak.fds} peak -> ${atEnd.fds} at the end -> ${after.fds}; ` +
                  `RSS ${mb(before.rssKb)} -> ${mb(peak.rssKb)} peak -> ${mb(atEnd.rssKb)} at the end -> ` +
                  `${mb(after.rssKb)} MB 30 s after (service start ${mb(start.rssKb)} MB); ` +
                  `targets (no failure, p99 < 50 ms, cards, RSS within 20 MB of the start` +
                  `${run.peakMb ? `, every request answered, peak RSS < ${run.peakMb} MB` : ''}): ${met ? 'met' : 'MISSED'}`);
    }
  } finally {
    await service.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// One GET over h2 on a fresh connection; resolves with the status (0 when it failed) and the time.
function h2get(port, target, timeoutMs) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let settled = false;
    const s = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false });
    const done = (status) => {
      if (settled) return;
      settled = true;
      clearTimeout(give);
      s.destroy();
      resolve({ status, ms: Number(process.hrtime.bigint() - t0) / 1e6 });
    };
    const give = setTimeout(() => done(0), timeoutMs);
    s.on('error', () => done(0));
    s.on('close', () => done(0));
    const r = s.request({ ':path': target });
    let status = 0;
    r.on('response', (h) => { status = h[':status']; });
    r.on('error', () => done(0));
    r.on('end', () => done(status));
    r.resume();
    r.end();
  });
}

// The well-behaved page, in a thread of its own so that the abuse's busy event loop does not
// delay it: /api/Version on both ports and an engine.io handshake every 100 ms, and a socket.io
// page asking for cards (a session that ends stops the push loop for every page, so it asks
// again twice a second); the times and the longest wait between cards go back when told to stop.
async function probeThread() {
  const { ports, cards: withCards } = workerData;
  const times = { web: [], tls: [], sio: [] }, failed = { web: 0, tls: 0, sio: 0 };
  let probing = true, cards = 0, last = Date.now(), gap = 0;
  parentPort.once('message', () => { probing = false; });
  let page, ask;
  if (withCards) {
    const io = require(path.join(src, 'tools/node/node_modules/socket.io-client'));
    page = io(`http://127.0.0.1:${ports.sio}`, { forceNew: true });
    page.on('card message', () => {
      const now = Date.now();
      gap = Math.max(gap, now - last);
      last = now;
      cards++;
    });
    page.on('connect', () => { page.emit('readOnce', 'false'); page.emit('startRead', ''); });
    ask = setInterval(() => page.emit('startRead', ''), 500);
  }
  const handshake = '/socket.io/?EIO=3&transport=polling&b64=1&t=';
  const probe = async (key, once) => {
    while (probing) {
      const r = await once();
      if (r.status === 200) times[key].push(r.ms); else failed[key]++;
      await sleep(100);
    }
  };
  await Promise.all([
    probe('web', () => get(ports.web, '/api/Version', { timeoutMs: 2000 })),
    probe('tls', () => h2get(ports.tls, '/api/Version', 2000)),
    probe('sio', async () => {
      const r = await get(ports.sio, handshake + Date.now(), { timeoutMs: 2000 });
      const sid = (/"sid":"([^"]+)"/.exec(r.body) || [])[1];
      if (sid) await postText(ports.sio, `/socket.io/?EIO=3&transport=polling&sid=${sid}`, '1:1');  // it leaves
      return r;
    }),
  ]);
  if (withCards) gap = Math.max(gap, Date.now() - last);
  if (page) { clearInterval(ask); page.close(); }
  parentPort.postMessage({ times, failed, cards, gap });
}

if (isMainThread) main().catch((e) => { console.error(e && e.stack || e); process.exit(1); });
else probeThread();

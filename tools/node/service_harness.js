// What the browser tests share: free ports, a QorCard started in a folder of its own with the
// stand-in reader, the wait for its start lines, and headless chromium and Firefox ESR.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const puppeteer = require('puppeteer-core');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The configuration QorCard reads from <root>/app/Qoravint: the three ports, loopback only,
// quitting allowed.
function writeConfig(root, { web, sio, https }) {
  fs.mkdirSync(path.join(root, 'app', 'Qoravint'), { recursive: true });
  fs.writeFileSync(path.join(root, 'app', 'Qoravint', 'config.ini'),
    `[Ports]\nwebapiPort: ${web}\nsocketioPort: ${sio}\n[Https]\nwebapiPort: ${https}\n` +
    '[Access]\nLocalhostOnly: true\nenableQuit: true\n');
}

// Starts QorCard in work with its data folder and the stand-in's state folder below root and the
// stand-ins on the library path. env adds variables; one given as undefined is removed.
function startService(qorcard, { root, work, simDir, env = {} }) {
  const vars = Object.assign({}, process.env, {
    APPDATA: path.join(root, 'app'), QORSIM_DIR: path.join(root, 'sim'), LD_LIBRARY_PATH: simDir,
  });
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete vars[k]; else vars[k] = v;
  }
  const child = spawn(qorcard, [], { cwd: work, env: vars, stdio: ['ignore', 'pipe', 'inherit'] });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  const waitLog = async (text, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
      if (log.includes(text)) return true;
    }
    return false;
  };
  return {
    pid: child.pid,
    log: () => log,  // what the service has logged so far
    // Resolves once the socket.io server on port sio serves and the reader has been found.
    async ready(sio) {
      if (!(await waitLog('Socket IO Serving at localhost:' + sio, 20000))) throw new Error('no start line:\n' + log);
      if (!(await waitLog('读卡器连接成功', 20000))) throw new Error('no reader found:\n' + log);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
    },
  };
}

// Chromium will not start as root with its sandbox; anyone else keeps it.
function launchChromium(root) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-quic',
           '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--user-data-dir=' + path.join(root, 'chromium')],
  });
}

// Firefox ESR over WebDriver BiDi, in a new profile below root.
function launchFirefox(root) {
  const profile = path.join(root, 'firefox');
  fs.mkdirSync(profile, { recursive: true });
  return puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true,
                            userDataDir: profile });
}

// For the benchmarks: a pause, the p-quantile of a list, and a process's memory, threads and
// open descriptors.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => (xs.length ? xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(p * xs.length) - 1)] : NaN);
const procStatus = (pid) => {
  const t = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rssKb: Number(/VmRSS:\s+(\d+)/.exec(t)[1]), threads: Number(/Threads:\s+(\d+)/.exec(t)[1]),
           fds: fs.readdirSync(`/proc/${pid}/fd`).length };
};

// POSTs body as text/plain on a connection of its own; resolves to the status, 0 when it failed.
function postText(port, target, body) {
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

module.exports = { freePort, writeConfig, startService, launchChromium, launchFirefox, sleep, pct, procStatus, postText };

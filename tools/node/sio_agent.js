// Drives socket.io 2.x clients for the service's tests: one JSON command per line on standard
// input, one JSON line per thing a client saw on standard output.
//   {"op":"connect","name":"a","url":"http://127.0.0.1:5000","opts":{"transports":["polling"]}}
//   {"op":"emit","name":"a","event":"startRead","args":["x"]}
//   {"op":"ack","name":"a","event":"isReading","args":[""],"tag":"t1"}
//   {"op":"close","name":"a"}   {"op":"quit"}
'use strict';
const io = require('socket.io-client');
const readline = require('readline');

const clients = new Map();
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function connect(cmd) {
  const s = io(cmd.url, Object.assign({ forceNew: true, reconnectionDelay: 200, reconnectionDelayMax: 400 }, cmd.opts || {}));
  clients.set(cmd.name, s);
  const name = cmd.name;
  s.on('connect', () => say({ name, event: 'connect', transport: s.io.engine.transport.name }));
  s.on('disconnect', (reason) => say({ name, event: 'disconnect', reason }));
  s.on('connect_error', (e) => say({ name, event: 'connect_error', error: String(e && e.message) }));
  s.on('reconnect', () => say({ name, event: 'reconnect' }));
  s.on('error', (e) => say({ name, event: 'error', error: String(e) }));
  for (const ev of ['card message', 'error message']) {
    s.on(ev, (...args) => say({ name, event: ev, args }));
  }
  s.io.on('open', () => {
    s.io.engine.on('upgrade', (t) => say({ name, event: 'upgrade', transport: t.name }));
  });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const cmd = JSON.parse(line);
  const s = clients.get(cmd.name);
  switch (cmd.op) {
    case 'connect': connect(cmd); break;
    case 'emit': s.emit(cmd.event, ...(cmd.args || [])); break;
    case 'ack': s.emit(cmd.event, ...(cmd.args || []), (...args) => say({ name: cmd.name, ack: cmd.tag, args })); break;
    case 'close': s.close(); break;
    case 'quit': for (const c of clients.values()) c.close(); setTimeout(() => process.exit(0), 50); break;
  }
  say({ done: cmd.op, name: cmd.name || '' });
});

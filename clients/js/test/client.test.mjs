// SPDX-License-Identifier: MIT
// The JavaScript client against the protocol's test vectors (read from
// docs/protocol.md, so the page and the client cannot drift apart) and a
// stand-in WebSocket, with a clock the test moves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

import {
  GhostBuffer, TarnwickClient, Refused, State, buildJoin, cutName, normaliseRoom, parseMessage,
  refusalText,
} from '../tarnwick.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const protocol = readFileSync(path.join(here, '../../../docs/protocol.md'), 'utf8');

// A vector's bytes; `??` (a proof), `##` (a session id) and `cc` (a cookie)
// become `fill`.
function vector(name, fill = 0x5a) {
  const m = protocol.match(new RegExp('```vector ' + name + '\\n([\\s\\S]*?)```'));
  assert.ok(m, `no vector ${name}`);
  const out = [];
  for (const t of m[1].split(/\s+/).filter(Boolean)) {
    const run = t.match(/^([0-9a-fsit]{2})\*(\d+)$/);
    if (run) {
      const wild = ['ss', 'ii', 'tt'].includes(run[1]);
      for (let i = 0; i < Number(run[2]); ++i) out.push(wild ? fill : parseInt(run[1], 16));
    } else if (['??', '##', 'cc', 'ss', 'ii', 'tt'].includes(t)) {
      out.push(fill);
    } else {
      out.push(parseInt(t, 16));
    }
  }
  return Uint8Array.from(out);
}

const NONCE = 0x0807060504030201n;  // the vectors' 01 02 ... 08, little-endian
const LIST_NONCE = 0x1817161514131211n;

class FakeSocket {
  static last = null;
  constructor(url, protocols) {
    this.url = url;
    this.protocols = protocols;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(bytes) { this.sent.push(Uint8Array.from(bytes)); }
  close(code) { this.readyState = 3; this.onclose?.({ code, reason: '' }); }
  open() { this.readyState = 1; this.onopen?.(); }
  deliver(bytes) { this.onmessage?.({ data: Uint8Array.from(bytes).buffer }); }
}

// A Join as the client sends it over WebSocket: resumable, the resume
// block (20 bytes: here none yet) after the trailer, then any token.
function resumable(join) {
  const out = new Uint8Array(join.length + 20);
  out.set(join.subarray(0, 62));
  out.set(join.subarray(62), 82);
  new DataView(out.buffer).setUint16(5, out.length - 7, true);
  return out;
}

function client(options = {}) {
  let now = 1000;
  const c = new TarnwickClient('ws://relay.test:40002/', {
    WebSocket: FakeSocket, timers: false, now: () => now, ...options,
  });
  const ws = FakeSocket.last;
  const events = [];
  for (const type of ['hello', 'pose', 'refused', 'timeout', 'rooms', 'close']) {
    c.on(type, (v) => events.push({ type, v }));
  }
  // The vectors' nonces, so their answers are ours.
  c._session.nonce = NONCE;
  c._list.nonce = LIST_NONCE;
  return { c, ws, events, advance: (ms) => { now += ms; c.tick(); } };
}

test('a Join is the vector byte for byte, and waits for the socket to open', () => {
  const { c, ws } = client();
  c.join('ab-12', 'alice');
  assert.equal(ws.sent.length, 0);
  ws.open();
  assert.deepEqual(ws.sent[0], vector('join_resumable'));
  assert.deepEqual(ws.protocols, 'tarnwick');
  assert.deepEqual(buildJoin(1, 'AB12', 'alice', { proof: 0, nonce: NONCE, cookie: new Uint8Array(16) }),
    vector('join'));
});

test('a Hello is read, its proof goes into poses, and the list is the vector', () => {
  const { c, ws, events } = client();
  ws.open();
  c.join('AB12', 'alice');
  const hello = vector('hello', 0x9a);
  ws.deliver(hello);
  assert.equal(events.length, 1);
  assert.deepEqual(events[0], { type: 'hello', v: { sessionId: 1, room: 'AB12', roster: [] } });
  assert.equal(c.sessionId, 1);
  c.sendPose(Uint8Array.from([0, 0, 0, 0, 1, 2, 3, 4]));
  assert.deepEqual(ws.sent.at(-1), vector('pose_sent', 0x9a));
  c.list();
  assert.deepEqual(ws.sent.at(-1), vector('list'));
  ws.deliver(vector('rooms'));
  assert.deepEqual(events.at(-1), {
    type: 'rooms', v: [{ code: 'AB12', members: 2, names: ['alice', 'bob'] }],
  });
});

test('a forwarded pose names its sender; chunks say so', () => {
  const { ws, events } = client();
  ws.open();
  ws.deliver(vector('pose_forwarded'));
  assert.equal(events[0].type, 'pose');
  assert.equal(events[0].v.sender, 1);
  assert.equal(events[0].v.chunk, false);
  assert.deepEqual(events[0].v.payload, Uint8Array.from([1, 0, 0, 0, 1, 2, 3, 4]));
  const chunk = vector('pose_forwarded');
  chunk[4] = 7;
  ws.deliver(chunk);
  assert.equal(events[1].v.chunk, true);
});

test('answers not ours, malformed messages and text are counted, never trusted', () => {
  const { c, ws, events } = client();
  ws.open();
  c.join('AB12', 'alice');
  const other = vector('hello');
  other[other.length - 1] ^= 0xff;  // another request's nonce
  ws.deliver(other);
  ws.deliver(vector('hello').subarray(0, 100));  // cut short
  const bad_magic = vector('pose_forwarded');
  bad_magic[0] = 0;
  ws.deliver(bad_magic);
  c._receive('text');
  assert.equal(events.length, 0);
  assert.equal(c.junk, 4);
  assert.equal(c.sessionId, 0);
});

test('every refusal reason has the relay\'s value', () => {
  const text = readFileSync(new URL('../../../tests/vectors/refusal_reasons.txt', import.meta.url),
    'utf8');
  const relay = Object.fromEntries(text.split('\n').filter((l) => l && !l.startsWith('#'))
    .map((l) => { const [name, value] = l.split(' '); return [name.toUpperCase(), Number(value)]; }));
  assert.deepEqual({ ...Refused }, relay);
});

test('every refusal reason reaches the game in words', () => {
  const words = new Set();
  for (const reason of Object.values(Refused)) {
    const { c, ws, events } = client();
    ws.open();
    c.join('AB12', 'alice');
    const refusal = vector('refusal_full');
    refusal[7 + 15] = reason;
    ws.deliver(refusal);
    assert.equal(events.length, 1, `reason ${reason}`);
    assert.equal(events[0].type, 'refused');
    assert.equal(events[0].v.reason, reason);
    assert.equal(events[0].v.text, refusalText(reason));
    words.add(events[0].v.text);
  }
  assert.equal(words.size, Object.keys(Refused).length, 'each reason its own words');
  assert.equal(refusalText(Refused.FULL), 'relay full');
  assert.equal(refusalText(200), 'refused');
});

test('keep-alive Pings every 2 s, a Join retried until admitted, a time-out at 5 s', () => {
  const { c, ws, events, advance } = client();
  ws.open();
  c.join('AB12', 'alice');
  assert.equal(ws.sent.length, 1);
  advance(250);  // no Hello yet: sent again, then after 0.5 s, 1 s, ...
  advance(500);
  assert.equal(ws.sent.length, 3);
  assert.equal(ws.sent[2][4], 1, 'still a Join');
  ws.deliver(vector('hello'));
  advance(2000);
  const ping = ws.sent.at(-1);
  assert.equal(ping[4], 4, 'a Ping once admitted');
  assert.equal(new DataView(ping.buffer).getUint32(7 + 27, true), 0x5a5a5a5a, 'with the proof');
  const before = ws.sent.length;
  advance(1000);
  assert.equal(ws.sent.length, before, 'not before its time');
  for (let i = 0; i < 3; ++i) advance(1000);  // the relay went quiet
  assert.equal(events.filter((e) => e.type === 'timeout').length, 0);
  advance(2100);
  assert.equal(events.filter((e) => e.type === 'timeout').length, 1);
});

test('a Challenge is answered with its cookie, a few times at most', () => {
  const { c, ws } = client();
  ws.open();
  c.join('AB12', 'alice');
  for (let i = 0; i < 6; ++i) ws.deliver(vector('challenge', 0xcc));
  assert.equal(ws.sent.length, 1 + 4);
  assert.deepEqual(ws.sent[1], resumable(vector('join_cookie', 0xcc)));
});

test('room codes, tokens and sizes are checked before anything is sent', () => {
  assert.equal(normaliseRoom('ab-12'), 'AB12');
  assert.equal(normaliseRoom('abcdefghijk'), 'ABCDEFGH');
  assert.equal(normaliseRoom(''), '');
  const { c, ws } = client();
  ws.open();
  assert.throws(() => c.join('--', 'x'), RangeError);
  assert.throws(() => c.sendPose(new Uint8Array(3201)), RangeError);
  assert.equal(c.sendPose(new Uint8Array(3200)), false, 'before a Hello: not sent');
  assert.equal(ws.sent.length, 0);
  c.join('AB12', 'me');
  ws.deliver(hello(5));
  assert.equal(c.sendPose(new Uint8Array(3200)), true);
  assert.equal(ws.sent.at(-1).length, 3207);
  assert.throws(() => client({ token: new Uint8Array(37) }), RangeError);
  const t = client({ token: vector('token') });
  t.ws.open();
  t.c.join('AB12', 'alice');
  assert.deepEqual(t.ws.sent[0], resumable(vector('join_with_token')));
  assert.equal(parseMessage(new Uint8Array(3)), null);
});

// A dropped connection is opened again by itself, after 0.25 s doubling,
// and its Join asks for the session back with the secret the Hello gave:
// back under the same id with no event but the Hello. A relay that tells
// another instance is another relay: readmitted, its roster new.
test('a dropped connection comes back by itself and takes the session back', () => {
  const { c, ws, events, advance } = client();
  const seen = [];
  for (const t of ['reconnecting', 'joined', 'readmitted', 'memberleft', 'memberjoined', 'open']) {
    c.on(t, (v) => seen.push({ t, v }));
  }
  ws.open();
  c.join('AB12', 'alice');
  const hello = vector('hello_resumable', 0x5a);
  const secret = hello.slice(7 + 687 + 12, 7 + 687 + 12 + 16);
  ws.deliver(hello);
  assert.equal(c.sessionId, 1);
  ws.close(1006);
  assert.deepEqual(seen.at(-1).t, 'reconnecting');
  assert.equal(seen.at(-1).v.attempt, 1);
  const delay = seen.at(-1).v.delayMs;
  assert.ok(delay >= 187 && delay <= 313, `a quarter of a second, spread: ${delay}`);
  advance(delay);
  const next = FakeSocket.last;
  assert.notEqual(next, ws);
  next.open();
  const join = next.sent[0];
  assert.equal(join[4], 1, 'a Join');
  assert.equal(join.length, 7 + 75);
  assert.deepEqual(join.subarray(62, 66), Uint8Array.from([1, 0, 0, 0]), 'session 1 in the block');
  assert.deepEqual(join.subarray(66, 82), secret);
  const before = events.length;
  next.deliver(hello);
  assert.equal(events.length, before + 1, 'the Hello alone');
  assert.ok(!seen.some((e) => e.t === 'joined' && e.v.sessionId === 1 && seen.indexOf(e) > 2));
  // Another instance: another relay, whatever the id.
  const other = vector('hello_resumable', 0x5a);
  other[other.length - 9] ^= 0xff;  // the instance's last byte (the relay's clock follows it)
  next.deliver(other);
  assert.deepEqual(seen.filter((e) => e.t === 'readmitted').map((e) => e.v.previousId), [1]);
});

test('leave and close end the session', () => {
  const { c, ws, events } = client();
  ws.open();
  c.join('AB12', 'alice');
  ws.deliver(vector('hello', 0x9a));
  c.leave();
  const leave = ws.sent.at(-1);
  assert.deepEqual(leave, Uint8Array.from([0x50, 0x5a, 0x4b, 0x4e, 6, 4, 0, 0x9a, 0x9a, 0x9a, 0x9a]));
  assert.equal(c.sessionId, 0);
  c.close();
  assert.deepEqual(events.at(-1), { type: 'close', v: { code: 1000, reason: '' } });
});

// package.json names the Node versions it runs on by itself (a global
// WebSocket, from 22); on an older Node (Debian 12's is 18) it says what to
// pass instead of failing later.
test('the Node versions package.json names, and an older one', () => {
  const pkg = JSON.parse(readFileSync(path.join(here, '../package.json'), 'utf8'));
  const least = Number(pkg.engines.node.match(/^>=(\d+)$/)[1]);
  const major = Number(process.versions.node.split('.')[0]);
  if (major >= least) {
    assert.equal(typeof globalThis.WebSocket, 'function', `Node ${major} has a global WebSocket`);
  } else {
    assert.equal(globalThis.WebSocket, undefined);
    assert.throws(() => new TarnwickClient('ws://127.0.0.1:40002/', { timers: false }),
      /pass options\.WebSocket/);
  }
});

test('the package version is the relay\'s', () => {
  const pkg = JSON.parse(readFileSync(path.join(here, '../package.json'), 'utf8'));
  const cmake = readFileSync(path.join(here, '../../../CMakeLists.txt'), 'utf8');
  assert.equal(pkg.version, cmake.match(/project\(tarnwick VERSION ([0-9.]+)/)[1]);
});

// A Hello with our nonce for session `id` in room AB12 with these members;
// id 0 with `reason`: a refusal.
function hello(id, roster = [], reason = 0) {
  const bytes = new Uint8Array(7 + 699);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, 0x4e4b5a50, true);
  bytes[4] = 2;
  view.setUint16(5, 699, true);
  const p = 7;
  view.setUint32(p, id, true);
  bytes[p + 4] = 4;
  bytes[p + 5] = 4;
  bytes.set(new TextEncoder().encode('AB12'), p + 6);
  bytes[p + 14] = roster.length;
  if (id === 0) bytes[p + 15] = reason;
  roster.forEach(([sid, name], i) => {
    const row = p + 15 + i * 21;
    view.setUint32(row, sid, true);
    const n = new TextEncoder().encode(name);
    bytes[row + 4] = n.length;
    bytes.set(n, row + 5);
  });
  if (id !== 0) view.setUint32(p + 687, 0xc0ffee, true);
  view.setBigUint64(p + 691, NONCE, true);
  return bytes;
}

// The same record pushed as a Roster (type 16), with `nonce`: no proof.
function roster(id, rows, nonce = NONCE) {
  const bytes = hello(id, rows);
  const view = new DataView(bytes.buffer);
  bytes[4] = 16;
  view.setUint32(7 + 687, 0, true);
  view.setBigUint64(7 + 691, nonce, true);
  return bytes;
}

test('every state and its events, as the C library and the C# client have them', () => {
  const token = new Uint8Array(38);
  token[0] = 1;
  token[14] = 42;  // a player's token: one seat
  for (const withToken of [false, true]) {
    const { c, ws, advance } = client(withToken ? { token } : {});
    const seen = [];
    for (const type of ['hello', 'refused', 'lost', 'joined', 'readmitted', 'seattaken',
      'memberjoined', 'memberleft', 'verified']) {
      c.on(type, (v) => seen.push([type, v?.sessionId ?? v?.reason ?? null, v?.previousId ?? v?.name ?? null, c.state].join(' ')));
    }
    ws.open();
    c.join('AB12', 'me');
    const steps = [
      ['busy: asked again after 1 s', 0, hello(0, [], Refused.BUSY), ['refused 8  retrying']],
      ['admitted among bob', 1000, hello(5, [[7, 'bob']]),
        ['joined 5  joined', 'hello 5  joined', 'memberjoined 7 bob joined']],
      ['a pushed roster: dan came (no hello, nothing timed)', 100,
        roster(5, [[7, 'bob'], [12, 'dan']]), ['memberjoined 12 dan joined']],
      ['a pushed roster for another id', 100, roster(6, [[7, 'bob']]), []],
      ['a pushed roster with another nonce', 100, roster(5, [[7, 'bob']], NONCE ^ (1n << 63n)), []],
      ['bob left, carol came', 1700, hello(5, [[8, 'carol']]),
        ['hello 5  joined', 'memberleft 7 bob joined', 'memberleft 12 dan joined',
          'memberjoined 8 carol joined']],
      ['a new id', 2000, hello(9, [[8, 'carol']]),
        [`${withToken ? 'seattaken' : 'readmitted'} 9 5 joined`, 'hello 9  joined']],
      ['silence', 2000, null, []],
      ['not before 5 s', 4990, null, []],
      ['lost once', 10, null, ['lost   lost']],
      ['back with the same id', 250, hello(9, [[8, 'carol']]), ['joined 9  joined', 'hello 9  joined']],
      ['refused for good', 2000, hello(0, [], Refused.TOKEN_INVALID), ['refused 5  refused']],
    ];
    for (const [what, ms, answer, expect] of steps) {
      seen.length = 0;
      const sent = ws.sent.length;
      advance(ms);
      if (ms >= 250) assert.equal(ws.sent.length, sent + 1, `${what}: asked`);
      if (answer) ws.deliver(answer);
      assert.deepEqual(seen, expect, what);
    }
    const sent = ws.sent.length;
    advance(10000);
    assert.equal(ws.sent.length, sent, 'refused for good: nothing more is asked');
    assert.equal(c.state, State.REFUSED);
    assert.ok(c.loss > 0 && c.rttMs >= 0);
  }
});

test('a Challenge answered makes the admission verified; names are cut on characters', () => {
  const { c, ws } = client();
  const seen = [];
  c.on('verified', () => seen.push('verified'));
  c.on('joined', () => seen.push('joined'));
  ws.open();
  c.join('AB12', 'me');
  ws.deliver(vector('challenge', 0xcc));
  ws.deliver(hello(5));
  assert.deepEqual(seen, ['joined', 'verified']);
  assert.equal(cutName('0123456789abcdefg').length, 16);
  assert.equal(cutName('012345678901234\u00e4').length, 15);
  assert.equal(cutName('0123456789abcd\u20ac').length, 14);
});

// The smooth-ghost buffer against the motion itself, one row per arrival
// pattern, as the C library's test has them: a sender at 60 Hz moving 10
// units a second, stamped, 30 ms away; drawn at 60 Hz, 100 ms behind.
test('ghosts are drawn on the sender\'s timeline whatever the network did', () => {
  const rate = 60, latency = 30, delay = 100, carry = 50, speed = 0.01;  // units per ms
  const rows = [
    ['in order, steady', () => 0, 0],
    ['jitter up to 20 ms', (k) => (k === 0 ? 0 : (20 * ((k * 7919) % 13)) / 12), 9],
    ['one late by 60 ms', (k) => (k === 30 ? 60 : 0), 1],
    ['every fifth lost', (k) => (k % 5 === 4 ? -1 : 0), 0],
    ['pairs reordered', (k) => (k % 10 === 5 ? 20 : 0), 6],
    ['a gap longer than the delay', () => 0, 0, [500, 800]],
  ];
  for (const [what, extra, overtaken, pause = [1e9, 1e9]] of rows) {
    const g = new GhostBuffer({ delay, maxExtrapolate: carry, blend: (a, b, t) => a + (b - a) * t });
    const sent = [];
    for (let k = 0; k < 60; ++k) {
      const s = (k * 1000) / rate;
      if (s >= pause[0] && s < pause[1]) continue;
      const e = extra(k);
      if (e >= 0) sent.push({ stamp: s, arrives: s + latency + e });
    }
    sent.sort((a, b) => a.arrives - b.arrives);
    let next = 0, newest = -1, drawn = 0;
    for (let now = 3.7; now < 1000 + latency + delay; now += 1000 / rate) {
      for (; next < sent.length && sent[next].arrives <= now; ++next) {
        g.push(7, speed * sent[next].stamp, sent[next].stamp, sent[next].arrives);
        newest = Math.max(newest, sent[next].stamp);
      }
      const d = g.draw(7, now);
      const moment = now - delay - latency;
      if (!d || moment < 0) continue;
      assert.ok(Math.abs(d.pose - speed * Math.min(moment, newest + carry)) < 1e-6, `${what}: at ${now} ms`);
      assert.equal(d.extrapolated, moment > newest + 1e-9, `${what}: at ${now} ms`);
      ++drawn;
    }
    const end = g.draw(7, 2000);
    assert.equal(end.dropped, overtaken, `${what}: the overtaken ones, and only they`);
    assert.equal(end.poses, sent.length);
    assert.ok(drawn > 50, what);
  }
  const g = new GhostBuffer({ blend: (a, b, t) => a + (b - a) * t });
  g.push(1, 0, null, 1000);
  g.push(1, 10, null, 2000);
  assert.ok(Math.abs(g.draw(1, 1600).pose - 5) < 1e-9, 'unstamped: on the arrivals');
  g.forget(1);
  assert.equal(g.draw(1, 1600), null);
  assert.throws(() => new GhostBuffer({}), TypeError);
});

// The relay's clock, from the Hellos' time against the middle of each
// round trip: the sample with the shortest round trip wins.
test('the relay\'s clock is estimated from the keep-alives', () => {
  const { c, ws, advance } = client();
  ws.open();
  c.join('AB12', 'alice');
  assert.equal(c.relayTime(), null);
  const at = (relayMs) => {
    const h = vector('hello_resumable', 0x5a);
    new DataView(h.buffer).setBigUint64(h.length - 8, BigInt(relayMs * 1000), true);
    return h;
  };
  advance(40);
  ws.deliver(at(500000));  // a 40 ms round trip: the relay's 500000 at its middle
  assert.ok(Math.abs(c.relayTime() - (500000 + 20)) < 1e-6, `${c.relayTime()}`);
  advance(2000);  // the keep-alive goes
  advance(10);
  ws.deliver(at(502030));  // 10 ms: better, and it says the offset was 5 ms off
  assert.ok(Math.abs(c.relayTime() - (502030 + 5)) < 1e-6, `${c.relayTime()}`);
  advance(2000);
  advance(90);
  ws.deliver(at(600000));  // a slow one does not move it
  assert.ok(Math.abs(c.relayTime() - (502030 + 5 + 2090)) < 1e-6, `${c.relayTime()}`);
});

// SPDX-License-Identifier: MIT
// tarnwick's JavaScript client: joins a relay's room over WebSocket (the
// relay's --websocket port) from a browser, or from Node with its built-in
// WebSocket. One binary message carries exactly what one datagram does, so
// this speaks the same protocol as the C and C# clients (docs/protocol.md):
// Join, keep-alive Pings every 2 s, poses, List and Leave out; Hello,
// refusals, poses and rooms in, each reported as an event. Secrecy is the
// connection's (wss://, TLS). A connection that drops is opened again by
// the client, with back-off, and the session taken back with the
// resumption secret its Hello gave. No dependencies.

export const VERSION = 4;
export const MAX_PAYLOAD = 3200;
export const MAX_ROOM = 8;
export const MAX_NAME = 16;
export const TOKEN_SIZE = 38;

// Client-observable times (the relay's own, in seconds).
export const KEEP_ALIVE_SEC = 2;
export const HELLO_TIMEOUT_SEC = 5;
export const JOIN_RETRY_SEC = 0.25;

const MAGIC = 0x4e4b5a50;
const HEADER = 7;
const T_JOIN = 1, T_HELLO = 2, T_POSE = 3, T_PING = 4, T_LEAVE = 6, T_POSE_CHUNK = 7,
  T_LIST = 8, T_ROOMS = 9, T_CHALLENGE = 10, T_ROSTER = 16;
const JOIN_RECORD = 27, TRAILER = 28, COOKIE = 16, RESUME = 20, SECRET = 16;
const HELLO_RECORD = 687, ROSTER_ROW = 21, REASON_AT = 15;
const ROOMS_RECORD = 1266, ROOM_ROW = 79, SHOWN = 4;
const CHALLENGE_RESENDS = 4;
// After a refusal that may pass: 1 s, doubling to 8 s.
const REFUSED_RETRY_MS = 1000, REFUSED_RETRY_MAX_MS = 8000;
// A dropped connection is opened again after 0.25 s, doubling to 4 s (and
// a little random spread, so a relay's restart is not met by everyone at
// once).
const RECONNECT_MS = 250, RECONNECT_MAX_MS = 4000;

// Where a client stands: the same machine as the C library's and the C#
// client's (docs/clients.md).
export const State = Object.freeze({
  IDLE: 'idle',          // not joined
  JOINING: 'joining',    // a Join is out, no answer yet
  JOINED: 'joined',
  RETRYING: 'retrying',  // refused for now (busy, full, draining): asked again by itself
  REFUSED: 'refused',    // refused for good (version, token): join() again to try once more
  LOST: 'lost',          // no answer for 5 s: asking goes on
});

// Why a relay refused (the `refused` event's reason).
export const Refused = Object.freeze({
  UNKNOWN: 0,
  VERSION: 1,
  FULL: 2,
  DRAINING: 3,
  TOKEN_MISSING: 4,
  TOKEN_INVALID: 5,
  TOKEN_EXPIRED: 6,
  TOKEN_ROOM: 7,
  BUSY: 8,
});

// Words a player can be shown, the same as the C library's.
export function refusalText(reason) {
  switch (reason) {
    case Refused.VERSION: return 'relay speaks another protocol version';
    case Refused.FULL: return 'relay full';
    case Refused.DRAINING: return 'relay shutting down';
    case Refused.TOKEN_MISSING: return 'join token required';
    case Refused.TOKEN_INVALID: return 'join token not valid';
    case Refused.TOKEN_EXPIRED: return 'join token expired';
    case Refused.TOKEN_ROOM: return 'join token not for this room';
    case Refused.BUSY: return 'relay busy, try again';
    default: return 'refused';
  }
}

// Whether the client asks again by itself after this refusal.
export function refusalRetryable(reason) {
  return reason === Refused.BUSY || reason === Refused.FULL || reason === Refused.DRAINING;
}

// At most 16 bytes of UTF-8, never ending inside a character.
export function cutName(name) {
  const b = encoder.encode(String(name ?? ''));
  if (b.length <= MAX_NAME) return b;
  let n = MAX_NAME;
  while (n > 0 && (b[n] & 0xc0) === 0x80) --n;
  return b.subarray(0, n);
}

// A room code as the relay keeps it: letters and digits, upper case, at
// most 8; anything else is left out ("ab-12" is "AB12").
export function normaliseRoom(text) {
  let out = '';
  for (const ch of String(text ?? '').toUpperCase()) {
    if (out.length === MAX_ROOM) break;
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) out += ch;
  }
  return out;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function randomNonce() {
  const c = globalThis.crypto;
  if (!c || !c.getRandomValues) throw new Error('tarnwick: no crypto.getRandomValues here');
  const b = new BigUint64Array(1);
  do c.getRandomValues(b); while (b[0] === 0n);
  return b[0];
}

function packet(type, size) {
  const bytes = new Uint8Array(HEADER + size);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, MAGIC, true);
  bytes[4] = type;
  view.setUint16(5, size, true);
  return { bytes, view };
}

function text(bytes, at, len, max) {
  return decoder.decode(bytes.subarray(at, at + Math.min(len, max)));
}

// A Join or Ping (type), as bytes: the record, the admission trailer, the
// resume block when `resume` is given ({sessionId, secret}: the session to
// take back, or 0 and zeros for none yet, which asks the relay for a
// resumption secret), then the token. Exported for tests and for other
// transports.
export function buildJoin(type, room, name, cred, token, resume) {
  const size = JOIN_RECORD + TRAILER + (resume ? RESUME : 0) + (token ? TOKEN_SIZE : 0);
  const { bytes, view } = packet(type, size);
  const p = HEADER;
  const code = encoder.encode(room).subarray(0, MAX_ROOM);
  const who = cutName(name);
  bytes[p] = VERSION;
  bytes[p + 1] = code.length;
  bytes.set(code, p + 2);
  bytes[p + 10] = who.length;
  bytes.set(who, p + 11);
  view.setUint32(p + 27, cred.proof >>> 0, true);
  view.setBigUint64(p + 31, cred.nonce, true);
  bytes.set(cred.cookie, p + 39);
  let at = p + JOIN_RECORD + TRAILER;
  if (resume) {
    view.setUint32(at, resume.sessionId >>> 0, true);
    bytes.set(resume.secret, at + 4);
    at += RESUME;
  }
  if (token) bytes.set(token, at);
  return bytes;
}

// One message from the relay, decoded and checked; null when it is not a
// well-formed Hello, Rooms, Challenge or pose.
export function parseMessage(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < HEADER) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const size = view.getUint16(5, true);
  if (view.getUint32(0, true) !== MAGIC || bytes.length !== HEADER + size) return null;
  const type = bytes[4];
  const p = HEADER;
  switch (type) {
    case T_HELLO:
    case T_ROSTER: {
      // Read Hellos of 699 bytes or more: a later relay may append more. A
      // Roster (the room's roster, pushed when it changed) is read the same.
      if (size < HELLO_RECORD + 12) return null;
      const sessionId = view.getUint32(p, true);
      const nonce = view.getBigUint64(p + HELLO_RECORD + 4, true);
      const proof = view.getUint32(p + HELLO_RECORD, true);
      if (sessionId === 0 && type === T_HELLO) {
        return { type: 'refused', reason: bytes[p + REASON_AT], nonce };
      }
      const roster = [];
      const count = Math.min(bytes[p + 14], 32);
      for (let i = 0; i < count; ++i) {
        const at = p + 15 + i * ROSTER_ROW;
        roster.push({
          sessionId: view.getUint32(at, true),
          name: text(bytes, at + 5, bytes[at + 4], MAX_NAME),
        });
      }
      const room = text(bytes, p + 6, bytes[p + 5], MAX_ROOM);
      // A resumable request's Hello goes on: the resumption secret and the
      // relay's instance.
      let secret = null, instance = 0n, relayTimeUs = null;
      if (size >= HELLO_RECORD + 12 + SECRET + 8) {
        secret = bytes.slice(p + HELLO_RECORD + 12, p + HELLO_RECORD + 12 + SECRET);
        instance = view.getBigUint64(p + HELLO_RECORD + 12 + SECRET, true);
      }
      // Then the relay's clock as it answered (microseconds).
      if (size >= HELLO_RECORD + 12 + SECRET + 16) {
        relayTimeUs = Number(view.getBigUint64(p + HELLO_RECORD + 12 + SECRET + 8, true));
      }
      if (type === T_ROSTER) return { type: 'roster', sessionId, room, roster, nonce };
      return { type: 'hello', sessionId, room, roster, proof, nonce, secret, instance, relayTimeUs };
    }
    case T_ROOMS: {
      if (size < ROOMS_RECORD + 8) return null;
      const rooms = [];
      const count = Math.min(bytes[p + 1], 16);
      for (let i = 0; i < count; ++i) {
        const at = p + 2 + i * ROOM_ROW;
        const names = [];
        // Row: code length, code (8), members, names shown, their lengths
        // (4), the names (4 x 16).
        const shown = Math.min(bytes[at + 10], SHOWN);
        for (let k = 0; k < shown; ++k) {
          names.push(text(bytes, at + 15 + k * 16, bytes[at + 11 + k], MAX_NAME));
        }
        rooms.push({ code: text(bytes, at + 1, bytes[at], MAX_ROOM), members: bytes[at + 9], names });
      }
      return { type: 'rooms', rooms, nonce: view.getBigUint64(p + ROOMS_RECORD, true) };
    }
    case T_CHALLENGE:
      if (size !== 8 + COOKIE) return null;
      return {
        type: 'challenge',
        nonce: view.getBigUint64(p, true),
        cookie: bytes.slice(p + 8, p + 8 + COOKIE),
      };
    case T_POSE:
    case T_POSE_CHUNK: {
      const payload = bytes.slice(p);
      const sender = size >= 4 ? view.getUint32(p, true) : 0;
      return { type: 'pose', sender, chunk: type === T_POSE_CHUNK, payload };
    }
    default:
      return null;
  }
}

export class TarnwickClient {
  // url: the relay's WebSocket address, "ws://HOST:PORT/" or "wss://...".
  // options: token (Uint8Array, a join token from the game's backend),
  // WebSocket (a constructor, for runtimes without a global one or tests),
  // now (milliseconds; a clock for tests), timers (false: the caller calls
  // tick() itself).
  constructor(url, options = {}) {
    this.url = url;
    this.token = options.token ? Uint8Array.from(options.token) : null;
    if (this.token && this.token.length !== TOKEN_SIZE) {
      throw new RangeError(`tarnwick: a join token is ${TOKEN_SIZE} bytes`);
    }
    this._now = options.now ?? (() => Date.now());
    this._clock = [];
    this._clockOffset = null;
    this._handlers = new Map();
    this._session = { proof: 0, nonce: randomNonce(), cookie: new Uint8Array(COOKIE) };
    this._list = { nonce: randomNonce(), cookie: new Uint8Array(COOKIE), asked: false };
    this.sessionId = 0;
    this.room = '';
    this.roster = [];
    this.junk = 0;  // messages not trusted: malformed, or another request's
    this.state = State.IDLE;
    this.rttMs = -1;          // the last Join's or Ping's round trip (a resent one is not timed)
    this.smoothedRttMs = -1;  // smoothed with RFC 6298's weights
    this._history = [];       // true: answered; the last 32 requests
    this._player = this.token ? new DataView(this.token.buffer).getBigUint64(14, true) : 0n;
    this._hadId = 0;
    this._proof = 0;
    this._joined = false;
    this._admitted = false;
    this._awaiting = false;
    this._outbox = [];
    this._resume = { sessionId: 0, secret: new Uint8Array(SECRET) };
    this._instance = 0n;
    this.reconnects = 0;  // connections opened again since the last one that worked
    this._Socket = options.WebSocket ?? globalThis.WebSocket;
    if (!this._Socket) throw new Error('tarnwick: no WebSocket here (Node 22, or pass options.WebSocket)');
    this._timer = null;
    this._reconnectTimer = null;
    this._useTimers = options.timers !== false;
    this._closing = false;
    this._connect();
  }

  // A connection, and what follows its end: while joined, another after a
  // pause that doubles, whose first request takes the session back.
  _connect() {
    const ws = new this._Socket(this.url, 'tarnwick');
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      if (ws !== this._ws) return;
      this.reconnects = 0;
      for (const m of this._outbox) ws.send(m);
      this._outbox = [];
      this._emit('open');
    };
    ws.onmessage = (e) => {
      if (ws === this._ws) this._receive(e.data);
    };
    ws.onclose = (e) => {
      if (ws !== this._ws) return;
      this._emit('close', { code: e?.code ?? 0, reason: e?.reason ?? '' });
      if (this._joined && !this._closing) {
        this._reconnect();
        return;
      }
      this._stopTimer();
      this._joined = false;
      this.state = State.IDLE;
    };
    ws.onerror = () => {};  // a close follows, with its code
    this._ws = ws;
  }

  _reconnect() {
    const step = Math.min(RECONNECT_MS * 2 ** this.reconnects, RECONNECT_MAX_MS);
    const delayMs = Math.round(step * (0.75 + Math.random() * 0.5));
    ++this.reconnects;
    this._emit('reconnecting', { attempt: this.reconnects, delayMs });
    // The request waiting for its answer goes again on the new connection,
    // a Join that asks for the session back; LOST still comes 5 s after it
    // first went unanswered.
    this._admitted = false;
    this._outbox = [];
    const go = () => {
      this._reconnectTimer = null;
      if (!this._joined || this._closing) return;
      this._connect();
      this._request(this._now(), false);
    };
    if (this._useTimers) {
      this._reconnectTimer = setTimeout(go, delayMs);
    } else {
      this._reconnectAt = this._now() + delayMs;
      this._reconnectGo = go;
    }
  }

  // Events: 'hello' {sessionId, room, roster: [{sessionId, name}]} (every
  // Hello), 'pose' {sender, chunk, payload} (payload: the whole payload,
  // bytes 0-3 the sender's id), 'refused' {reason, text, retrying},
  // 'lost' (a Join or Ping unanswered for 5 s; also sent as 'timeout'),
  // 'joined' {sessionId, room}, 'readmitted' and 'seattaken' {sessionId,
  // previousId, room}, 'memberjoined' and 'memberleft' {sessionId, name},
  // 'verified', 'rooms' [{code, members, names}], 'open', 'close' {code,
  // reason}, 'reconnecting' {attempt, delayMs} (a connection that dropped
  // while joined is opened again by itself; the session comes back with
  // 'hello', or 'joined' after 'lost'). `state` is a State value after each.
  on(type, fn) {
    if (!this._handlers.has(type)) this._handlers.set(type, new Set());
    this._handlers.get(type).add(fn);
    return this;
  }
  off(type, fn) {
    this._handlers.get(type)?.delete(fn);
    return this;
  }

  // Joins `room` (any text; "" for a fresh room the relay picks) as `name`;
  // a Hello or a refusal answers. Keeps the place with a Ping every 2 s.
  join(room, name) {
    const code = normaliseRoom(room);
    if (room && code === '') throw new RangeError(`tarnwick: room code has no letter or digit: ${room}`);
    this._roomAsked = code;
    this._name = String(name ?? '');
    this._joined = true;
    this._admitted = false;
    this._challenged = 0;
    this._proven = false;
    this._hadId = 0;
    this._awaiting = false;
    this._pending = false;
    this.roster = [];
    this.state = State.JOINING;
    const now = this._now();
    this._retryGap = JOIN_RETRY_SEC * 1000;
    this._nextRetry = now + this._retryGap;
    this._request(now, true);
    this._startTimer();
  }

  // A pose: bytes 0-3 are replaced by your proof (the relay stamps your
  // session id there for the others); at most 3,200 bytes. False, and
  // nothing sent, until a Hello has admitted us (state 'joined' or 'lost'):
  // poses are not queued, since one that waits has been replaced already.
  sendPose(payload, { chunk = false } = {}) {
    const body = payload instanceof Uint8Array ? payload : new Uint8Array(payload);
    if (body.length > MAX_PAYLOAD) throw new RangeError('tarnwick: a pose is at most 3200 bytes');
    if (this.state !== State.JOINED && this.state !== State.LOST) return false;
    const { bytes, view } = packet(chunk ? T_POSE_CHUNK : T_POSE, body.length);
    bytes.set(body, HEADER);
    if (this._session.proof !== 0 && body.length >= 4) view.setUint32(HEADER, this._session.proof, true);
    this._send(bytes);
    return true;
  }

  // Asks for a fresh roster now (a 'hello' answers), as the keep-alive
  // does every 2 s: for a pose from a sender the roster does not list yet.
  ping() {
    if (this._admitted) this._request(this._now(), false);
  }

  // The share of the last 32 Joins and Pings that got no Hello before the
  // next was sent: 0 to 1.
  get loss() {
    if (this._history.length === 0) return 0;
    return this._history.filter((a) => !a).length / this._history.length;
  }

  // Asks for the room list; a 'rooms' event answers.
  list() {
    const { bytes, view } = packet(T_LIST, 8 + COOKIE);
    view.setBigUint64(HEADER, this._list.nonce, true);
    bytes.set(this._list.cookie, HEADER + 8);
    this._list.asked = true;
    this._send(bytes);
  }

  // Leaves the room at once (the relay forgets us); join() again for a new
  // session.
  leave() {
    const { view, bytes } = packet(T_LEAVE, 4);
    view.setUint32(HEADER, this._session.proof, true);
    this._send(bytes);
    this._joined = false;
    this._awaiting = false;
    this._pending = false;
    this.sessionId = 0;
    this.roster = [];
    this.state = State.IDLE;
    this._session = { proof: 0, nonce: randomNonce(), cookie: new Uint8Array(COOKIE) };
    this._resume = { sessionId: 0, secret: new Uint8Array(SECRET) };
    this._stopTimer();
  }

  // Closes the connection (the relay forgets us at once) and opens no other.
  close() {
    this._stopTimer();
    this._closing = true;
    this._joined = false;
    if (this._reconnectTimer !== null) clearTimeout(this._reconnectTimer);
    this._reconnectTimer = null;
    this._reconnectGo = null;
    this._ws.close(1000);
  }

  // Keep-alive, retries and the time-out; run every 50 ms by a timer unless
  // the client was made with timers: false.
  tick() {
    const now = this._now();
    if (this._reconnectGo && now >= this._reconnectAt) {
      const go = this._reconnectGo;
      this._reconnectGo = null;
      go();
    }
    if (this._joined && now >= this._nextRetry) {
      this._request(now, true);
      if (this.state === State.JOINED) {
        this._nextRetry = now + KEEP_ALIVE_SEC * 1000;
      } else if (this.state === State.RETRYING) {
        this._nextRetry = now + this._retryGap;
      } else {
        // A Join lost on its way costs a fraction of a second, not a period.
        this._retryGap = Math.min(this._retryGap * 2, KEEP_ALIVE_SEC * 1000);
        this._nextRetry = now + this._retryGap;
      }
    }
    if (this._awaiting && now - this._awaitingSince >= HELLO_TIMEOUT_SEC * 1000 &&
        this.state !== State.LOST) {
      this.state = State.LOST;
      // Asked again soon, doubling to the keep-alive.
      this._retryGap = JOIN_RETRY_SEC * 1000;
      this._nextRetry = now + this._retryGap;
      this._emit('lost');
      this._emit('timeout');
    }
  }

  _record(answered) {
    this._history.push(answered);
    if (this._history.length > 32) this._history.shift();
  }

  _request(now, mayTime) {
    if (this._pending) this._record(false);
    this._timed = mayTime && !this._pending;
    this._pending = true;
    this._sentAt = now;
    if (!this._awaiting) this._awaitingSince = now;
    this._awaiting = true;
    this._send(this._requestBytes());
  }

  // The relay's clock: its time in a Hello against the middle of the
  // request's round trip, the shortest of the last 8 round trips kept (the
  // C library's rule).
  _takeRelayTime(m, now) {
    if (m.relayTimeUs === null || !this._pending || !this._timed) return;
    if (m.instance !== 0n && this._instance !== 0n && m.instance !== this._instance) this._clock = [];
    this._clock.push({ offset: m.relayTimeUs / 1000 - (this._sentAt + now) / 2, rtt: now - this._sentAt });
    if (this._clock.length > 8) this._clock.shift();
    this._clockOffset = this._clock.reduce((a, b) => (b.rtt < a.rtt ? b : a)).offset;
  }

  // The relay's clock now in milliseconds (its origin means nothing; every
  // member of the room shares it, so poses stamped with it have an age a
  // receiver can tell), or null before a Hello told it.
  relayTime() {
    return this._clockOffset === null ? null : this._now() + this._clockOffset;
  }

  _answered(now) {
    if (this._pending) {
      this._record(true);
      if (this._timed) {
        this.rttMs = now - this._sentAt;
        this.smoothedRttMs = this.smoothedRttMs < 0 ? this.rttMs : 0.875 * this.smoothedRttMs + 0.125 * this.rttMs;
      }
    }
    this._pending = false;
    this._awaiting = false;
    this._challenged = 0;
  }

  // The Join until a Hello came, then the keep-alive Ping; both ask for the
  // room we are in.
  _requestBytes() {
    const back = this.sessionId !== 0 && this.state !== State.REFUSED;
    return buildJoin(this._admitted ? T_PING : T_JOIN,
      this._admitted || back ? this.room || this._roomAsked : this._roomAsked,
      this._name, this._session, this.token, this._resume);
  }

  _send(bytes) {
    if (this._ws.readyState === 1) {
      this._ws.send(bytes);
    } else if (this._ws.readyState === 0) {
      this._outbox.push(bytes);
    }
  }

  _receive(data) {
    const m = typeof data === 'string' ? null : parseMessage(data);
    if (!m) {
      ++this.junk;
      return;
    }
    const now = this._now();
    switch (m.type) {
      case 'challenge':
        // Over WebSocket the relay has no need to; answered as over UDP.
        if (m.nonce === this._session.nonce) {
          this._session.cookie = m.cookie;
          if (this._joined && this._awaiting && this._challenged++ < CHALLENGE_RESENDS) {
            this._proven = true;
            if (this._pending) this._record(true);
            this._pending = false;
            this._request(now, false);
          }
        } else if (m.nonce === this._list.nonce && this._list.asked) {
          this._list.cookie = m.cookie;
          this.list();
          this._list.asked = false;  // once per List: a second Challenge means it failed
        } else {
          ++this.junk;
        }
        return;
      case 'hello':
      case 'refused':
        if (m.nonce !== this._session.nonce) {
          ++this.junk;  // an answer to a request that was not ours
          return;
        }
        if (m.type === 'hello') this._takeRelayTime(m, now);
        this._answered(now);
        if (!this._joined) return;  // an answer to a request we no longer stand by
        if (m.type === 'refused') {
          this._admitted = false;
          const retrying = refusalRetryable(m.reason);
          if (retrying) {
            const again = this.state === State.RETRYING;
            this.state = State.RETRYING;
            this._retryGap = again ? Math.min(this._retryGap * 2, REFUSED_RETRY_MAX_MS) : REFUSED_RETRY_MS;
            this._nextRetry = now + this._retryGap;
          } else {
            this.state = State.REFUSED;
            this._joined = false;
            this._hadId = 0;
            this.roster = [];
            this._stopTimer();
          }
          this._emit('refused', { reason: m.reason, text: refusalText(m.reason), retrying });
          return;
        }
        this._admitted = true;
        this._session.proof = m.proof;
        if (m.secret) this._resume = { sessionId: m.sessionId, secret: m.secret };
        this._admit(m, now);
        return;
      case 'roster':
        // Pushed when the room changed: ours only while we are in that room
        // under that id, and never an answer (nothing is timed by it).
        if (m.nonce !== this._session.nonce) {
          ++this.junk;
          return;
        }
        if ((this.state === State.JOINED || this.state === State.LOST) &&
            m.sessionId === this._hadId && m.room === this.room) {
          this._takeRoster(m.roster);
        }
        return;
      case 'rooms':
        if (m.nonce !== this._list.nonce) {
          ++this.junk;
          return;
        }
        this._list.asked = false;
        this._emit('rooms', m.rooms);
        return;
      case 'pose':
        this._emit('pose', { sender: m.sender, chunk: m.chunk, payload: m.payload });
        return;
    }
  }

  // A Hello that admits us: the state, the id's story and the roster's
  // changes, each its event.
  _admit(m, now) {
    const was = this.state, before = this._hadId;
    // A relay that told another instance is another relay (one restarted
    // without its state): its ids mean nothing of the old one's, and the
    // roster starts over. Without one, another proof is another session.
    const otherRelay = m.instance !== 0n && this._instance !== 0n && m.instance !== this._instance;
    const otherSession = otherRelay || m.sessionId !== before ||
      (m.instance === 0n && m.proof !== 0 && this._proof !== 0 && m.proof !== this._proof);
    this.state = State.JOINED;
    this.sessionId = m.sessionId;
    this.room = m.room;
    this._hadId = m.sessionId;
    if (m.instance !== 0n) this._instance = m.instance;
    if (m.proof !== 0) this._proof = m.proof;
    this._retryGap = JOIN_RETRY_SEC * 1000;
    this._nextRetry = now + KEEP_ALIVE_SEC * 1000;
    const mine = { sessionId: m.sessionId, room: m.room };
    let old = this.roster;
    if (otherRelay) {
      for (const r of old) this._emit('memberleft', r);
      old = [];
    }
    if (before === 0 || !otherSession) {
      if (was !== State.JOINED) this._emit('joined', mine);
    } else {
      // Forgotten while we kept asking in time: with a player's token the
      // likeliest cause is another client of that player taking the seat.
      const seat = this._player !== 0n && was === State.JOINED && !otherRelay;
      this._emit(seat ? 'seattaken' : 'readmitted', { ...mine, previousId: before });
    }
    if (this._proven) this._emit('verified');
    this._proven = false;
    this.roster = m.roster;
    this._emit('hello', { sessionId: m.sessionId, room: m.room, roster: m.roster });
    this._takeRoster(m.roster, old);
  }

  // The room's members as a Hello or a pushed roster has them: who left and
  // who came, each its event. A member is its id and its name: an id that
  // now names someone else is one member gone and another come, never a
  // ghost with a wrong name.
  _takeRoster(roster, old = this.roster) {
    this.roster = roster;
    const has = (rows, x) => rows.some((r) => r.sessionId === x.sessionId && r.name === x.name);
    for (const r of old) if (!has(roster, r)) this._emit('memberleft', r);
    for (const r of roster) if (!has(old, r)) this._emit('memberjoined', r);
  }

  _emit(type, value) {
    for (const fn of this._handlers.get(type) ?? []) fn(value);
  }

  _startTimer() {
    if (this._useTimers && this._timer === null) this._timer = setInterval(() => this.tick(), 50);
  }
  _stopTimer() {
    if (this._timer !== null) clearInterval(this._timer);
    this._timer = null;
  }
}

// Smooth ghosts: each member's last 32 poses, drawn `delay` ms behind on
// the sender's timeline, blended by `blend(a, b, t)` (t in [0, 1] between
// them, above 1 carried on past b, at most `maxExtrapolate` ms), then held;
// the same rules as the C library's tarnwick_ghosts and the C# client's
// GhostBuffer. Each pose's `stamp` is its send time on the sender's clock
// (ms, put in the pose by the game; null: none, and the arrival stands
// in); the sender's clock is mapped onto ours by the fastest arrival held,
// so network jitter does not show. A pose older than the newest held (one
// overtaken on the way) is dropped and counted.
const GHOST_SAMPLES = 32;

export class GhostBuffer {
  constructor({ delay = 100, maxExtrapolate = 50, blend } = {}) {
    if (typeof blend !== 'function') throw new TypeError('tarnwick: GhostBuffer needs a blend(a, b, t)');
    this.delay = delay;
    this.maxExtrapolate = maxExtrapolate;
    this._blend = blend;
    this._ghosts = new Map();
  }

  // Member `id`'s pose, sent at `stamp` (ms on its clock, or null) and
  // arrived at `arrived` (ms on ours): true taken, false dropped.
  push(id, pose, stamp, arrived) {
    let g = this._ghosts.get(id);
    if (!g) {
      g = { stamped: false, offset: 0, samples: [], poses: 0, dropped: 0 };
      this._ghosts.set(id, g);
    }
    const stamped = stamp !== null && stamp !== undefined && stamp >= 0 && Number.isFinite(stamp);
    if (g.samples.length > 0 && stamped !== g.stamped) g.samples.length = 0;
    g.stamped = stamped;
    if (!stamped) stamp = arrived;
    ++g.poses;
    if (g.samples.length > 0 && stamp <= g.samples[g.samples.length - 1].stamp) {
      ++g.dropped;
      return false;
    }
    if (g.samples.length === GHOST_SAMPLES) g.samples.shift();
    g.samples.push({ stamp, arrived, pose });
    g.offset = Math.min(...g.samples.map((s) => s.arrived - s.stamp));
    return true;
  }

  // Member `id`'s ghost at `now` (ms on our clock): { pose, behind, age,
  // extrapolated, poses, dropped }, or null when nothing is held for it.
  // behind: ms the drawn moment is behind the newest pose (negative: past
  // it); age: ms since the newest pose held, as mapped onto our clock.
  draw(id, now) {
    const g = this._ghosts.get(id);
    if (!g || g.samples.length === 0) return null;
    const time = (s) => (g.stamped ? s.stamp + g.offset : s.arrived);
    const r = now - this.delay;
    const n = g.samples.length, last = g.samples[n - 1], newest = time(last);
    let pose, extrapolated = false;
    if (n === 1 || r <= time(g.samples[0])) {
      pose = r <= time(g.samples[0]) ? g.samples[0].pose : last.pose;
      extrapolated = r > newest;
    } else if (r <= newest) {
      let i = n - 2;
      while (i > 0 && time(g.samples[i]) > r) --i;
      const t0 = time(g.samples[i]), t1 = time(g.samples[i + 1]);
      pose = this._blend(g.samples[i].pose, g.samples[i + 1].pose, t1 > t0 ? (r - t0) / (t1 - t0) : 1);
    } else {
      const before = time(g.samples[n - 2]);
      const until = Math.min(r, newest + this.maxExtrapolate);
      const t = newest > before ? 1 + (until - newest) / (newest - before) : 1;
      pose = this._blend(g.samples[n - 2].pose, last.pose, t);
      extrapolated = true;
    }
    return { pose, behind: newest - r, age: now - newest, extrapolated, poses: g.poses, dropped: g.dropped };
  }

  // Forgets a member ('memberleft').
  forget(id) {
    this._ghosts.delete(id);
  }
}

// SPDX-License-Identifier: MIT
// Every player a ghost on a canvas: yours moves with the arrow keys (or on
// a path of its own with ?auto); every other member of the room, browser
// or native, is drawn smoothly 100 ms behind its poses (the client's
// GhostBuffer), with its name and, small beside it, how far behind it is
// drawn and the share of its poses lost. A pose is the C example's: bytes
// 4-7 x and 8-11 y, little-endian floats, in a field 200 wide and 150
// high, and bytes 12-15 the sender's clock in milliseconds (u32), which
// the buffer draws on.
import { GhostBuffer, TarnwickClient } from '../../clients/js/tarnwick.js';

const query = new URLSearchParams(location.search);
const relayUrl = query.get('relay') ?? `ws://${location.hostname || '127.0.0.1'}:40002/`;
const room = query.get('room') ?? '';
const name = query.get('name') ?? `web${Math.floor(Math.random() * 1000)}`;
const auto = query.has('auto');

const WIDTH = 200, HEIGHT = 150;
const canvas = document.getElementById('field');
const ctx = canvas.getContext('2d');
const status = document.getElementById('status');
const scale = canvas.width / WIDTH;

// Also read by the browser test. `heard`: everyone this page heard, kept
// after they leave (`others` is who is in the room now).
const state = {
  sessionId: 0, room: '', refused: '', others: new Map(), heard: new Map(), sent: 0,
  reconnects: 0, closes: 0,
};
window.tarnwickGhosts = state;

const me = { x: 20 + Math.random() * 160, y: 20 + Math.random() * 110 };
const keys = new Set();
addEventListener('keydown', (e) => { keys.add(e.key); if (e.key.startsWith('Arrow')) e.preventDefault(); });
addEventListener('keyup', (e) => keys.delete(e.key));

const relay = new TarnwickClient(relayUrl);
const ghosts = new GhostBuffer({
  delay: 100,
  maxExtrapolate: 100,
  blend: (a, b, t) => ({ x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t }),
});
const SEND_MS = 1000 / 60;
let lastAsk = 0;
relay.on('hello', (h) => {
  state.sessionId = h.sessionId;
  state.room = h.room;
  for (const m of h.roster) other(m.sessionId).name = m.name;
  status.textContent = `${name}: session ${h.sessionId} in room ${h.room}, ${h.roster.length} other(s)`;
});
relay.on('pose', (p) => {
  if (p.payload.length < 12) return;
  const view = new DataView(p.payload.buffer, p.payload.byteOffset, p.payload.byteLength);
  const g = other(p.sender);
  const at = { x: view.getFloat32(4, true), y: view.getFloat32(8, true) };
  const stamp = p.payload.length >= 16 ? view.getUint32(12, true) : null;
  g.x = at.x;
  g.y = at.y;
  g.poses += 1;
  g.seen = performance.now();
  state.heard.set(p.sender, { name: g.name, poses: g.poses });
  // Loss, from the gaps between the sender's stamps (it sends at 60 Hz).
  if (stamp !== null && g.stamp !== null && stamp > g.stamp) {
    g.lost += Math.max(0, Math.round((stamp - g.stamp) / SEND_MS) - 1);
  }
  if (stamp !== null) g.stamp = stamp;
  ghosts.push(p.sender, at, stamp, g.seen);
  // Someone the last roster did not list: a fresh one, at most twice a second.
  if (!g.name && performance.now() - lastAsk > 500) {
    lastAsk = performance.now();
    relay.ping();
  }
});
relay.on('refused', (r) => {
  state.refused = r.text;
  status.textContent = `refused: ${r.text}`;
});
relay.on('lost', () => { status.textContent = 'the relay does not answer; still trying'; });
// A dropped connection is opened again by the client, which takes the
// session back: the same id, room and ghosts.
relay.on('close', () => { state.closes += 1; });
relay.on('reconnecting', (r) => {
  state.reconnects += 1;
  status.textContent = `connection lost; trying again in ${(r.delayMs / 1000).toFixed(1)} s`;
});
// Another relay (one restarted without its players): a new id, and the
// ghosts start over.
relay.on('readmitted', () => {
  for (const id of state.others.keys()) ghosts.forget(id);
  state.others.clear();
});
relay.on('memberleft', (m) => {
  state.others.delete(m.sessionId);
  ghosts.forget(m.sessionId);
});
relay.join(room, name);

function other(id) {
  let g = state.others.get(id);
  if (!g) {
    g = { name: '', x: 0, y: 0, poses: 0, seen: 0, stamp: null, lost: 0 };
    state.others.set(id, g);
  }
  return g;
}

function hue(id) { return (id * 137) % 360; }

function drawGhost(x, y, color, label, note = '') {
  // Kept on the canvas, its name too.
  const px = Math.max(20, Math.min(canvas.width - 20, x * scale));
  const py = Math.max(40, Math.min(canvas.height - 18, y * scale));
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(px, py - 4, 14, Math.PI, 0);
  ctx.lineTo(px + 14, py + 14);
  for (let i = 0; i < 4; ++i) ctx.lineTo(px + 14 - (i * 2 + 1) * 3.5, py + (i % 2 ? 14 : 8));
  ctx.lineTo(px - 14, py + 14);
  ctx.closePath();
  ctx.fill();
  ctx.fillStyle = '#15171c';
  ctx.fillRect(px - 7, py - 8, 4, 5);
  ctx.fillRect(px + 3, py - 8, 4, 5);
  ctx.fillStyle = '#d8dce4';
  ctx.textAlign = 'center';
  ctx.fillText(label, px, py - 22);
  if (note) {
    ctx.fillStyle = '#8a93a3';
    ctx.font = '9px sans-serif';
    ctx.fillText(note, px, py + 26);
    ctx.font = '10px sans-serif';
  }
}

let t = 0;
const pose = new Uint8Array(16);
const poseView = new DataView(pose.buffer);
function frame() {
  t += 1 / 60;
  if (auto) {
    const phase = (state.sessionId % 7) / 7 * Math.PI * 2;
    me.x = 100 + 70 * Math.cos(t * 0.9 + phase);
    me.y = 75 + 50 * Math.sin(t * 1.3 + phase);
  } else {
    if (keys.has('ArrowLeft')) me.x -= 1.5;
    if (keys.has('ArrowRight')) me.x += 1.5;
    if (keys.has('ArrowUp')) me.y -= 1.5;
    if (keys.has('ArrowDown')) me.y += 1.5;
    me.x = Math.max(0, Math.min(WIDTH, me.x));
    me.y = Math.max(0, Math.min(HEIGHT, me.y));
  }
  if (state.sessionId !== 0) {
    poseView.setFloat32(4, me.x, true);
    poseView.setFloat32(8, me.y, true);
    poseView.setUint32(12, Math.floor(performance.now()) >>> 0, true);
    if (relay.sendPose(pose)) state.sent += 1;
  }
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const now = performance.now();
  for (const [id, g] of state.others) {
    if (g.poses === 0 || now - g.seen >= 3000) continue;
    const d = ghosts.draw(id, now);
    const at = d ? d.pose : g;
    const loss = g.poses + g.lost > 0 ? (100 * g.lost) / (g.poses + g.lost) : 0;
    const note = d ? `${Math.round(ghosts.delay + d.age)} ms · ${loss.toFixed(0)}% lost` : '';
    drawGhost(at.x, at.y, `hsl(${hue(id)} 70% 60%)`, g.name || `#${id}`, note);
  }
  drawGhost(me.x, me.y, '#f4f4f4', `${name} (you)`);
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

// SPDX-License-Identifier: MIT
// Two browser pages (examples/web, in Debian's headless Chromium) and the C
// example meet in one room of a real relay, open or verifying: each must
// see the others' poses, and a screenshot of a page must show at least two
// ghosts. Then the pages' connections drop for 3 s (a hop between them and
// the relay cuts every connection and turns new ones away): each page
// comes back by itself, with the same session id. Exit 77 (skipped) only
// where Chromium cannot start.
//
//   node meet.mjs RELAY_BIN GHOSTS_C_BIN REPO_ROOT [--verify-senders]
// CHROMIUM=PATH names another Chromium than /usr/bin/chromium (harness.mjs).
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import zlib from 'node:zlib';

import { launchChromium, startRelay } from './harness.mjs';

const [relayBin, ghostsBin, root, ...relayArgs] = process.argv.slice(2);
const ROOM = 'MEET';
const deadline = (s) => Date.now() + s * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(why) {
  console.error(`FAIL ${why}`);
  process.exitCode = 1;
}

// The example page and the client module, and nothing else of the tree.
function startPages() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = path.normalize(path.join(root, decodeURIComponent(url.pathname)));
    const allowed = [path.join(root, 'examples/web'), path.join(root, 'clients/js')];
    const target = file.endsWith(path.sep) ? path.join(file, 'index.html') : file;
    if (!allowed.some((a) => target.startsWith(a + path.sep)) || !existsSync(target)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(target)] ?? 'application/octet-stream' });
    res.end(readFileSync(target));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function runGhosts(udpPort) {
  return new Promise((resolve) => {
    const child = spawn(ghostsBin, ['127.0.0.1', String(udpPort), ROOM], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => child.kill(), 30000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

// A hop between the pages and the relay's WebSocket port that can cut
// every connection and turn new ones away for a while.
function startHop(target) {
  const sockets = new Set();
  let open = true;
  const server = net.createServer((c) => {
    if (!open) {
      c.destroy();
      return;
    }
    const up = net.connect(target, '127.0.0.1');
    const end = () => {
      c.destroy();
      up.destroy();
      sockets.delete(c);
      sockets.delete(up);
    };
    for (const s of [c, up]) {
      sockets.add(s);
      s.on('error', end);
      s.on('close', end);
    }
    c.pipe(up);
    up.pipe(c);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    cut(ms) {
      open = false;
      for (const s of sockets) s.destroy();
      setTimeout(() => { open = true; }, ms);
    },
    close() { server.close(); },
  })));
}

// What a page knows: its session, and per sender its name and poses.
function pageState(page) {
  return page.evaluate(() => {
    const s = window.tarnwickGhosts;
    if (!s) return null;
    return {
      sessionId: s.sessionId,
      room: s.room,
      refused: s.refused,
      sent: s.sent,
      reconnects: s.reconnects,
      closes: s.closes,
      others: [...s.others].map(([id, g]) => ({ id, name: g.name, poses: g.poses })),
      heard: [...(s.heard ?? new Map())].map(([id, g]) => ({ id, name: g.name, poses: g.poses })),
    };
  });
}

// --- A PNG screenshot, decoded (8-bit RGB or RGBA, not interlaced).
function decodePng(buf) {
  let at = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('an unexpected PNG');
      channels = { 2: 3, 6: 4 }[data[9]];
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? px[y * stride + x - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? px[(y - 1) * stride + x - channels] : 0;
      let p;
      switch (filter) {
        case 0: p = 0; break;
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) >> 1; break;
        default: {
          const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
      }
      px[y * stride + x] = (v + p) & 0xff;
    }
  }
  return { width, height, channels, px };
}

// Ghosts: bright blobs of at least 300 pixels (a ghost is about 900; the
// letters of a name are far smaller, the background dark).
function countGhosts({ width, height, channels, px }) {
  const bright = new Uint8Array(width * height);
  for (let i = 0; i < width * height; ++i) {
    const r = px[i * channels], g = px[i * channels + 1], b = px[i * channels + 2];
    bright[i] = r + g + b > 330 ? 1 : 0;
  }
  let ghosts = 0;
  const stack = [];
  for (let start = 0; start < bright.length; ++start) {
    if (bright[start] !== 1) continue;
    let size = 0;
    bright[start] = 2;
    stack.push(start);
    while (stack.length) {
      const i = stack.pop();
      ++size;
      const x = i % width, y = (i - x) / width;
      for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
        const nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        const j = ny * width + nx;
        if (bright[j] === 1) {
          bright[j] = 2;
          stack.push(j);
        }
      }
    }
    if (size >= 300) ++ghosts;
  }
  return ghosts;
}

async function main() {
  const browser = await launchChromium();
  const relay = await startRelay(relayBin, relayArgs);
  const pages = await startPages();
  const hop = await startHop(relay.ws);
  const mode = relayArgs.includes('--verify-senders') ? 'verifying' : 'open';
  try {
    const base = `http://127.0.0.1:${pages.address().port}/examples/web/`;
    const relayUrl = `ws://127.0.0.1:${hop.port}/`;
    const context = await browser.newContext({ viewport: { width: 700, height: 600 } });
    const tabs = [];
    for (const name of ['web1', 'web2']) {
      const page = await context.newPage();
      page.on('pageerror', (e) => fail(`${name}: ${e.message}`));
      await page.goto(`${base}?relay=${encodeURIComponent(relayUrl)}&room=${ROOM}&name=${name}&auto`);
      tabs.push({ name, page });
    }
    // Both pages in, each hearing the other.
    const ids = {};
    let until = deadline(10);
    for (;;) {
      const states = await Promise.all(tabs.map((t) => pageState(t.page)));
      states.forEach((s, i) => { if (s) ids[tabs[i].name] = s.sessionId; });
      const hearing = states.every((s, i) => s && s.sessionId !== 0 &&
        s.others.some((o) => o.id === states[1 - i]?.sessionId && o.poses > 10));
      if (hearing) break;
      if (Date.now() > until) throw new Error(`the pages did not meet: ${JSON.stringify(states)}`);
      await sleep(100);
    }
    // The C example's two players join the same room while the pages play.
    const ghosts = await runGhosts(relay.udp);
    process.stdout.write(ghosts.out);
    if (ghosts.code !== 0) fail(`the C example exited ${ghosts.code}`);
    for (const m of ghosts.out.matchAll(/saw (\d+) (?:poses )?from \w+ \(session \d+\), (\d+) in all/g)) {
      if (Number(m[2]) < Number(m[1]) + 30) fail(`a native player heard no browser: ${m[0]}`);
    }
    if ([...ghosts.out.matchAll(/ in all/g)].length !== 2) fail('the C example did not report both players');
    // Each page heard both native players, by name, and the other page (the
    // natives have left by now, and the pushed roster said so at once).
    until = deadline(5);
    for (const t of tabs) {
      let s;
      for (;;) {
        s = await pageState(t.page);
        const named = (n) => s.heard.some((o) => o.name === n && o.poses > 20);
        if (named('alice') && named('bob') && named(t.name === 'web1' ? 'web2' : 'web1')) break;
        if (Date.now() > until) {
          fail(`${t.name} did not hear every other player by name: ${JSON.stringify(s.heard)}`);
          break;
        }
        await sleep(100);
      }
      console.log(`${mode}: ${t.name} (session ${s.sessionId}) heard ` +
        s.heard.map((o) => `${o.name || '#' + o.id} ${o.poses}`).join(', '));
    }
    // A look at a page: at least two ghosts drawn (its own and web2's).
    let seen = 0;
    until = deadline(3);
    while (seen < 2 && Date.now() < until) {
      const shot = await tabs[0].page.locator('#field').screenshot();
      seen = countGhosts(decodePng(shot));
      // TARNWICK_SCREENSHOT=FILE keeps the last one, for a person to look at.
      if (process.env.TARNWICK_SCREENSHOT) writeFileSync(process.env.TARNWICK_SCREENSHOT, shot);
      if (seen < 2) await sleep(100);
    }
    console.log(`${mode}: the screenshot shows ${seen} ghost(s)`);
    if (seen < 2) fail('the screenshot shows fewer than two ghosts');

    // The connections drop for 3 s: each page comes back by itself, under
    // the same id, and hears the other again.
    const before = await Promise.all(tabs.map((t) => pageState(t.page)));
    const heard = before.map((s) => s.others.find((o) => o.id === before[1 - before.indexOf(s)].sessionId)?.poses ?? 0);
    const cutAt = Date.now();
    hop.cut(3000);
    until = deadline(15);
    for (;;) {
      const states = await Promise.all(tabs.map((t) => pageState(t.page)));
      const back = states.every((s, i) => s.closes >= 1 && s.sessionId === before[i].sessionId &&
        (s.others.find((o) => o.id === before[1 - i].sessionId)?.poses ?? 0) > heard[i] + 30);
      if (back) {
        console.log(`${mode}: the pages came back ${((Date.now() - cutAt) / 1000).toFixed(1)} s after ` +
          `a 3 s cut, as sessions ${states.map((s) => s.sessionId).join(' and ')} ` +
          `(${states.map((s) => s.reconnects).join(' and ')} tries)`);
        break;
      }
      if (Date.now() > until) {
        fail(`the pages did not come back with their ids: ${JSON.stringify(states.map((s) => ({
          id: s.sessionId, was: before[states.indexOf(s)].sessionId, closes: s.closes, tries: s.reconnects })))}`);
        break;
      }
      await sleep(100);
    }
    await context.close();
  } catch (e) {
    fail(e.message);
    console.error(relay.log());
  } finally {
    await browser.close();
    pages.close();
    hop.close();
    relay.child.kill('SIGTERM');
    const code = await new Promise((r) => relay.child.on('exit', (c) => r(c)));
    if (code !== 0) fail(`the relay exited ${code}:\n${relay.log()}`);
  }
}

await main();

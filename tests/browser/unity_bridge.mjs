// SPDX-License-Identifier: MIT
// The Unity WebGL bridge's JavaScript side (clients/unity/Runtime/Plugins/
// WebGL/TarnwickBridge.jslib) in Debian's headless Chromium, as a WebGL
// build runs it: the functions Unity's C# calls, over the JavaScript
// client, against a real relay's WebSocket door. A page with what
// Emscripten gives a .jslib (its heap, UTF8ToString, mergeInto) plays
// Unity's part: two players join one room; what one sends the other
// reads back as the bridge's event records, byte for byte, as
// BrowserRelayClient would. Exit 77 (skipped) only where Chromium cannot
// start.
//
//   node unity_bridge.mjs RELAY_BIN REPO_ROOT
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launchChromium, startRelay } from './harness.mjs';

const [relayBin, root] = process.argv.slice(2);

// What Emscripten gives a .jslib, in a page: the heap, the string helpers,
// mergeInto; then the bridge, then the JavaScript client as the
// documentation says a WebGL page loads it.
const harness = `<!doctype html><meta charset="utf-8"><script>
  var LibraryManager = { library: {} };
  function mergeInto(target, source) { Object.assign(target, source); }
  function autoAddDeps() {}
  var HEAPU8 = new Uint8Array(1 << 16);
  var heapTop = 1024;  // (not "top": that is the window's)
  function UTF8ToString(p) { let e = p; while (HEAPU8[e]) ++e; return new TextDecoder().decode(HEAPU8.subarray(p, e)); }
  function allocString(s) { const b = new TextEncoder().encode(s); const p = heapTop; HEAPU8.set(b, p); HEAPU8[p + b.length] = 0; heapTop += b.length + 1; return p; }
  function alloc(n) { const p = heapTop; heapTop += n; return p; }
</script>
<script src="/bridge.jslib"></script>
<script>window.tarnwick = LibraryManager.library.$tarnwick; Object.assign(window, LibraryManager.library);</script>
<script type="module">
  import { TarnwickClient } from '/tarnwick.js';
  window.TarnwickClient = TarnwickClient;
  window.ready = true;
</script>`;

function startPages() {
  const server = http.createServer((req, res) => {
    const files = {
      '/harness.html': ['text/html', harness],
      '/bridge.jslib': ['text/javascript',
        readFileSync(path.join(root, 'clients/unity/Runtime/Plugins/WebGL/TarnwickBridge.jslib'))],
      '/tarnwick.js': ['text/javascript', readFileSync(path.join(root, 'clients/js/tarnwick.js'))],
    };
    const f = files[new URL(req.url, 'http://x').pathname];
    if (!f) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': f[0] });
    res.end(f[1]);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const browser = await launchChromium();
const relay = await startRelay(relayBin, ['--status-interval', '0']);
const pages = await startPages();
let failed = false;
try {
  const page = await browser.newPage();
  page.on('console', (m) => { if (process.env.DEBUG) console.log('page:', m.text()); });
  page.on('pageerror', (e) => console.log('page error:', e.message));
  await page.goto(`http://127.0.0.1:${pages.address().port}/harness.html`);
  await page.waitForFunction(() => window.ready === true);
  const got = await page.evaluate(async (url) => {
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const RECORD = 42 + 3200;
    const buf = alloc(RECORD);
    const read = (h) => {  // the records BrowserRelayClient reads, decoded
      const out = [];
      for (let type; (type = TarnwickBridgePoll(h, buf, RECORD)) !== 0;) {
        const v = new DataView(HEAPU8.buffer, buf, RECORD);
        out.push({
          type, id: v.getUint32(0, true), state: HEAPU8[buf + 8],
          room: new TextDecoder().decode(HEAPU8.subarray(buf + 12, buf + 12 + HEAPU8[buf + 11])),
          name: new TextDecoder().decode(HEAPU8.subarray(buf + 21, buf + 21 + HEAPU8[buf + 20])),
          payload: Array.from(HEAPU8.subarray(buf + 42, buf + 42 + v.getUint16(40, true))),
        });
      }
      return out;
    };
    const pose = alloc(20);
    for (let i = 0; i < 20; ++i) HEAPU8[pose + i] = i;
    const a = TarnwickBridgeOpen(allocString(url)), b = TarnwickBridgeOpen(allocString(url));
    const early = TarnwickBridgeSendPose(a, pose, 20);
    TarnwickBridgeJoin(a, allocString('uniweb'), allocString('ann'));
    const events = { a: [], b: [] };
    for (let i = 0; i < 100 && TarnwickBridgeState(a) !== 2; ++i) { await wait(20); events.a.push(...read(a)); }
    TarnwickBridgeJoin(b, allocString('UNIWEB'), allocString('bob'));
    for (let i = 0; i < 100 && TarnwickBridgeState(b) !== 2; ++i) { await wait(20); events.b.push(...read(b)); }
    let sent = 0;
    for (let i = 0; i < 10; ++i) { sent += TarnwickBridgeSendPose(a, pose, 20); await wait(20); }
    await wait(200);
    events.a.push(...read(a));
    events.b.push(...read(b));
    const ids = { a: TarnwickBridgeSession(a), b: TarnwickBridgeSession(b) };
    TarnwickBridgeLeave(a);
    await wait(300);
    events.b.push(...read(b));
    TarnwickBridgeClose(a);
    TarnwickBridgeClose(b);
    return { early, sent, ids, events, noClient: TarnwickBridgeState(99) };
  }, `ws://127.0.0.1:${relay.ws}/`);
  const check = (ok, what) => {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    if (!ok) failed = true;
  };
  const { a, b } = got.events;
  check(got.early === 0, 'a pose before the Hello is not sent (SendPose false)');
  check(a.some((e) => e.type === 6 && e.id === got.ids.a && e.room === 'UNIWEB' && e.state === 2),
    `ann: Joined as ${got.ids.a} in UNIWEB`);
  check(b.some((e) => e.type === 6 && e.id === got.ids.b && e.room === 'UNIWEB'), `bob: Joined as ${got.ids.b}`);
  check(b.some((e) => e.type === 8 && e.id === got.ids.a && e.name === 'ann'), 'bob: MemberJoined ann');
  check(a.some((e) => e.type === 8 && e.id === got.ids.b && e.name === 'bob'),
    'ann: MemberJoined bob (a pushed roster)');
  const poses = b.filter((e) => e.type === 2 && e.id === got.ids.a);
  const want = [got.ids.a & 255, (got.ids.a >> 8) & 255, (got.ids.a >> 16) & 255, got.ids.a >>> 24,
    ...Array.from({ length: 16 }, (_, i) => i + 4)];
  check(got.sent === 10 && poses.length === 10, `bob heard ${poses.length} of ann's ${got.sent} poses`);
  check(poses.every((e) => JSON.stringify(e.payload) === JSON.stringify(want)),
    'each pose byte for byte, ann\'s id stamped in');
  check(b.some((e) => e.type === 9 && e.id === got.ids.a && e.name === 'ann'), 'bob: MemberLeft ann at her leave');
  check(got.noClient === 0, 'an unknown handle is idle');
} finally {
  await browser.close();
  pages.close();
  relay.child.kill();
}
process.exit(failed ? 1 : 0);

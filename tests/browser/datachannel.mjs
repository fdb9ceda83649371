// SPDX-License-Identifier: MIT
// The browsers' datagram door's layers against Debian's Chromium: a page
// opens an unordered data channel without retransmissions to
// webrtc_echo_server (ICE-lite STUN, DTLS, SCTP and DCEP as the door has
// them), the offer and answer passed by this script, and sends 50
// messages, up to 1,100 bytes; the echoes must come back whole.
//   node datachannel.mjs BUILD/tests/webrtc_echo_server
import { spawn } from 'node:child_process';
import { launchChromium } from './harness.mjs';

const [serverBin] = process.argv.slice(2);
const server = spawn(serverBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
let out = '';
server.stdout.on('data', (d) => { out += d; });
const waitFor = async (re, ms) => {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const m = out.match(re);
    if (m) return m;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no ${re} from the echo server:\n${out}`);
};
let failed = false;
// Loopback is where the echo server is; Chromium leaves it out of ICE by
// default.
const browser = await launchChromium(['--allow-loopback-in-peer-connection']);
try {
  await waitFor(/ready (\d+)/, 5000);
  const page = await browser.newPage();
  await page.goto('about:blank');
  const offer = await page.evaluate(async () => {
    window.pc = new RTCPeerConnection();
    window.dc = pc.createDataChannel('tarnwick', { ordered: false, maxRetransmits: 0 });
    dc.binaryType = 'arraybuffer';
    const o = await pc.createOffer();
    await pc.setLocalDescription(o);
    return o.sdp;
  });
  server.stdin.write(offer.replace(/\r\n/g, '\n') + '.\n');
  const answer = (await waitFor(/(v=0[\s\S]*?)\.\n/, 5000))[1];
  const result = await page.evaluate(async (sdp) => {
    await pc.setRemoteDescription({ type: 'answer', sdp });
    await new Promise((resolve, reject) => {
      dc.onopen = resolve;
      setTimeout(() => reject(new Error(`no open: ice ${pc.iceConnectionState}, ` +
        `dtls ${pc.sctp?.transport?.state}, channel ${dc.readyState}`)), 10000);
    });
    const got = [];
    dc.onmessage = (e) => got.push(new Uint8Array(e.data));
    for (let i = 0; i < 50; ++i) {
      const m = new Uint8Array(i === 49 ? 1100 : 20 + i).fill(i);
      dc.send(m);
      await new Promise((r) => setTimeout(r, 10));
    }
    const until = Date.now() + 3000;
    while (got.length < 50 && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    return {
      got: got.length,
      whole: got.every((m) => m.length === (m[0] === 49 ? 1100 : 20 + m[0]) && m.every((b) => b === m[0])),
      ordered: dc.ordered,
      retransmits: dc.maxRetransmits,
    };
  }, answer);
  const ok = result.got >= 49 && result.whole && !result.ordered && result.retransmits === 0;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${result.got} of 50 echoed over an unordered channel ` +
    `without retransmissions, whole: ${result.whole}`);
  failed = !ok;
} catch (e) {
  console.log(`FAIL ${e.message}`);
  failed = true;
} finally {
  await browser.close();
  server.kill();
}
process.exit(failed ? 1 : 0);

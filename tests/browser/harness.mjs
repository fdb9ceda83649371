// SPDX-License-Identifier: MIT
// What the browser tests share: Debian's Chromium through playwright-core
// (exit 77, skipped, where it cannot start) and a relay with a WebSocket
// door on ports the kernel picks.
import { spawn } from 'node:child_process';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function launchChromium(args = []) {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    console.error('playwright-core is not installed: make test installs it (npm ci in tests/browser)');
    process.exit(1);
  }
  // CHROMIUM=PATH names another Chromium than /usr/bin/chromium.
  const exe = process.env.CHROMIUM ?? '/usr/bin/chromium';
  try {
    return await chromium.launch({ executablePath: exe, headless: true, timeout: 30000, args });
  } catch (e) {
    console.log(`SKIP Chromium cannot start here (${exe}): ${String(e.message).split('\n')[0]}`);
    process.exit(77);
  }
}

// Both ports come from its listening lines.
export async function startRelay(relayBin, args = []) {
  const child = spawn(relayBin, ['--port', '0', '--websocket', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const until = Date.now() + 5000;
  while (Date.now() < until) {
    const udp = out.match(/listening on UDP (\d+)/);
    const ws = out.match(/listening on TCP (\d+) .*for WebSocket/);
    if (udp && ws) return { child, udp: Number(udp[1]), ws: Number(ws[1]), log: () => out };
    await sleep(20);
  }
  child.kill();
  throw new Error(`the relay did not start:\n${out}`);
}

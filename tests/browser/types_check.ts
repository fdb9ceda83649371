// SPDX-License-Identifier: MIT
// The client's declarations as a TypeScript game uses them: tsc --strict
// must accept this (and reject what the comments say it rejects).
import {
  TarnwickClient, Refused, State, refusalText, type HelloEvent, type PoseEvent, type StateName,
} from '../../clients/js/tarnwick.js';

const relay = new TarnwickClient('wss://relay.example:40002/', { token: new Uint8Array(38) });
relay.on('hello', (h: HelloEvent) => {
  const names: string[] = h.roster.map((m) => m.name);
  const id: number = h.sessionId;
  console.log(id, h.room, names);
});
relay.on('pose', (p: PoseEvent) => {
  const x: number = new DataView(p.payload.buffer, p.payload.byteOffset).getFloat32(4, true);
  console.log(p.sender, p.chunk, x);
});
relay.on('refused', (r) => {
  const words: string = r.text;
  if (r.reason === Refused.FULL) console.log(words, refusalText(r.reason));
});
relay.on('rooms', (rooms) => rooms.forEach((r) => console.log(r.code, r.members, r.names.join())));
relay.on('timeout', () => relay.close());
relay.on('lost', () => console.log('lost', relay.rttMs, relay.smoothedRttMs, relay.loss));
relay.on('readmitted', (r) => console.log(r.previousId, r.sessionId, r.room));
relay.on('memberjoined', (m) => console.log(m.sessionId, m.name));
const state: StateName = relay.state;
if (state === State.RETRYING) console.log('asking again');
relay.on('refused', (r) => { const again: boolean = r.retrying; console.log(again); });
relay.on('close', (c) => console.log(c.code, c.reason));
relay.join('AB12', 'alice');
relay.sendPose(new Uint8Array(12), { chunk: false });
relay.list();
relay.ping();
relay.leave();
// @ts-expect-error: no such event
relay.on('hullo', () => {});
// @ts-expect-error: a pose is bytes
relay.sendPose('not bytes');

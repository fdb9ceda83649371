// SPDX-License-Identifier: MIT
// The WebGL build's way to a relay: Unity's C# (BrowserRelayClient) calls
// these, and they drive the JavaScript client (clients/js/tarnwick.js,
// which the page loads and puts at window.TarnwickClient) over WebSocket.
// Events wait here in a queue until C# polls them; each is written into
// the caller's buffer as one record:
//   0 session id (u32), 4 previous id (u32), 8 state, 9 reason, 10 chunk,
//   11 room length, 12 room (8), 20 name length, 21 name (16),
//   40 payload length (u16), 42 payload (up to 3200)
// Numbers are the C library's: event types, states and reasons.
var TarnwickBridge = {
  $tarnwick: {
    clients: [],
    events: { hello: 1, pose: 2, rooms: 3, refused: 4, lost: 5, joined: 6, readmitted: 7,
              memberjoined: 8, memberleft: 9, verified: 10, seattaken: 11 },
    states: { idle: 0, joining: 1, joined: 2, retrying: 3, refused: 4, lost: 5 },
    record: 42 + 3200,
  },

  // A client for the relay at the WebSocket address `url`: its handle (0:
  // the page has not loaded the JavaScript client).
  TarnwickBridgeOpen: function (urlPtr) {
    var Client = window.TarnwickClient;
    if (!Client) return 0;
    var c = { client: new Client(UTF8ToString(urlPtr)), queue: [] };
    Object.keys(tarnwick.events).forEach(function (name) {
      c.client.on(name, function (v) { c.queue.push({ type: tarnwick.events[name], v: v || {} }); });
    });
    tarnwick.clients.push(c);
    return tarnwick.clients.length;
  },

  TarnwickBridgeJoin: function (h, roomPtr, namePtr) {
    var c = tarnwick.clients[h - 1];
    if (c) c.client.join(UTF8ToString(roomPtr), UTF8ToString(namePtr));
  },

  // 1 sent, 0 not (not joined yet).
  TarnwickBridgeSendPose: function (h, ptr, len) {
    var c = tarnwick.clients[h - 1];
    return c && c.client.sendPose(HEAPU8.slice(ptr, ptr + len)) ? 1 : 0;
  },

  TarnwickBridgeLeave: function (h) {
    var c = tarnwick.clients[h - 1];
    if (c) c.client.leave();
  },

  TarnwickBridgeClose: function (h) {
    var c = tarnwick.clients[h - 1];
    if (c) c.client.close();
    tarnwick.clients[h - 1] = null;
  },

  TarnwickBridgeState: function (h) {
    var c = tarnwick.clients[h - 1];
    return c ? tarnwick.states[c.client.state] : 0;
  },

  TarnwickBridgeSession: function (h) {
    var c = tarnwick.clients[h - 1];
    return c ? c.client.sessionId >>> 0 : 0;
  },

  // The next event into buf (cap bytes): its type, or 0 when none waits.
  TarnwickBridgePoll: function (h, buf, cap) {
    var c = tarnwick.clients[h - 1];
    if (!c || c.queue.length === 0 || cap < tarnwick.record) return 0;
    var e = c.queue.shift(), v = e.v;
    HEAPU8.fill(0, buf, buf + 42);
    var view = new DataView(HEAPU8.buffer, buf, tarnwick.record);
    var id = e.type === 2 ? v.sender : e.type === 4 ? 0 : v.sessionId;
    view.setUint32(0, (id || 0) >>> 0, true);
    view.setUint32(4, (v.previousId || 0) >>> 0, true);
    HEAPU8[buf + 8] = tarnwick.states[c.client.state];
    HEAPU8[buf + 9] = e.type === 4 ? v.reason : 0;
    HEAPU8[buf + 10] = v.chunk ? 1 : 0;
    var room = new TextEncoder().encode(v.room || '').slice(0, 8);
    HEAPU8[buf + 11] = room.length;
    HEAPU8.set(room, buf + 12);
    var name = new TextEncoder().encode(v.name || '').slice(0, 16);
    HEAPU8[buf + 20] = name.length;
    HEAPU8.set(name, buf + 21);
    var payload = v.payload ? v.payload.subarray(0, 3200) : new Uint8Array(0);
    view.setUint16(40, payload.length, true);
    HEAPU8.set(payload, buf + 42);
    return e.type;
  },
};

autoAddDeps(TarnwickBridge, '$tarnwick');
mergeInto(LibraryManager.library, TarnwickBridge);

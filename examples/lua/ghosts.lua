-- SPDX-License-Identifier: MIT
-- Two players in one process over the C library, with LuaJIT's FFI (LOVE
-- and other LuaJIT engines load it the same way):
--   luajit ghosts.lua [HOST [PORT [ROOM]]]
-- Alice joins ROOM (or a fresh room), Bob joins hers; run another example
-- with the same ROOM and all four players meet.
-- TARNWICK_JOIN_KEY ("ID HEX") mints each player a join token, for a relay
-- started with --join-keys.
-- TARNWICK_CLIENT_LIB names the library when it is not installed
-- (default: libtarnwick-client.so.1, or libtarnwick-client.dll on Windows,
-- from the system's library path).
-- Exits 0 when both saw each other's poses with the right ids.
local ffi = require("ffi")

ffi.cdef[[
typedef struct tarnwick_client tarnwick_client;
typedef struct tarnwick_member { uint32_t session_id; char name[17]; uint8_t name_len; } tarnwick_member;
typedef struct tarnwick_room_info { char code[9]; uint32_t members; int shown; char names[4][17]; } tarnwick_room_info;
typedef struct tarnwick_event {
  int type; uint32_t session_id; const uint8_t* data; size_t size; int chunk;
  char room[9]; int roster_count; tarnwick_member roster[32];
  int room_count; tarnwick_room_info rooms[16];
  int reason;
} tarnwick_event;
const char* tarnwick_strerror(int code);
const char* tarnwick_refusal_text(int reason);
int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port);
int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name);
int tarnwick_token_mint(uint8_t* out, const uint8_t* key, uint8_t key_id, uint32_t expires,
                        const char* room, uint64_t player);
int tarnwick_client_set_token(tarnwick_client* c, const uint8_t* token, size_t size);
int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size);
int tarnwick_client_list(tarnwick_client* c);
int tarnwick_client_leave(tarnwick_client* c);
uint32_t tarnwick_client_session(const tarnwick_client* c);
int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev);
int tarnwick_client_wait(tarnwick_client* c, int timeout_ms);
void tarnwick_client_close(tarnwick_client* c);
int poll(void* fds, unsigned long nfds, int timeout);
void Sleep(uint32_t ms);
]]

local EVENT_HELLO, EVENT_POSE, EVENT_REFUSED, EVENT_TIMEOUT = 1, 2, 4, 5
local lib = ffi.load(os.getenv("TARNWICK_CLIENT_LIB") or
                     (ffi.os == "Windows" and "libtarnwick-client.dll" or "libtarnwick-client.so.1"))

local host = arg[1] or "127.0.0.1"
local port = tonumber(arg[2] or "40001")
local room = arg[3]

local function sleep_ms(ms)
  if ffi.os == "Windows" then ffi.C.Sleep(ms) else ffi.C.poll(nil, 0, ms) end
end

local function open(name)
  local out = ffi.new("tarnwick_client*[1]")
  local rc = lib.tarnwick_client_open(out, host, port)
  assert(rc == 0, ffi.string(lib.tarnwick_strerror(rc)))
  return { name = name, client = ffi.gc(out[0], lib.tarnwick_client_close), id = 0, room = "",
           seen = 0, from_partner = 0 }
end

local ev = ffi.new("tarnwick_event")
local function handle_events(p)
  while lib.tarnwick_client_poll(p.client, ev) == 1 do
    if ev.type == EVENT_HELLO then
      p.id, p.room = ev.session_id, ffi.string(ev.room)
    elseif ev.type == EVENT_POSE then
      p.seen = p.seen + 1
      if ev.session_id == p.partner.id then p.from_partner = p.from_partner + 1 end
    elseif ev.type == EVENT_REFUSED then
      error(p.name .. ": refused: " .. ffi.string(lib.tarnwick_refusal_text(ev.reason)))
    elseif ev.type == EVENT_TIMEOUT then
      error(p.name .. ": the relay did not answer")
    end
  end
end

local pose = ffi.new("float[3]")  -- the first 4 bytes carry our session id
local function send_pose(p, x, y)
  pose[1], pose[2] = x, y
  lib.tarnwick_client_send_pose(p.client, pose, ffi.sizeof(pose))
end

local alice, bob = open("alice"), open("bob")
alice.partner, bob.partner = bob, alice

-- TARNWICK_JOIN_KEY="ID HEX", a line of a relay's --join-keys file: each
-- player gets a token, minted here as a game's backend would mint it.
local key_line = os.getenv("TARNWICK_JOIN_KEY")
if key_line and key_line ~= "" then
  local id, hex = key_line:match("^(%d+)%s+(%x+)$")
  local key = ffi.new("uint8_t[32]")
  for i = 0, 31 do key[i] = tonumber(hex:sub(2 * i + 1, 2 * i + 2), 16) end
  for player, p in ipairs({alice, bob}) do
    local token = ffi.new("uint8_t[38]")
    assert(lib.tarnwick_token_mint(token, key, tonumber(id), os.time() + 600, nil, player) == 0)
    assert(lib.tarnwick_client_set_token(p.client, token, 38) == 0)
  end
end
local rc = lib.tarnwick_client_join(alice.client, room, "alice")
assert(rc == 0, ffi.string(lib.tarnwick_strerror(rc)))
for _ = 1, 200 do
  if alice.id ~= 0 then break end
  lib.tarnwick_client_wait(alice.client, 10)
  handle_events(alice)
end
assert(alice.id ~= 0, "alice got no Hello")
lib.tarnwick_client_join(bob.client, alice.room, "bob")
print(("alice is session %d in room %s"):format(alice.id, alice.room))

for frame = 1, 120 do  -- two seconds at 60 Hz
  send_pose(alice, frame, 0)
  if bob.id ~= 0 then send_pose(bob, 0, frame) end
  sleep_ms(16)  -- the frame's sleep
  handle_events(alice)
  handle_events(bob)
end
print(("alice saw %d poses from bob (session %d), %d in all; bob saw %d from alice (session %d), %d in all"):format(
  alice.from_partner, bob.id, alice.seen, bob.from_partner, alice.id, bob.seen))
local ok = alice.from_partner >= 60 and bob.from_partner >= 60
lib.tarnwick_client_leave(alice.client)
lib.tarnwick_client_leave(bob.client)
os.exit(ok and 0 or 1)

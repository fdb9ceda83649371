-- SPDX-License-Identifier: MIT
-- Two players in one process over the C library, with LuaJIT's FFI (LOVE
-- and other LuaJIT engines load it the same way):
--   luajit ghosts.lua [HOST [PORT [ROOM [PLAYER]]]]
-- Alice joins ROOM (or a fresh room), Bob joins hers; run another example
-- with the same ROOM and all four players meet.
-- TARNWICK_JOIN_KEY ("ID HEX") mints each player a join token, for a relay
-- started with --join-keys: alice's for player id PLAYER, bob's for
-- PLAYER + 1 (default: a random PLAYER; two copies given the same one take
-- each other's seats, as two logins of one player would).
-- TARNWICK_CLIENT_LIB names the library when it is not installed
-- (default: libtarnwick-client.so.2, or libtarnwick-client.dll on Windows,
-- from the system's library path).
-- A pose is the C example's: x and y floats at bytes 4 and 8, the sender's
-- clock in milliseconds at 12; each player draws the others through the
-- library's ghost buffer, 100 ms behind.
-- Exits 0 when both saw each other's poses with the right ids.
local ffi = require("ffi")

ffi.cdef[[
typedef struct tarnwick_client tarnwick_client;
typedef struct tarnwick_event {
  uint32_t struct_size; int type; uint32_t session_id; uint32_t previous_id;
  const uint8_t* data; size_t size; int chunk; int reason; int state;
  const char* name; size_t name_len; char room[9];
} tarnwick_event;
uint32_t tarnwick_client_version(void);
const char* tarnwick_strerror(int code);
const char* tarnwick_client_last_error(const tarnwick_client* c);
const char* tarnwick_refusal_text(int reason);
int tarnwick_client_open(tarnwick_client** out, const char* host, uint16_t port);
int tarnwick_client_join(tarnwick_client* c, const char* room, const char* name);
int tarnwick_token_mint(uint8_t* out, const uint8_t* key, uint8_t key_id, uint32_t expires,
                        const char* room, uint64_t player);
int tarnwick_client_set_token(tarnwick_client* c, const uint8_t* token, size_t size);
int tarnwick_client_set_relay_key(tarnwick_client* c, const uint8_t* key);
int tarnwick_key_from_hex(const char* hex, uint8_t* out);
int tarnwick_client_sealed(const tarnwick_client* c);
int tarnwick_client_send_pose(tarnwick_client* c, const void* data, size_t size);
int tarnwick_client_list(tarnwick_client* c);
int tarnwick_client_leave(tarnwick_client* c);
uint32_t tarnwick_client_session(const tarnwick_client* c);
int tarnwick_client_poll(tarnwick_client* c, tarnwick_event* ev);
int tarnwick_client_wait(tarnwick_client* c, int timeout_ms);
void tarnwick_client_close(tarnwick_client* c);
typedef struct tarnwick_ghosts tarnwick_ghosts;
typedef struct tarnwick_ghost_info {
  double behind; double age; int extrapolated; uint32_t poses; uint32_t dropped;
} tarnwick_ghost_info;
void tarnwick_blend_floats(void* out, const void* a, const void* b, double t, size_t size, void* ctx);
int tarnwick_ghosts_create(tarnwick_ghosts** out, int members, size_t pose_size, double delay,
                           double max_extrapolate, void* blend, void* ctx);
void tarnwick_ghosts_destroy(tarnwick_ghosts* g);
int tarnwick_ghosts_push(tarnwick_ghosts* g, uint32_t id, const void* pose, size_t size,
                         double stamp, double arrived);
int tarnwick_ghosts_draw(tarnwick_ghosts* g, uint32_t id, double now, void* out,
                         tarnwick_ghost_info* info);
struct tarnwick_timespec { long tv_sec; long tv_nsec; };
int clock_gettime(int clock, struct tarnwick_timespec* t);
uint64_t GetTickCount64(void);
int poll(void* fds, unsigned long nfds, int timeout);
void Sleep(uint32_t ms);
]]

local EVENT_POSE, EVENT_REFUSED, EVENT_LOST, EVENT_JOINED, EVENT_READMITTED = 2, 4, 5, 6, 7
local STATE_REFUSED = 4
local lib = ffi.load(os.getenv("TARNWICK_CLIENT_LIB") or
                     (ffi.os == "Windows" and "libtarnwick-client.dll" or "libtarnwick-client.so.2"))
-- The record above is 2.x's: a library of another major is not this one.
assert(bit.rshift(lib.tarnwick_client_version(), 16) == 2, "libtarnwick-client is not version 2")

local host = arg[1] or "127.0.0.1"
local port = tonumber(arg[2] or "40001")
local room = arg[3]
-- Two copies started together must not draw the same player id.
local function random_player()
  local f = io.open("/dev/urandom", "rb")
  if f then
    local b = f:read(3)
    f:close()
    return b:byte(1) * 65536 + b:byte(2) * 256 + b:byte(3) + 1
  end
  math.randomseed(os.time() + math.floor(os.clock() * 1e6))
  return math.random(1, 2^24)
end
local player = tonumber(arg[4] or "") or random_player()

-- Milliseconds on a clock that never goes back.
local ts = ffi.new("struct tarnwick_timespec")
local function now_ms()
  if ffi.os == "Windows" then return tonumber(ffi.C.GetTickCount64()) end
  ffi.C.clock_gettime(1, ts)  -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) * 1000 + math.floor(tonumber(ts.tv_nsec) / 1e6)
end

local function sleep_ms(ms)
  if ffi.os == "Windows" then ffi.C.Sleep(ms) else ffi.C.poll(nil, 0, ms) end
end

local function open(name)
  local out = ffi.new("tarnwick_client*[1]")
  local rc = lib.tarnwick_client_open(out, host, port)
  assert(rc == 0, ffi.string(lib.tarnwick_client_last_error(nil)))
  -- The room's others, drawn smoothly: poses of two floats, 100 ms behind.
  local g = ffi.new("tarnwick_ghosts*[1]")
  assert(lib.tarnwick_ghosts_create(g, 32, 8, 0.1, 0.1, ffi.cast("void*", lib.tarnwick_blend_floats),
                                    nil) == 0)
  return { name = name, client = ffi.gc(out[0], lib.tarnwick_client_close), id = 0, room = "",
           seen = 0, from_partner = 0, ghosts = ffi.gc(g[0], lib.tarnwick_ghosts_destroy) }
end

local ev = ffi.new("tarnwick_event")
ev.struct_size = ffi.sizeof(ev)
local function fail(text)
  io.stderr:write(text, "\n")
  os.exit(1)
end
local function handle_events(p)
  while lib.tarnwick_client_poll(p.client, ev) == 1 do
    if ev.type == EVENT_JOINED or ev.type == EVENT_READMITTED then
      p.id, p.room = ev.session_id, ffi.string(ev.room)
    elseif ev.type == EVENT_POSE then
      p.seen = p.seen + 1
      if ev.session_id == p.partner.id then p.from_partner = p.from_partner + 1 end
      if ev.size >= 16 then
        local sent = ffi.cast("const uint32_t*", ev.data + 12)[0]
        lib.tarnwick_ghosts_push(p.ghosts, ev.session_id, ev.data + 4, 8, sent / 1000, now_ms() / 1000)
      end
    elseif ev.type == EVENT_REFUSED then
      local text = ("%s: refused by %s %d: %s"):format(p.name, host, port,
                                                     ffi.string(lib.tarnwick_refusal_text(ev.reason)))
      if ev.state == STATE_REFUSED then fail(text) end
      io.stderr:write(text, " (asking again)\n")
    elseif ev.type == EVENT_LOST then
      fail(("%s: no answer from %s %d"):format(p.name, host, port))
    end
  end
end

-- Bytes 0-3 are the relay's: it stamps our session id there for the others.
local pose = ffi.new("float[4]")
local stamp = ffi.cast("uint32_t*", pose + 3)
local function send_pose(p, x, y)
  pose[1], pose[2] = x, y
  stamp[0] = now_ms() % 4294967296
  lib.tarnwick_client_send_pose(p.client, pose, ffi.sizeof(pose))  -- nothing before a Hello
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
  for i, p in ipairs({alice, bob}) do
    local token = ffi.new("uint8_t[38]")
    assert(lib.tarnwick_token_mint(token, key, tonumber(id), os.time() + 600, nil, player + i - 1) == 0)
    assert(lib.tarnwick_client_set_token(p.client, token, 38) == 0)
  end
end
-- The relay's key, as it printed it at start (in a game: from its backend):
-- any other relay is refused. Without it, the first key shown is trusted.
local key_hex = os.getenv("TARNWICK_RELAY_KEY")
if key_hex and key_hex ~= "" then
  local key = ffi.new("uint8_t[32]")
  assert(lib.tarnwick_key_from_hex(key_hex, key) == 0, "TARNWICK_RELAY_KEY is not 64 hex digits")
  for _, p in ipairs({alice, bob}) do assert(lib.tarnwick_client_set_relay_key(p.client, key) == 0) end
end
local rc = lib.tarnwick_client_join(alice.client, room, "alice")
if rc ~= 0 then fail(ffi.string(lib.tarnwick_client_last_error(alice.client))) end
while alice.id == 0 do  -- LOST ends it after 5 s when nothing answers
  lib.tarnwick_client_wait(alice.client, 10)
  handle_events(alice)
end
lib.tarnwick_client_join(bob.client, alice.room, "bob")
print(("alice is session %d in room %s%s"):format(alice.id, alice.room,
  lib.tarnwick_client_sealed(alice.client) == 1 and " (sealed)" or ""))

for frame = 1, 120 do  -- two seconds at 60 Hz
  send_pose(alice, frame, 0)
  if bob.id ~= 0 then send_pose(bob, 0, frame) end
  sleep_ms(16)  -- the frame's sleep
  handle_events(alice)
  handle_events(bob)
end
local at, info = ffi.new("float[2]"), ffi.new("tarnwick_ghost_info")
if lib.tarnwick_ghosts_draw(alice.ghosts, bob.id, now_ms() / 1000, at, info) == 1 then
  print(("alice draws bob's ghost at (%.1f, %.1f), %.0f ms behind his newest pose"):format(
    at[0], at[1], info.behind * 1000))
end
print(("alice saw %d poses from bob (session %d), %d in all; bob saw %d from alice (session %d), %d in all"):format(
  alice.from_partner, bob.id, alice.seen, bob.from_partner, alice.id, bob.seen))
local ok = alice.from_partner >= 60 and bob.from_partner >= 60
lib.tarnwick_client_leave(alice.client)
lib.tarnwick_client_leave(bob.client)
os.exit(ok and 0 or 1)

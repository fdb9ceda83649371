// SPDX-License-Identifier: MIT
// tarnwick client for C#: one file, managed code only (System.Net.Sockets),
// C# 6 against .NET Standard 2.0, so it drops into Unity, Godot's C#,
// BepInEx mods and plain .NET on Windows, Linux and macOS.
//
// The model is a game loop's: nothing blocks but the constructor, which
// may look a host name up. Call Poll once a frame until it returns false
// and handle each event; Poll also sends the keep-alive Ping every 2 s
// while joined, asks again after a refusal that may pass, and reports Lost
// when a Join or Ping has had no Hello for 5 s. State says where the
// client stands (the same machine as the C library's, in
// docs/clients.md). It answers a relay's Challenge by itself, and believes
// only answers that carry its own random nonce. A steady frame loop makes
// no garbage: poses go from caller's buffers, and events are one reused
// instance. One client is one UDP socket, connected to the relay so the
// system drops datagrams from anyone else; it is not thread-safe.
// The wire format is in docs/protocol.md.
using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Tarnwick
{
    // The same values as the C library's TARNWICK_EVENT_*.
    public enum RelayEventType
    {
        Hello = 1,        // every Hello that admits us: Room, Roster
        Pose = 2,         // another member's pose: SessionId (the sender's), Payload
        Rooms = 3,        // the answer to List: Rooms
        Refused = 4,      // Reason; State says Retrying (asked again by itself) or Refused
        Lost = 5,         // no Hello for 5 s after a Join or Ping (asking goes on)
        Joined = 6,       // in a room: after Join, or back after Lost with the same id
        Readmitted = 7,   // in again under a new id; PreviousId was ours
        MemberJoined = 8, // SessionId, Name
        MemberLeft = 9,   // SessionId, Name
        Verified = 10,    // a verifying relay has seen that we receive (once per admission)
        SeatTaken = 11    // readmitted while holding a player's token and not silent: most
                          // likely another client of the player took the seat
    }

    // Where a client stands; the same values as TARNWICK_STATE_*.
    public enum ConnectionState
    {
        Idle = 0,      // not joined
        Joining = 1,   // a Join is out, no answer yet
        Joined = 2,
        Retrying = 3,  // refused for now (busy, full, draining): asked again, 1 s doubling to 8 s
        Refused = 4,   // refused for good (version, token): Join again to try once more
        Lost = 5       // no answer for 5 s: asking goes on
    }

    // Why a relay refused (a Refused event's Reason): byte 15 of the
    // refusal Hello, 0 from relays that do not say.
    public enum RefusalReason : byte
    {
        Unknown = 0, Version = 1, Full = 2, Draining = 3, TokenMissing = 4, TokenInvalid = 5,
        TokenExpired = 6, TokenRoom = 7,
        Busy = 8  // only from relays before Challenges
    }

    public struct RosterMember
    {
        public uint SessionId;
        public byte[] Name;   // as sent: any bytes, up to 16
        public string NameText { get { return Encoding.UTF8.GetString(Name); } }
    }

    public struct RoomInfo
    {
        public string Code;
        public int Members;   // capped at 255 by the relay
        public string[] Names; // up to four named members
    }

    // One event. The client hands out the same instance every time, so a
    // frame loop makes no garbage: read it before the next Poll.
    public class RelayEvent
    {
        public RelayEventType Type;
        public ConnectionState State;  // the client's state after this event
        public uint SessionId;  // Hello, Joined, Readmitted, SeatTaken: yours; Pose: the
                                // sender's; MemberJoined/Left: the member's
        public uint PreviousId; // Readmitted, SeatTaken: the id you had
        // Pose: the payload as received, bytes 0-3 the sender's id; it lies
        // in the client's buffer, valid until the next Poll.
        public ArraySegment<byte> Payload;
        public bool Chunk;      // Pose: sent as PoseChunk
        public string Room;     // Hello, Joined, Readmitted, SeatTaken: your room code
        public RosterMember[] Roster; // Hello: the other members of your room
        public byte[] Name;     // MemberJoined, MemberLeft: the member's name
        public RoomInfo[] Rooms;      // Rooms
        public RefusalReason Reason;  // Refused

        // Pose: a copy of the payload (allocates: in a frame loop read Payload).
        public byte[] Data
        {
            get
            {
                var d = new byte[Payload.Count];
                if (Payload.Count > 0) Array.Copy(Payload.Array, Payload.Offset, d, 0, Payload.Count);
                return d;
            }
        }
        public string NameText { get { return Name == null ? "" : Encoding.UTF8.GetString(Name); } }

        // Words a player can be shown, such as "relay full".
        public static string RefusalText(RefusalReason r)
        {
            switch (r)
            {
                case RefusalReason.Version: return "relay speaks another protocol version";
                case RefusalReason.Full: return "relay full";
                case RefusalReason.Draining: return "relay shutting down";
                case RefusalReason.TokenMissing: return "join token required";
                case RefusalReason.TokenInvalid: return "join token not valid";
                case RefusalReason.TokenExpired: return "join token expired";
                case RefusalReason.TokenRoom: return "join token not for this room";
                case RefusalReason.Busy: return "relay busy, try again";
                default: return "refused";
            }
        }

        // Whether the client asks again by itself after this refusal.
        public static bool Retryable(RefusalReason r)
        {
            return r == RefusalReason.Busy || r == RefusalReason.Full || r == RefusalReason.Draining;
        }
    }

    public sealed class RelayClient : IDisposable
    {
        public const int DefaultPort = 40001;
        const uint Magic = 0x4E4B5A50;   // "PZKN" on the wire
        const byte Version = 4;
        const byte TypeJoin = 1, TypeHello = 2, TypePose = 3, TypePing = 4, TypeLeave = 6,
                   TypePoseChunk = 7, TypeList = 8, TypeRooms = 9, TypeChallenge = 10;
        const int JoinRecord = 27, HelloRecord = 687, RoomsRecord = 1266, MaxPayload = 3200;
        const int CookieSize = 16, HelloTrailer = 12;
        // The times of docs/protocol.md ("Times").
        const double KeepAliveSec = 2.0, HelloTimeoutSec = 5.0, JoinRetrySec = 0.25;
        // After a refusal that may pass: 1 s, doubling to 8 s, so a full
        // relay is not hammered by everyone waiting for a slot.
        const double RefusedRetrySec = 1.0, RefusedRetryMaxSec = 8.0;
        // Each of a host's addresses gets this long to answer a Join.
        const double AddressTrySec = 1.0;
        // A relay that keeps challenging is asked again this many times per
        // request, then left to the retry timer.
        const int ChallengeResends = 4;
        const int TokenSize = 38;
        // Datagrams one Poll call reads at most, so a flood (forged with the
        // relay's address, which gets past the connected socket) cannot
        // hold up a frame.
        const int DatagramsPerPoll = 64;
        byte[] token = new byte[0];
        ulong player;  // the token's player id: one seat per player

        Socket socket;
        IPEndPoint relay;
        readonly IPAddress[] addresses;
        readonly int port;
        readonly IPAddress bindAddress;
        int address;
        double addressSince;
        bool answered;  // the current address has answered something
        readonly byte[] receiveBuffer = new byte[65536];
        readonly byte[] sendBuffer = new byte[7 + MaxPayload];
        readonly System.Diagnostics.Stopwatch watch = System.Diagnostics.Stopwatch.StartNew();
        Func<double> clock;
        bool admitted, listing, proven;
        byte[] room = new byte[0];
        byte[] name = new byte[0];
        double nextRequest, retryGap;
        bool awaiting, pending, timed;
        double awaitingSince, sentAt;
        int challenged;
        uint hadId;
        // Our requests' nonces (Joins and Pings, and Lists: a Challenge says
        // by its nonce which it answers) and the cookies Challenges gave.
        ulong nonce, listNonce;
        readonly byte[] cookie = new byte[CookieSize], listCookie = new byte[CookieSize];
        readonly RelayEvent current = new RelayEvent();
        RosterMember[] roster = new RosterMember[0];
        // Events one Hello makes beyond the first wait here.
        struct Note
        {
            public RelayEventType Type;
            public uint Id, Previous;
            public RefusalReason Reason;
            public byte[] Name;
        }
        readonly Queue<Note> notes = new Queue<Note>(2 * 32 + 8);
        uint history;
        int historyLength;

        public uint SessionId
        {
            get { return State == ConnectionState.Joined || State == ConnectionState.Lost ? sessionId : 0; }
        }
        uint sessionId;
        public ConnectionState State { get; private set; }
        // The other members of your room, as of the last Hello.
        public RosterMember[] Roster { get { return roster; } }
        // Round trips of Joins and keep-alive Pings in ms (a resent one is
        // not timed): the last, and smoothed with RFC 6298's weights; -1
        // before the first.
        public double RttMs { get; private set; }
        public double SmoothedRttMs { get; private set; }
        // The share of the last 32 Joins and Pings that got no Hello before
        // the next was sent.
        public double Loss
        {
            get
            {
                if (historyLength == 0) return 0;
                int answeredCount = 0;
                for (int i = 0; i < historyLength; i++) answeredCount += (int)((history >> i) & 1);
                return 1.0 - (double)answeredCount / historyLength;
            }
        }
        // The local address and port in use.
        public EndPoint LocalEndPoint { get { return socket.LocalEndPoint; } }
        // The socket, for an engine's own loop (it changes while the host's
        // addresses are tried in turn, until State is Joined).
        public Socket Socket { get { return socket; } }
        // What went wrong last, with the system's reason ("" when nothing did).
        public string LastError { get; private set; }
        // The secret in the Hello's trailer: it goes in every request, in
        // bytes 0-3 of every pose and as Leave's payload.
        uint proof;
        // Datagrams that were not a well-formed packet from the relay.
        public long Junk { get; private set; }

        // For games on a clock of their own and for tests: seconds on any
        // scale that never goes back (null: the default, a Stopwatch).
        public void SetClock(Func<double> now) { clock = now; }

        public RelayClient(string host, int port) : this(host, port, null) { }

        // From the local address `bindAddress` (null for any): only the
        // host's addresses of its family are tried. Every address a name
        // has is tried in turn, a second each, until one answers a Join.
        public RelayClient(string host, int port, IPAddress bindAddress)
        {
            this.port = port;
            this.bindAddress = bindAddress;
            LastError = "";
            RttMs = SmoothedRttMs = -1;
            IPAddress literal;
            IPAddress[] found = IPAddress.TryParse(host.Trim('[', ']'), out literal)
                ? new[] { literal } : Dns.GetHostAddresses(host);
            var usable = new List<IPAddress>();
            foreach (IPAddress a in found)
            {
                if (bindAddress == null || a.AddressFamily == bindAddress.AddressFamily) usable.Add(a);
            }
            if (usable.Count == 0) throw new ArgumentException("no usable address for " + host);
            addresses = usable.ToArray();
            OpenAddress(0);
        }

        void OpenAddress(int i)
        {
            if (socket != null) socket.Close();
            address = i;
            IPAddress a = addresses[i];
            relay = new IPEndPoint(a, port);
            socket = new Socket(a.AddressFamily, SocketType.Dgram, ProtocolType.Udp);
            bool v6 = a.AddressFamily == AddressFamily.InterNetworkV6;
            socket.Bind(new IPEndPoint(bindAddress ?? (v6 ? IPAddress.IPv6Any : IPAddress.Any), 0));
            socket.Connect(relay);
            socket.Blocking = false;
            NewSession();
        }

        void NewSession()
        {
            sessionId = 0;
            proof = 0;
            nonce = NewNonce();
            do listNonce = NewNonce(); while (listNonce == nonce);
            Array.Clear(cookie, 0, CookieSize);
            Array.Clear(listCookie, 0, CookieSize);
        }

        static ulong NewNonce()
        {
            var b = new byte[8];
            using (var rng = System.Security.Cryptography.RandomNumberGenerator.Create())
            {
                ulong v = 0;
                while (v == 0)
                {
                    rng.GetBytes(b);
                    v = BitConverter.ToUInt64(b, 0);
                }
                return v;
            }
        }

        // Room null or "" for a fresh random room. The code is read as the
        // relay reads it: letters uppercased, anything but A-Z and 0-9
        // dropped, at most 8 kept; a code with nothing left is an error. The
        // name is cut to 16 bytes on a character's boundary. State becomes
        // Joining; Joined, Refused or Lost follows.
        public void Join(string roomCode, string playerName)
        {
            byte[] code = NormaliseRoom(roomCode);
            if (!string.IsNullOrEmpty(roomCode) && code.Length == 0)
                throw new ArgumentException("room code has no letter or digit: " + roomCode);
            room = code;
            name = CutName(playerName ?? "");
            hadId = 0;
            double now = Now();
            State = ConnectionState.Joining;
            admitted = false;
            challenged = 0;
            proven = false;
            awaiting = false;
            pending = false;
            notes.Clear();
            roster = new RosterMember[0];
            retryGap = JoinRetrySec;
            addressSince = now;
            Request(now, true);
            nextRequest = now + retryGap;
        }

        // At most 16 bytes of UTF-8, never ending inside a character.
        public static byte[] CutName(string text)
        {
            byte[] b = Encoding.UTF8.GetBytes(text);
            if (b.Length <= 16) return b;
            int n = 16;
            while (n > 0 && (b[n] & 0xC0) == 0x80) n--;
            Array.Resize(ref b, n);
            return b;
        }

        // Bytes 0-3 are overwritten with your proof (a verifying relay reads
        // them; the relay stamps your session id over them for the others).
        // No allocation: the payload is copied into the client's buffer.
        public void SendPose(byte[] payload) { SendPose(payload, 0, payload == null ? 0 : payload.Length); }
        public void SendPose(byte[] payload, int offset, int count) { SendPoseAs(TypePose, payload, offset, count); }
        // The same as a PoseChunk: a piece of something larger.
        public void SendPoseChunk(byte[] payload, int offset, int count)
        {
            SendPoseAs(TypePoseChunk, payload, offset, count);
        }

        void SendPoseAs(byte type, byte[] payload, int offset, int count)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            if (count > MaxPayload) throw new ArgumentException("pose larger than 3200 bytes");
            if (offset < 0 || count < 0 || offset + count > payload.Length)
                throw new ArgumentOutOfRangeException("count");
            Array.Copy(payload, offset, sendBuffer, 7, count);
            if (proof != 0 && count >= 4) PutU32(sendBuffer, 7, proof);
            SendBuffered(type, count);
        }

        // Asks for the rooms in use (with our List nonce, and the cookie a
        // verifying relay's Challenge gave); a Rooms event follows.
        public void List()
        {
            listing = true;
            SendList();
        }

        void SendList()
        {
            PutU64(sendBuffer, 7, listNonce);
            Array.Copy(listCookie, 0, sendBuffer, 15, CookieSize);
            SendBuffered(TypeList, 8 + CookieSize);
        }

        // The join token sent with every Join and Ping from now on, for a
        // relay started with --join-keys (38 bytes; null for none). Set it
        // before Join, and again before moving to a room it does not allow.
        public void SetToken(byte[] token)
        {
            if (token != null && token.Length != 0 && token.Length != TokenSize)
                throw new ArgumentException("a join token is 38 bytes");
            this.token = token ?? new byte[0];
            player = this.token.Length == TokenSize ? GetU64(this.token, 14) : 0;
        }

        // Mints a join token, for a .NET backend that shares `key` (32
        // bytes) with its relays as key `keyId`: valid until `expires`
        // (Unix seconds), for `room` (null or "" for any; normalised as the
        // relay does) and `player` (0: anonymous; otherwise one seat at a
        // time). Keep keys on the backend, never in the game.
        public static byte[] Mint(byte[] key, byte keyId, uint expires, string room, ulong player)
        {
            if (key == null || key.Length != 32) throw new ArgumentException("a key is 32 bytes");
            byte[] code = NormaliseRoom(room);
            if (!string.IsNullOrEmpty(room) && code.Length == 0)
                throw new ArgumentException("room code has no letter or digit: " + room);
            var t = new byte[TokenSize];
            t[0] = 1;  // version
            t[1] = keyId;
            PutU32(t, 2, expires);
            Array.Copy(code, 0, t, 6, code.Length);
            PutU32(t, 14, (uint)player);
            PutU32(t, 18, (uint)(player >> 32));
            using (var hmac = new System.Security.Cryptography.HMACSHA256(key))
            {
                byte[] mac = hmac.ComputeHash(t, 0, 22);
                Array.Copy(mac, 0, t, 22, 16);
            }
            return t;
        }

        // Leaves the room; the relay forgets this client. State becomes Idle.
        public void Leave()
        {
            State = ConnectionState.Idle;
            admitted = false;
            awaiting = false;
            pending = false;
            hadId = 0;
            notes.Clear();
            roster = new RosterMember[0];
            PutU32(sendBuffer, 7, proof);  // a verifying relay takes Leave only with it
            NewSession();
            SendBuffered(TypeLeave, 4);
        }

        bool Asking
        {
            get
            {
                return State == ConnectionState.Joining || State == ConnectionState.Joined ||
                       State == ConnectionState.Lost || State == ConnectionState.Retrying;
            }
        }

        // Never blocks: true with one event, false when none is waiting.
        // The event is the same instance each time: read it before the
        // next Poll.
        public bool Poll(out RelayEvent e)
        {
            e = current;
            if (notes.Count > 0)
            {
                Hand(notes.Dequeue());
                return true;
            }
            double now = Now();
            // Until some address answered, silence for a second moves on
            // to the host's next address.
            if (Asking && !answered && addresses.Length > 1 && now - addressSince >= AddressTrySec)
            {
                OpenAddress((address + 1) % addresses.Length);
                addressSince = now;
                pending = false;
                Request(now, true);
                nextRequest = now + JoinRetrySec;
            }
            else if (Asking && now >= nextRequest)
            {
                Request(now, true);
                if (State == ConnectionState.Joined) nextRequest = now + KeepAliveSec;
                else if (State == ConnectionState.Retrying) nextRequest = now + retryGap;
                else
                {
                    // A lost Join costs a fraction of a second, not a keep-alive period.
                    retryGap = Math.Min(retryGap * 2, KeepAliveSec);
                    nextRequest = now + retryGap;
                }
            }
            // Read until the socket would block: Available cannot tell an
            // empty datagram from none, and one left unread blocks the rest.
            for (int read = 0; read < DatagramsPerPoll; read++)
            {
                SocketError error;
                int n = socket.Receive(receiveBuffer, 0, receiveBuffer.Length, SocketFlags.None, out error);
                if (error == SocketError.ConnectionReset || error == SocketError.ConnectionRefused)
                    continue;  // a refusal from a closed port answers an earlier send
                if (error != SocketError.Success) break;  // WouldBlock: nothing more is waiting
                bool junk;
                if (Parse(receiveBuffer, n, now, out junk)) return true;
                if (junk) Junk++;
            }
            if (awaiting && now - awaitingSince >= HelloTimeoutSec && State != ConnectionState.Lost)
            {
                State = ConnectionState.Lost;
                // Asked again soon, doubling to the keep-alive.
                retryGap = JoinRetrySec;
                nextRequest = now + retryGap;
                LastError = "no answer from " + relay + " for 5 s";
                Give(RelayEventType.Lost);
                return true;
            }
            return false;
        }

        void Give(RelayEventType type)
        {
            current.Type = type;
            current.State = State;
            current.SessionId = 0;
            current.PreviousId = 0;
            current.Payload = default(ArraySegment<byte>);
            current.Chunk = false;
            current.Name = null;
            current.Reason = RefusalReason.Unknown;
        }

        void Hand(Note n)
        {
            Give(n.Type);
            current.SessionId = n.Id;
            current.PreviousId = n.Previous;
            current.Reason = n.Reason;
            current.Name = n.Name;
            current.Roster = roster;
            current.Room = roomText;
        }

        void Record(bool answeredOne)
        {
            history = (history << 1) | (answeredOne ? 1u : 0u);
            if (historyLength < 32) historyLength++;
        }

        // The request waiting for its Hello: the Join until one came, then
        // the keep-alive Ping; one that could not be sent counts as lost.
        void Request(double now, bool mayTime)
        {
            if (pending) Record(false);
            SendJoinLike(admitted ? TypePing : TypeJoin);
            timed = mayTime && !pending;
            pending = true;
            sentAt = now;
            if (!awaiting) awaitingSince = now;
            awaiting = true;
        }

        void Answered(double now)
        {
            if (pending)
            {
                Record(true);
                if (timed)
                {
                    RttMs = (now - sentAt) * 1000.0;
                    SmoothedRttMs = SmoothedRttMs < 0 ? RttMs : 0.875 * SmoothedRttMs + 0.125 * RttMs;
                }
            }
            pending = false;
            awaiting = false;
            challenged = 0;
            answered = true;
        }

        public void Dispose() { socket.Close(); }

        public static byte[] NormaliseRoom(string text)
        {
            var code = new List<byte>();
            if (text == null) return code.ToArray();
            foreach (char ch in text)
            {
                if (code.Count == 8) break;
                char c = ch >= 'a' && ch <= 'z' ? (char)(ch - 'a' + 'A') : ch;
                if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) code.Add((byte)c);
            }
            return code.ToArray();
        }

        // Anything malformed, or an answer without our nonce, is junk: never
        // trusted. A Challenge is answered here and makes no event. True
        // with the event in `current`.
        bool Parse(byte[] d, int n, double now, out bool junk)
        {
            junk = true;
            if (n < 7 || GetU32(d, 0) != Magic) return false;
            int size = d[5] | (d[6] << 8);
            if (size > MaxPayload || size != n - 7) return false;
            byte type = d[4];
            if (type == TypeHello && size >= HelloRecord + HelloTrailer &&
                GetU64(d, 7 + HelloRecord + 4) == nonce)
            {
                return ParseHello(d, now, ref junk);
            }
            if (type == TypeRooms && size == RoomsRecord + 8 && GetU64(d, 7 + RoomsRecord) == listNonce)
            {
                RoomInfo[] rooms = ParseRooms(d);
                if (rooms == null) return false;
                junk = false;
                listing = false;
                Give(RelayEventType.Rooms);
                current.Rooms = rooms;
                return true;
            }
            if (type == TypeChallenge && size == 8 + CookieSize)
            {
                ulong n8 = GetU64(d, 7);
                if (n8 == nonce)
                {
                    junk = false;
                    answered = true;
                    Array.Copy(d, 15, cookie, 0, CookieSize);
                    if (awaiting && challenged++ < ChallengeResends)
                    {
                        proven = true;
                        if (pending) Record(true);  // a round trip, if not the Hello
                        pending = false;
                        Request(now, false);
                    }
                }
                else if (n8 == listNonce)
                {
                    junk = false;
                    Array.Copy(d, 15, listCookie, 0, CookieSize);
                    if (listing)
                    {
                        listing = false;  // once per List: a second Challenge means it failed
                        SendList();
                    }
                }
                return false;
            }
            if (type == TypePose || type == TypePoseChunk)
            {
                junk = false;
                Give(RelayEventType.Pose);
                current.Chunk = type == TypePoseChunk;
                current.Payload = new ArraySegment<byte>(d, 7, size);
                current.SessionId = size >= 4 ? GetU32(d, 7) : 0;
                return true;
            }
            return false;
        }

        // The record, then the trailer (proof, nonce); anything a later
        // relay adds after that is skipped. The roster array is replaced
        // only when it changed, so keep-alives make no garbage.
        bool ParseHello(byte[] d, double now, ref bool junk)
        {
            const int p = 7;
            uint id = GetU32(d, p);
            int roomLen = d[p + 5], count = d[p + 14];
            if (roomLen > 8 || count > 32) return false;
            for (int i = 0; i < count; i++)
            {
                if (d[p + 15 + i * 21 + 4] > 16) return false;
            }
            junk = false;
            Answered(now);
            if (State == ConnectionState.Idle || State == ConnectionState.Refused) return false;
            if (id == 0)
            {
                var reason = (RefusalReason)d[p + 15];
                admitted = false;
                if (RelayEvent.Retryable(reason))
                {
                    bool again = State == ConnectionState.Retrying;
                    State = ConnectionState.Retrying;
                    retryGap = again ? Math.Min(retryGap * 2, RefusedRetryMaxSec) : RefusedRetrySec;
                    nextRequest = now + retryGap;
                }
                else
                {
                    State = ConnectionState.Refused;
                    roster = new RosterMember[0];
                    hadId = 0;
                }
                Give(RelayEventType.Refused);
                current.Reason = reason;
                return true;
            }
            ConnectionState was = State;
            uint before = hadId;
            State = ConnectionState.Joined;
            admitted = true;
            sessionId = id;
            proof = GetU32(d, p + HelloRecord);
            if (!SameBytes(room, d, p + 6, roomLen))
            {
                room = new byte[roomLen];
                Array.Copy(d, p + 6, room, 0, roomLen);
                roomText = Encoding.ASCII.GetString(room);
            }
            else if (roomText == null) roomText = Encoding.ASCII.GetString(room);
            if (was != ConnectionState.Joined && (before == 0 || before == id))
                notes.Enqueue(new Note { Type = RelayEventType.Joined, Id = id });
            else if (before != 0 && before != id)
                notes.Enqueue(new Note
                {
                    Type = player != 0 && was == ConnectionState.Joined ? RelayEventType.SeatTaken
                                                                       : RelayEventType.Readmitted,
                    Id = id, Previous = before
                });
            if (proven) notes.Enqueue(new Note { Type = RelayEventType.Verified, Id = id });
            proven = false;
            hadId = id;
            retryGap = JoinRetrySec;
            nextRequest = now + KeepAliveSec;
            notes.Enqueue(new Note { Type = RelayEventType.Hello, Id = id });
            if (!SameRoster(d, count))
            {
                var fresh = new RosterMember[count];
                for (int i = 0; i < count; i++)
                {
                    int row = p + 15 + i * 21;
                    int len = d[row + 4];
                    var nm = new byte[len];
                    Array.Copy(d, row + 5, nm, 0, len);
                    fresh[i] = new RosterMember { SessionId = GetU32(d, row), Name = nm };
                }
                foreach (RosterMember m in roster)
                {
                    if (IndexOf(fresh, m.SessionId) < 0)
                        notes.Enqueue(new Note { Type = RelayEventType.MemberLeft, Id = m.SessionId, Name = m.Name });
                }
                foreach (RosterMember m in fresh)
                {
                    if (IndexOf(roster, m.SessionId) < 0)
                        notes.Enqueue(new Note { Type = RelayEventType.MemberJoined, Id = m.SessionId, Name = m.Name });
                }
                roster = fresh;
            }
            Hand(notes.Dequeue());
            return true;
        }

        string roomText;

        static int IndexOf(RosterMember[] rows, uint id)
        {
            for (int i = 0; i < rows.Length; i++)
            {
                if (rows[i].SessionId == id) return i;
            }
            return -1;
        }

        static bool SameBytes(byte[] a, byte[] d, int at, int len)
        {
            if (a.Length != len) return false;
            for (int i = 0; i < len; i++)
            {
                if (a[i] != d[at + i]) return false;
            }
            return true;
        }

        bool SameRoster(byte[] d, int count)
        {
            if (roster.Length != count) return false;
            for (int i = 0; i < count; i++)
            {
                int row = 7 + 15 + i * 21;
                if (roster[i].SessionId != GetU32(d, row) || !SameBytes(roster[i].Name, d, row + 5, d[row + 4]))
                    return false;
            }
            return true;
        }

        static RoomInfo[] ParseRooms(byte[] d)
        {
            const int p = 7;
            int count = d[p + 1];
            if (count > 16) return null;
            for (int i = 0; i < count; i++)
            {
                int row = p + 2 + i * 79;
                if (d[row] > 8 || d[row + 10] > 4) return null;
                for (int k = 0; k < d[row + 10]; k++)
                {
                    if (d[row + 11 + k] > 16) return null;
                }
            }
            var rooms = new RoomInfo[count];
            for (int i = 0; i < count; i++)
            {
                int row = p + 2 + i * 79;
                int len = d[row], shown = d[row + 10];
                var names = new string[shown];
                for (int k = 0; k < shown; k++)
                {
                    int nlen = d[row + 11 + k];
                    names[k] = Encoding.UTF8.GetString(d, row + 15 + k * 16, nlen);
                }
                rooms[i] = new RoomInfo
                {
                    Code = Encoding.ASCII.GetString(d, row + 1, len), Members = d[row + 9], Names = names
                };
            }
            return rooms;
        }

        // Join and Ping: the 27-byte record, then the trailer (our proof, 0
        // before the first Hello; our nonce; the last Challenge's cookie),
        // then the join token if any.
        void SendJoinLike(byte type)
        {
            const int trailer = 4 + 8 + CookieSize;
            byte[] b = sendBuffer;
            Array.Clear(b, 7, JoinRecord);
            b[7] = Version;
            b[8] = (byte)room.Length;
            Array.Copy(room, 0, b, 9, room.Length);
            b[17] = (byte)name.Length;
            Array.Copy(name, 0, b, 18, name.Length);
            PutU32(b, 7 + JoinRecord, proof);
            PutU64(b, 7 + JoinRecord + 4, nonce);
            Array.Copy(cookie, 0, b, 7 + JoinRecord + 12, CookieSize);
            Array.Copy(token, 0, b, 7 + JoinRecord + trailer, token.Length);
            SendBuffered(type, JoinRecord + trailer + token.Length);
        }

        // Sends sendBuffer's payload of `size` bytes (from offset 7) after
        // a header.
        void SendBuffered(byte type, int size)
        {
            PutU32(sendBuffer, 0, Magic);
            sendBuffer[4] = type;
            sendBuffer[5] = (byte)size;
            sendBuffer[6] = (byte)(size >> 8);
            SocketError error;
            socket.Send(sendBuffer, 0, 7 + size, SocketFlags.None, out error);
            // A refusal for an earlier datagram is news of a lost one: this
            // one goes again, once. Other failures are lost datagrams too:
            // the keep-alive retries, and Lost tells of a relay that stays away.
            if (error == SocketError.ConnectionReset || error == SocketError.ConnectionRefused)
                socket.Send(sendBuffer, 0, 7 + size, SocketFlags.None, out error);
            if (error != SocketError.Success) LastError = "cannot send to " + relay + ": " + error;
        }

        double Now() { return clock != null ? clock() : watch.Elapsed.TotalSeconds; }

        static uint GetU32(byte[] b, int at)
        {
            return (uint)(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
        }

        static void PutU32(byte[] b, int at, uint v)
        {
            b[at] = (byte)v; b[at + 1] = (byte)(v >> 8); b[at + 2] = (byte)(v >> 16); b[at + 3] = (byte)(v >> 24);
        }

        static ulong GetU64(byte[] b, int at) { return GetU32(b, at) | ((ulong)GetU32(b, at + 4) << 32); }

        static void PutU64(byte[] b, int at, ulong v)
        {
            PutU32(b, at, (uint)v);
            PutU32(b, at + 4, (uint)(v >> 32));
        }
    }
}

// SPDX-License-Identifier: MIT
// tarnwick client for C#: one file, managed code only (System.Net.Sockets),
// C# 6 against .NET Standard 2.0, so it drops into Unity, Godot's C#,
// BepInEx mods and plain .NET on Windows, Linux and macOS.
//
// The model is a game loop's: nothing blocks but the constructor, which
// may look a host name up. Call Poll once a frame until it returns false
// and handle each event; Poll also sends the keep-alive Ping every 2 s
// while joined and reports a Timeout when a Join or Ping has had no Hello
// for 5 s. It answers a relay's Challenge by itself, and believes only
// answers that carry its own random nonce. One client is one UDP socket,
// connected to the relay so the system drops datagrams from anyone else;
// it is not thread-safe.
// The wire format is in docs/protocol.md.
using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Tarnwick
{
    public enum RelayEventType { Hello, Pose, Rooms, Refused, Timeout }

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

    public class RelayEvent
    {
        public RelayEventType Type;
        public uint SessionId;  // Hello: yours; Pose: the sender's
        public byte[] Data;     // Pose: the payload as received, bytes 0-3 the sender's id
        public bool Chunk;      // Pose: sent as PoseChunk
        public string Room;     // Hello: your room code
        public RosterMember[] Roster; // Hello: the other members of your room
        public RoomInfo[] Rooms;      // Rooms
        public RefusalReason Reason;  // Refused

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
        // A relay that keeps challenging is asked again this many times per
        // request, then left to the retry timer.
        const int ChallengeResends = 4;
        const int TokenSize = 38;
        // Datagrams one Poll call reads at most, so a flood (forged with the
        // relay's address, which gets past the connected socket) cannot
        // hold up a frame.
        const int DatagramsPerPoll = 64;
        byte[] token = new byte[0];

        readonly Socket socket;
        readonly IPEndPoint relay;
        readonly byte[] receiveBuffer = new byte[65536];
        readonly System.Diagnostics.Stopwatch clock = System.Diagnostics.Stopwatch.StartNew();
        bool joined, admitted, listing;
        byte[] room = new byte[0];
        byte[] name = new byte[0];
        double nextPing, nextRetry, retryGap;
        bool awaiting;
        double awaitingSince;
        int challenged;
        // Our requests' nonces (Joins and Pings, and Lists: a Challenge says
        // by its nonce which it answers) and the cookies Challenges gave.
        ulong nonce, listNonce;
        byte[] cookie = new byte[CookieSize], listCookie = new byte[CookieSize];

        public uint SessionId { get; private set; }
        // The secret in the Hello's trailer: it goes in every request, in
        // bytes 0-3 of every pose and as Leave's payload.
        uint proof;
        // Datagrams that were not a well-formed packet from the relay.
        public long Junk { get; private set; }

        public RelayClient(string host, int port)
        {
            // A name, an IPv4 or an IPv6 address ("::1"); a name's first address.
            IPAddress address;
            if (!IPAddress.TryParse(host.Trim('[', ']'), out address))
            {
                IPAddress[] found = Dns.GetHostAddresses(host);
                if (found.Length == 0) throw new ArgumentException("no address for " + host);
                address = found[0];
            }
            relay = new IPEndPoint(address, port);
            socket = new Socket(address.AddressFamily, SocketType.Dgram, ProtocolType.Udp);
            bool v6 = address.AddressFamily == AddressFamily.InterNetworkV6;
            socket.Bind(new IPEndPoint(v6 ? IPAddress.IPv6Any : IPAddress.Any, 0));
            socket.Connect(relay);
            socket.Blocking = false;
            NewSession();
        }

        void NewSession()
        {
            SessionId = 0;
            proof = 0;
            nonce = NewNonce();
            do listNonce = NewNonce(); while (listNonce == nonce);
            cookie = new byte[CookieSize];
            listCookie = new byte[CookieSize];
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
        // dropped, at most 8 kept; a code with nothing left is an error.
        public void Join(string roomCode, string playerName)
        {
            byte[] code = NormaliseRoom(roomCode);
            if (!string.IsNullOrEmpty(roomCode) && code.Length == 0)
                throw new ArgumentException("room code has no letter or digit: " + roomCode);
            room = code;
            name = Encoding.UTF8.GetBytes(playerName ?? "");
            if (name.Length > 16) Array.Resize(ref name, 16);
            SendJoinLike(TypeJoin);
            joined = true;
            admitted = false;
            challenged = 0;
            double now = Now();
            Asked(now);
            retryGap = JoinRetrySec;
            nextRetry = now + retryGap;
        }

        // Bytes 0-3 are overwritten with your proof (a verifying relay reads
        // them; the relay stamps your session id over them for the others).
        public void SendPose(byte[] payload)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            if (payload.Length > MaxPayload) throw new ArgumentException("pose larger than 3200 bytes");
            byte[] body = (byte[])payload.Clone();
            if (proof != 0 && body.Length >= 4) PutU32(body, 0, proof);
            Send(TypePose, body);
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
            var body = new byte[8 + CookieSize];
            PutU64(body, 0, listNonce);
            Array.Copy(listCookie, 0, body, 8, CookieSize);
            Send(TypeList, body);
        }

        // The join token sent with every Join and Ping from now on, for a
        // relay started with --join-keys (38 bytes; null for none). Set it
        // before Join, and again before moving to a room it does not allow.
        public void SetToken(byte[] token)
        {
            if (token != null && token.Length != 0 && token.Length != TokenSize)
                throw new ArgumentException("a join token is 38 bytes");
            this.token = token ?? new byte[0];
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

        public void Leave()
        {
            joined = false;
            admitted = false;
            awaiting = false;
            var body = new byte[4];
            PutU32(body, 0, proof);  // a verifying relay takes Leave only with it
            NewSession();
            Send(TypeLeave, body);
        }

        // Never blocks: true with one event, false when none is waiting.
        public bool Poll(out RelayEvent e)
        {
            double now = Now();
            if (joined && !admitted && now >= nextRetry)
            {
                // A lost Join or Challenge costs a fraction of a second.
                SendRequest();
                retryGap = Math.Min(retryGap * 2, KeepAliveSec);
                nextRetry = now + retryGap;
            }
            if (joined && now >= nextPing)
            {
                SendRequest();
                Asked(now);
            }
            // Read until the socket would block: Available cannot tell an
            // empty datagram from none, and one left unread blocks the rest.
            for (int read = 0; read < DatagramsPerPoll; read++)
            {
                int n;
                try { n = socket.Receive(receiveBuffer); }
                catch (SocketException x)
                {
                    // A refusal from a closed port answers an earlier send.
                    if (x.SocketErrorCode == SocketError.ConnectionReset ||
                        x.SocketErrorCode == SocketError.ConnectionRefused) continue;
                    break;  // WouldBlock: nothing more is waiting
                }
                bool junk;
                e = Parse(receiveBuffer, n, out junk);
                if (e != null) return true;
                if (junk) Junk++;
            }
            if (awaiting && now - awaitingSince >= HelloTimeoutSec)
            {
                awaiting = false;
                e = new RelayEvent { Type = RelayEventType.Timeout };
                return true;
            }
            e = null;
            return false;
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

        // The request waiting for its Hello: the Join until one came, then
        // the keep-alive Ping.
        void SendRequest() { SendJoinLike(admitted ? TypePing : TypeJoin); }

        // Anything malformed, or an answer without our nonce, is junk: never
        // trusted. A Challenge is answered here and makes no event.
        RelayEvent Parse(byte[] d, int n, out bool junk)
        {
            junk = true;
            RelayEvent e = ParseEvent(d, n, ref junk);
            if (e != null) junk = false;
            return e;
        }

        RelayEvent ParseEvent(byte[] d, int n, ref bool junk)
        {
            if (n < 7 || GetU32(d, 0) != Magic) return null;
            int size = d[5] | (d[6] << 8);
            if (size > MaxPayload || size != n - 7) return null;
            byte type = d[4];
            if (type == TypeHello && size >= HelloRecord + HelloTrailer &&
                GetU64(d, 7 + HelloRecord + 4) == nonce)
            {
                return ParseHello(d, size);
            }
            if (type == TypeRooms && size == RoomsRecord + 8 && GetU64(d, 7 + RoomsRecord) == listNonce)
            {
                listing = false;
                return ParseRooms(d);
            }
            if (type == TypeChallenge && size == 8 + CookieSize)
            {
                ulong n8 = GetU64(d, 7);
                if (n8 == nonce)
                {
                    junk = false;
                    Array.Copy(d, 15, cookie, 0, CookieSize);
                    if (joined && awaiting && challenged++ < ChallengeResends) SendRequest();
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
                return null;
            }
            if (type == TypePose || type == TypePoseChunk)
            {
                var data = new byte[size];
                Array.Copy(d, 7, data, 0, size);
                return new RelayEvent
                {
                    Type = RelayEventType.Pose, Chunk = type == TypePoseChunk, Data = data,
                    SessionId = size >= 4 ? GetU32(data, 0) : 0
                };
            }
            return null;
        }

        // The record, then the trailer (proof, nonce); anything a later
        // relay adds after that is skipped.
        RelayEvent ParseHello(byte[] d, int size)
        {
            const int p = 7;
            uint id = GetU32(d, p);
            int roomLen = d[p + 5], count = d[p + 14];
            if (roomLen > 8 || count > 32) return null;
            for (int i = 0; i < count; i++)
            {
                if (d[p + 15 + i * 21 + 4] > 16) return null;
            }
            awaiting = false;
            challenged = 0;
            if (id == 0)
            {
                joined = false;
                return new RelayEvent { Type = RelayEventType.Refused, Reason = (RefusalReason)d[p + 15] };
            }
            admitted = true;
            SessionId = id;
            proof = GetU32(d, p + HelloRecord);
            string code = Encoding.ASCII.GetString(d, p + 6, roomLen);
            if (joined) room = Encoding.ASCII.GetBytes(code);
            var roster = new RosterMember[count];
            for (int i = 0; i < count; i++)
            {
                int row = p + 15 + i * 21;
                int len = d[row + 4];
                var nm = new byte[len];
                Array.Copy(d, row + 5, nm, 0, len);
                roster[i] = new RosterMember { SessionId = GetU32(d, row), Name = nm };
            }
            return new RelayEvent { Type = RelayEventType.Hello, SessionId = id, Room = code, Roster = roster };
        }

        static RelayEvent ParseRooms(byte[] d)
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
            return new RelayEvent { Type = RelayEventType.Rooms, Rooms = rooms };
        }

        // Join and Ping: the 27-byte record, then the trailer (our proof, 0
        // before the first Hello; our nonce; the last Challenge's cookie),
        // then the join token if any.
        void SendJoinLike(byte type)
        {
            const int trailer = 4 + 8 + CookieSize;
            var body = new byte[JoinRecord + trailer + token.Length];
            body[0] = Version;
            body[1] = (byte)room.Length;
            Array.Copy(room, 0, body, 2, room.Length);
            body[10] = (byte)name.Length;
            Array.Copy(name, 0, body, 11, name.Length);
            PutU32(body, JoinRecord, proof);
            PutU64(body, JoinRecord + 4, nonce);
            Array.Copy(cookie, 0, body, JoinRecord + 12, CookieSize);
            Array.Copy(token, 0, body, JoinRecord + trailer, token.Length);
            Send(type, body);
        }

        void Send(byte type, byte[] body)
        {
            var d = new byte[7 + body.Length];
            PutU32(d, 0, Magic);
            d[4] = type;
            d[5] = (byte)body.Length;
            d[6] = (byte)(body.Length >> 8);
            Array.Copy(body, 0, d, 7, body.Length);
            try { socket.Send(d); }
            catch (SocketException) { }  // like any lost datagram: the keep-alive retries
        }

        void Asked(double now)
        {
            if (!awaiting) awaitingSince = now;
            awaiting = true;
            nextPing = now + KeepAliveSec;
        }

        double Now() { return clock.Elapsed.TotalSeconds; }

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

// SPDX-License-Identifier: MIT
// tarnwick client for C#: one file, C# 6 against .NET Standard 2.0, so it
// drops into Unity, Godot's C#, BepInEx mods and plain .NET on Windows,
// Linux and macOS. Sealed sessions (the default) need one native library,
// libsodium, called by P/Invoke for X25519 and ChaCha20-Poly1305, which
// .NET Standard 2.0 lacks: it is built for every platform these run on,
// and a game ships it beside its own (libsodium.dll, libsodium.so,
// libsodium.dylib). Without it, set Sealed = false to speak the protocol
// before sealed sessions.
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
using System.Runtime.InteropServices;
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
        Busy = 8,  // only from relays before Challenges
        // Said by this client, not a relay: the relay offered another key
        // than the one it is held to (SetRelayKey), or than the one it
        // first showed. LastError names both.
        RelayKey = 64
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
                case RefusalReason.RelayKey: return "not the relay it should be (another key)";
                default: return "refused";
            }
        }

        // Whether the client asks again by itself after this refusal.
        public static bool Retryable(RefusalReason r)
        {
            return r == RefusalReason.Busy || r == RefusalReason.Full || r == RefusalReason.Draining;
        }
    }

    // libsodium's primitives, as they are (docs/protocol.md, "Sealed
    // sessions"): X25519 and ChaCha20-Poly1305 (IETF). Arrays are passed
    // pinned, with no copy; the rest of the key schedule is SHA-256 and
    // HMAC-SHA256 from .NET, at handshake time only.
    static class Sodium
    {
        const string Lib = "libsodium";
        [DllImport(Lib)] public static extern int sodium_init();
        [DllImport(Lib)] public static extern int crypto_scalarmult_base(byte[] q, byte[] n);
        [DllImport(Lib)] public static extern int crypto_scalarmult(byte[] q, byte[] n, byte[] p);
        [DllImport(Lib)]
        public static extern int crypto_aead_chacha20poly1305_ietf_encrypt(
            IntPtr c, out ulong clen, IntPtr m, ulong mlen, IntPtr ad, ulong adlen, IntPtr nsec,
            byte[] npub, byte[] k);
        [DllImport(Lib)]
        public static extern int crypto_aead_chacha20poly1305_ietf_decrypt(
            IntPtr m, out ulong mlen, IntPtr nsec, IntPtr c, ulong clen, IntPtr ad, ulong adlen,
            byte[] npub, byte[] k);
    }

    // A sealed session, the client's side: the handshake and every later
    // datagram sealed under a packet number, checked against a replay
    // window. Buffers are the client's own, pinned once; sealing and
    // opening make no garbage.
    sealed class SealedSession
    {
        public const byte SealedVersion = 5;
        public const int JoinPayload = 184, ChallengePayload = 56, TagSize = 16;
        public const int RequestSize = 85, JoinBound = 67, UpHead = 16, DownHead = 8;
        public const int MaxPose = 3200 - UpHead - 1 - TagSize;
        const int Window = 256;
        static readonly byte[] ProtocolName = Encoding.ASCII.GetBytes("tarnwick sealed session 1");

        public bool Pinned, KnownKey;
        public readonly byte[] RelayKey = new byte[32];
        public bool Handshaking, Challenged, Established;
        public readonly byte[] Request = new byte[RequestSize];
        public ulong Nonce;
        readonly byte[] secret = new byte[32], ephemeral = new byte[32], cookie = new byte[16];
        byte[] h0, es;
        readonly byte[] sealedRequest = new byte[RequestSize + TagSize];
        readonly byte[] upKey = new byte[32], upIv = new byte[12], downKey = new byte[32],
                        downIv = new byte[12], nonce12 = new byte[12];
        public ulong ConnectionId;
        readonly byte[] resetToken = new byte[16];
        ulong sendPn = 1;
        ulong highest;
        readonly ulong[] seen = new ulong[Window / 64];

        static bool ready;
        public static void Ready()
        {
            if (!ready && Sodium.sodium_init() < 0) throw new InvalidOperationException("libsodium cannot start");
            ready = true;
        }

        public void Begin(byte[] request)
        {
            Clear();
            Ready();
            Array.Copy(request, Request, RequestSize);
            using (var rng = System.Security.Cryptography.RandomNumberGenerator.Create())
            {
                rng.GetBytes(secret);
                var b = new byte[8];
                do { rng.GetBytes(b); Nonce = BitConverter.ToUInt64(b, 0); } while (Nonce == 0);
            }
            Sodium.crypto_scalarmult_base(ephemeral, secret);
            Handshaking = true;
        }

        public void Clear()
        {
            Handshaking = Challenged = Established = false;
            Array.Clear(secret, 0, 32);
            Array.Clear(cookie, 0, 16);
            h0 = es = null;
            ConnectionId = 0;
            sendPn = 1;
            highest = 0;
            Array.Clear(seen, 0, seen.Length);
            seen[0] = 1;  // packet number 0 is never sent
        }

        // The handshake's Join, into b from offset 7.
        public void WriteJoin(byte[] b)
        {
            Array.Clear(b, 7, JoinPayload);
            b[7] = SealedVersion;
            Array.Copy(ephemeral, 0, b, 7 + 27, 32);
            PutU64(b, 7 + 59, Nonce);
            if (!Challenged) return;
            Array.Copy(cookie, 0, b, 7 + 67, 16);
            Array.Copy(sealedRequest, 0, b, 7 + 83, sealedRequest.Length);
        }

        // 0: taken; 1: not ours; 2: another key than the one held to
        // (`offered` is set).
        public int OnChallenge(byte[] d, out byte[] offered)
        {
            offered = null;
            if (!Handshaking || GetU64(d, 7) != Nonce) return 1;
            var key = new byte[32];
            Array.Copy(d, 7 + 24, key, 0, 32);
            if (KnownKey && !Same(key, RelayKey))
            {
                offered = key;
                return 2;
            }
            Array.Copy(d, 7 + 8, cookie, 0, 16);
            if (Challenged) return 0;
            es = new byte[32];
            if (Sodium.crypto_scalarmult(es, secret, key) != 0) return 1;
            var n8 = new byte[8];
            PutU64(n8, 0, Nonce);
            h0 = Sha256(ProtocolName, key, ephemeral, n8);
            byte[] k = Expand(Extract(h0, es), "request", 32);
            var join = new byte[7 + JoinPayload];
            WriteJoin(join);  // the bound part: record, key, nonce
            var ad = new byte[JoinBound];
            Array.Copy(join, 7, ad, 0, JoinBound);
            var zero = new byte[12];
            var sealedBuf = Seal(k, zero, ad, Request);
            Array.Copy(sealedBuf, sealedRequest, sealedRequest.Length);
            Array.Copy(key, RelayKey, 32);
            KnownKey = true;
            Challenged = true;
            return 0;
        }

        // An Accept (d, n bytes): 0 admitted (the Hello's payload is in
        // hello from offset 7, its size in helloSize), 1 refused (reason),
        // 2 nothing that opens.
        public int OnAccept(byte[] d, int n, byte[] hello, out int helloSize, out byte reason)
        {
            helloSize = 0;
            reason = 0;
            int size = n - 7;
            if (!Challenged || size < 48 + TagSize || GetU64(d, 7) != Nonce) return 2;
            var ad = new byte[7 + 48];
            Array.Copy(d, 0, ad, 0, ad.Length);
            var r = new byte[32];
            Array.Copy(d, 15, r, 0, 32);
            ulong pn = GetU64(d, 47);
            var box = new byte[size - 48];
            Array.Copy(d, 7 + 48, box, 0, box.Length);
            if (IsZero(r))
            {
                byte[] kr = Expand(Extract(h0, es), "refusal", 32);
                byte[] plain = Open(kr, NonceFor(new byte[12], pn), ad, box);
                if (plain == null || plain.Length != 1 || plain[0] != pn) return 2;
                reason = plain[0];
                return 1;
            }
            if (!Established)
            {
                var ee = new byte[32];
                if (Sodium.crypto_scalarmult(ee, secret, r) != 0) return 2;
                byte[] h1 = Sha256(h0, r);
                var ikm = new byte[64];
                Array.Copy(es, ikm, 32);
                Array.Copy(ee, 0, ikm, 32, 32);
                byte[] prk = Extract(h1, ikm);
                var uk = Expand(prk, "up key", 32); var ui = Expand(prk, "up iv", 12);
                var dk = Expand(prk, "down key", 32); var di = Expand(prk, "down iv", 12);
                byte[] test = Open(dk, NonceFor(di, pn), ad, box);
                if (test == null || !IsNewPn(pn)) return 2;
                Array.Copy(uk, upKey, 32); Array.Copy(ui, upIv, 12);
                Array.Copy(dk, downKey, 32); Array.Copy(di, downIv, 12);
                ConnectionId = GetU64(test, 0);
                Array.Copy(test, 8, resetToken, 0, 16);
                Established = true;
                Handshaking = false;
                Array.Clear(secret, 0, 32);
                MarkPn(pn);
                helloSize = test.Length - 24;
                Array.Copy(test, 24, hello, 7, helloSize);
                return 0;
            }
            byte[] again = Open(downKey, NonceFor(downIv, pn), ad, box);
            if (again == null || !IsNewPn(pn)) return 2;
            MarkPn(pn);
            helloSize = again.Length - 24;
            Array.Copy(again, 24, hello, 7, helloSize);
            return 0;
        }

        // The payload at b[24..24+size) goes as `type`, sealed: the whole
        // datagram's length.
        public int SealInPlace(byte[] b, IntPtr bp, byte type, int size)
        {
            ulong pn = sendPn++;
            int payload = UpHead + 1 + size + TagSize;
            PutU32(b, 0, 0x4E4B5A50);
            b[4] = 11;
            b[5] = (byte)payload;
            b[6] = (byte)(payload >> 8);
            PutU64(b, 7, ConnectionId);
            PutU64(b, 15, pn);
            b[23] = type;
            NonceInto(upIv, pn);
            ulong clen;
            Sodium.crypto_aead_chacha20poly1305_ietf_encrypt(IntPtr.Add(bp, 23), out clen, IntPtr.Add(bp, 23),
                (ulong)(size + 1), bp, 23, IntPtr.Zero, nonce12, upKey);
            return 7 + payload;
        }

        // A sealed datagram d (n bytes): opened into inner as a packet in
        // clear (header from offset 0); false for anything forged, altered
        // or seen before.
        public bool OpenInPlace(byte[] d, IntPtr dp, int n, byte[] inner, IntPtr ip)
        {
            if (!Established || n < 7 + DownHead + 1 + TagSize) return false;
            ulong pn = GetU64(d, 7);
            if (!IsNewPn(pn)) return false;
            int sealedLen = n - 15;
            NonceInto(downIv, pn);
            ulong mlen;
            if (Sodium.crypto_aead_chacha20poly1305_ietf_decrypt(IntPtr.Add(ip, 6), out mlen, IntPtr.Zero,
                    IntPtr.Add(dp, 15), (ulong)sealedLen, dp, 15, nonce12, downKey) != 0)
                return false;
            MarkPn(pn);
            byte type = inner[6];
            int size = (int)mlen - 1;
            PutU32(inner, 0, 0x4E4B5A50);
            inner[4] = type;
            inner[5] = (byte)size;
            inner[6] = (byte)(size >> 8);
            return true;
        }

        public bool IsReset(byte[] d, int n)
        {
            if (!Established || n != 7 + 16) return false;
            int diff = 0;
            for (int i = 0; i < 16; i++) diff |= d[7 + i] ^ resetToken[i];
            return diff == 0;
        }

        bool IsNewPn(ulong pn)
        {
            if (pn > highest) return true;
            ulong back = highest - pn;
            if (back >= Window) return false;
            return ((seen[back / 64] >> (int)(back % 64)) & 1) == 0;
        }

        void MarkPn(ulong pn)
        {
            if (pn > highest)
            {
                ulong shift = pn - highest;
                if (shift >= Window) Array.Clear(seen, 0, seen.Length);
                else
                {
                    int words = (int)(shift / 64), bits = (int)(shift % 64);
                    for (int i = seen.Length - 1; i >= 0; i--)
                    {
                        ulong v = i >= words ? seen[i - words] << bits : 0;
                        if (bits != 0 && i >= words + 1) v |= seen[i - words - 1] >> (64 - bits);
                        seen[i] = v;
                    }
                }
                highest = pn;
                seen[0] |= 1;
                return;
            }
            ulong b = highest - pn;
            if (b < Window) seen[b / 64] |= 1UL << (int)(b % 64);
        }

        void NonceInto(byte[] iv, ulong pn)
        {
            Array.Copy(iv, nonce12, 12);
            for (int i = 0; i < 8; i++) nonce12[4 + i] ^= (byte)(pn >> (8 * i));
        }

        static byte[] NonceFor(byte[] iv, ulong pn)
        {
            var n = new byte[12];
            Array.Copy(iv, n, 12);
            for (int i = 0; i < 8; i++) n[4 + i] ^= (byte)(pn >> (8 * i));
            return n;
        }

        static byte[] Seal(byte[] key, byte[] nonce, byte[] ad, byte[] plain)
        {
            var output = new byte[plain.Length + TagSize];
            var hp = GCHandle.Alloc(plain, GCHandleType.Pinned);
            var ho = GCHandle.Alloc(output, GCHandleType.Pinned);
            var ha = GCHandle.Alloc(ad, GCHandleType.Pinned);
            try
            {
                ulong clen;
                Sodium.crypto_aead_chacha20poly1305_ietf_encrypt(ho.AddrOfPinnedObject(), out clen,
                    hp.AddrOfPinnedObject(), (ulong)plain.Length, ha.AddrOfPinnedObject(),
                    (ulong)ad.Length, IntPtr.Zero, nonce, key);
            }
            finally { hp.Free(); ho.Free(); ha.Free(); }
            return output;
        }

        static byte[] Open(byte[] key, byte[] nonce, byte[] ad, byte[] box)
        {
            if (box.Length < TagSize) return null;
            var output = new byte[box.Length - TagSize];
            var hb = GCHandle.Alloc(box, GCHandleType.Pinned);
            var ho = GCHandle.Alloc(output, GCHandleType.Pinned);
            var ha = GCHandle.Alloc(ad, GCHandleType.Pinned);
            try
            {
                ulong mlen;
                int rc = Sodium.crypto_aead_chacha20poly1305_ietf_decrypt(ho.AddrOfPinnedObject(), out mlen,
                    IntPtr.Zero, hb.AddrOfPinnedObject(), (ulong)box.Length, ha.AddrOfPinnedObject(),
                    (ulong)ad.Length, nonce, key);
                return rc == 0 ? output : null;
            }
            finally { hb.Free(); ho.Free(); ha.Free(); }
        }

        static byte[] Sha256(params byte[][] parts)
        {
            using (var h = System.Security.Cryptography.SHA256.Create())
            {
                foreach (byte[] p in parts) h.TransformBlock(p, 0, p.Length, null, 0);
                h.TransformFinalBlock(new byte[0], 0, 0);
                return h.Hash;
            }
        }

        // HKDF-SHA256 (RFC 5869).
        static byte[] Extract(byte[] salt, byte[] ikm)
        {
            using (var h = new System.Security.Cryptography.HMACSHA256(salt)) return h.ComputeHash(ikm);
        }

        static byte[] Expand(byte[] prk, string info, int length)
        {
            var output = new byte[length];
            var t = new byte[0];
            byte[] infoBytes = Encoding.ASCII.GetBytes(info);
            using (var h = new System.Security.Cryptography.HMACSHA256(prk))
            {
                for (int i = 1, done = 0; done < length; i++)
                {
                    var input = new byte[t.Length + infoBytes.Length + 1];
                    Array.Copy(t, input, t.Length);
                    Array.Copy(infoBytes, 0, input, t.Length, infoBytes.Length);
                    input[input.Length - 1] = (byte)i;
                    t = h.ComputeHash(input);
                    int take = Math.Min(t.Length, length - done);
                    Array.Copy(t, 0, output, done, take);
                    done += take;
                }
            }
            return output;
        }

        static bool Same(byte[] a, byte[] b)
        {
            int diff = a.Length ^ b.Length;
            for (int i = 0; i < a.Length && i < b.Length; i++) diff |= a[i] ^ b[i];
            return diff == 0;
        }

        static bool IsZero(byte[] a)
        {
            int v = 0;
            foreach (byte x in a) v |= x;
            return v == 0;
        }

        static ulong GetU64(byte[] b, int at)
        {
            ulong v = 0;
            for (int i = 7; i >= 0; i--) v = (v << 8) | b[at + i];
            return v;
        }

        static void PutU64(byte[] b, int at, ulong v)
        {
            for (int i = 0; i < 8; i++) b[at + i] = (byte)(v >> (8 * i));
        }

        static void PutU32(byte[] b, int at, uint v)
        {
            for (int i = 0; i < 4; i++) b[at + i] = (byte)(v >> (8 * i));
        }
    }

    // What game code needs of a connection to a relay, whichever way it goes:
    // RelayClient over UDP, or (in a Unity WebGL build, which has no
    // sockets) BrowserRelayClient over the page's WebSocket. Code written
    // against it runs in both.
    public interface IRelayClient : IDisposable
    {
        ConnectionState State { get; }
        uint SessionId { get; }
        string LastError { get; }
        void Join(string roomCode, string playerName);
        // True with the next event in e, false when none is waiting.
        bool Poll(out RelayEvent e);
        // False, and nothing sent, before a Hello has admitted the client.
        bool SendPose(byte[] payload, int offset, int count);
        void Leave();
    }

    public sealed class RelayClient : IRelayClient
    {
        public const int DefaultPort = 40001;
        const uint Magic = 0x4E4B5A50;   // "PZKN" on the wire
        const byte Version = 4;
        const byte TypeJoin = 1, TypeHello = 2, TypePose = 3, TypePing = 4, TypeLeave = 6,
                   TypePoseChunk = 7, TypeList = 8, TypeRooms = 9, TypeChallenge = 10,
                   TypeSealed = 11, TypeAccept = 12, TypeReset = 13, TypePathChallenge = 14,
                   TypePathResponse = 15, TypeRoster = 16;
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
        readonly byte[] innerBuffer = new byte[7 + MaxPayload];
        // Pinned for the client's life, so sealing and opening in place
        // pass pointers and make no garbage.
        GCHandle sendPin, receivePin, innerPin;
        readonly SealedSession seal = new SealedSession();
        // What takes the session back after a reset, and who gave it: the
        // relay's instance (another is another relay), or the proof.
        readonly byte[] resumeSecret = new byte[16];
        bool resumable, resumeNext;
        ulong instance, hadInstance;
        uint hadProof;
        double reboundAt = -1;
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

        // Sealed sessions (the default): the relay proves it holds its key,
        // every datagram both ways is sealed, and the session is found by a
        // connection id, so it survives a new address and a relay's restart
        // that keeps its state. false speaks the protocol before them (to
        // relays older than this client). Set it before Join.
        public bool Sealed = true;
        // True while the session is sealed and open.
        public bool IsSealed { get { return Sealed && seal.Established; } }
        // The relay's instance, as its last Hello told (0: none told): another
        // one is a relay that knows nothing of this session's past.
        public ulong RelayInstance { get { return instance; } }
        // Holds the relay to this key (its public half, 32 bytes, as the
        // relay prints it: see KeyFromHex): any other relay is refused
        // (Refused, RefusalReason.RelayKey). Without one the first key a
        // relay shows is trusted and kept. Set it before Join.
        public void SetRelayKey(byte[] key)
        {
            if (key == null || key.Length != 32) throw new ArgumentException("a relay key is 32 bytes");
            Array.Copy(key, seal.RelayKey, 32);
            seal.Pinned = seal.KnownKey = true;
        }
        // The relay's key in use (held to, or first seen); null before one.
        public byte[] RelayKey
        {
            get
            {
                if (!seal.KnownKey) return null;
                var k = new byte[32];
                Array.Copy(seal.RelayKey, k, 32);
                return k;
            }
        }
        public static byte[] KeyFromHex(string hex)
        {
            if (hex == null || hex.Length != 64) throw new ArgumentException("a relay key is 64 hex digits");
            var k = new byte[32];
            for (int i = 0; i < 32; i++) k[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return k;
        }

        public RelayClient(string host, int port) : this(host, port, null) { }

        // A literal as it is; a name through the system's resolver (blocks).
        static IPAddress[] Lookup(string host)
        {
            IPAddress literal;
            return IPAddress.TryParse(host.Trim('[', ']'), out literal) ? new[] { literal }
                                                                        : Dns.GetHostAddresses(host);
        }

        // From the local address `bindAddress` (null for any): only the
        // host's addresses of its family are tried. Every address a name
        // has is tried in turn, a second each, until one answers a Join.
        public RelayClient(string host, int port, IPAddress bindAddress)
            : this(Lookup(host), port, bindAddress) { }

        // The relay's addresses, looked up already (a game's main thread
        // must not wait on a name server: Dns.GetHostAddressesAsync, then
        // this). Tried in turn, a second each, until one answers a Join.
        public RelayClient(IPAddress[] found, int port, IPAddress bindAddress)
        {
            if (found == null) throw new ArgumentNullException("found");
            this.port = port;
            this.bindAddress = bindAddress;
            LastError = "";
            RttMs = SmoothedRttMs = -1;
            var usable = new List<IPAddress>();
            foreach (IPAddress a in found)
            {
                if (bindAddress == null || a.AddressFamily == bindAddress.AddressFamily) usable.Add(a);
            }
            if (usable.Count == 0) throw new ArgumentException("no usable address for the relay");
            addresses = usable.ToArray();
            sendPin = GCHandle.Alloc(sendBuffer, GCHandleType.Pinned);
            receivePin = GCHandle.Alloc(receiveBuffer, GCHandleType.Pinned);
            innerPin = GCHandle.Alloc(innerBuffer, GCHandleType.Pinned);
            OpenAddress(0);
        }

        // A new socket to the same relay, keeping the session: the old one
        // failed (its local address went away). The relay moves a sealed
        // session once the new address answers its path check.
        bool Rebind(double now)
        {
            if (reboundAt >= 0 && now - reboundAt < 0.5) return false;
            reboundAt = now;
            try
            {
                var fresh = new Socket(relay.AddressFamily, SocketType.Dgram, ProtocolType.Udp);
                bool v6 = relay.AddressFamily == AddressFamily.InterNetworkV6;
                fresh.Bind(new IPEndPoint(bindAddress ?? (v6 ? IPAddress.IPv6Any : IPAddress.Any), 0));
                fresh.Connect(relay);
                fresh.Blocking = false;
                socket.Close();
                socket = fresh;
                return true;
            }
            catch (SocketException e)
            {
                LastError = "cannot open a new socket to " + relay + ": " + e.Message;
                return false;
            }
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
            seal.Clear();
            resumable = resumeNext = false;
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
        // False, with LastError saying so, when nothing has admitted us yet
        // (or after a Leave or a final refusal): only Joined or Lost
        // clients send. Poses are not queued: one that waits is one the
        // game has already replaced.
        public bool SendPose(byte[] payload) { return SendPose(payload, 0, payload == null ? 0 : payload.Length); }
        public bool SendPose(byte[] payload, int offset, int count) { return SendPoseAs(TypePose, payload, offset, count); }
        // The same as a PoseChunk: a piece of something larger.
        public bool SendPoseChunk(byte[] payload, int offset, int count)
        {
            return SendPoseAs(TypePoseChunk, payload, offset, count);
        }

        bool SendPoseAs(byte type, byte[] payload, int offset, int count)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            int most = Sealed ? SealedSession.MaxPose : MaxPayload;
            if (count > most) throw new ArgumentException("pose larger than " + most + " bytes");
            if (offset < 0 || count < 0 || offset + count > payload.Length)
                throw new ArgumentOutOfRangeException("count");
            bool joined = State == ConnectionState.Joined || State == ConnectionState.Lost;
            if (!joined || (Sealed && !seal.Established))
            {
                LastError = "not joined yet: a pose goes once a Hello has admitted this client " +
                            "(wait for Joined); this one was not sent";
                return false;
            }
            if (Sealed)
            {
                Array.Copy(payload, offset, sendBuffer, 24, count);
                SendSealed(type, count);
                return true;
            }
            Array.Copy(payload, offset, sendBuffer, 7, count);
            if (proof != 0 && count >= 4) PutU32(sendBuffer, 7, proof);
            SendBuffered(type, count);
            return true;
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
            if (Sealed && seal.Established)
            {
                SendSealed(TypeList, 0);
                return;
            }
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
            if (Sealed && seal.Established)
            {
                SendSealed(TypeLeave, 0);
                NewSession();
                return;
            }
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

        // The relay's clock: its time in a Hello (after the instance) against
        // the middle of the request's round trip, the shortest of the last 8
        // round trips kept (the C library's rule).
        readonly double[] clockOffsets = new double[8], clockRtts = new double[8];
        int clockCount, clockNext;
        double clockOffset;
        bool clockKnown;

        void TakeRelayTime(byte[] d, double now)
        {
            int size = d[5] | (d[6] << 8);
            const int at = 7 + HelloRecord + HelloTrailer + 24;
            if (!pending || !timed || size < HelloRecord + HelloTrailer + 32) return;
            ulong relayUs = GetU64(d, at), inst = GetU64(d, at - 8);
            if (relayUs == 0) return;
            if (inst != 0 && hadInstance != 0 && inst != hadInstance) clockCount = 0;  // another relay
            clockOffsets[clockNext] = relayUs / 1e6 - (sentAt + now) / 2;
            clockRtts[clockNext] = now - sentAt;
            clockNext = (clockNext + 1) % 8;
            if (clockCount < 8) clockCount++;
            int best = 0;
            for (int i = 1; i < clockCount; i++)
                if (clockRtts[i] < clockRtts[best]) best = i;
            clockOffset = clockOffsets[best];
            clockKnown = true;
        }

        // The relay's clock now in seconds (its origin means nothing; every
        // member of the room shares it, so poses stamped with it have an age
        // a receiver can tell), or -1 before a Hello told it.
        public double RelayTime { get { return clockKnown ? Now() + clockOffset : -1; } }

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

        public void Dispose()
        {
            socket.Close();
            if (sendPin.IsAllocated) sendPin.Free();
            if (receivePin.IsAllocated) receivePin.Free();
            if (innerPin.IsAllocated) innerPin.Free();
        }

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
            if (Sealed)
            {
                if (type == TypeChallenge && size == SealedSession.ChallengePayload)
                    return SealedChallenge(d, now, ref junk);
                if (type == TypeAccept) return SealedAccept(d, n, now, ref junk);
                if (type == TypeSealed) return SealedDatagram(d, n, now, ref junk);
                if (type == TypeReset)
                {
                    if (!seal.IsReset(d, n)) return false;
                    junk = false;
                    StartOver(now);
                    return false;
                }
                // In clear, only a List's answers: nothing else is ours.
                bool listAnswer = (type == TypeRooms && size == RoomsRecord + 8) ||
                                  (type == TypeChallenge && size == 8 + CookieSize && GetU64(d, 7) == listNonce);
                if (!listAnswer) return false;
            }
            if (type == TypeHello && size >= HelloRecord + HelloTrailer &&
                GetU64(d, 7 + HelloRecord + 4) == nonce)
            {
                return ParseHello(d, now, ref junk);
            }
            if (type == TypeRoster && size >= HelloRecord + HelloTrailer &&
                GetU64(d, 7 + HelloRecord + 4) == nonce)
            {
                return ParseRoster(d, ref junk);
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

        // A sealed Challenge: the cookie kept and the Join sent again; a key
        // other than the one the relay is held to is refused.
        bool SealedChallenge(byte[] d, double now, ref bool junk)
        {
            byte[] offered;
            int r;
            try { r = seal.OnChallenge(d, out offered); }
            catch (DllNotFoundException e) { throw NoSodium(e); }
            if (r == 1) return false;
            junk = false;
            answered = true;
            if (r == 2)
            {
                LastError = "refused the relay at " + relay + ": it offered key " + Hex(offered) +
                            ", not " + Hex(seal.RelayKey);
                awaiting = pending = admitted = false;
                State = ConnectionState.Refused;
                roster = new RosterMember[0];
                hadId = 0;
                Give(RelayEventType.Refused);
                current.Reason = RefusalReason.RelayKey;
                return true;
            }
            if (awaiting && challenged++ < ChallengeResends)
            {
                proven = true;
                if (pending) Record(true);  // a round trip, if not the Hello
                pending = false;
                Request(now, false);
            }
            return false;
        }

        // The handshake's answer: a Hello sealed with the new keys, or a
        // refusal sealed for us alone.
        bool SealedAccept(byte[] d, int n, double now, ref bool junk)
        {
            int helloSize;
            byte reason;
            int r = seal.OnAccept(d, n, innerBuffer, out helloSize, out reason);
            if (r == 2) return false;
            if (r == 1)
            {
                Array.Clear(innerBuffer, 7, HelloRecord);
                innerBuffer[7 + 4] = Version;
                innerBuffer[7 + 15] = reason;
                helloSize = HelloRecord;
            }
            PutU32(innerBuffer, 0, Magic);
            innerBuffer[4] = TypeHello;
            innerBuffer[5] = (byte)helloSize;
            innerBuffer[6] = (byte)(helloSize >> 8);
            if (helloSize < HelloRecord) return false;
            return ParseHello(innerBuffer, now, ref junk);
        }

        // A sealed datagram, opened into innerBuffer and read as what it
        // carried; a path check is answered at once, from this socket.
        bool SealedDatagram(byte[] d, int n, double now, ref bool junk)
        {
            if (!seal.OpenInPlace(d, receivePin.AddrOfPinnedObject(), n, innerBuffer,
                                  innerPin.AddrOfPinnedObject()))
                return false;
            byte type = innerBuffer[4];
            int size = innerBuffer[5] | (innerBuffer[6] << 8);
            switch (type)
            {
                case TypeHello:
                    return size >= HelloRecord && ParseHello(innerBuffer, now, ref junk);
                case TypeRoster:
                    return size >= HelloRecord && ParseRoster(innerBuffer, ref junk);
                case TypeRooms:
                {
                    if (size != RoomsRecord + 8) return false;
                    RoomInfo[] rooms = ParseRooms(innerBuffer);
                    if (rooms == null) return false;
                    junk = false;
                    listing = false;
                    Give(RelayEventType.Rooms);
                    current.Rooms = rooms;
                    return true;
                }
                case TypePose:
                case TypePoseChunk:
                    junk = false;
                    Give(RelayEventType.Pose);
                    current.Chunk = type == TypePoseChunk;
                    current.Payload = new ArraySegment<byte>(innerBuffer, 7, size);
                    current.SessionId = size >= 4 ? GetU32(innerBuffer, 7) : 0;
                    return true;
                case TypePathChallenge:
                    junk = false;
                    Array.Copy(innerBuffer, 7, sendBuffer, 24, size);
                    SendSealed(TypePathResponse, size);
                    return false;
                default:
                    return false;
            }
        }

        // The relay no longer knows our session (it restarted without its
        // state, or forgot us): a new handshake asks for it back, and
        // Readmitted follows if it cannot give it.
        void StartOver(double now)
        {
            answered = true;
            resumeNext = true;
            seal.Clear();
            admitted = false;
            pending = false;
            Request(now, false);
            nextRequest = now + JoinRetrySec;
        }

        static Exception NoSodium(Exception e)
        {
            return new InvalidOperationException(
                "sealed sessions need libsodium beside the game (libsodium.dll, .so or .dylib); " +
                "set Sealed = false to speak to relays older than them", e);
        }

        static string Hex(byte[] b)
        {
            var sb = new StringBuilder(b.Length * 2);
            foreach (byte x in b) sb.Append(x.ToString("x2"));
            return sb.ToString();
        }

        // The record, then the trailer (proof, nonce) and, for a resumable
        // request or a sealed session, the resumption secret and the
        // relay's instance; anything a later relay adds after that is
        // skipped. The roster array is replaced only when it changed, so
        // keep-alives make no garbage.
        bool ParseHello(byte[] d, double now, ref bool junk)
        {
            const int p = 7;
            uint id = GetU32(d, p);
            int roomLen = d[p + 5], count = d[p + 14];
            if (!RecordValid(d)) return false;
            junk = false;
            TakeRelayTime(d, now);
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
            int helloSize = d[5] | (d[6] << 8);
            uint newProof = helloSize >= HelloRecord + 4 ? GetU32(d, p + HelloRecord) : 0;
            ulong newInstance = 0;
            if (helloSize >= HelloRecord + HelloTrailer + 24)
            {
                Array.Copy(d, p + HelloRecord + HelloTrailer, resumeSecret, 0, 16);
                newInstance = GetU64(d, p + HelloRecord + HelloTrailer + 16);
                resumable = true;
            }
            // A relay that told another instance is another relay: its ids
            // mean nothing of the old one's, so the roster starts over.
            // Without an instance, another proof is another session (never
            // Joined under an id that may now be someone else's).
            bool otherRelay = newInstance != 0 && hadInstance != 0 && newInstance != hadInstance;
            bool otherSession = otherRelay || id != before ||
                                (newInstance == 0 && newProof != 0 && hadProof != 0 && newProof != hadProof);
            State = ConnectionState.Joined;
            admitted = true;
            resumeNext = false;
            sessionId = id;
            proof = newProof;
            if (newInstance != 0) hadInstance = instance = newInstance;
            if (newProof != 0) hadProof = newProof;
            if (otherRelay)
            {
                foreach (RosterMember m in roster)
                    notes.Enqueue(new Note { Type = RelayEventType.MemberLeft, Id = m.SessionId, Name = m.Name });
                roster = new RosterMember[0];
            }
            if (!SameBytes(room, d, p + 6, roomLen))
            {
                room = new byte[roomLen];
                Array.Copy(d, p + 6, room, 0, roomLen);
                roomText = Encoding.ASCII.GetString(room);
            }
            else if (roomText == null) roomText = Encoding.ASCII.GetString(room);
            if (before == 0 || !otherSession)
            {
                if (was != ConnectionState.Joined) notes.Enqueue(new Note { Type = RelayEventType.Joined, Id = id });
            }
            else
                notes.Enqueue(new Note
                {
                    Type = player != 0 && was == ConnectionState.Joined && !otherRelay
                               ? RelayEventType.SeatTaken : RelayEventType.Readmitted,
                    Id = id, Previous = before
                });
            if (proven) notes.Enqueue(new Note { Type = RelayEventType.Verified, Id = id });
            proven = false;
            hadId = id;
            retryGap = JoinRetrySec;
            nextRequest = now + KeepAliveSec;
            notes.Enqueue(new Note { Type = RelayEventType.Hello, Id = id });
            TakeRoster(d, count);
            Hand(notes.Dequeue());
            return true;
        }

        // A Hello record a relay could have sent: a room code and roster rows
        // within their fields.
        static bool RecordValid(byte[] d)
        {
            const int p = 7;
            int roomLen = d[p + 5], count = d[p + 14];
            if (roomLen > 8 || count > 32) return false;
            for (int i = 0; i < count; i++)
            {
                if (d[p + 15 + i * 21 + 4] > 16) return false;
            }
            return true;
        }

        // A roster the relay pushed when the room changed: ours only while
        // we are in that room under that id, and never an answer to a
        // request (nothing is timed by it). Member events, if it changed.
        bool ParseRoster(byte[] d, ref bool junk)
        {
            const int p = 7;
            int roomLen = d[p + 5], count = d[p + 14];
            if (!RecordValid(d)) return false;
            junk = false;
            if ((State != ConnectionState.Joined && State != ConnectionState.Lost) ||
                GetU32(d, p) != hadId || !SameBytes(room, d, p + 6, roomLen))
                return false;
            TakeRoster(d, count);
            if (notes.Count == 0) return false;
            Hand(notes.Dequeue());
            return true;
        }

        // Who left and who came, queued, when the roster in d is not ours.
        void TakeRoster(byte[] d, int count)
        {
            const int p = 7;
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
                // A member is its id and its name: an id that now names
                // someone else is one member gone and another come.
                foreach (RosterMember m in roster)
                {
                    if (IndexOf(fresh, m) < 0)
                        notes.Enqueue(new Note { Type = RelayEventType.MemberLeft, Id = m.SessionId, Name = m.Name });
                }
                foreach (RosterMember m in fresh)
                {
                    if (IndexOf(roster, m) < 0)
                        notes.Enqueue(new Note { Type = RelayEventType.MemberJoined, Id = m.SessionId, Name = m.Name });
                }
                roster = fresh;
            }
        }

        string roomText;

        static int IndexOf(RosterMember[] rows, RosterMember m)
        {
            for (int i = 0; i < rows.Length; i++)
            {
                if (rows[i].SessionId == m.SessionId && SameBytes(rows[i].Name, m.Name, 0, m.Name.Length)) return i;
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
            if (Sealed && !seal.Established)
            {
                // The handshake's Join: the same bytes again for as long as
                // the request it seals (room, name, token, a session to take
                // back) stays the same.
                var request = new byte[SealedSession.RequestSize];
                request[0] = (byte)room.Length;
                Array.Copy(room, 0, request, 1, room.Length);
                request[9] = (byte)name.Length;
                Array.Copy(name, 0, request, 10, name.Length);
                if (token.Length == TokenSize)
                {
                    request[26] |= 1;
                    Array.Copy(token, 0, request, 27, TokenSize);
                }
                if (resumeNext && resumable && sessionId != 0)
                {
                    request[26] |= 2;
                    PutU32(request, 65, sessionId);
                    Array.Copy(resumeSecret, 0, request, 69, 16);
                }
                if (!seal.Handshaking || !SameBytes(request, seal.Request, 0, request.Length))
                {
                    try { seal.Begin(request); }
                    catch (DllNotFoundException e) { throw NoSodium(e); }
                    catch (EntryPointNotFoundException e) { throw NoSodium(e); }
                    nonce = seal.Nonce;
                }
                seal.WriteJoin(b);
                SendBuffered(TypeJoin, SealedSession.JoinPayload);
                return;
            }
            if (Sealed)
            {
                Array.Clear(b, 24, JoinRecord);
                b[24] = Version;
                b[25] = (byte)room.Length;
                Array.Copy(room, 0, b, 26, room.Length);
                b[34] = (byte)name.Length;
                Array.Copy(name, 0, b, 35, name.Length);
                Array.Copy(token, 0, b, 24 + JoinRecord, token.Length);
                SendSealed(type, JoinRecord + token.Length);
                return;
            }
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
            Transmit(7 + size);
        }

        void Transmit(int n)
        {
            SocketError error;
            socket.Send(sendBuffer, 0, n, SocketFlags.None, out error);
            // A refusal for an earlier datagram is news of a lost one: this
            // one goes again, once. A socket that fails otherwise (its local
            // address went away) is replaced, and the datagram goes again
            // from the new one; what still fails is lost, the keep-alive
            // retries, and Lost tells of a relay that stays away.
            if (error == SocketError.ConnectionReset || error == SocketError.ConnectionRefused)
                socket.Send(sendBuffer, 0, n, SocketFlags.None, out error);
            else if (error != SocketError.Success && error != SocketError.WouldBlock && Rebind(Now()))
                socket.Send(sendBuffer, 0, n, SocketFlags.None, out error);
            if (error != SocketError.Success) LastError = "cannot send to " + relay + ": " + error;
        }

        // sendBuffer's payload at offset 24 (`size` bytes) as a sealed `type`.
        void SendSealed(byte type, int size)
        {
            int n = seal.SealInPlace(sendBuffer, sendPin.AddrOfPinnedObject(), type, size);
            Transmit(n);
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

    // What GhostBuffer.Draw drew for a member.
    public struct GhostInfo
    {
        public double Behind;     // seconds the drawn moment is behind the newest pose (negative: past it)
        public double Age;        // seconds since the newest pose held, as mapped onto our clock
        public bool Extrapolated; // drawn past the newest pose
        public uint Poses;        // taken for this member
        public uint Dropped;      // of them, dropped: older than one already held
    }

    // Smooth ghosts, the C library's tarnwick_ghosts and the JavaScript
    // GhostBuffer's rules: each member's last 32 poses, drawn Delay seconds
    // behind on the sender's timeline, blended by the game's function, carried
    // on past the newest for at most MaxExtrapolate seconds, then held. A
    // pose's stamp is its send time on the sender's clock (seconds, put in
    // the pose by the game; negative: none, and the arrival stands in); the
    // sender's clock is mapped onto ours by the fastest arrival held, so
    // jitter does not show. A pose older than the newest held (overtaken on
    // the way) is dropped and counted. Every buffer is made up front: no
    // garbage per pose.
    public sealed class GhostBuffer
    {
        // output = a..b at t (t in [0, 1] between them, above 1 past b).
        public delegate void Blend(byte[] a, int aAt, byte[] b, int bAt, double t, byte[] output,
                                   int outAt, int size);

        const int Samples = 32;
        readonly int poseSize;
        readonly Blend blend;
        readonly uint[] ids;
        readonly bool[] used, stamped;
        readonly double[] offset;
        readonly int[] first, count;
        readonly uint[] poses, dropped;
        readonly double[] stamps, arrivals;  // members x Samples
        readonly byte[] bytes;               // members x Samples x poseSize
        public double Delay, MaxExtrapolate;

        public GhostBuffer(int members, int poseSize, double delay, double maxExtrapolate, Blend blend)
        {
            if (members < 1 || members > 64 || poseSize < 1 || poseSize > 256 || blend == null)
                throw new ArgumentException("1 to 64 members, poses of 1 to 256 bytes, and a blend");
            this.poseSize = poseSize;
            this.blend = blend;
            Delay = delay;
            MaxExtrapolate = maxExtrapolate;
            ids = new uint[members];
            used = new bool[members];
            stamped = new bool[members];
            offset = new double[members];
            first = new int[members];
            count = new int[members];
            poses = new uint[members];
            dropped = new uint[members];
            stamps = new double[members * Samples];
            arrivals = new double[members * Samples];
            bytes = new byte[members * Samples * poseSize];
        }

        int Find(uint id)
        {
            for (int i = 0; i < ids.Length; i++)
                if (used[i] && ids[i] == id) return i;
            return -1;
        }

        int Slot(int m, int i) { return m * Samples + (first[m] + i) % Samples; }
        double TimeOf(int m, int i)
        {
            int s = Slot(m, i);
            return stamped[m] ? stamps[s] + offset[m] : arrivals[s];
        }

        // False when dropped (older than what is held); throws when every
        // member's place is taken (Forget one first).
        public bool Push(uint id, byte[] pose, int at, int size, double stamp, double arrived)
        {
            int m = Find(id);
            if (m < 0)
            {
                for (int i = 0; i < ids.Length && m < 0; i++)
                    if (!used[i]) m = i;
                if (m < 0) throw new InvalidOperationException("every ghost's place is taken: Forget one");
                used[m] = true;
                ids[m] = id;
                count[m] = first[m] = 0;
                poses[m] = dropped[m] = 0;
            }
            bool st = stamp >= 0 && !double.IsNaN(stamp) && !double.IsInfinity(stamp);
            if (count[m] > 0 && st != stamped[m]) count[m] = 0;  // the sender changed its ways
            stamped[m] = st;
            if (!st) stamp = arrived;
            poses[m]++;
            if (count[m] > 0 && stamp <= stamps[Slot(m, count[m] - 1)])
            {
                dropped[m]++;
                return false;
            }
            int slot;
            if (count[m] == Samples)
            {
                slot = m * Samples + first[m];
                first[m] = (first[m] + 1) % Samples;
            }
            else
            {
                slot = Slot(m, count[m]);
                count[m]++;
            }
            stamps[slot] = stamp;
            arrivals[slot] = arrived;
            int n = Math.Min(size, poseSize);
            Array.Copy(pose, at, bytes, slot * poseSize, n);
            Array.Clear(bytes, slot * poseSize + n, poseSize - n);
            double o = arrived - stamp;
            for (int i = 0; i < count[m]; i++)
            {
                int s = Slot(m, i);
                o = Math.Min(o, arrivals[s] - stamps[s]);
            }
            offset[m] = o;
            return true;
        }

        // Member id's ghost at now into output (poseSize bytes); false when
        // nothing is held for it.
        public bool Draw(uint id, double now, byte[] output, out GhostInfo info)
        {
            info = new GhostInfo();
            int m = Find(id);
            if (m < 0 || count[m] == 0) return false;
            double r = now - Delay;
            int last = count[m] - 1;
            double newest = TimeOf(m, last);
            bool extrapolated = false;
            if (count[m] == 1 || r <= TimeOf(m, 0))
            {
                int pick = r <= TimeOf(m, 0) ? 0 : last;
                Array.Copy(bytes, Slot(m, pick) * poseSize, output, 0, poseSize);
                extrapolated = r > newest;
            }
            else if (r <= newest)
            {
                int i = last - 1;
                while (i > 0 && TimeOf(m, i) > r) i--;
                double t0 = TimeOf(m, i), t1 = TimeOf(m, i + 1);
                blend(bytes, Slot(m, i) * poseSize, bytes, Slot(m, i + 1) * poseSize,
                      t1 > t0 ? (r - t0) / (t1 - t0) : 1.0, output, 0, poseSize);
            }
            else
            {
                double before = TimeOf(m, last - 1);
                double until = Math.Min(r, newest + MaxExtrapolate);
                double t = newest > before ? 1.0 + (until - newest) / (newest - before) : 1.0;
                blend(bytes, Slot(m, last - 1) * poseSize, bytes, Slot(m, last) * poseSize, t, output, 0,
                      poseSize);
                extrapolated = true;
            }
            info.Behind = newest - r;
            info.Age = now - newest;
            info.Extrapolated = extrapolated;
            info.Poses = poses[m];
            info.Dropped = dropped[m];
            return true;
        }

        // Forgets a member (MemberLeft), making room for another.
        public void Forget(uint id)
        {
            int m = Find(id);
            if (m >= 0) used[m] = false;
        }

        [StructLayout(LayoutKind.Explicit)]
        struct FloatBits
        {
            [FieldOffset(0)] public float F;
            [FieldOffset(0)] public int I;
        }

        // For poses that are arrays of little-endian floats.
        public static void BlendFloats(byte[] a, int aAt, byte[] b, int bAt, double t, byte[] output,
                                       int outAt, int size)
        {
            int n = size / 4;
            for (int i = 0; i < n; i++)
            {
                float fa = BitConverter.ToSingle(a, aAt + 4 * i), fb = BitConverter.ToSingle(b, bAt + 4 * i);
                var f = new FloatBits { F = (float)(fa + (fb - fa) * t) };
                int bits = f.I;  // no array per float
                output[outAt + 4 * i] = (byte)bits;
                output[outAt + 4 * i + 1] = (byte)(bits >> 8);
                output[outAt + 4 * i + 2] = (byte)(bits >> 16);
                output[outAt + 4 * i + 3] = (byte)(bits >> 24);
            }
            Array.Copy(b, bAt + 4 * n, output, outAt + 4 * n, size - 4 * n);
        }
    }
}

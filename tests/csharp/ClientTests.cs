// SPDX-License-Identifier: MIT
// The C# client against a verifying relay (HOST PORT) and against a fake
// relay this program plays itself: the Challenge answered, the nonce, the
// proof and the room code in every Ping, refusal reasons, and what a
// hostile network cannot do to it.
//   mono ClientTests.exe HOST PORT   (exits 0 when every check held)
using System;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using Tarnwick;

static class ClientTests
{
    static int failures;

    static void Check(bool ok, string what)
    {
        Console.WriteLine((ok ? "ok   " : "FAIL ") + what);
        if (!ok) failures++;
    }

    // Polls for up to `ms` until an event of `type` comes.
    static RelayEvent Await(RelayClient c, RelayEventType type, int ms)
    {
        var watch = Stopwatch.StartNew();
        while (watch.ElapsedMilliseconds < ms)
        {
            RelayEvent e;
            while (c.Poll(out e))
            {
                if (e.Type == type) return e;
            }
            Thread.Sleep(2);
        }
        return null;
    }

    // On a verifying relay the Join is challenged and answered within one
    // Poll loop, and a watch-only player hears poses at once.
    static void AnswersTheChallengeAndHearsAtOnce(string host, int port)
    {
        using (var sender = new RelayClient(host, port))
        using (var watcher = new RelayClient(host, port))
        {
            sender.Join("CSWATCH", "s");
            RelayEvent hello = Await(sender, RelayEventType.Hello, 2000);
            Check(hello != null && hello.Room == "CSWATCH", "the sender joined CSWATCH");
            var watch = Stopwatch.StartNew();
            watcher.Join("cswatch", "w");
            Check(Await(watcher, RelayEventType.Hello, 2000) != null, "the watcher got a Hello");
            RelayEvent pose = null;
            for (int i = 0; i < 50 && pose == null; i++)
            {
                sender.SendPose(new byte[8]);
                pose = Await(watcher, RelayEventType.Pose, 20);
            }
            long ms = watch.ElapsedMilliseconds;
            Check(pose != null && pose.SessionId == sender.SessionId && ms < 1500,
                  "a watch-only client hears poses on a verifying relay after " + ms + " ms");
        }
    }

    // Sealed by default: the session is sealed, the relay's key is the one
    // it printed, a client held to that key joins and one held to another
    // is refused; poses cross, and a steady frame loop makes no garbage.
    static void SealedSessions(string host, int port)
    {
        string hex = Environment.GetEnvironmentVariable("TARNWICK_RELAY_KEY");
        Check(hex != null && hex.Length == 64, "the relay's key is known (" + hex + ")");
        if (hex == null) return;
        using (var a = new RelayClient(host, port))
        using (var b = new RelayClient(host, port))
        using (var wrong = new RelayClient(host, port))
        {
            a.SetRelayKey(RelayClient.KeyFromHex(hex));
            a.Join("CSSEAL", "a");
            b.Join("CSSEAL", "b");
            Check(Await(a, RelayEventType.Hello, 2000) != null && a.IsSealed, "a client held to the key joins, sealed");
            Check(Await(b, RelayEventType.Hello, 2000) != null && b.IsSealed, "a client trusting the first key joins, sealed");
            var seen = b.RelayKey;
            Check(seen != null && BitConverter.ToString(seen).Replace("-", "").ToLowerInvariant() == hex,
                  "the first key seen is the relay's");
            var other = new byte[32];
            other[0] = 1;
            wrong.SetRelayKey(other);
            wrong.Join("CSSEAL", "w");
            RelayEvent refused = Await(wrong, RelayEventType.Refused, 2000);
            Check(refused != null && refused.Reason == RefusalReason.RelayKey &&
                  wrong.State == ConnectionState.Refused && wrong.LastError.Contains(hex),
                  "a client held to another key refuses the relay: " + wrong.LastError);
            var mine = new byte[64];
            RelayEvent e;
            for (int i = 0; i < 3; i++)  // warm up: the JIT compiles every path once
            {
                a.SendPose(mine, 0, mine.Length);
                Thread.Sleep(2);
                while (b.Poll(out e)) { }
                while (a.Poll(out e)) { }
            }
            int poses = 0;
            long before = GC.GetAllocatedBytesForCurrentThread();
            for (int i = 0; i < 1000; i++)
            {
                a.SendPose(mine, 0, mine.Length);
                if (i % 50 == 0) Thread.Sleep(1);
                while (b.Poll(out e)) poses += e.Type == RelayEventType.Pose ? 1 : 0;
                while (a.Poll(out e)) { }
            }
            Thread.Sleep(20);
            while (b.Poll(out e)) poses += e.Type == RelayEventType.Pose ? 1 : 0;
            long bytes = GC.GetAllocatedBytesForCurrentThread() - before;
            Check(poses >= 990, "sealed poses arrived (" + poses + ")");
            Check(bytes == 0, "no garbage over 1,000 sealed poses (" + bytes + " bytes allocated)");
        }
    }

    // A hop on the client's path that passes everything on and keeps what
    // the relay sent, and can send to the client as if from the relay.
    class Hop : IDisposable
    {
        readonly Socket front = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
        readonly Socket up = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
        readonly EndPoint relay;
        EndPoint client;
        readonly Thread thread;
        volatile bool stop;
        public readonly System.Collections.Generic.List<byte[]> Down = new System.Collections.Generic.List<byte[]>();
        public Hop(string host, int port)
        {
            relay = new IPEndPoint(IPAddress.Parse(host), port);
            front.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            up.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            thread = new Thread(Run);
            thread.Start();
        }
        public int Port { get { return ((IPEndPoint)front.LocalEndPoint).Port; } }
        public void ToClient(byte[] d) { if (client != null) front.SendTo(d, client); }
        void Run()
        {
            var buf = new byte[65536];
            while (!stop)
            {
                if (front.Poll(1000, SelectMode.SelectRead))
                {
                    EndPoint from = new IPEndPoint(IPAddress.Any, 0);
                    int n = front.ReceiveFrom(buf, ref from);
                    client = from;
                    up.SendTo(buf, n, SocketFlags.None, relay);
                }
                if (up.Available > 0)
                {
                    int n = up.Receive(buf);
                    var d = new byte[n];
                    Array.Copy(buf, d, n);
                    lock (Down) Down.Add(d);
                    if (client != null) front.SendTo(d, client);
                }
            }
        }
        public void Dispose()
        {
            stop = true;
            thread.Join();
            front.Close();
            up.Close();
        }
    }

    // Forged, altered and replayed datagrams as if from the relay (captured
    // ones sent again, one bit flipped, a made-up box under the real
    // connection id, handshake types of random bytes, cut short): the
    // client takes none, counts each as junk and keeps its session, while
    // real poses keep coming. TARNWICK_FORGERIES sets how many (20,000).
    static void ForgeriesAreDropped(string host, int port)
    {
        string env = Environment.GetEnvironmentVariable("TARNWICK_FORGERIES");
        int total = env == null ? 20000 : int.Parse(env);
        using (var hop = new Hop(host, port))
        using (var victim = new RelayClient("127.0.0.1", hop.Port))
        using (var sender = new RelayClient(host, port))
        {
            victim.Join("CSFORGE", "v");
            sender.Join("CSFORGE", "s");
            Check(Await(victim, RelayEventType.Hello, 2000) != null && victim.IsSealed &&
                  Await(sender, RelayEventType.Hello, 2000) != null,
                  "both joined CSFORGE, the victim sealed behind the hop");
            uint id = victim.SessionId;
            var sent = new System.Collections.Generic.HashSet<string>();
            int next = 0, poses = 0, forged = 0, duplicated = 0, other = 0;
            var seen = new System.Collections.Generic.HashSet<string>();
            Action pose = () =>
            {
                var d = new byte[12];
                BitConverter.GetBytes(++next).CopyTo(d, 4);
                sent.Add(BitConverter.ToString(d, 4));
                sender.SendPose(d);
            };
            Action drain = () =>
            {
                RelayEvent e;
                for (int k = 0; k < 4; k++)
                {
                    while (victim.Poll(out e))
                    {
                        if (e.Type == RelayEventType.MemberJoined || e.Type == RelayEventType.Hello) continue;
                        if (e.Type != RelayEventType.Pose) { other++; continue; }
                        poses++;
                        string body = BitConverter.ToString(e.Payload.Array, e.Payload.Offset + 4, e.Payload.Count - 4);
                        if (e.SessionId != sender.SessionId || !sent.Contains(body)) forged++;
                        else if (!seen.Add(body)) duplicated++;
                    }
                }
                while (sender.Poll(out e)) { }
            };
            for (int i = 0; i < 100; i++)
            {
                pose();
                Thread.Sleep(1);
                drain();
            }
            var captured = new System.Collections.Generic.List<byte[]>();
            lock (hop.Down)
                foreach (var d in hop.Down)
                    if (d.Length > 15 && d[4] == 11) captured.Add(d);
            Check(captured.Count >= 50, "sealed datagrams captured on the path (" + captured.Count + ")");
            if (captured.Count == 0) return;
            long junk = victim.Junk;
            var rng = new Random(2026);
            var watch = Stopwatch.StartNew();
            for (int i = 0; i < total; i++)
            {
                byte[] d = (byte[])captured[rng.Next(captured.Count)].Clone();
                switch (rng.Next(5))
                {
                    case 0: break;  // sent again
                    case 1: d[7 + rng.Next(d.Length - 7)] ^= (byte)(1 << rng.Next(8)); break;
                    case 2:  // the real connection id, a made-up packet number and box
                        for (int k = 15; k < d.Length; k++) d[k] = (byte)rng.Next(256);
                        break;
                    case 3:  // an Accept, a Reset or a path check of random bytes
                        byte[] types = { 12, 13, 14, 15 };
                        int size = rng.Next(8, 200);
                        d = new byte[7 + size];
                        rng.NextBytes(d);
                        BitConverter.GetBytes(0x4E4B5A50u).CopyTo(d, 0);
                        d[4] = types[rng.Next(types.Length)];
                        d[5] = (byte)size;
                        d[6] = 0;
                        break;
                    default:  // cut short
                        Array.Resize(ref d, 7 + rng.Next(d.Length - 7));
                        d[5] = (byte)(d.Length - 7);
                        d[6] = (byte)((d.Length - 7) >> 8);
                        break;
                }
                hop.ToClient(d);
                if (i % 32 == 31) drain();
                if (i % 500 == 0) pose();
            }
            Thread.Sleep(100);
            drain();
            long counted = victim.Junk - junk;
            Check(forged == 0 && duplicated == 0 && other == 0,
                  total + " forgeries in " + watch.ElapsedMilliseconds + " ms: " + counted +
                  " counted as junk, " + forged + " forged poses taken, " + duplicated +
                  " duplicated, " + other + " other events");
            Check(counted == total, "each forgery counted (" + counted + " of " + total + ")");
            Check(victim.SessionId == id && victim.State == ConnectionState.Joined && poses >= next / 2,
                  "the session kept, real poses still arriving (" + poses + " of " + next + ")");
        }
    }

    static double LongestGap(System.Collections.Generic.List<double> times)
    {
        double worst = 0;
        for (int i = 1; i < times.Count; i++) worst = Math.Max(worst, times[i] - times[i - 1]);
        return worst;
    }

    // Run inside a network namespace whose interface DEV holds OLD and a
    // watcher's address WATCH: a player poses at 60 Hz from OLD, the
    // address moves to NEW under it (a laptop on another network), and
    // its failed socket is replaced. The session stays: the same id, no
    // Lost or Readmitted, poses both ways within a frame and a round trip.
    static int Migrate(string host, int port, string dev, string old, string fresh, string watch)
    {
        using (var watcher = new RelayClient(host, port, IPAddress.Parse(watch)))
        using (var player = new RelayClient(host, port))
        {
            watcher.Join("CSMOVE", "watcher");
            player.Join("CSMOVE", "player");
            Check(Await(watcher, RelayEventType.Hello, 3000) != null &&
                  Await(player, RelayEventType.Hello, 3000) != null && player.IsSealed,
                  "both joined, sealed");
            uint id = player.SessionId;
            int lost = 0, readmitted = 0;
            var heardByPlayer = new System.Collections.Generic.List<double>();
            var heardByWatcher = new System.Collections.Generic.List<double>();
            var pose = new byte[32];
            var clock = Stopwatch.StartNew();
            bool moved = false;
            while (clock.ElapsedMilliseconds < 3000)
            {
                if (!moved && clock.ElapsedMilliseconds > 1200)
                {
                    moved = true;
                    var ip = Process.Start("ip", "addr add " + fresh + "/24 dev " + dev);
                    ip.WaitForExit();
                    ip = Process.Start("ip", "addr del " + old + "/24 dev " + dev);
                    ip.WaitForExit();
                    Check(ip.ExitCode == 0, "the player's address moved from " + old + " to " + fresh);
                }
                player.SendPose(pose);
                watcher.SendPose(pose);
                RelayEvent e;
                double now = clock.Elapsed.TotalSeconds;
                while (player.Poll(out e))
                {
                    lost += e.Type == RelayEventType.Lost ? 1 : 0;
                    readmitted += e.Type == RelayEventType.Readmitted ? 1 : 0;
                    if (moved && e.Type == RelayEventType.Pose) heardByPlayer.Add(now);
                }
                while (watcher.Poll(out e))
                    if (moved && e.Type == RelayEventType.Pose && e.SessionId == id) heardByWatcher.Add(now);
                Thread.Sleep(16);
            }
            double toPlayer = LongestGap(heardByPlayer), fromPlayer = LongestGap(heardByWatcher);
            Check(player.SessionId == id && lost == 0 && readmitted == 0,
                  "the same id, no Lost, no Readmitted (" + player.SessionId + " vs " + id + ", lost " +
                  lost + ", readmitted " + readmitted + ")");
            string local = player.LocalEndPoint.ToString();
            Check(!local.StartsWith(old + ":"), "the player sends from a new socket (" + local + ")");
            Check(heardByPlayer.Count > 60 && heardByWatcher.Count > 60 && toPlayer < 0.1 && fromPlayer < 0.1,
                  string.Format("poses both ways after the move: longest gap at the player {0:F1} ms, " +
                                "at the watcher {1:F1} ms (60 Hz: 16.7 ms a frame)",
                                toPlayer * 1e3, fromPlayer * 1e3));
        }
        Console.WriteLine(failures == 0 ? "all checks held" : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }

    class FakeRelay : IDisposable
    {
        public readonly Socket Socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
        public EndPoint Client = new IPEndPoint(IPAddress.Any, 0);
        public FakeRelay()
        {
            Socket.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            Socket.ReceiveTimeout = 2000;
        }
        public int Port { get { return ((IPEndPoint)Socket.LocalEndPoint).Port; } }
        public byte[] Next()
        {
            var buf = new byte[4096];
            int n = Socket.ReceiveFrom(buf, ref Client);
            var d = new byte[n];
            Array.Copy(buf, d, n);
            return d;
        }
        public void Send(byte[] d) { Socket.SendTo(d, Client); }
        // The next datagram from `c`, which is polled meanwhile (its timers
        // run only in Poll); null after `ms`.
        public byte[] NextFrom(RelayClient c, int ms)
        {
            var watch = Stopwatch.StartNew();
            while (watch.ElapsedMilliseconds < ms)
            {
                if (Socket.Available > 0) return Next();
                RelayEvent e;
                c.Poll(out e);
                Thread.Sleep(2);
            }
            return null;
        }
        public void Dispose() { Socket.Close(); }
    }

    static byte[] Packet(byte type, byte[] payload)
    {
        var d = new byte[7 + payload.Length];
        BitConverter.GetBytes(0x4E4B5A50u).CopyTo(d, 0);
        d[4] = type;
        d[5] = (byte)payload.Length;
        d[6] = (byte)(payload.Length >> 8);
        payload.CopyTo(d, 7);
        return d;
    }

    // A Hello for session `id` in room AB12 with `nonce`, and these members.
    static byte[] HelloWith(uint id, ulong nonce, uint[] ids, string[] names, byte refusal = 0)
    {
        var p = new byte[699];
        BitConverter.GetBytes(id).CopyTo(p, 0);
        p[4] = 4;
        p[5] = 4;
        Encoding.ASCII.GetBytes("AB12").CopyTo(p, 6);
        p[14] = (byte)ids.Length;
        if (id == 0) p[15] = refusal;
        for (int i = 0; i < ids.Length; i++)
        {
            int row = 15 + i * 21;
            BitConverter.GetBytes(ids[i]).CopyTo(p, row);
            byte[] nm = Encoding.UTF8.GetBytes(names[i]);
            p[row + 4] = (byte)nm.Length;
            nm.CopyTo(p, row + 5);
        }
        if (id != 0) BitConverter.GetBytes(0xC0FFEE + id).CopyTo(p, 687);
        BitConverter.GetBytes(nonce).CopyTo(p, 691);
        return Packet(2, p);
    }

    // The same record pushed as a Roster (type 16): no proof, never an answer.
    static byte[] RosterWith(uint id, ulong nonce, uint[] ids, string[] names)
    {
        byte[] d = HelloWith(id, nonce, ids, names);
        d[4] = 16;
        for (int i = 0; i < 4; i++) d[7 + 687 + i] = 0;
        return d;
    }

    // The relay's clock from the Hellos' time against the middle of each
    // round trip; the shortest round trip of the last few wins.
    static void RelaysClock()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        {
            c.Sealed = false;
            double now = 10;
            c.SetClock(() => now);
            c.Join("AB12", "me");
            ulong nonce = BitConverter.ToUInt64(relay.Next(), 7 + 31);
            Func<double, byte[]> at = (relayS) =>
            {
                byte[] h = HelloWith(5, nonce, new uint[0], new string[0]);
                var d = new byte[h.Length + 32];
                h.CopyTo(d, 0);
                BitConverter.GetBytes((ulong)(relayS * 1e6)).CopyTo(d, d.Length - 8);
                d[5] = (byte)(d.Length - 7);
                d[6] = (byte)((d.Length - 7) >> 8);
                return d;
            };
            Check(c.RelayTime == -1, "no relay clock before a Hello told it");
            now += 0.04;
            relay.Send(at(500));
            Drain(c);
            Check(Math.Abs(c.RelayTime - 500.02) < 1e-3, "the relay's clock after a 40 ms round trip: " + c.RelayTime);
            foreach (var s in new[] { new[] { 0.01, 502.03, 502.035 }, new[] { 0.09, 600, 504.125 } })
            {
                now += 2.0;
                RelayEvent e;
                c.Poll(out e);
                relay.Next();  // the keep-alive
                now += s[0];
                relay.Send(at(s[1]));
                Drain(c);
                Check(Math.Abs(c.RelayTime - s[2]) < 1e-3, "after a round trip of " + s[0] + " s: " + c.RelayTime);
            }
        }
    }

    // Every event until Poll has no more, as "Type id/previous reason state name".
    static string Drain(RelayClient c)
    {
        Thread.Sleep(30);
        var seen = new StringBuilder();
        RelayEvent e;
        while (c.Poll(out e))
        {
            if (seen.Length > 0) seen.Append(", ");
            seen.Append(e.Type + " " + e.SessionId + "/" + e.PreviousId + " " + e.State);
            if (e.Type == RelayEventType.Refused) seen.Append(" " + e.Reason);
            if (e.Name != null) seen.Append(" " + e.NameText);
        }
        return seen.ToString();
    }

    // The connection's whole life against a relay whose every answer is
    // written here, on the client's own clock: the same machine and events
    // as the C library's.
    static void StatesAndEvents()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        {
            c.Sealed = false;  // the fake relay speaks the protocol before sealed sessions
            double now = 10;
            c.SetClock(() => now);
            Check(!c.SendPose(new byte[8]) && c.LastError.StartsWith("not joined yet"),
                  "a pose before any Hello is refused, not sent");
            c.Join("AB12", "me");
            Check(c.State == ConnectionState.Joining, "Join: Joining");
            Check(!c.SendPose(new byte[8]), "nor while joining");
            ulong nonce = BitConverter.ToUInt64(relay.Next(), 7 + 31);
            var token = new byte[38];
            token[0] = 1;
            token[14] = 42;
            var none = new uint[0];
            var steps = new[]
            {
                new { What = "busy: asked again after 1 s", Advance = 0.0, Asks = (byte)0,
                      Say = HelloWith(0, nonce, none, new string[0], 8), Expect = "Refused 0/0 Retrying Busy" },
                new { What = "admitted among bob", Advance = 1.0, Asks = (byte)1,
                      Say = HelloWith(5, nonce, new uint[] { 7 }, new[] { "bob" }),
                      Expect = "Joined 5/0 Joined, Hello 5/0 Joined, MemberJoined 7/0 Joined bob" },
                new { What = "a pushed roster: dan came (no Hello, nothing timed)", Advance = 0.5, Asks = (byte)0,
                      Say = RosterWith(5, nonce, new uint[] { 7, 12 }, new[] { "bob", "dan" }),
                      Expect = "MemberJoined 12/0 Joined dan" },
                new { What = "a pushed roster for another id", Advance = 0.1, Asks = (byte)0,
                      Say = RosterWith(6, nonce, new uint[] { 7 }, new[] { "bob" }), Expect = "" },
                new { What = "a pushed roster with another nonce", Advance = 0.1, Asks = (byte)0,
                      Say = RosterWith(5, nonce ^ (1UL << 63), new uint[] { 7 }, new[] { "bob" }), Expect = "" },
                new { What = "bob left, carol came", Advance = 1.4, Asks = (byte)4,
                      Say = HelloWith(5, nonce, new uint[] { 8 }, new[] { "carol" }),
                      Expect = "Hello 5/0 Joined, MemberLeft 7/0 Joined bob, MemberLeft 12/0 Joined dan, MemberJoined 8/0 Joined carol" },
                new { What = "readmitted under a new id", Advance = 2.0, Asks = (byte)4,
                      Say = HelloWith(9, nonce, new uint[] { 8 }, new[] { "carol" }),
                      Expect = "Readmitted 9/5 Joined, Hello 9/0 Joined" },
                new { What = "with a player's token: the seat was taken", Advance = 2.0, Asks = (byte)4,
                      Say = HelloWith(11, nonce, new uint[] { 8 }, new[] { "carol" }),
                      Expect = "SeatTaken 11/9 Joined, Hello 11/0 Joined" },
                new { What = "silence: Lost 5 s after the unanswered Ping", Advance = 2.0, Asks = (byte)4,
                      Say = (byte[])null, Expect = "" },
                new { What = "not before; the keep-alive still goes", Advance = 4.99, Asks = (byte)4, Say = (byte[])null, Expect = "" },
                new { What = "Lost once", Advance = 0.01, Asks = (byte)0, Say = (byte[])null,
                      Expect = "Lost 0/0 Lost" },
                new { What = "back with the same id", Advance = 0.25, Asks = (byte)4,
                      Say = HelloWith(11, nonce, new uint[] { 8 }, new[] { "carol" }),
                      Expect = "Joined 11/0 Joined, Hello 11/0 Joined" },
                new { What = "refused for good", Advance = 2.0, Asks = (byte)4,
                      Say = HelloWith(0, nonce, none, new string[0], 5), Expect = "Refused 0/0 Refused TokenInvalid" },
            };
            foreach (var step in steps)
            {
                if (step.What.Contains("token")) c.SetToken(token);
                now += step.Advance;
                var seen = new StringBuilder();
                RelayEvent e;
                if (c.Poll(out e)) seen.Append(e.Type + " " + e.SessionId + "/" + e.PreviousId + " " + e.State);
                if (step.Asks != 0)
                {
                    byte[] asked = relay.Next();
                    Check(asked[4] == step.Asks, step.What + ": asked with type " + step.Asks);
                }
                if (step.Say != null)
                {
                    now += 0.05;
                    relay.Send(step.Say);
                    seen.Append(Drain(c));
                }
                Check(seen.ToString() == step.Expect, step.What + ": " + seen);
            }
            Check(c.SessionId == 0 && Math.Abs(c.RttMs - 50) < 1e-6 && c.Loss > 0, "after a final refusal no id; rtt " +
                  c.RttMs + " ms, loss " + c.Loss);
            now += 10;
            RelayEvent last;
            Check(!c.Poll(out last) && relay.Socket.Available == 0, "refused for good: nothing more is asked");
        }
    }

    // A relay whose port is closed (every datagram draws an ICMP refusal)
    // while the game sends a pose every frame: nothing throws, and Lost
    // comes once, 5 s after the unanswered Join.
    static void ClosedPortEndsInLost()
    {
        int port;
        using (var s = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp))
        {
            s.Bind(new IPEndPoint(IPAddress.Loopback, 0));
            port = ((IPEndPoint)s.LocalEndPoint).Port;
        }
        using (var c = new RelayClient("127.0.0.1", port))
        {
            double now = 100;
            c.SetClock(() => now);
            c.Join("AB12", "x");
            var pose = new byte[16];
            int lost = 0;
            double firstLost = 0;
            for (int frame = 0; frame < 7 * 60; frame++)
            {
                now += 1.0 / 60;
                c.SendPose(pose, 0, pose.Length);
                if (frame % 10 == 0) Thread.Sleep(1);  // the refusals land
                RelayEvent e;
                while (c.Poll(out e))
                {
                    if (e.Type == RelayEventType.Lost && lost++ == 0) firstLost = now;
                }
            }
            Check(lost == 1 && Math.Abs(firstLost - 105) < 0.05 && c.State == ConnectionState.Lost,
                  "a closed port: Lost once, 5 s after the Join (" + lost + " at " + firstLost + ")");
        }
    }

    // A name is cut to 16 bytes on a character's boundary.
    static void NamesCutOnCharacters()
    {
        Check(RelayClient.CutName("0123456789abcdefg").Length == 16, "17 ASCII bytes: 16 sent");
        Check(RelayClient.CutName("012345678901234\u00e4").Length == 15, "a 2-byte character across the limit: 15");
        Check(RelayClient.CutName("0123456789abcd\u20ac").Length == 14, "a 3-byte one: 14");
    }

    // A steady frame loop makes no garbage: 1,000 poses sent and received,
    // with keep-alives and their Hellos among them.
    static void NoGarbagePerPose()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        {
            c.Sealed = false;  // the fake relay speaks the protocol before sealed sessions
            double now = 10;
            c.SetClock(() => now);
            c.Join("AB12", "me");
            ulong nonce = BitConverter.ToUInt64(relay.Next(), 7 + 31);
            byte[] hello = HelloWith(5, nonce, new uint[] { 7, 8 }, new[] { "a-name-of-16-byt", "b" });
            relay.Send(hello);
            Drain(c);
            byte[] pose = Packet(3, new byte[64]);
            var mine = new byte[64];
            int poses = 0;
            RelayEvent e;
            // Warm up: the JIT compiles every path once.
            for (int i = 0; i < 3; i++)
            {
                c.SendPose(mine, 0, mine.Length);
                relay.Send(pose);
                Thread.Sleep(2);
                while (c.Poll(out e)) { }
            }
            // The fake relay's own sends must not count: SendTo allocates
            // an address each time, Send on a connected socket does not.
            relay.Socket.Connect(relay.Client);
            long before = GC.GetAllocatedBytesForCurrentThread();
            for (int i = 0; i < 1000; i++)
            {
                if (i % 100 == 99)
                {
                    now += 2.0;
                    c.Poll(out e);
                    relay.Socket.Send(hello);
                }
                c.SendPose(mine, 0, mine.Length);
                relay.Socket.Send(pose);
                if (i % 50 == 0) Thread.Sleep(1);
                while (c.Poll(out e)) poses += e.Type == RelayEventType.Pose ? 1 : 0;
            }
            Thread.Sleep(20);
            while (c.Poll(out e)) poses += e.Type == RelayEventType.Pose ? 1 : 0;
            long bytes = GC.GetAllocatedBytesForCurrentThread() - before;
            Check(poses >= 990, "the poses arrived (" + poses + ")");
            Check(bytes == 0, "no garbage over 1,000 poses (" + bytes + " bytes allocated)");
        }
    }

    // A Hello for session `id` in `room`, with `proof` and `nonce` in its
    // trailer and one roster row whose name length is `nameLen`.
    static byte[] Hello(uint id, string room, uint proof, ulong nonce, int roomLen = -1,
                        byte nameLen = 1)
    {
        var p = new byte[699];
        BitConverter.GetBytes(id).CopyTo(p, 0);
        p[4] = 4;
        p[5] = (byte)(roomLen >= 0 ? roomLen : room.Length);
        Encoding.ASCII.GetBytes(room).CopyTo(p, 6);
        p[14] = 1;
        BitConverter.GetBytes(99u).CopyTo(p, 15);
        p[19] = nameLen;
        BitConverter.GetBytes(proof).CopyTo(p, 687);
        BitConverter.GetBytes(nonce).CopyTo(p, 691);
        return Packet(2, p);
    }

    static byte[] Challenge(ulong nonce, byte fill)
    {
        var p = new byte[24];
        BitConverter.GetBytes(nonce).CopyTo(p, 0);
        for (int i = 8; i < 24; i++) p[i] = fill;
        return Packet(10, p);
    }

    // The Join carries a nonce; a Challenge with another nonce is ignored, one
    // with ours brings the Join again at once with the cookie; a Hello
    // without our nonce is not believed; the keep-alive Ping then carries
    // the room the relay gave, the proof and the nonce.
    static void ChallengeNonceProofAndRoom()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        {
            c.Sealed = false;  // the fake relay speaks the protocol before sealed sessions
            c.Join(null, "me");
            byte[] join = relay.Next();
            ulong nonce = BitConverter.ToUInt64(join, 7 + 31);
            Check(join.Length == 7 + 55 && join[4] == 1 && join[8] == 0 && nonce != 0,
                  "a Join for a fresh room asks for none and carries a nonce");
            relay.Send(Challenge(nonce + 1, 0xEE));
            relay.Send(Challenge(nonce, 0xC0));
            byte[] again = relay.NextFrom(c, 200);
            Check(again != null && again.Length == 7 + 55 && BitConverter.ToUInt64(again, 7 + 31) == nonce &&
                  again[7 + 39] == 0xC0 && again[7 + 54] == 0xC0,
                  "the Challenge with our nonce brings the Join again with its cookie");
            Check(c.Junk == 1, "the Challenge with another nonce is junk");
            relay.Send(Hello(41, "EVIL", 0x01010101, nonce ^ 1));
            relay.Send(Hello(42, "ZZ99", 0xA1B2C3D4, nonce));
            RelayEvent e = Await(c, RelayEventType.Hello, 2000);
            Check(e != null && e.SessionId == 42 && e.Room == "ZZ99",
                  "only the Hello with our nonce is read");
            byte[] ping = relay.NextFrom(c, 3000);  // the keep-alive, 2 s on
            Check(ping != null && ping[4] == 4 && ping[8] == 4 && Encoding.ASCII.GetString(ping, 9, 4) == "ZZ99" &&
                  BitConverter.ToUInt32(ping, 7 + 27) == 0xA1B2C3D4 &&
                  BitConverter.ToUInt64(ping, 7 + 31) == nonce,
                  "the keep-alive Ping carries room ZZ99, the proof and the nonce");
        }
    }

    // An empty datagram, a flood forged with the relay's address, a stranger's
    // Hello and malformed Hellos: nothing wedges, nothing stalls a frame,
    // nothing bad is trusted; the refusal behind them says why.
    static void HostileNetwork()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        using (var stranger = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp))
        {
            c.Sealed = false;  // the fake relay speaks the protocol before sealed sessions
            c.Join("AB12", "x");
            ulong nonce = BitConverter.ToUInt64(relay.Next(), 7 + 31);
            stranger.SendTo(Hello(7, "AB12", 5, nonce), relay.Client);
            relay.Send(new byte[0]);
            for (int i = 0; i < 99; i++) relay.Send(new byte[] { 1, 2, 3 });
            relay.Send(Hello(8, "ABCDEFGH", 5, nonce, 9));     // room_len 9
            relay.Send(Hello(9, "AB12", 5, nonce, -1, 17));    // a 17-byte name
            var refusal = new byte[699];
            refusal[4] = 4;
            refusal[15] = (byte)RefusalReason.Full;
            relay.Send(Packet(2, refusal));                     // forged: no nonce
            BitConverter.GetBytes(nonce).CopyTo(refusal, 691);
            relay.Send(Packet(2, refusal));
            Thread.Sleep(100);  // all of it queued before the first Poll

            RelayEvent e;
            var watch = Stopwatch.StartNew();
            bool any = c.Poll(out e);
            Check(!any && c.Junk == 64, "one Poll reads at most 64 datagrams (junk " + c.Junk + ", " +
                  watch.ElapsedMilliseconds + " ms)");
            any = c.Poll(out e);
            Check(any && e.Type == RelayEventType.Refused && e.Reason == RefusalReason.Full &&
                  RelayEvent.RefusalText(e.Reason) == "relay full",
                  "the refusal behind them says the relay is full");
            Check(c.Junk == 103, "the empty datagram, the flood, both malformed Hellos and the " +
                  "refusal without our nonce are junk (" + c.Junk + ")");
            Check(c.SessionId == 0, "no Hello was trusted");
            Check(!c.Poll(out e), "nothing else is waiting: the stranger never got through");
        }
    }

    // The relay's refusal reasons, from the vector its own tests check:
    // every one with the same value here, by name.
    static void RefusalReasonsAreTheRelays()
    {
        string dir = Environment.GetEnvironmentVariable("TARNWICK_VECTORS");
        Check(dir != null, "TARNWICK_VECTORS names the vectors' directory");
        if (dir == null) return;
        int seen = 0;
        foreach (string line in System.IO.File.ReadAllLines(dir + "/refusal_reasons.txt"))
        {
            if (line.Length == 0 || line[0] == '#') continue;
            string[] f = line.Split(' ');
            string name = "";
            foreach (string part in f[0].Split('_'))
                name += char.ToUpperInvariant(part[0]) + part.Substring(1);
            RefusalReason r;
            bool known = Enum.TryParse(name, out r);
            Check(known && (int)r == int.Parse(f[1]), "refusal reason " + name + " is " + f[1]);
            ++seen;
        }
        // RelayKey is the client's own: no relay sends it.
        Check(seen == Enum.GetValues(typeof(RefusalReason)).Length - 1,
              "every reason the client has but RelayKey is the relay's (" + seen + ")");
    }

    // The smooth-ghost buffer against the motion itself, the C library's
    // rows: a sender at 60 Hz moving 10 units a second, stamped, 30 ms away,
    // drawn at 60 Hz 100 ms behind; and no garbage per pose or draw.
    static void GhostsDrawTheMotion()
    {
        const double rate = 60, latency = 0.03, delay = 0.1, carry = 0.05, speed = 10;
        var rows = new[]
        {
            new { What = "in order, steady", Extra = (Func<int, double>)(k => 0), Overtaken = 0, From = 9.0, To = 9.0 },
            new { What = "jitter up to 20 ms", Extra = (Func<int, double>)(k => k == 0 ? 0 : 0.02 * ((k * 7919) % 13) / 12.0),
                  Overtaken = 9, From = 9.0, To = 9.0 },
            new { What = "one late by 60 ms", Extra = (Func<int, double>)(k => k == 30 ? 0.06 : 0), Overtaken = 1, From = 9.0, To = 9.0 },
            new { What = "every fifth lost", Extra = (Func<int, double>)(k => k % 5 == 4 ? -1 : 0), Overtaken = 0, From = 9.0, To = 9.0 },
            new { What = "pairs reordered", Extra = (Func<int, double>)(k => k % 10 == 5 ? 0.02 : 0), Overtaken = 6, From = 9.0, To = 9.0 },
            new { What = "a gap longer than the delay", Extra = (Func<int, double>)(k => 0), Overtaken = 0, From = 0.5, To = 0.8 },
        };
        foreach (var row in rows)
        {
            var g = new GhostBuffer(4, 4, delay, carry, GhostBuffer.BlendFloats);
            var sent = new System.Collections.Generic.List<double[]>();
            for (int k = 0; k < 60; k++)
            {
                double s = k / rate, e = row.Extra(k);
                if (s >= row.From && s < row.To) continue;
                if (e >= 0) sent.Add(new[] { s, s + latency + e });
            }
            sent.Sort((a, b) => a[1].CompareTo(b[1]));
            var pose = new byte[4];
            var drawn = new byte[4];
            int next = 0, good = 0, bad = 0;
            double newest = -1;
            for (double now = 0.0037; now < 1 + latency + delay; now += 1 / rate)
            {
                for (; next < sent.Count && sent[next][1] <= now; next++)
                {
                    BitConverter.GetBytes((float)(speed * sent[next][0])).CopyTo(pose, 0);
                    g.Push(7, pose, 0, 4, sent[next][0], sent[next][1]);
                    newest = Math.Max(newest, sent[next][0]);
                }
                GhostInfo info;
                double moment = now - delay - latency;
                if (!g.Draw(7, now, drawn, out info) || moment < 0) continue;
                double expect = speed * Math.Min(moment, newest + carry);
                if (Math.Abs(BitConverter.ToSingle(drawn, 0) - expect) < 1e-3 &&
                    info.Extrapolated == (moment > newest + 1e-9))
                    good++;
                else
                    bad++;
            }
            GhostInfo end;
            g.Draw(7, 2.0, drawn, out end);
            Check(bad == 0 && good > 50, row.What + ": drawn as the motion " + good + " times, " + bad + " not");
            Check(end.Dropped == row.Overtaken && end.Poses == sent.Count,
                  row.What + ": dropped " + end.Dropped + " of " + end.Poses);
        }
        var quiet = new GhostBuffer(2, 16, delay, carry, GhostBuffer.BlendFloats);
        var p16 = new byte[16];
        var o16 = new byte[16];
        GhostInfo gi;
        for (int k = 0; k < 100; k++) { quiet.Push(1, p16, 0, 16, k / rate, k / rate); quiet.Draw(1, k / rate, o16, out gi); }
        long before = GC.GetAllocatedBytesForCurrentThread();
        for (int k = 100; k < 1100; k++) { quiet.Push(1, p16, 0, 16, k / rate, k / rate); quiet.Draw(1, k / rate, o16, out gi); }
        long garbage = GC.GetAllocatedBytesForCurrentThread() - before;
        Check(garbage == 0, "ghosts: " + garbage + " bytes of garbage over 1,000 poses and draws");
    }

    static int Main(string[] args)
    {
        if (args.Length == 7 && args[0] == "--migrate")
            return Migrate(args[1], int.Parse(args[2]), args[3], args[4], args[5], args[6]);
        RefusalReasonsAreTheRelays();
        AnswersTheChallengeAndHearsAtOnce(args[0], int.Parse(args[1]));
        SealedSessions(args[0], int.Parse(args[1]));
        ForgeriesAreDropped(args[0], int.Parse(args[1]));
        ChallengeNonceProofAndRoom();
        HostileNetwork();
        StatesAndEvents();
        ClosedPortEndsInLost();
        NamesCutOnCharacters();
        NoGarbagePerPose();
        GhostsDrawTheMotion();
        RelaysClock();
        Console.WriteLine(failures == 0 ? "all checks held" : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }
}

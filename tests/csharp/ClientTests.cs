// The C# client against a verifying relay (HOST PORT) and against a fake
// relay this program plays itself: proof at once, the room code in every
// Ping, refusal reasons, and what a hostile network cannot do to it.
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

    // A watch-only player hears a pose well inside the 2 s keep-alive: it
    // proved its address right after its first Hello.
    static void ProvesItselfAtOnce(string host, int port)
    {
        using (var sender = new RelayClient(host, port))
        using (var watcher = new RelayClient(host, port))
        {
            sender.Join("CSWATCH", "s");
            RelayEvent hello = Await(sender, RelayEventType.Hello, 2000);
            Check(hello != null && hello.Room == "CSWATCH", "the sender joined CSWATCH");
            Await(sender, RelayEventType.Hello, 500);  // the answer to its proof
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

    // A Hello for session `id` in `room`, with `proof` after the record
    // (0: none) and one roster row whose name length is `nameLen`.
    static byte[] Hello(uint id, string room, uint proof, int roomLen = -1, byte nameLen = 1)
    {
        var p = new byte[proof != 0 ? 691 : 687];
        BitConverter.GetBytes(id).CopyTo(p, 0);
        p[4] = 4;
        p[5] = (byte)(roomLen >= 0 ? roomLen : room.Length);
        Encoding.ASCII.GetBytes(room).CopyTo(p, 6);
        p[14] = 1;
        BitConverter.GetBytes(99u).CopyTo(p, 15);
        p[19] = nameLen;
        if (proof != 0) BitConverter.GetBytes(proof).CopyTo(p, 687);
        return Packet(2, p);
    }

    // After a Hello the client shows its proof in a Ping that names the room
    // the relay gave it, so a relay that forgot it puts it back there.
    static void PingsCarryTheProofAndTheRoom()
    {
        using (var relay = new FakeRelay())
        using (var c = new RelayClient("127.0.0.1", relay.Port))
        {
            c.Join(null, "me");
            byte[] join = relay.Next();
            Check(join.Length == 7 + 27 + 4 && join[4] == 1 && join[8] == 0,
                  "a Join for a fresh room asks for none");
            relay.Send(Hello(42, "ZZ99", 0xA1B2C3D4));
            RelayEvent e = Await(c, RelayEventType.Hello, 2000);
            Check(e != null && e.SessionId == 42 && e.Room == "ZZ99", "the Hello is read");
            byte[] ping = relay.Next();
            Check(ping[4] == 4 && ping[8] == 4 && Encoding.ASCII.GetString(ping, 9, 4) == "ZZ99" &&
                  BitConverter.ToUInt32(ping, 7 + 27) == 0xA1B2C3D4,
                  "the Ping right after it carries room ZZ99 and the proof");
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
            c.Join("AB12", "x");
            relay.Next();
            stranger.SendTo(Hello(7, "AB12", 0), relay.Client);
            relay.Send(new byte[0]);
            for (int i = 0; i < 100; i++) relay.Send(new byte[] { 1, 2, 3 });
            relay.Send(Hello(8, "ABCDEFGH", 0, 9));         // room_len 9
            relay.Send(Hello(9, "AB12", 0, -1, 17));        // a 17-byte name
            var refusal = new byte[687];
            refusal[4] = 4;
            refusal[15] = (byte)RefusalReason.Full;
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
            Check(c.Junk == 103, "the empty datagram, the flood and both malformed Hellos are junk (" +
                  c.Junk + ")");
            Check(c.SessionId == 0, "no Hello was trusted");
            Check(!c.Poll(out e), "nothing else is waiting: the stranger never got through");
        }
    }

    static int Main(string[] args)
    {
        ProvesItselfAtOnce(args[0], int.Parse(args[1]));
        PingsCarryTheProofAndTheRoom();
        HostileNetwork();
        Console.WriteLine(failures == 0 ? "all checks held" : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }
}

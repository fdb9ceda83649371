// SPDX-License-Identifier: MIT
// Two players in one process, game-loop style, with the single-file client:
//   mcs -langversion:6 Ghosts.cs ../../clients/csharp/TarnwickClient.cs -out:Ghosts.exe
//   mono Ghosts.exe [HOST [PORT [ROOM [PLAYER]]]]
// Alice joins ROOM (or a fresh room), Bob joins hers; run another example
// with the same ROOM and all four players meet.
// With TARNWICK_JOIN_KEY="ID HEX" (a line of a relay's --join-keys file)
// each player gets a token minted as a game's backend would: alice's for
// player id PLAYER, bob's for PLAYER + 1 (default: a random PLAYER; two
// copies given the same one take each other's seats).
// A pose is the C example's: x and y floats at bytes 4 and 8, the sender's
// clock in milliseconds at 12, which each player's GhostBuffer draws the
// others on, 100 ms behind.
// In Unity or Godot, call Poll from Update/_Process instead of this loop.
// Exits 0 when both saw each other's poses with the right ids, listed the
// room and left.
using System;
using System.Threading;
using Tarnwick;

static class Ghosts
{
    class Player
    {
        public string Name;
        public RelayClient Client;
        public uint Id;
        public string Room;
        public int PosesSeen;    // from anyone in the room
        public int FromPartner;  // from the other player of this process
        public Player Partner;
        public RoomInfo[] Rooms;
        // The room's others, drawn smoothly: poses of two floats, 100 ms
        // behind, carried on at most 100 ms past the newest.
        public GhostBuffer Ghosts = new GhostBuffer(32, 8, 0.1, 0.1, GhostBuffer.BlendFloats);
    }

    static readonly System.Diagnostics.Stopwatch clock = System.Diagnostics.Stopwatch.StartNew();
    static uint NowMs() { return (uint)clock.ElapsedMilliseconds; }

    static string host;
    static int port;

    static void Fail(string text)
    {
        Console.Error.WriteLine(text);
        Environment.Exit(1);
    }

    static void HandleEvents(Player p)
    {
        RelayEvent e;  // the client's one event instance: read it before the next Poll
        while (p.Client.Poll(out e))
        {
            switch (e.Type)
            {
                case RelayEventType.Joined:
                case RelayEventType.Readmitted:
                    p.Id = e.SessionId;
                    p.Room = e.Room;
                    break;
                case RelayEventType.MemberJoined:
                    Console.WriteLine("{0}: {1} (session {2}) is here", p.Name, e.NameText, e.SessionId);
                    break;
                case RelayEventType.MemberLeft: p.Ghosts.Forget(e.SessionId); break;
                case RelayEventType.Pose:
                    p.PosesSeen++;
                    if (e.SessionId == p.Partner.Id) p.FromPartner++;
                    if (e.Payload.Count >= 16)
                    {
                        uint sent = BitConverter.ToUInt32(e.Payload.Array, e.Payload.Offset + 12);
                        p.Ghosts.Push(e.SessionId, e.Payload.Array, e.Payload.Offset + 4, 8, sent / 1000.0,
                                      NowMs() / 1000.0);
                    }
                    break;
                case RelayEventType.Rooms: p.Rooms = e.Rooms; break;
                case RelayEventType.Refused:
                    string text = p.Name + ": refused by " + host + " " + port + ": " + RelayEvent.RefusalText(e.Reason);
                    if (e.State == ConnectionState.Refused) Fail(text);
                    Console.Error.WriteLine(text + " (asking again)");
                    break;
                case RelayEventType.Lost: Fail(p.Name + ": no answer from " + host + " " + port); break;
            }
        }
    }

    // Bytes 0-3 are the client's: it puts our proof there, and the relay
    // stamps our session id over it for the others. One buffer, no garbage.
    static readonly byte[] pose = new byte[16];
    static void SendPose(Player p, float x, float y)
    {
        BitConverter.GetBytes(x).CopyTo(pose, 4);
        BitConverter.GetBytes(y).CopyTo(pose, 8);
        BitConverter.GetBytes(NowMs()).CopyTo(pose, 12);
        p.Client.SendPose(pose, 0, pose.Length);  // false, and nothing sent, before a Hello
    }

    static int Main(string[] args)
    {
        host = args.Length > 0 ? args[0] : "127.0.0.1";
        port = args.Length > 1 ? int.Parse(args[1]) : RelayClient.DefaultPort;
        ulong player = args.Length > 3 ? ulong.Parse(args[3]) : (ulong)new Random().Next(1, int.MaxValue);
        var alice = new Player { Name = "alice", Client = new RelayClient(host, port) };
        string room = args.Length > 2 ? args[2] : null;
        var bob = new Player { Name = "bob", Client = new RelayClient(host, port) };
        alice.Partner = bob;
        bob.Partner = alice;
        string keyLine = Environment.GetEnvironmentVariable("TARNWICK_JOIN_KEY");
        if (!string.IsNullOrEmpty(keyLine))
        {
            string[] parts = keyLine.Split(' ');
            var key = new byte[32];
            for (int i = 0; i < 32; i++) key[i] = Convert.ToByte(parts[1].Substring(2 * i, 2), 16);
            uint expires = (uint)(DateTimeOffset.UtcNow.ToUnixTimeSeconds() + 600);
            alice.Client.SetToken(RelayClient.Mint(key, byte.Parse(parts[0]), expires, null, player));
            bob.Client.SetToken(RelayClient.Mint(key, byte.Parse(parts[0]), expires, null, player + 1));
        }
        // The relay's key, as it printed it at start (in a game: from its
        // backend, with the join token): any other relay is refused.
        // Without it, the first key the relay shows is trusted.
        string keyHex = Environment.GetEnvironmentVariable("TARNWICK_RELAY_KEY");
        if (!string.IsNullOrEmpty(keyHex))
        {
            alice.Client.SetRelayKey(RelayClient.KeyFromHex(keyHex));
            bob.Client.SetRelayKey(RelayClient.KeyFromHex(keyHex));
        }
        alice.Client.Join(room, "alice");
        // Lost ends the wait after 5 s when nothing answers.
        while (alice.Id == 0) { Thread.Sleep(10); HandleEvents(alice); }
        bob.Client.Join(alice.Room.ToLowerInvariant(), "bob");  // read as the relay reads it
        Console.WriteLine("alice is session {0} in room {1}{2}", alice.Id, alice.Room,
                          alice.Client.IsSealed ? " (sealed)" : "");

        for (int frame = 0; frame < 120; frame++)
        {
            SendPose(alice, frame, 0);
            if (bob.Id != 0) SendPose(bob, 0, frame);
            Thread.Sleep(16);
            HandleEvents(alice);
            HandleEvents(bob);
        }
        var at = new byte[8];
        GhostInfo info;
        if (alice.Ghosts.Draw(bob.Id, NowMs() / 1000.0, at, out info))
            Console.WriteLine("alice draws bob's ghost at ({0:F1}, {1:F1}), {2:F0} ms behind his newest pose",
                              BitConverter.ToSingle(at, 0), BitConverter.ToSingle(at, 4), info.Behind * 1000);
        bob.Client.List();
        for (int i = 0; i < 100 && bob.Rooms == null; i++) { Thread.Sleep(10); HandleEvents(bob); }

        Console.WriteLine("alice saw {0} poses from bob (session {1}), {2} in all; " +
                          "bob saw {3} from alice (session {4}), {5} in all",
                          alice.FromPartner, bob.Id, alice.PosesSeen, bob.FromPartner, alice.Id,
                          bob.PosesSeen);
        bool listed = false;
        foreach (RoomInfo r in bob.Rooms ?? new RoomInfo[0])
        {
            listed |= r.Code == alice.Room && r.Members >= 2;
        }
        Console.WriteLine(listed ? "bob listed the room with both of them" : "the room list was wrong");
        bool ok = alice.FromPartner >= 60 && bob.FromPartner >= 60 && bob.Room == alice.Room && listed;
        alice.Client.Leave();
        bob.Client.Leave();
        alice.Client.Dispose();
        bob.Client.Dispose();
        return ok ? 0 : 1;
    }
}

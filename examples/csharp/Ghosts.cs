// SPDX-License-Identifier: MIT
// Two players in one process, game-loop style, with the single-file client:
//   mcs -langversion:6 Ghosts.cs ../../clients/csharp/TarnwickClient.cs -out:Ghosts.exe
//   mono Ghosts.exe [HOST [PORT [ROOM]]]
// Alice joins ROOM (or a fresh room), Bob joins hers; run another example
// with the same ROOM and all four players meet.
// With TARNWICK_JOIN_KEY="ID HEX" (a line of a relay's --join-keys file)
// each player gets a token minted as a game's backend would.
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
    }

    static void HandleEvents(Player p)
    {
        RelayEvent e;
        while (p.Client.Poll(out e))
        {
            switch (e.Type)
            {
                case RelayEventType.Hello: p.Id = e.SessionId; p.Room = e.Room; break;
                case RelayEventType.Pose:
                    p.PosesSeen++;
                    if (e.SessionId == p.Partner.Id) p.FromPartner++;
                    break;
                case RelayEventType.Rooms: p.Rooms = e.Rooms; break;
                case RelayEventType.Refused:
                    throw new Exception(p.Name + ": refused: " + RelayEvent.RefusalText(e.Reason));
                case RelayEventType.Timeout: throw new Exception(p.Name + ": no answer from the relay");
            }
        }
    }

    static void SendPose(Player p, float x, float y)
    {
        var pose = new byte[12];  // bytes 0-3: our session id, filled in by the client
        BitConverter.GetBytes(x).CopyTo(pose, 4);
        BitConverter.GetBytes(y).CopyTo(pose, 8);
        p.Client.SendPose(pose);
    }

    static int Main(string[] args)
    {
        string host = args.Length > 0 ? args[0] : "127.0.0.1";
        int port = args.Length > 1 ? int.Parse(args[1]) : RelayClient.DefaultPort;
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
            alice.Client.SetToken(RelayClient.Mint(key, byte.Parse(parts[0]), expires, null, 1));
            bob.Client.SetToken(RelayClient.Mint(key, byte.Parse(parts[0]), expires, null, 2));
        }
        alice.Client.Join(room, "alice");
        for (int i = 0; i < 200 && alice.Id == 0; i++) { Thread.Sleep(10); HandleEvents(alice); }
        if (alice.Id == 0) return 1;
        bob.Client.Join(alice.Room.ToLowerInvariant(), "bob");  // read as the relay reads it
        Console.WriteLine("alice is session {0} in room {1}", alice.Id, alice.Room);

        for (int frame = 0; frame < 120; frame++)
        {
            SendPose(alice, frame, 0);
            if (bob.Id != 0) SendPose(bob, 0, frame);
            Thread.Sleep(16);
            HandleEvents(alice);
            HandleEvents(bob);
        }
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

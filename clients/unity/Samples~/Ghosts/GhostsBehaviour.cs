// SPDX-License-Identifier: MIT
// Joins a room when the scene starts, sends this object's position at a
// fixed rate and moves one ghost per other member, drawn smoothly 100 ms
// behind its poses (GhostBuffer). Put it on an empty GameObject; give it a
// ghost prefab (or it makes cubes). Over UDP in the editor and on every
// platform with sockets; in a WebGL build over the page's WebSocket
// (relayWebSocket, and the page set up as Documentation~ says), with the
// same code: it talks to an IRelayClient.
using System;
using System.Collections.Generic;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading.Tasks;
using Tarnwick;
using UnityEngine;

public class GhostsBehaviour : MonoBehaviour
{
    public string relayHost = "127.0.0.1";
    public int relayPort = RelayClient.DefaultPort;
    public string relayWebSocket = "ws://127.0.0.1:40002/";  // WebGL builds
    public string room = "UNITY";
    public string playerName = "unity";
    public float sendRate = 30;  // poses a second, whatever the frame rate
    public GameObject ghostPrefab;

    IRelayClient client;
    Task<IPAddress[]> lookup = null;  // none in a WebGL build
    string status = "connecting";
    float sendDue;
    readonly Dictionary<uint, GameObject> ghosts = new Dictionary<uint, GameObject>();
    // The others' poses: three floats, drawn 100 ms behind, carried on at
    // most 100 ms past the newest.
    readonly GhostBuffer buffer = new GhostBuffer(32, 12, 0.1, 0.1, GhostBuffer.BlendFloats);
    // One buffer for every pose: no garbage per frame. Bytes 0-3 are the
    // client's (the proof), 4-15 the position, 16-19 our clock in ms.
    readonly byte[] pose = new byte[20];
    readonly byte[] drawn = new byte[12];

    void Start()
    {
#if UNITY_WEBGL && !UNITY_EDITOR
        Connect(new BrowserRelayClient(relayWebSocket));
#else
        // A name server can take seconds to answer, or never: not on the
        // main thread.
        lookup = Dns.GetHostAddressesAsync(relayHost);
#endif
    }

    void Connect(IRelayClient c)
    {
        client = c;
        client.Join(room, playerName);
    }

    void Update()
    {
        if (client == null)
        {
            if (lookup == null || !lookup.IsCompleted) return;
            if (lookup.IsFaulted || lookup.Result.Length == 0)
            {
                status = "cannot find the relay '" + relayHost + "'";
                Debug.LogWarning("tarnwick: " + status);
                enabled = false;  // said once; nothing to do each frame
                return;
            }
            Connect(new RelayClient(lookup.Result, relayPort, null));
        }
        RelayEvent e;
        while (client.Poll(out e)) Handle(e);
        double now = Time.realtimeSinceStartup;
        sendDue -= Time.deltaTime;
        if (client.State == ConnectionState.Joined && sendDue <= 0)
        {
            sendDue += 1 / sendRate;
            if (sendDue < 0) sendDue = 0;  // after a long frame: no burst to catch up
            WriteVector(pose, 4, transform.position);
            PutU32(pose, 16, (uint)(now * 1000));
            client.SendPose(pose, 0, pose.Length);
        }
        foreach (KeyValuePair<uint, GameObject> g in ghosts)
        {
            GhostInfo info;
            if (buffer.Draw(g.Key, now, drawn, out info)) g.Value.transform.position = ReadVector(drawn, 0);
        }
    }

    void Handle(RelayEvent e)
    {
        switch (e.Type)
        {
            case RelayEventType.Joined:
            case RelayEventType.Readmitted:
                status = "session " + e.SessionId + " in room " + e.Room;
                if (e.Type == RelayEventType.Readmitted) ClearGhosts();  // another relay's ids
                break;
            case RelayEventType.SeatTaken:
                status = "this player joined from somewhere else";
                Debug.LogWarning("tarnwick: " + status);
                client.Leave();  // the other copy has the seat now
                ClearGhosts();
                break;
            case RelayEventType.MemberJoined:
                if (!ghosts.ContainsKey(e.SessionId))
                    ghosts[e.SessionId] = ghostPrefab != null ? Instantiate(ghostPrefab)
                                                              : GameObject.CreatePrimitive(PrimitiveType.Cube);
                break;
            case RelayEventType.MemberLeft:
                GameObject gone;
                if (ghosts.TryGetValue(e.SessionId, out gone)) Destroy(gone);
                ghosts.Remove(e.SessionId);
                buffer.Forget(e.SessionId);
                break;
            case RelayEventType.Pose:
                if (e.Payload.Count >= 20)
                {
                    uint sent = GetU32(e.Payload.Array, e.Payload.Offset + 16);
                    buffer.Push(e.SessionId, e.Payload.Array, e.Payload.Offset + 4, 12, sent / 1000.0,
                                Time.realtimeSinceStartup);
                }
                break;
            case RelayEventType.Refused:
                status = "refused: " + RelayEvent.RefusalText(e.Reason) +
                         (e.State == ConnectionState.Retrying ? " (asking again)" : "");
                Debug.LogWarning("tarnwick: " + status);
                break;
            case RelayEventType.Lost:
                status = "lost the relay; still trying";
                Debug.LogWarning("tarnwick: " + status);
                break;
        }
    }

    void OnGUI()
    {
        GUI.Label(new Rect(10, 10, 600, 24), "tarnwick: " + status);
    }

    // A phone that sleeps the game: leave at once (the room sees us go, and
    // no seat waits 8 s for us), and join again on the way back.
    void OnApplicationPause(bool paused)
    {
        if (client == null) return;
        if (paused)
        {
            client.Leave();
            ClearGhosts();
            status = "paused";
        }
        else
        {
            client.Join(room, playerName);
            status = "connecting";
        }
    }

    void ClearGhosts()
    {
        foreach (KeyValuePair<uint, GameObject> g in ghosts)
        {
            Destroy(g.Value);
            buffer.Forget(g.Key);
        }
        ghosts.Clear();
    }

    void OnDestroy()
    {
        if (client == null) return;
        client.Leave();
        client.Dispose();
    }

    static void WriteVector(byte[] b, int at, Vector3 v)
    {
        Put(b, at, v.x);
        Put(b, at + 4, v.y);
        Put(b, at + 8, v.z);
    }

    static Vector3 ReadVector(byte[] b, int at)
    {
        return new Vector3(Get(b, at), Get(b, at + 4), Get(b, at + 8));
    }

    // A float's bits without BitConverter's arrays or unsafe code.
    [StructLayout(LayoutKind.Explicit)]
    struct Bits
    {
        [FieldOffset(0)] public float F;
        [FieldOffset(0)] public uint U;
    }

    static void Put(byte[] b, int at, float f) { PutU32(b, at, new Bits { F = f }.U); }
    static float Get(byte[] b, int at) { return new Bits { U = GetU32(b, at) }.F; }

    static void PutU32(byte[] b, int at, uint u)  // little-endian on the wire
    {
        b[at] = (byte)u; b[at + 1] = (byte)(u >> 8); b[at + 2] = (byte)(u >> 16); b[at + 3] = (byte)(u >> 24);
    }

    static uint GetU32(byte[] b, int at)
    {
        return (uint)(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
    }
}

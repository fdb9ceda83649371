// SPDX-License-Identifier: MIT
// Joins a room when the scene starts, sends this object's position every
// frame and moves one ghost per other member. Put it on an empty
// GameObject; give it a ghost prefab (or it makes cubes).
using System.Collections.Generic;
using System.Runtime.InteropServices;
using Tarnwick;
using UnityEngine;

public class GhostsBehaviour : MonoBehaviour
{
    public string relayHost = "127.0.0.1";
    public int relayPort = RelayClient.DefaultPort;
    public string room = "UNITY";
    public string playerName = "unity";
    public GameObject ghostPrefab;

    RelayClient client;
    readonly Dictionary<uint, GameObject> ghosts = new Dictionary<uint, GameObject>();
    // One buffer for every pose: no garbage per frame.
    readonly byte[] pose = new byte[16];

    void Start()
    {
        client = new RelayClient(relayHost, relayPort);
        client.Join(room, playerName);
    }

    void Update()
    {
        RelayEvent e;
        while (client.Poll(out e))
        {
            switch (e.Type)
            {
                case RelayEventType.Joined:
                case RelayEventType.Readmitted:
                    Debug.Log("tarnwick: session " + e.SessionId + " in room " + e.Room);
                    break;
                case RelayEventType.MemberJoined:
                    ghosts[e.SessionId] = ghostPrefab != null ? Instantiate(ghostPrefab)
                                                              : GameObject.CreatePrimitive(PrimitiveType.Cube);
                    break;
                case RelayEventType.MemberLeft:
                    GameObject gone;
                    if (ghosts.TryGetValue(e.SessionId, out gone)) Destroy(gone);
                    ghosts.Remove(e.SessionId);
                    break;
                case RelayEventType.Pose:
                    GameObject ghost;
                    if (e.Payload.Count >= 16 && ghosts.TryGetValue(e.SessionId, out ghost))
                        ghost.transform.position = ReadVector(e.Payload.Array, e.Payload.Offset + 4);
                    break;
                case RelayEventType.Refused:
                    Debug.LogWarning("tarnwick: refused: " + RelayEvent.RefusalText(e.Reason) +
                                     (e.State == ConnectionState.Retrying ? " (asking again)" : ""));
                    break;
                case RelayEventType.Lost:
                    Debug.LogWarning("tarnwick: no answer from " + relayHost + " " + relayPort);
                    break;
            }
        }
        if (client.State == ConnectionState.Joined)
        {
            // Bytes 0-3 are the client's (the proof); the position follows.
            WriteVector(pose, 4, transform.position);
            client.SendPose(pose, 0, pose.Length);
        }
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

    static void Put(byte[] b, int at, float f)
    {
        uint u = new Bits { F = f }.U;  // little-endian on the wire
        b[at] = (byte)u; b[at + 1] = (byte)(u >> 8); b[at + 2] = (byte)(u >> 16); b[at + 3] = (byte)(u >> 24);
    }

    static float Get(byte[] b, int at)
    {
        return new Bits { U = (uint)(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) }.F;
    }
}

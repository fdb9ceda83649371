// SPDX-License-Identifier: MIT
// A Unity WebGL build has no sockets: this client reaches the relay over
// the page's WebSocket, through Plugins/WebGL/TarnwickBridge.jslib and the
// JavaScript client, with the same surface as RelayClient (IRelayClient),
// so game code written against IRelayClient runs in both. The relay needs
// --websocket; the page must load clients/js/tarnwick.js and set
// window.TarnwickClient (Documentation~ says how). Events come from the
// bridge as records in one buffer and are handed out in the one event
// instance, as RelayClient does: no garbage per pose.
#if UNITY_WEBGL
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tarnwick
{
    public sealed class BrowserRelayClient : IRelayClient
    {
        [DllImport("__Internal")] static extern int TarnwickBridgeOpen(string url);
        [DllImport("__Internal")] static extern void TarnwickBridgeJoin(int h, string room, string name);
        [DllImport("__Internal")] static extern int TarnwickBridgeSendPose(int h, byte[] pose, int size);
        [DllImport("__Internal")] static extern void TarnwickBridgeLeave(int h);
        [DllImport("__Internal")] static extern void TarnwickBridgeClose(int h);
        [DllImport("__Internal")] static extern int TarnwickBridgeState(int h);
        [DllImport("__Internal")] static extern uint TarnwickBridgeSession(int h);
        [DllImport("__Internal")] static extern int TarnwickBridgePoll(int h, byte[] buf, int cap);

        const int Record = 42, MaxPose = 3200;
        readonly byte[] record = new byte[Record + MaxPose];
        readonly byte[] send = new byte[MaxPose];
        readonly RelayEvent current = new RelayEvent();
        int handle;

        // url: the relay's WebSocket address, "wss://relay.example:40002/".
        public BrowserRelayClient(string url)
        {
            handle = TarnwickBridgeOpen(url);
            LastError = handle == 0 ? "the page has not loaded the JavaScript client (window.TarnwickClient)" : "";
        }

        public ConnectionState State { get { return handle == 0 ? ConnectionState.Idle : (ConnectionState)TarnwickBridgeState(handle); } }
        public uint SessionId { get { return handle == 0 ? 0 : TarnwickBridgeSession(handle); } }
        public string LastError { get; private set; }

        public void Join(string roomCode, string playerName)
        {
            if (handle != 0) TarnwickBridgeJoin(handle, roomCode ?? "", playerName ?? "");
        }

        public bool SendPose(byte[] payload, int offset, int count)
        {
            if (payload == null) throw new ArgumentNullException("payload");
            if (count < 0 || count > MaxPose || offset < 0 || offset + count > payload.Length)
                throw new ArgumentOutOfRangeException("count");
            if (handle == 0) return false;
            Array.Copy(payload, offset, send, 0, count);
            if (TarnwickBridgeSendPose(handle, send, count) == 1) return true;
            LastError = "not joined yet: a pose goes once a Hello has admitted this client (wait for Joined); this one was not sent";
            return false;
        }

        public bool Poll(out RelayEvent e)
        {
            e = current;
            int type = handle == 0 ? 0 : TarnwickBridgePoll(handle, record, record.Length);
            if (type == 0) return false;
            current.Type = (RelayEventType)type;
            current.SessionId = GetU32(0);
            current.PreviousId = GetU32(4);
            current.State = (ConnectionState)record[8];
            current.Reason = (RefusalReason)record[9];
            current.Chunk = record[10] != 0;
            current.Room = record[11] > 0 ? Encoding.ASCII.GetString(record, 12, record[11]) : null;
            current.Name = null;
            if (current.Type == RelayEventType.MemberJoined || current.Type == RelayEventType.MemberLeft)
            {
                current.Name = new byte[record[20]];  // a member's coming and going: rare
                Array.Copy(record, 21, current.Name, 0, current.Name.Length);
            }
            int size = record[40] | (record[41] << 8);
            current.Payload = new ArraySegment<byte>(record, Record, size);
            return true;
        }

        public void Leave()
        {
            if (handle != 0) TarnwickBridgeLeave(handle);
        }

        public void Dispose()
        {
            if (handle != 0) TarnwickBridgeClose(handle);
            handle = 0;
        }

        uint GetU32(int at)
        {
            return (uint)(record[at] | (record[at + 1] << 8) | (record[at + 2] << 16) | (record[at + 3] << 24));
        }
    }
}
#endif

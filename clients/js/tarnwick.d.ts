// SPDX-License-Identifier: MIT
// Types for tarnwick.js, tarnwick's JavaScript client over WebSocket.

export declare const VERSION: 4;
export declare const MAX_PAYLOAD: 3200;
export declare const MAX_ROOM: 8;
export declare const MAX_NAME: 16;
export declare const TOKEN_SIZE: 38;
export declare const KEEP_ALIVE_SEC: number;
export declare const HELLO_TIMEOUT_SEC: number;
export declare const JOIN_RETRY_SEC: number;

/** Why a relay refused (the `refused` event's reason). */
export declare const Refused: Readonly<{
  UNKNOWN: 0;
  VERSION: 1;
  FULL: 2;
  DRAINING: 3;
  TOKEN_MISSING: 4;
  TOKEN_INVALID: 5;
  TOKEN_EXPIRED: 6;
  TOKEN_ROOM: 7;
  BUSY: 8;
}>;

/** Where a client stands: the same machine as the C library's and the C# client's. */
export declare const State: Readonly<{
  IDLE: 'idle';
  JOINING: 'joining';
  JOINED: 'joined';
  /** Refused for now (busy, full, draining): asked again, 1 s doubling to 8 s. */
  RETRYING: 'retrying';
  /** Refused for good (version, token): join() again to try once more. */
  REFUSED: 'refused';
  /** No answer for 5 s: asking goes on. */
  LOST: 'lost';
}>;
export type StateName = 'idle' | 'joining' | 'joined' | 'retrying' | 'refused' | 'lost';

/** Words a player can be shown, such as "relay full". */
export declare function refusalText(reason: number): string;
/** Whether the client asks again by itself after this refusal. */
export declare function refusalRetryable(reason: number): boolean;
/** A name as sent: at most 16 bytes of UTF-8, never ending inside a character. */
export declare function cutName(name: string): Uint8Array;
/** A room code as the relay keeps it: letters and digits, upper case, at most 8. */
export declare function normaliseRoom(text: string): string;

export interface Member {
  sessionId: number;
  name: string;
}

export interface HelloEvent {
  /** Yours, until you leave or the relay forgets you. */
  sessionId: number;
  /** The room you are in (the relay's pick when you asked for ""). */
  room: string;
  /** The other members of your room, in join order (at most 32). */
  roster: Member[];
}

export interface PoseEvent {
  /** The sender's session id (also in payload bytes 0-3). */
  sender: number;
  /** Sent as a PoseChunk. */
  chunk: boolean;
  /** The whole payload as received. */
  payload: Uint8Array;
}

export interface RefusedEvent {
  /** A `Refused` value. */
  reason: number;
  /** The reason in words, for the player. */
  text: string;
  /** The client asks again by itself (state `retrying`); false: refused for good. */
  retrying: boolean;
}

export interface JoinedEvent {
  sessionId: number;
  room: string;
}

export interface ReadmittedEvent extends JoinedEvent {
  /** The id you had. */
  previousId: number;
}

export interface RoomInfo {
  code: string;
  /** Capped at 255 by the relay. */
  members: number;
  /** Up to four members' names. */
  names: string[];
}

export interface CloseEvent {
  code: number;
  reason: string;
}

export interface ReconnectingEvent {
  /** 1 for the first try after a drop, counting up until one works. */
  attempt: number;
  /** The pause before this try: 250 ms doubling to 4 s, ±25%. */
  delayMs: number;
}

export interface Events {
  hello: HelloEvent;
  pose: PoseEvent;
  refused: RefusedEvent;
  /** A Join or Ping got no Hello for 5 seconds; asking goes on. */
  lost: void;
  /** The same as `lost`, for older code. */
  timeout: void;
  /** In a room: after join(), or back after `lost` with the same id. */
  joined: JoinedEvent;
  /** In again under a new id: the relay had forgotten you. */
  readmitted: ReadmittedEvent;
  /** Readmitted while holding a player's token and not silent: most likely
   * another client of the same player took the seat. */
  seattaken: ReadmittedEvent;
  memberjoined: Member;
  memberleft: Member;
  /** A verifying relay has seen that you receive (once per admission). */
  verified: void;
  rooms: RoomInfo[];
  open: void;
  close: CloseEvent;
  /** A connection that dropped while joined is opened again by itself, and
   * its first Join takes the session back (a `hello` with the same id). */
  reconnecting: ReconnectingEvent;
}

export interface ClientOptions {
  /** A join token (38 bytes) from the game's backend, for relays started with --join-keys. */
  token?: Uint8Array | ArrayLike<number>;
  /** A WebSocket constructor, where there is no global one (or in tests). */
  WebSocket?: new (url: string, protocols?: string | string[]) => WebSocket;
  /** Milliseconds; a clock for tests. */
  now?: () => number;
  /** false: no timer is started, and the caller calls tick() itself. */
  timers?: boolean;
}

export declare class TarnwickClient {
  /** url: the relay's WebSocket address, "ws://HOST:PORT/" or "wss://HOST:PORT/". */
  constructor(url: string, options?: ClientOptions);
  readonly url: string;
  /** Yours once a Hello came; 0 before, and after leave(). */
  readonly sessionId: number;
  readonly room: string;
  readonly roster: Member[];
  /** Messages not trusted: malformed, or answers to requests that were not ours. */
  readonly junk: number;
  readonly state: StateName;
  /** The last Join's or Ping's round trip in ms (-1 before one); a resent one is not timed. */
  readonly rttMs: number;
  /** Smoothed with RFC 6298's weights. */
  readonly smoothedRttMs: number;
  /** The share of the last 32 Joins and Pings that got no Hello: 0 to 1. */
  readonly loss: number;
  on<K extends keyof Events>(type: K, fn: (value: Events[K]) => void): this;
  off<K extends keyof Events>(type: K, fn: (value: Events[K]) => void): this;
  /** Joins `room` ("" for a fresh one) as `name`; keeps the place with a Ping every 2 s. */
  join(room: string, name: string): void;
  /** Bytes 0-3 are replaced by your proof; at most 3,200 bytes. */
  /** The relay's clock now in ms (shared by the whole room; its origin means
   * nothing), from the keep-alives; null before a Hello told it. */
  relayTime(): number | null;
  /** False, and nothing sent, until a Hello has admitted the client. */
  sendPose(payload: Uint8Array | ArrayBuffer, options?: { chunk?: boolean }): boolean;
  /** Asks for a fresh roster now (a `hello` answers), as the keep-alive does every 2 s. */
  ping(): void;
  /** Asks for the room list; a `rooms` event answers. */
  list(): void;
  /** Leaves at once; join() again for a new session. */
  leave(): void;
  /** Connections opened again since the last one that worked. */
  readonly reconnects: number;
  /** Closes the connection for good (no reconnect); the relay forgets you at once. */
  close(): void;
  /** Keep-alive, retries and the time-out (a timer runs it unless timers: false). */
  tick(): void;
}

/** A Join (1) or Ping (4) as bytes; for tests and other transports. */
export declare function buildJoin(
  type: number,
  room: string,
  name: string,
  cred: { proof: number; nonce: bigint; cookie: Uint8Array },
  token?: Uint8Array | null,
): Uint8Array;

export type Message =
  | { type: 'hello'; sessionId: number; room: string; roster: Member[]; proof: number; nonce: bigint }
  | { type: 'roster'; sessionId: number; room: string; roster: Member[]; nonce: bigint }
  | { type: 'refused'; reason: number; nonce: bigint }
  | { type: 'rooms'; rooms: RoomInfo[]; nonce: bigint }
  | { type: 'challenge'; nonce: bigint; cookie: Uint8Array }
  | { type: 'pose'; sender: number; chunk: boolean; payload: Uint8Array };

/** One message from the relay, decoded and checked; null when not well-formed. */
export declare function parseMessage(data: ArrayBuffer | Uint8Array): Message | null;

/** What GhostBuffer.draw gives for a member. */
export interface Ghost<P> {
  pose: P;
  /** ms the drawn moment is behind the newest pose held (negative: carried on past it) */
  behind: number;
  /** ms since the newest pose held, as mapped onto this clock */
  age: number;
  extrapolated: boolean;
  poses: number;
  /** poses dropped: older than one already held (overtaken on the way) */
  dropped: number;
}

/** Smooth ghosts: each member's recent poses drawn `delay` ms behind on the
 * sender's timeline, blended by `blend`; the C library's rules. */
export declare class GhostBuffer<P = unknown> {
  constructor(options: { delay?: number; maxExtrapolate?: number; blend: (a: P, b: P, t: number) => P });
  delay: number;
  maxExtrapolate: number;
  /** stamp: the send time on the sender's clock in ms (null: none); arrived: ms on ours. */
  push(id: number, pose: P, stamp: number | null, arrived: number): boolean;
  draw(id: number, now: number): Ghost<P> | null;
  forget(id: number): void;
}

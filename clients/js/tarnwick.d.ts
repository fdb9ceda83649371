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

/** Words a player can be shown, such as "relay full". */
export declare function refusalText(reason: number): string;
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

export interface Events {
  hello: HelloEvent;
  pose: PoseEvent;
  refused: RefusedEvent;
  /** A Join or Ping got no Hello for 5 seconds. */
  timeout: void;
  rooms: RoomInfo[];
  open: void;
  close: CloseEvent;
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
  on<K extends keyof Events>(type: K, fn: (value: Events[K]) => void): this;
  off<K extends keyof Events>(type: K, fn: (value: Events[K]) => void): this;
  /** Joins `room` ("" for a fresh one) as `name`; keeps the place with a Ping every 2 s. */
  join(room: string, name: string): void;
  /** Bytes 0-3 are replaced by your proof; at most 3,200 bytes. */
  sendPose(payload: Uint8Array | ArrayBuffer, options?: { chunk?: boolean }): void;
  /** Asks for a fresh roster now (a `hello` answers), as the keep-alive does every 2 s. */
  ping(): void;
  /** Asks for the room list; a `rooms` event answers. */
  list(): void;
  /** Leaves at once; join() again for a new session. */
  leave(): void;
  /** Closes the connection; the relay forgets you at once. */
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
  | { type: 'refused'; reason: number; nonce: bigint }
  | { type: 'rooms'; rooms: RoomInfo[]; nonce: bigint }
  | { type: 'challenge'; nonce: bigint; cookie: Uint8Array }
  | { type: 'pose'; sender: number; chunk: boolean; payload: Uint8Array };

/** One message from the relay, decoded and checked; null when not well-formed. */
export declare function parseMessage(data: ArrayBuffer | Uint8Array): Message | null;

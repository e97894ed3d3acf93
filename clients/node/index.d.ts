// Declarations for velto, the client of veltod (see index.js).

export declare const MAX_FRAME_BYTES: number;

export interface Message {
  role: 'system' | 'user' | 'assistant' | string;
  content: unknown;
  [key: string]: unknown;
}

/** A request as the daemon reads it; other keys go to the provider. */
export interface ChatRequest {
  provider: string;
  messages: Message[];
  model?: string;
  token?: string;
  [key: string]: unknown;
}

export interface ModelsRequest {
  provider?: string;
  token?: string;
  [key: string]: unknown;
}

export interface CallOptions {
  /** Aborting it ends the call (and the daemon's provider transfer). */
  signal?: AbortSignal;
  /** Milliseconds the whole call may take; overrides the client's. */
  timeout?: number;
}

export interface ToolCall {
  id: string;
  type: 'function' | string;
  function: { name: string; arguments: string };
  [key: string]: unknown;
}

export interface Reply {
  text: string;
  toolCalls: ToolCall[];
  refusal: string | null;
  finishReason: string | null;
  usage: Record<string, number> | null;
  status: number | null;
  functionCall: { name: string; arguments: string } | null;
  /** The provider and model that answered, when a fallback answered. */
  provider: string | null;
  model: string | null;
  /** The final frame as the daemon sent it. */
  raw: Record<string, unknown>;
}

export declare class Stream implements AsyncIterable<string> {
  /** The whole reply, once the iteration is over. */
  reply: Reply | undefined;
  [Symbol.asyncIterator](): AsyncGenerator<string, Reply, undefined>;
}

export interface ClientOptions {
  /** Default: $VELTO_SOCKET, else $HOME/.velto.sock. */
  socket?: string;
  /** Milliseconds a call may take in all (default 600000). */
  timeout?: number;
  /** Larger reply frames are refused (default MAX_FRAME_BYTES). */
  maxFrameBytes?: number;
}

export declare class Client {
  constructor(options?: ClientOptions);
  readonly socket: string;
  timeout: number;
  maxFrameBytes: number;
  chat(request: ChatRequest, options?: CallOptions): Promise<Reply>;
  stream(request: ChatRequest, options?: CallOptions): Stream;
  models(request?: ModelsRequest, options?: CallOptions): Promise<string[]>;
  relay(request: Record<string, unknown>, options?: CallOptions): Promise<string>;
  info(options?: CallOptions): Promise<Record<string, unknown> | null>;
}

export declare function socketPath(given?: string): string;

export declare class VeltoError extends Error {}
export declare class DaemonNotRunning extends VeltoError {}
export declare class ClosedWithoutReply extends VeltoError {}
/** A provider the daemon does not have, refused before anything is sent. */
export declare class UnknownProvider extends ClosedWithoutReply {
  constructor(provider: string, known: string[]);
  provider: string;
  /** The daemon's rows, from its info reply. */
  known: string[];
}
export declare class TransportError extends VeltoError {}
export declare class TimeoutError extends TransportError {}
export declare class ProviderError extends VeltoError {
  constructor(message: string, status?: number | null, retryAfter?: number | null,
              body?: string);
  /** The provider's HTTP status, when known. */
  status: number | null;
  /** Seconds the provider asked to wait before trying again. */
  retryAfter: number | null;
  /** The daemon's error text whole; the message is the provider's words. */
  body: string;
}
export declare class RequestError extends ProviderError {}

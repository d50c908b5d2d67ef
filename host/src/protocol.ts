// The wire vocabulary of both helpers: one JSON object {"t": name, "d": data} per line.

/** One line on a helper's standard input or output. */
export interface Envelope<T extends string = string, D = Record<string, unknown>> {
  t: T;
  d: D;
}

// ---------------------------------------------------------------------------------------------
// quorvix-capture

/** What the capture helper can do, announced in "ready" and repeated in every source entry. */
export interface Capabilities {
  audio: boolean;
  /** For a source entry: whether the "application" audio mode makes sense for it. */
  applicationAudio: boolean;
  excludesOwnOutput: boolean;
  hdr: boolean;
}

export interface CaptureReady {
  protocolVersion: number;
  capabilities: Capabilities;
}

export type SourceKind = "display" | "window" | "application";

/** One entry of "sources". Ids look like "display:1", "window:4194317", "app:812" or "lab:canvas". */
export interface SourceEntry {
  id: string;
  kind: SourceKind;
  title: string;
  /** Present for windows and applications. */
  appName?: string;
  capabilities: Capabilities;
  /**
   * "desktop": not a listed window but the window the user picks in the desktop's own share
   * dialog, shown when the share starts (Wayland desktops that list no windows to an app, such as
   * GNOME). Offer it as a "Choose a window…" button rather than a card. Absent for every other
   * entry. Starting it again shares the same window without asking (the choice is kept);
   * `chooseAgain` asks anew.
   */
  chosenBy?: "desktop";
}

/** One item of "thumbnails"; "thumbnail" is a JPEG data URL, absent when no picture could be made. */
export interface ThumbnailItem {
  sourceId: string;
  thumbnail?: string;
}

/** "none" captures no audio; "application" is meant for window and application sources. */
export type AudioMode = "none" | "system-mix" | "application";

/**
 * How many video layers the share is sent in. 1: one layer at the share's size, coded by the
 * publisher's own encoder (sharp text at once; every viewer gets the full size). 2: two layers
 * where the size allows (above 1280x720: the full size and a small, slow layer for viewers on
 * narrow links or small tiles). Left out, the size decides: two above 1280x720, else one.
 */
export type ShareLayers = 1 | 2;

/** The size box, frame rate and bit-rate cap of the published video. All whole numbers. */
export interface ShareSettings {
  width: number;
  height: number;
  fps: number;
  maxBitrateKbps: number;
  /** Simulcast layers to send: 1 (our own encoder, sharp at once) or 2 (the engine's two, where the
   * size allows); absent, the helper decides by size. */
  layers?: ShareLayers;
}

/** One STUN or TURN server handed to the publisher. */
export interface IceServer {
  urls: string | string[];
  username?: string;
  credential?: string;
}

/**
 * End-to-end encryption of the share's media frames (AES-GCM), keyed as LiveKit's clients key a
 * shared passphrase: viewers that call `ExternalE2EEKeyProvider.setKey(sharedKey)` in the web
 * client, or join with `shared_key` set to its UTF-8 bytes in a native SDK, can decode it.
 * `sharedKey` is 8 to 1024 bytes of UTF-8 with at least 4 different bytes; anything else makes
 * the publish target malformed (the bounds are the publisher library's: LK_PUBLISHER_*_KEY_BYTES in
 * livekit-publisher/include/lk_publisher.h). A secret: the helper never writes it anywhere.
 */
export interface EndToEndEncryption {
  sharedKey: string;
}

/** Where and how to publish: a LiveKit server URL, a room access token and the share settings. */
export interface PublishTarget {
  url: string;
  token: string;
  share: ShareSettings;
  iceServers?: IceServer[];
  /** Leave out for a share in the clear. */
  encryption?: EndToEndEncryption;
}

/**
 * A new key for a running encrypted share; `keyIndex` is 0 to 15 (below LK_PUBLISHER_KEY_RING_SIZE,
 * lk_publisher.h), the viewers' index for it.
 */
export interface EncryptionKeyChange {
  sharedKey: string;
  keyIndex: number;
}

export interface StartOptions {
  sourceId: string;
  /** Default "none". */
  audio?: AudioMode;
  /** Leave out to capture without publishing (statistics only). */
  publish?: PublishTarget;
  /**
   * Where the desktop's own dialog picks what is shared (Wayland portals): show the dialog even
   * though a choice for this source is kept. Default false. Helpers before it ignore it.
   */
  chooseAgain?: boolean;
}

/** One simulcast layer as the encoder really sends it. */
export interface VideoLayer {
  rid: string;
  bytesSent: number;
  width: number;
  height: number;
  fps: number;
  active: boolean;
  /** This layer's send rate since the previous "stats". */
  bitrateKbps: number;
}

/** Twice a second while capturing. The last three members are there only when publishing. */
export interface Stats {
  fps: number;
  bitrateKbps: number;
  droppedFrames: number;
  width?: number;
  height?: number;
  videoLayers?: VideoLayer[];
}

export type CaptureState =
  | { state: "capturing" }
  | { state: "stopped" }
  | { state: "error"; reason: string };

/**
 * During a start where the desktop's own share dialog picks what is shared (Wayland portals):
 * `shown: true` once the desktop has kept the start waiting a second for the user's choice (the
 * helper then waits up to 5 minutes for them instead of its 10 s start bound), `shown: false`
 * once the desktop has answered (the start goes on, with the 10 s bound again; a cancelled dialog
 * is then answered by "state" "error"). A desktop that answers within the second (a restored
 * choice, a portal without a dialog) sends nothing. A start that ends during the dialog (stop,
 * give-up) sends no `shown: false`: its "state" answer ends it. Helpers before it never send it;
 * hosts before it ignore it.
 */
export interface DialogState {
  shown: boolean;
}

export type ErrorCode = "bad_request" | "not_found" | "internal" | "forbidden" | "conflict";

/** The data of an "error" event of either helper. */
export interface ErrorData {
  code: ErrorCode | string;
  message: string;
}

export type CaptureCommand =
  | Envelope<"listSources", Record<string, never>>
  | Envelope<"getThumbnails", { sourceIds: string[] }>
  | Envelope<"start", StartOptions>
  | Envelope<"stop", Record<string, never>>
  | Envelope<"setEncryptionKey", EncryptionKeyChange>;

export type CaptureEvent =
  | Envelope<"ready", CaptureReady>
  | Envelope<"sources", { sources: SourceEntry[] }>
  | Envelope<"thumbnails", { items: ThumbnailItem[] }>
  | Envelope<"state", CaptureState>
  | Envelope<"stats", Stats>
  | Envelope<"dialog", DialogState>
  | Envelope<"encryptionKey", { keyIndex: number }>
  | Envelope<"error", ErrorData>;

// ---------------------------------------------------------------------------------------------
// quorvix-shortcuts

export interface ShortcutsReady {
  available: boolean;
  /** Whether the key tap is running; "denied" answers every "register" with "forbidden". */
  permission: "granted" | "denied";
}

/** A press ("down") or release ("up") of a registered accelerator. */
export interface KeyEvent {
  accelerator: string;
  /** Wall-clock milliseconds since the Unix epoch, with fraction. */
  at: number;
}

export type ShortcutsCommand =
  | Envelope<"register", { accelerator: string }>
  | Envelope<"unregister", { accelerator: string }>;

export type ShortcutsEvent =
  | Envelope<"ready", ShortcutsReady>
  | Envelope<"registered", { accelerator: string }>
  | Envelope<"unregistered", { accelerator: string }>
  | Envelope<"down", KeyEvent>
  | Envelope<"up", KeyEvent>
  | Envelope<"error", ErrorData>;

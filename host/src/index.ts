// Typed client for the two desktop helpers.
export * from "./protocol.js";
export {
  HelperError,
  HelperExitedError,
  describeExit,
  type ExitInfo,
  type SpawnOptions,
} from "./helper.js";
export { CaptureClient, CaptureFailedError, THUMBNAIL_PAGE, THUMBNAIL_IDS_MAX, type CaptureEvents } from "./capture.js";
export { ShortcutsClient, type ShortcutsEvents } from "./shortcuts.js";

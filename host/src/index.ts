// Typed client for the two desktop helpers.
export * from "./protocol.js";
export {
  HelperError,
  HelperExitedError,
  HelperFaultError,
  HelperTimeoutError,
  describeExit,
  type ExitInfo,
  type SpawnOptions,
} from "./helper.js";
export {
  CaptureClient,
  CaptureFailedError,
  CAPTURE_TIMEOUTS,
  THUMBNAIL_PAGE,
  THUMBNAIL_IDS_MAX,
  type CaptureEvents,
} from "./capture.js";
export { ShortcutsClient, SHORTCUTS_TIMEOUTS, type ShortcutsEvents } from "./shortcuts.js";
export { locateHelper, outsideAsar, PLATFORM_PACKAGES, type HelperProgram, type LocateOptions } from "./locate.js";

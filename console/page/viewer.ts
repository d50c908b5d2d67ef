// The page's viewer: a participant of the room, through LiveKit's own web client.

// ------------------------------------------------------------------------------------------
// The viewer: a participant of the room, through LiveKit's own web client

let room: InstanceType<LiveKit["Room"]> | null = null;
let videoTrack: InstanceType<LiveKit["RemoteTrack"]> | null = null;

async function joinRoom() {
  const passphrase = input("viewer-passphrase").value;
  try {
    if (room) {
      const old = room;
      room = null;
      await old.disconnect();
      if (videoTrack) videoTrack.detach();
      videoTrack = null;
      $("no-video").hidden = false;
    }
    Object.assign(ui.viewer, { encrypted: !!passphrase, encryptionErrors: 0 });
    const { url, token, room: name, identity } = await api("viewer");
    // With a passphrase, frames are decrypted in LiveKit's worker, keyed as the helper keys them.
    let keyProvider: InstanceType<LiveKit["ExternalE2EEKeyProvider"]> | null = null;
    const options: import("livekit-client").RoomOptions = { adaptiveStream: false, dynacast: false };
    if (passphrase) {
      keyProvider = new LK.ExternalE2EEKeyProvider();
      options.encryption = { keyProvider, worker: new Worker("livekit-client.e2ee.worker.js") };
    }
    const joining = new LK.Room(options);
    room = joining;
    if (keyProvider) {
      await keyProvider.setKey(passphrase);
      await joining.setE2EEEnabled(true);
    }
    joining.on(LK.RoomEvent.EncryptionError, () => { ui.viewer.encryptionErrors++; });
    joining.on(LK.RoomEvent.TrackSubscribed, (track) => {
      if (track.kind === "video") {
        videoTrack = track;
        track.attach($<HTMLVideoElement>("video"));
        $("no-video").hidden = true;
      } else if (track.kind === "audio") {
        const a = track.attach();
        a.id = "room-audio";
        document.body.append(a);
        ui.viewer.audio = true;
      }
    });
    joining.on(LK.RoomEvent.TrackUnsubscribed, (track) => {
      track.detach().forEach((e) => { if (e.id === "room-audio") e.remove(); });
      if (track === videoTrack) {
        videoTrack = null;
        $("no-video").hidden = false;
      } else if (track.kind === "audio") ui.viewer.audio = false;
    });
    joining.on(LK.RoomEvent.Disconnected, () => {
      ui.viewer.joined = false;
      $("viewer-state").textContent = "left the room";
    });
    await joining.connect(url, token, { autoSubscribe: true });
    ui.viewer.joined = true;
    $("viewer-state").textContent = `in room "${name}" as ${identity}` + (passphrase ? " (end-to-end encrypted)" : "");
    if (!joining.canPlaybackAudio) {
      const b = el("button", { type: "button", onclick: () => void joining.startAudio().then(() => b.remove()) }, "Play audio");
      $("viewer-state").append(" ", b);
    }
  } catch (e) {
    $("viewer-state").textContent = "could not join: " + message(e);
  }
}

async function viewerFigures() {
  const v = ui.viewer;
  if (!videoTrack) {
    Object.assign(v, { width: 0, height: 0, fps: 0 });
    $("viewer-figures").textContent = v.joined ? "waiting for a screen share" : "—";
    return;
  }
  try {
    const report = await videoTrack.getRTCStatsReport();
    report && report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        v.width = s.frameWidth || 0;
        v.height = s.frameHeight || 0;
        v.fps = s.framesPerSecond || 0;
        v.framesDecoded = s.framesDecoded || 0;
      }
    });
  } catch { /* the track went away */ }
  // Which simulcast layer arrives: the published layer of the received width.
  const layers = (ui.lastStats && ui.lastStats.videoLayers) || [];
  const match = layers.find((l) => l.width === v.width);
  v.layer = match ? match.rid : layers.length ? "?" : "single";
  $("viewer-figures").textContent = `received ${v.width}×${v.height} · ${v.fps.toFixed(1)} fps`
    + ` · layer ${v.layer} · ${v.framesDecoded} frames decoded · audio ${v.audio ? "playing" : "none"}`;
}

/** The received picture in numbers: mean colour without the white marker, and where the marker is. */
ui.sampleViewer = function (): ViewerSample | null {
  const video = $<HTMLVideoElement>("video");
  if (!video.videoWidth) return null;
  const c = document.createElement("canvas");
  c.width = video.videoWidth;
  c.height = video.videoHeight;
  const g = c.getContext("2d", { willReadFrequently: true });
  if (!g) return null;
  g.drawImage(video, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let n = 0, r = 0, gr = 0, b = 0, mx = 0, my = 0, mn = 0;
  for (let i = 0, p = 0; i < d.length; i += 4, p++) {
    if (d[i] > 215 && d[i + 1] > 215 && d[i + 2] > 215) {
      mx += p % c.width; my += Math.floor(p / c.width); mn++;
    } else {
      r += d[i]; gr += d[i + 1]; b += d[i + 2]; n++;
    }
  }
  return {
    width: c.width, height: c.height,
    color: n ? [r / n, gr / n, b / n].map(Math.round) : null,
    marker: mn ? { x: mx / mn, y: my / mn, pixels: mn } : null,
  };
};

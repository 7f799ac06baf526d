// The page: opens files and the microphone, hands the samples to the decoder
// in worker.js, and shows what comes back (text, measures, waterfall).
"use strict";

const $ = (id) => document.getElementById(id);
const ui = {
  file: $("file"), listen: $("listen"), status: $("status"), progress: $("progress"),
  pitch: $("pitch"), wpm: $("wpm"), snr: $("snr"), time: $("time"),
  lockText: $("lock-text"), auto: $("auto"), waterfall: $("waterfall"), overlay: $("overlay"),
  frame: $("waterfall-frame"), scale: $("scale"), lines: $("lines"), text: $("text"),
  copy: $("copy"), saveText: $("save-text"), saveTsv: $("save-tsv"), clear: $("clear"),
  drop: $("drop-overlay"), all: $("all"), allLabel: $("all-label"),
  device: $("device"), deviceLabel: $("device-label"),
};

// The sample rate the browser's decoder makes for files that are not WAVE.
const DECODE_RATE = 48000;
// Half the width of the marks beside the followed signal, in waterfall columns.
const MARK_COLUMNS = 5;

const worker = new Worker("worker.js");
let gen = 0;              // bumped for each new input or lock; older replies are dropped
let mode = "idle";        // "idle", "file", "live"
let hasFile = false;      // a file was decoded and can be decoded again with another lock
let fileName = "";
let lockedTone = 0;       // Hz; 0 follows the strongest signal
let allMode = false;      // every signal at once (when the module has that mode)
let cursorHz = 700;       // the keyboard's tone cursor
let band = { low: 200, high: 3000, bins: 256 };
let items = [];           // everything decoded, for Copy and Download
let lastState = null;
let live = null;          // {stream, context, node, sink}

function setState(state) { document.body.dataset.state = state; }
function say(message) { ui.status.textContent = message; }

// An input that failed: its message (which names the file and what is wrong
// with it) in the error state, and nothing left on show of the input before.
function failInput(message) {
  // A file that failed leaves nothing to decode again with another lock.
  if (mode === "file") {
    mode = "idle";
    hasFile = false;
  }
  ui.progress.hidden = true;
  clearWaterfall();
  clearMeasures();
  say(message);
  setState("error");
}

// ---- the decoder's replies ----

worker.onmessage = (event) => {
  const message = event.data;
  if (message.gen !== undefined && message.gen < gen) return;
  switch (message.type) {
    case "ready":
      ui.allLabel.hidden = !message.hasAll;
      setState("idle");
      say("Drop an audio file here, open one, or press Listen.");
      break;
    case "begin":
      band = { low: message.bandLow, high: message.bandHigh, bins: message.bins };
      drawScale();
      if (message.mode === "file") {
        clearWaterfall();
        say(`Decoding ${message.name} (${formatDuration(message.duration)})…`);
        ui.progress.hidden = false;
        ui.progress.value = 0;
      }
      break;
    case "update":
      showItems(message.items);
      queueRows(message.rows, message.rowPitch, message.rowCount, message.marks);
      showState(message.state);
      if (mode === "file") ui.progress.value = message.progress;
      break;
    case "end":
      if (mode === "file") endFile(message);
      break;
    case "not-wave":
      decodeInBrowser(message.buffer, message.name);
      break;
    case "error":
      failInput(message.message);
      break;
  }
};

worker.onerror = (event) => {
  event.preventDefault();
  say(`The decoder stopped: ${event.message || "unknown error"}`);
  setState("error");
};

function endFile(message) {
  ui.progress.hidden = true;
  const seconds = message.elapsedMs / 1000;
  const speed = seconds > 0 ? ` (${Math.round(message.audioS / seconds)} × real time)` : "";
  const none = message.heard ? "" : " No keyed signal found.";
  say(`${fileName}: ${formatDuration(message.audioS)} decoded in ${seconds.toFixed(2)} s${speed}.${none}`);
  document.body.dataset.elapsedMs = String(Math.round(message.elapsedMs));
  document.body.dataset.audioS = String(message.audioS);
  setState("done");
}

function formatDuration(seconds) {
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const minutes = Math.floor(seconds / 60);
  return `${minutes} min ${Math.round(seconds - minutes * 60)} s`;
}

// ---- the text ----

function describe(item) {
  const what = item.kind === "word_gap" ? "word gap" : item.text;
  return `${what} at ${item.start.toFixed(2)} s · ${Math.round(item.pitch)} Hz · ` +
         `${item.wpm.toFixed(0)} WPM · SNR ${item.snr.toFixed(0)} dB`;
}

// The text as vellotap-listen prints it: a word gap is a space between two
// characters of a line, a line break ends a line that holds text. In the
// all-signals mode each signal has a line of its own, headed by its pitch and
// speed, and its line breaks are word gaps.
function newWriter(target, breaks) {
  return { target, breaks, lineOpen: false, spacePending: false, fragment: null };
}
let single = newWriter(ui.text, true);
let signals = new Map();  // channel -> {writer, head, pitch, wpm}

function writeItem(writer, item) {
  writer.fragment ??= document.createDocumentFragment();
  const kind = item.kind === "line_break" && !writer.breaks ? "word_gap" : item.kind;
  if (kind === "line_break") {
    if (writer.lineOpen) writer.fragment.append("\n");
    writer.lineOpen = writer.spacePending = false;
  } else if (kind === "word_gap") {
    if (writer.lineOpen && !writer.spacePending) {
      writer.spacePending = true;
      const gap = document.createElement("span");
      gap.className = "gap";
      gap.textContent = " ";
      gap.title = describe(item);
      writer.fragment.append(gap);
    }
  } else if (item.text !== "") {
    const span = document.createElement("span");
    span.className = "ch";
    span.textContent = item.text;
    span.title = describe(item);
    writer.fragment.append(span);
    writer.lineOpen = true;
    writer.spacePending = false;
  }
}

function flushWriter(writer) {
  if (writer.fragment !== null) writer.target.append(writer.fragment);
  writer.fragment = null;
}

const signalHead = (signal) => `${Math.round(signal.pitch)} Hz ${signal.wpm.toFixed(0)} WPM`;

function signalOf(channel) {
  let signal = signals.get(channel);
  if (signal === undefined) {
    const line = document.createElement("div");
    line.className = "signal";
    const head = document.createElement("span");
    head.className = "signal-head";
    const text = document.createElement("span");
    text.className = "signal-text";
    line.append(head, text);
    ui.text.append(line);
    signal = { writer: newWriter(text, false), head, pitch: 0, wpm: 0 };
    signals.set(channel, signal);
  }
  return signal;
}

function showItems(newItems) {
  if (newItems.length === 0) return;
  const follow = ui.lines.scrollTop + ui.lines.clientHeight >= ui.lines.scrollHeight - 8;
  const touched = new Set();
  for (const item of newItems) {
    items.push(item);
    if (item.channel === 0) {
      writeItem(single, item);
      continue;
    }
    const signal = signalOf(item.channel);
    if (item.kind === "character") {
      signal.pitch = item.pitch;
      signal.wpm = item.wpm;
    }
    writeItem(signal.writer, item);
    touched.add(signal);
  }
  flushWriter(single);
  for (const signal of touched) {
    flushWriter(signal.writer);
    signal.head.textContent = signalHead(signal);
  }
  if (follow) ui.lines.scrollTop = ui.lines.scrollHeight;
}

function clearText() {
  items = [];
  single = newWriter(ui.text, true);
  signals = new Map();
  ui.text.replaceChildren();
}

// The plain text of `list` (one signal's items, or the single listener's).
function plainOf(list, breaks) {
  let text = "";
  let open = false;
  let space = false;
  for (const item of list) {
    if (item.kind === "line_break" && breaks) {
      if (open) text += "\n";
      open = space = false;
    } else if (item.kind !== "character") {
      space = open;
    } else if (item.text !== "") {
      text += (space ? " " : "") + item.text;
      open = true;
      space = false;
    }
  }
  return open && breaks ? `${text}\n` : text;
}

function plainText() {
  if (signals.size === 0) return plainOf(items, true);
  let text = "";
  for (const [channel, signal] of signals) {
    const line = plainOf(items.filter((item) => item.channel === channel), false);
    if (line !== "") text += `${signalHead(signal)}  ${line}\n`;
  }
  return text;
}

// One line per item, as vellotap-listen --tsv writes them: start s, pitch Hz,
// WPM, SNR dB, and the character, `space` for a word gap or `newline`.
function tsvText() {
  const name = { word_gap: "space", line_break: "newline" };
  const ordered = [...items].sort((a, b) => a.start - b.start || a.channel - b.channel);
  return ordered.map((item) =>
    [item.start.toFixed(3), item.pitch.toFixed(1), item.wpm.toFixed(1), item.snr.toFixed(1),
     name[item.kind] || item.text].join("\t") + "\n").join("");
}

function baseName() {
  if (mode === "file" || hasFile) return fileName.replace(/\.[^.]*$/, "") || "vellotap";
  const now = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `vellotap-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-` +
         `${pad(now.getHours())}${pad(now.getMinutes())}`;
}

function download(text, name, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

ui.copy.addEventListener("click", async () => {
  const text = plainText();
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  say(`Copied ${text.length} characters.`);
});
ui.saveText.addEventListener("click", () => download(plainText(), `${baseName()}.txt`, "text/plain"));
ui.saveTsv.addEventListener("click", () => download(tsvText(), `${baseName()}.tsv`, "text/tab-separated-values"));
ui.clear.addEventListener("click", clearText);
// A tap on a character tells its time where hovering is not possible.
ui.text.addEventListener("click", (event) => {
  const span = event.target.closest(".ch, .gap");
  if (span && span.title) say(span.title);
});

// ---- the measures ----

// The measures are redrawn at most MEASURE_HZ times a second: each redraw
// costs a repaint, and the numbers move slowly anyway.
const MEASURE_HZ = 5;
let measureTimer = 0;
let shownPitch = -1;

function showState(state) {
  lastState = state;
  if (measureTimer === 0) measureTimer = setTimeout(renderState, 1000 / MEASURE_HZ);
}

function renderState() {
  measureTimer = 0;
  const state = lastState;
  if (state === null) return;
  const set = (element, text) => { if (element.textContent !== text) element.textContent = text; };
  set(ui.pitch, state.locked ? String(Math.round(state.pitch)) : "–");
  set(ui.wpm, state.locked && state.wpm > 0 ? state.wpm.toFixed(0) : "–");
  set(ui.snr, state.locked ? state.snr.toFixed(0) : "–");
  set(ui.time, state.time.toFixed(1));
  const pitch = state.locked ? Math.round(state.pitch) : 0;
  if (pitch !== shownPitch) {
    shownPitch = pitch;
    drawOverlay();
  }
}

// The measures of no input: dashes, and the time at 0.
function clearMeasures() {
  clearTimeout(measureTimer);
  measureTimer = 0;
  lastState = null;
  ui.pitch.textContent = ui.wpm.textContent = ui.snr.textContent = "–";
  ui.time.textContent = "0.0";
  shownPitch = -1;
  drawOverlay();
}

// ---- the waterfall ----

const palette = (() => {
  // black, deep blue, cyan, yellow, white
  const stops = [[0, 0, 0, 0], [0.3, 10, 30, 120], [0.6, 20, 190, 220], [0.85, 250, 230, 60], [1, 255, 255, 255]];
  const table = new Uint8Array(256 * 3);
  for (let i = 0; i < 256; ++i) {
    const x = i / 255;
    let s = 0;
    while (s < stops.length - 2 && x > stops[s + 1][0]) ++s;
    const [x0, r0, g0, b0] = stops[s];
    const [x1, r1, g1, b1] = stops[s + 1];
    const t = (x - x0) / (x1 - x0);
    table[i * 3] = r0 + (r1 - r0) * t;
    table[i * 3 + 1] = g0 + (g1 - g0) * t;
    table[i * 3 + 2] = b0 + (b1 - b0) * t;
  }
  return table;
})();

const waterfallContext = ui.waterfall.getContext("2d");
let pendingRows = [];     // {bytes, pitch}, oldest first
let drawQueued = false;

function queueRows(rows, rowPitch, count, marks) {
  const bins = band.bins;
  for (let r = 0; r < count; ++r) {
    pendingRows.push({ bytes: rows.subarray(r * bins, (r + 1) * bins),
                       pitches: rowPitch.subarray(r * marks, (r + 1) * marks) });
  }
  const height = ui.waterfall.height;
  if (pendingRows.length > height) pendingRows = pendingRows.slice(-height);
  if (!drawQueued) {
    drawQueued = true;
    requestAnimationFrame(drawRows);
  }
}

// The 30th percentile of a row (the noise floor between the signals) and its
// highest value, in row steps (2 per dB).
function rowLevels(bytes) {
  const counts = new Uint16Array(256);
  let peak = 0;
  for (const b of bytes) {
    ++counts[b];
    if (b > peak) peak = b;
  }
  let seen = 0;
  const wanted = bytes.length * 0.3;
  for (let v = 0; v < 256; ++v) {
    seen += counts[v];
    if (seen >= wanted) return { floor: v, peak };
  }
  return { floor: 255, peak };
}

// The colour scale follows the noise floor and the strongest signal: black a
// little below the floor (or 55 dB below the peak when the band is clean),
// white near the peak.
let floorStep = -1;
let peakStep = -1;
let rowCount = 0;

function drawRows() {
  drawQueued = false;
  const rows = pendingRows;
  pendingRows = [];
  if (rows.length === 0) return;
  const width = ui.waterfall.width;
  const height = ui.waterfall.height;
  const k = Math.min(rows.length, height);
  // Newest row on top: shift the old picture down by k rows.
  waterfallContext.drawImage(ui.waterfall, 0, 0, width, height - k, 0, k, width, height - k);
  const image = waterfallContext.createImageData(width, k);
  for (let r = 0; r < k; ++r) {
    const row = rows[rows.length - 1 - r];
    const levels = rowLevels(row.bytes);
    // The floor rises fast (noise starting after digital silence) and falls slowly.
    const rate = levels.floor > floorStep ? 0.4 : 0.1;
    floorStep = floorStep < 0 ? levels.floor : floorStep + (levels.floor - floorStep) * rate;
    peakStep = Math.max(levels.peak, peakStep < 0 ? levels.peak : peakStep - 0.2);
    const low = Math.max(floorStep - 2 * 2, peakStep - 2 * 55);
    const span = Math.max(2 * 25, peakStep - 2 * 3 - low);
    const out = r * width * 4;
    for (let c = 0; c < width; ++c) {
      const level = Math.max(0, Math.min(255, Math.round(((row.bytes[c] - low) / span) * 255)));
      image.data[out + c * 4] = palette[level * 3];
      image.data[out + c * 4 + 1] = palette[level * 3 + 1];
      image.data[out + c * 4 + 2] = palette[level * 3 + 2];
      image.data[out + c * 4 + 3] = 255;
    }
    if ((rowCount++ & 1) === 0) {
      // Dotted marks either side of each followed signal: its track down the
      // picture.
      for (const pitch of row.pitches) {
        if (pitch <= 0) continue;
        const column = Math.round(((pitch - band.low) / (band.high - band.low)) * width);
        for (const c of [column - MARK_COLUMNS, column + MARK_COLUMNS]) {
          if (c < 0 || c >= width) continue;
          image.data.set([255, 80, 200, 255], out + c * 4);
        }
      }
    }
  }
  waterfallContext.putImageData(image, 0, 0);
}

function clearWaterfall() {
  waterfallContext.fillStyle = "#000";
  waterfallContext.fillRect(0, 0, ui.waterfall.width, ui.waterfall.height);
  pendingRows = [];
  floorStep = -1;
  peakStep = -1;
}

function hzToFraction(hz) { return (hz - band.low) / (band.high - band.low); }

function drawScale() {
  const spans = [];
  const step = band.high - band.low > 2000 ? 500 : 250;
  for (let hz = Math.ceil(band.low / step) * step; hz <= band.high; hz += step) {
    const fraction = hzToFraction(hz);
    if (fraction < 0.03 || fraction > 0.97) continue;
    const span = document.createElement("span");
    span.style.left = `${(fraction * 100).toFixed(2)}%`;
    span.textContent = hz >= 1000 ? `${hz / 1000} kHz` : `${hz} Hz`;
    spans.push(span);
  }
  ui.scale.replaceChildren(...spans);
  ui.overlay.setAttribute("aria-valuemin", String(Math.round(band.low)));
  ui.overlay.setAttribute("aria-valuemax", String(Math.round(band.high)));
}

const overlayContext = ui.overlay.getContext("2d");
let hoverHz = 0;

function drawOverlay() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(ui.overlay.clientWidth * ratio);
  const height = Math.round(ui.overlay.clientHeight * ratio);
  if (ui.overlay.width !== width || ui.overlay.height !== height) {
    ui.overlay.width = width;
    ui.overlay.height = height;
  }
  overlayContext.clearRect(0, 0, width, height);
  // A line down the picture at `hz` (or a tick at its top when `dash` is
  // null), with a label.
  const line = (hz, color, dash, label) => {
    const x = Math.round(hzToFraction(hz) * width) + 0.5;
    overlayContext.strokeStyle = color;
    overlayContext.lineWidth = (dash ? 1 : 2) * ratio;
    overlayContext.setLineDash((dash || []).map((d) => d * ratio));
    overlayContext.beginPath();
    overlayContext.moveTo(x, 0);
    overlayContext.lineTo(x, dash ? height : 20 * ratio);
    overlayContext.stroke();
    if (label) {
      overlayContext.setLineDash([]);
      overlayContext.font = `${12 * ratio}px system-ui, sans-serif`;
      const text = `${label}`;
      const textWidth = overlayContext.measureText(text).width;
      const left = Math.min(Math.max(x + 4 * ratio, 0), width - textWidth - 4 * ratio);
      overlayContext.fillStyle = "rgba(0,0,0,0.6)";
      overlayContext.fillRect(left - 2 * ratio, 2 * ratio, textWidth + 4 * ratio, 16 * ratio);
      overlayContext.fillStyle = color;
      overlayContext.fillText(text, left, 14 * ratio);
    }
  };
  if (lockedTone > 0) line(lockedTone, "rgba(255,179,71,0.9)", [2, 4], "");
  if (lastState && lastState.locked) line(lastState.pitch, "rgba(255,80,200,0.95)", null, `${Math.round(lastState.pitch)} Hz`);
  const cursor = hoverHz > 0 ? hoverHz : (document.activeElement === ui.overlay ? cursorHz : 0);
  if (cursor > 0) line(cursor, "rgba(255,255,255,0.8)", [], `lock ${Math.round(cursor)} Hz`);
}

function eventHz(event) {
  const rect = ui.overlay.getBoundingClientRect();
  const fraction = Math.max(0, Math.min(1, (event.clientX - rect.left) / rect.width));
  return band.low + fraction * (band.high - band.low);
}

// Listens to the signal nearest `hz` (0: the strongest), or with `all` to
// every signal, and starts the decode again (a file from its start).
function lockTo(hz, all = false) {
  const switching = all !== allMode;
  setLock(hz, all);
  if (mode === "idle" && !hasFile) return drawOverlay();
  ++gen;
  if (mode !== "live" || switching) {
    clearText();
  } else {
    // The live text goes on, from a new line.
    const time = lastState ? lastState.time : 0;
    showItems([{ kind: "line_break", start: time, end: time, pitch: 0, wpm: 0, snr: 0, text: "",
                 channel: 0 }]);
  }
  if (mode !== "live") {
    mode = "file";
    setState("decoding");
  }
  worker.postMessage({ type: "relock", gen, tone: lockedTone, all });
  drawOverlay();
}

// The lock's controls and text, without decoding anything again.
function setLock(hz, all) {
  lockedTone = all ? 0 : hz;
  allMode = all;
  ui.all.checked = all;
  ui.auto.disabled = all || hz === 0;
  ui.lockText.textContent = all ? "Copying every signal"
                          : hz === 0 ? "Following the strongest signal"
                          : `Locked near ${Math.round(hz)} Hz`;
}

ui.overlay.addEventListener("pointermove", (event) => { hoverHz = eventHz(event); drawOverlay(); });
ui.overlay.addEventListener("pointerleave", () => { hoverHz = 0; drawOverlay(); });
ui.overlay.addEventListener("click", (event) => {
  cursorHz = eventHz(event);
  lockTo(cursorHz);
});
ui.overlay.addEventListener("focus", drawOverlay);
ui.overlay.addEventListener("blur", drawOverlay);
ui.overlay.addEventListener("keydown", (event) => {
  const step = event.shiftKey ? 100 : 10;
  if (event.key === "ArrowLeft" || event.key === "ArrowDown") cursorHz = Math.max(band.low, cursorHz - step);
  else if (event.key === "ArrowRight" || event.key === "ArrowUp") cursorHz = Math.min(band.high, cursorHz + step);
  else if (event.key === "Enter" || event.key === " ") lockTo(cursorHz);
  else return;
  event.preventDefault();
  ui.overlay.setAttribute("aria-valuenow", String(Math.round(cursorHz)));
  drawOverlay();
});
ui.auto.addEventListener("click", () => lockTo(0));
ui.all.addEventListener("change", () => lockTo(0, ui.all.checked));
window.addEventListener("resize", drawOverlay);

// ---- files ----

async function openFile(file) {
  if (!file) return;
  if (live) stopListening();
  ++gen;
  mode = "file";
  hasFile = true;
  fileName = file.name;
  clearText();
  // A lock was to a trace of the last input, and its tone may lie above the
  // band of this one: a new file starts on the strongest signal.
  setLock(0, allMode);
  drawOverlay();
  if (file.size === 0) {
    failInput(`${file.name}: the file is empty.`);
    return;
  }
  setState("decoding");
  say(`Reading ${file.name}…`);
  const buffer = await file.arrayBuffer();
  worker.postMessage({ type: "file", gen, buffer, name: file.name, tone: lockedTone, all: allMode }, [buffer]);
}

async function decodeInBrowser(buffer, name) {
  const mine = gen;
  say(`Decoding ${name} with the browser's decoder…`);
  let audio;
  try {
    const context = new OfflineAudioContext(1, 1, DECODE_RATE);
    audio = await context.decodeAudioData(buffer);
  } catch {
    if (mine === gen) failInput(`${name}: neither a WAVE file nor a format this browser can decode.`);
    return;
  }
  if (mine !== gen) return;
  const mono = new Float32Array(audio.length);
  for (let c = 0; c < audio.numberOfChannels; ++c) {
    const channel = audio.getChannelData(c);
    for (let i = 0; i < mono.length; ++i) mono[i] += channel[i] / audio.numberOfChannels;
  }
  worker.postMessage({ type: "samples", gen, samples: mono, rate: audio.sampleRate, name, tone: lockedTone,
                       all: allMode }, [mono.buffer]);
}

ui.file.addEventListener("change", () => {
  openFile(ui.file.files[0]);
  ui.file.value = "";
});

let dragDepth = 0;
window.addEventListener("dragenter", (event) => {
  if (!event.dataTransfer || !event.dataTransfer.types.includes("Files")) return;
  ++dragDepth;
  ui.drop.hidden = false;
});
window.addEventListener("dragleave", () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) ui.drop.hidden = true;
});
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => {
  event.preventDefault();
  dragDepth = 0;
  ui.drop.hidden = true;
  if (event.dataTransfer && event.dataTransfer.files.length > 0) openFile(event.dataTransfer.files[0]);
});

// ---- the microphone ----

async function startListening() {
  ++gen;
  const mine = gen;
  mode = "live";
  hasFile = false;
  ui.progress.hidden = true;
  worker.postMessage({ type: "stop", gen });
  ui.listen.setAttribute("aria-pressed", "true");
  ui.listen.textContent = "Stop";
  say("Asking for the microphone…");
  try {
    const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
    if (!ui.deviceLabel.hidden && ui.device.value !== "") audio.deviceId = { exact: ui.device.value };
    const stream = await navigator.mediaDevices.getUserMedia({ audio });
    listDevices();  // their names show once the page may use the microphone
    const context = new AudioContext({ latencyHint: "interactive" });
    await context.audioWorklet.addModule("capture-worklet.js");
    if (mine !== gen) {
      stream.getTracks().forEach((track) => track.stop());
      context.close();
      return;
    }
    const source = context.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(context, "vellotap-capture");
    const sink = context.createGain();
    sink.gain.value = 0;
    source.connect(node).connect(sink).connect(context.destination);
    node.port.onmessage = (event) => {
      worker.postMessage({ type: "live-feed", samples: event.data }, [event.data.buffer]);
    };
    live = { stream, context, node, sink };
    clearText();
    clearWaterfall();
    worker.postMessage({ type: "live-start", gen, rate: context.sampleRate, tone: lockedTone, all: allMode,
                         firstSample: 0 });
    await context.resume();
    setState("listening");
    const track = stream.getAudioTracks()[0];
    const from = !ui.deviceLabel.hidden && track && track.label ? ` from ${track.label}` : "";
    say(`Listening${from} at ${context.sampleRate} Hz.`);
  } catch (error) {
    if (mine !== gen) return;
    mode = "idle";
    ui.listen.setAttribute("aria-pressed", "false");
    ui.listen.textContent = "Listen";
    say(`The microphone is not available: ${error.message || error.name}.`);
    setState("error");
  }
}

function stopListening() {
  if (live) {
    live.node.port.onmessage = null;
    live.stream.getTracks().forEach((track) => track.stop());
    live.context.close();
    live = null;
  }
  worker.postMessage({ type: "live-stop" });
  mode = "idle";
  ui.listen.setAttribute("aria-pressed", "false");
  ui.listen.textContent = "Listen";
  say("Stopped listening.");
  setState("idle");
}

ui.listen.addEventListener("click", () => {
  if (mode === "live") stopListening();
  else startListening();
});

// The input devices, offered when the browser lists more than one. Before
// the page may use the microphone the browser may give no names.
async function listDevices() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) return;
  let inputs;
  try {
    inputs = (await navigator.mediaDevices.enumerateDevices()).filter((device) => device.kind === "audioinput");
  } catch {
    return;
  }
  const chosen = ui.device.value;
  ui.device.replaceChildren(...inputs.map((device, i) => {
    const option = document.createElement("option");
    option.value = device.deviceId;
    option.textContent = device.label || `Input ${i + 1}`;
    return option;
  }));
  if (inputs.some((device) => device.deviceId === chosen)) ui.device.value = chosen;
  ui.deviceLabel.hidden = inputs.length < 2;
}

// Another device while listening: listen to that one instead.
ui.device.addEventListener("change", () => {
  if (mode !== "live") return;
  stopListening();
  startListening();
});
navigator.mediaDevices?.addEventListener?.("devicechange", listDevices);
listDevices();

clearWaterfall();
drawScale();

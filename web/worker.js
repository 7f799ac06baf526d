// The page's decoder: runs the compiled listener off the main thread, so a
// long file never freezes the page.
//
// Messages in (each carries the page's generation number `gen`; anything of
// an older generation is dropped):
// The input messages carry `tone` (Hz, 0 for the strongest signal) and `all`
// (true: every signal, when the module has that mode).
//   {type: "file", buffer, name, tone, all}  decode a file's bytes; a WAVE file is
//                                        read here, anything else is answered
//                                        with "not-wave" and the bytes back
//   {type: "samples", samples, rate, name, tone, all}  decode mono samples the
//                                        browser's decoder made
//   {type: "relock", tone, all}          listen to the signal nearest `tone`
//                                        (0: the strongest): the last file is
//                                        decoded again, a live session goes on
//   {type: "live-start", rate, tone, all, firstSample}  start a live session
//   {type: "live-feed", samples}         samples of the live session
//   {type: "live-stop"}                  end the live session
//   {type: "stop"}                       drop whatever is being decoded
// Messages out:
//   {type: "ready", hasAll}
//   {type: "begin", mode, rate, bandLow, bandHigh, bins, duration, name}
//   {type: "update", items, rows, rowPitch, rowCount, marks, state, progress}
//                                        items carry their channel (0 for the
//                                        single listener); rowPitch holds
//                                        `marks` pitches a row, 0 for none
//   {type: "end", elapsedMs, audioS, heard}
//   {type: "not-wave", buffer}, {type: "error", message}

importScripts("wave.js", "vellotap.js");

// Seconds of audio fed between two updates to the page, and the longest a
// file decode works before it lets messages in.
const FILE_UPDATE_S = 0.5;
const FILE_SLICE_MS = 30;

let vt = null;          // the compiled module
let layout = null;      // offsets of listened_char's fields
let session = 0;        // the current vt session (a pointer), 0 when none
let gen = 0;
let source = null;      // the last file: {rate, frames, readMono, name}
let job = 0;            // the file decode running, bumped to stop it
let liveFed = 0;        // samples of the live session so far
let liveRate = 0;

const pending = [];
createVellotap().then((module) => {
  vt = module;
  const at = vt._malloc(32);
  vt._vt_item_layout(at);
  const words = new Int32Array(vt.HEAP32.buffer, at, 8);
  layout = { size: words[0], kind: words[1], start: words[2], end: words[3],
             pitch: words[4], wpm: words[5], snr: words[6], text: words[7] };
  vt._free(at);
  postMessage({ type: "ready", hasAll: vt._vt_have_all() === 1 });
  for (const message of pending.splice(0)) handle(message);
});

onmessage = (event) => {
  if (vt === null) pending.push(event.data);
  else handle(event.data);
};

function handle(message) {
  if (message.gen !== undefined) {
    if (message.gen < gen) return;
    gen = message.gen;
  }
  switch (message.type) {
    case "file": return openFile(message);
    case "samples":
      source = { rate: message.rate, frames: message.samples.length, name: message.name,
                 readMono: (first, count) => message.samples.subarray(first, first + count) };
      return decodeFile(message.tone, message.all);
    case "relock":
      if (source !== null) decodeFile(message.tone, message.all);
      else if (session !== 0) {
        startLive({ rate: liveRate, tone: message.tone, all: message.all, firstSample: liveFed });
      }
      return;
    case "live-start": return startLive(message);
    case "live-feed": return feedLive(message.samples);
    case "live-stop": return stopLive();
    case "stop": ++job; closeSession(); return;
  }
}

function fail(message) {
  postMessage({ type: "error", gen, message });
}

function openFile(message) {
  let wave;
  try {
    wave = parseWave(message.buffer);
  } catch (error) {
    return fail(`${message.name}: ${error.message}`);
  }
  if (wave === null) {
    postMessage({ type: "not-wave", gen, buffer: message.buffer, name: message.name }, [message.buffer]);
    return;
  }
  source = { rate: wave.rate, frames: wave.frames, name: message.name, readMono: wave.readMono };
  decodeFile(message.tone, message.all);
}

function closeSession() {
  if (session !== 0) vt._vt_destroy(session);
  session = 0;
}

// Opens a session; on an error the page is told what is wrong, naming the
// file `name` (when given) and its rate when that is the fault.
function openSession(rate, tone, all, firstSample, name = "") {
  closeSession();
  session = vt._vt_create(rate, 200, 3000, tone, firstSample, all ? 1 : 0);
  if (session === 0) {
    const why = vt.UTF8ToString(vt._vt_error_text());
    const rateFault = /\brate\b/.test(why) ? `its rate is ${rate} Hz; ` : "";
    fail(name !== "" ? `${name}: ${rateFault}${why}` : why);
    return false;
  }
  return true;
}

function observe() {
  const at = vt._malloc(56);
  vt._vt_observe(session, at);
  const v = new Float64Array(vt.HEAPF64.buffer, at, 7).slice();
  vt._free(at);
  return { locked: v[0] === 1, pitch: v[1], wpm: v[2], snr: v[3], time: v[4], heard: v[5] === 1,
           signals: v[6] };
}

const KINDS = ["character", "word_gap", "line_break"];
const TAKE_CAPACITY = 256;  // as in binding.cpp

function takeItems(items) {
  for (;;) {
    const count = vt._vt_take(session);
    if (count === 0) return;
    const base = vt._vt_items(session);
    const heap = vt.HEAPU8.buffer;
    const channels = new Uint32Array(heap, vt._vt_item_channels(session), count);
    for (let i = 0; i < count; ++i) {
      const at = base + i * layout.size;
      const f64 = (offset) => new DataView(heap, at + offset, 8).getFloat64(0, true);
      items.push({
        kind: KINDS[vt.HEAPU8[at + layout.kind]] || "character",
        start: f64(layout.start),
        end: f64(layout.end),
        pitch: f64(layout.pitch),
        wpm: f64(layout.wpm),
        snr: f64(layout.snr),
        text: vt.UTF8ToString(at + layout.text, 12),
        channel: channels[i],
      });
    }
    if (count < TAKE_CAPACITY) return;
  }
}

// Feeds `samples` (any length) to the session and returns what came out.
function feed(samples) {
  const capacity = vt._vt_input_capacity();
  const items = [];
  for (let done = 0; done < samples.length; done += capacity) {
    const piece = samples.subarray(done, Math.min(samples.length, done + capacity));
    new Float32Array(vt.HEAPF32.buffer, vt._vt_input(session), piece.length).set(piece);
    vt._vt_feed(session, piece.length);
    takeItems(items);
  }
  return items;
}

// Everything decoded since the last update, posted to the page.
function update(items, progress) {
  const bins = vt._vt_row_bins();
  const rowCount = vt._vt_rows(session);
  const rows = new Uint8Array(vt.HEAPU8.buffer, vt._vt_row_data(session), rowCount * bins).slice();
  const marks = vt._vt_row_marks();
  const rowPitch = new Float32Array(vt.HEAPF32.buffer, vt._vt_row_pitch(session), rowCount * marks).slice();
  vt._vt_rows_clear(session);
  postMessage({ type: "update", gen, items, rows, rowPitch, rowCount, marks, state: observe(), progress },
              [rows.buffer, rowPitch.buffer]);
}

function begin(mode, rate, duration, name) {
  postMessage({ type: "begin", gen, mode, rate, duration, name,
                bandLow: vt._vt_band_low(session), bandHigh: vt._vt_band_high(session),
                bins: vt._vt_row_bins() });
}

const yieldNow = () => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(0);
});

async function decodeFile(tone, all) {
  const mine = ++job;
  const file = source;
  if (!openSession(file.rate, tone, all, 0, file.name)) return;
  begin("file", file.rate, file.frames / file.rate, file.name);
  const started = performance.now();
  const step = Math.max(1, Math.round(file.rate * FILE_UPDATE_S));
  let sliceStart = performance.now();
  for (let first = 0; first < file.frames; first += step) {
    const items = feed(file.readMono(first, step));
    update(items, Math.min(1, (first + step) / file.frames));
    if (performance.now() - sliceStart > FILE_SLICE_MS) {
      await yieldNow();
      if (mine !== job) return;
      sliceStart = performance.now();
    }
  }
  vt._vt_flush(session);
  const items = [];
  takeItems(items);
  update(items, 1);
  const state = observe();
  postMessage({ type: "end", gen, elapsedMs: performance.now() - started,
                audioS: file.frames / file.rate, heard: state.heard });
  closeSession();
}

function startLive(message) {
  ++job;
  source = null;
  liveFed = message.firstSample || 0;
  liveItems = [];
  liveRate = message.rate;
  if (!openSession(message.rate, message.tone, message.all, liveFed)) return;
  begin("live", message.rate, 0, "");
}

// Live updates go to the page at most LIVE_UPDATE_HZ times a second: each
// one costs the page a repaint.
const LIVE_UPDATE_HZ = 10;
let liveItems = [];
let liveUpdated = 0;

function feedLive(samples) {
  if (session === 0 || source !== null) return;
  liveFed += samples.length;
  liveItems.push(...feed(samples));
  const now = performance.now();
  if (now - liveUpdated >= 1000 / LIVE_UPDATE_HZ) {
    liveUpdated = now;
    update(liveItems, 0);
    liveItems = [];
  }
}

// Stop: what the flush decides is kept, but for a character still being
// keyed when the input ended (its last element ran up to the end, or the gap
// after it was shorter than a letter gap, two dots): cut short, it would
// read as another character. It goes, with what follows it on its channel.
function stopLive() {
  if (session === 0 || source !== null) return;
  vt._vt_flush(session);
  const items = liveItems;
  liveItems = [];
  const flushed = [];
  takeItems(flushed);
  const endS = liveFed / liveRate;
  const cutChannels = new Set();
  for (const item of flushed) {
    if (item.kind === "character" && item.wpm > 0 && endS - item.end < 2 * 1.2 / item.wpm) {
      cutChannels.add(item.channel);
    }
    if (!cutChannels.has(item.channel)) items.push(item);
  }
  update(items, 0);
  postMessage({ type: "end", gen, elapsedMs: 0, audioS: observe().time, heard: observe().heard });
  closeSession();
}

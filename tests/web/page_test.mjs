// Drives the web page in headless Chromium: decodes keyer recordings through
// the file input and through a fake microphone, checks the exports, the
// keyboard path and the phone layout, and fails on any console error.
//
//   node tests/web/page_test.mjs [--page build/web] [--keyer build/vellotap-keyer]
//                                [--screenshots DIR] [--only file|microphone]
//
// The page is served by `python3 -m http.server` on 127.0.0.1. Chromium is
// /usr/bin/chromium unless CHROMIUM names another. Screenshots of the page
// while it decodes (desktop and phone), of a refused file, of the device
// choice, of All signals and of the lock to one station of a band go to DIR
// when it is given.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const options = { page: "build/web", keyer: "build/vellotap-keyer", screenshots: "", only: "" };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, "");
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error(`usage: node page_test.mjs [--page DIR] [--keyer PROGRAM] [--screenshots DIR] [--only file|microphone]`);
    process.exit(2);
  }
  options[name] = process.argv[i + 1];
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "vellotap-web-"));
const screenshots = options.screenshots || scratch;
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const TEXT = "CQ CQ DE TEST K";

let failures = 0;
let passes = 0;
function check(what, ok, detail = "") {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    console.log(`FAIL ${what}${detail ? `: ${detail}` : ""}`);
  }
}

function keyer(file, args, text = TEXT) {
  const out = path.join(scratch, file);
  execFileSync(options.keyer, [...args, "-o", out, ...text.split(" ")], { stdio: ["ignore", "ignore", "inherit"] });
  return out;
}

function haveProgram(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

function serve(folder) {
  return new Promise((resolve, reject) => {
    const server = spawn("python3", ["-u", "-m", "http.server", "-d", folder, "--bind", "127.0.0.1", "0"],
                         { stdio: ["ignore", "pipe", "pipe"] });
    let said = "";
    server.stdout.on("data", (chunk) => {
      said += chunk;
      const port = /port (\d+)/.exec(said);
      if (port) resolve({ server, url: `http://127.0.0.1:${port[1]}/` });
    });
    server.stderr.resume();
    server.on("exit", (code) => reject(new Error(`the static server ended with ${code}`)));
  });
}

async function launch(extraArgs = []) {
  const args = [
    "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    ...extraArgs,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args,
    userDataDir: fs.mkdtempSync(path.join(scratch, "profile-")),
  });
}

// A page that records every console error, uncaught exception and failed
// request into `errors`.
async function open(browser, url, errors, viewport = { width: 1280, height: 860 }, setup = null) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  if (setup !== null) await page.evaluateOnNewDocument(setup);
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => errors.push(`request failed: ${request.url()}`));
  page.on("response", (response) => {
    if (response.status() >= 400) errors.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.state === "idle", { timeout: 20000 });
  return page;
}

const pageText = (page) => page.$eval("#text", (element) => element.textContent);
const normal = (text) => text.replace(/\s+/g, " ").trim();

async function waitForText(page, text, timeout) {
  try {
    await page.waitForFunction((wanted) => document.getElementById("text").textContent
                                 .replace(/\s+/g, " ").includes(wanted), { timeout }, text);
    return true;
  } catch {
    return false;
  }
}

async function decodeFile(page, file) {
  const input = await page.$("#file");
  await input.uploadFile(file);
  try {
    await page.waitForFunction(() => ["done", "error"].includes(document.body.dataset.state), { timeout: 60000 });
  } catch {
    return { state: "timeout", text: await pageText(page) };
  }
  return {
    state: await page.evaluate(() => document.body.dataset.state),
    text: await pageText(page),
    status: await page.$eval("#status", (element) => element.textContent),
  };
}

async function filePath(url) {
  const errors = [];
  const browser = await launch();
  try {
    const page = await open(browser, url, errors);
    const cases = [
      { name: "8000 Hz mono 16-bit WAVE", args: ["--wpm", "20"] },
      { name: "44100 Hz stereo 24-bit WAVE at 900 Hz", args: ["--wpm", "25", "--rate", "44100", "--channels", "2", "--bits", "24", "--tone", "900"] },
      { name: "12000 Hz 8-bit WAVE with noise", args: ["--wpm", "18", "--rate", "12000", "--bits", "8", "--snr-db", "10", "--seed", "4"] },
    ];
    for (const [i, testCase] of cases.entries()) {
      const wav = keyer(`file-${i}.wav`, testCase.args);
      const result = await decodeFile(page, wav);
      check(`file: ${testCase.name}: decoded`, result.state === "done", `${result.state}: ${result.status}`);
      check(`file: ${testCase.name}: text`, normal(result.text) === TEXT, JSON.stringify(result.text));
    }
    if (haveProgram("sox")) {
      const wav = keyer("flac-source.wav", ["--wpm", "22", "--rate", "22050"]);
      const flac = path.join(scratch, "keyed.flac");
      execFileSync("sox", [wav, flac]);
      const result = await decodeFile(page, flac);
      check("file: FLAC through the browser's decoder: text", normal(result.text) === TEXT,
            `${result.state}: ${JSON.stringify(result.text)}`);
    } else {
      console.log("SKIP file: FLAC through the browser's decoder (no sox)");
    }

    // Files that fail, each after a good one: the message names the file and
    // what is wrong with it, shows as an error, and nothing of the good
    // file's waterfall or measures is left on show.
    const good = path.join(scratch, "file-0.wav");
    const empty = path.join(scratch, "empty.wav");
    fs.writeFileSync(empty, "");
    const junk = path.join(scratch, "junk.wav");
    fs.writeFileSync(junk, "RIFF\x04\x00\x00\x00WAVEjunk");
    const notes = path.join(scratch, "notes.mp3");
    fs.writeFileSync(notes, "CQ CQ DE TEST K, written down, not keyed\n".repeat(20));
    const slow = keyer("slow.wav", ["--wpm", "10", "--rate", "2000", "--tone", "500"]);
    const failing = [
      { name: "an empty file", file: empty, message: /^empty\.wav: the file is empty\.$/ },
      { name: "a text file", file: notes,
        message: /^notes\.mp3: neither a WAVE file nor a format this browser can decode\.$/ },
      { name: "a WAVE file without chunks", file: junk, message: /^junk\.wav: .*no format chunk/ },
      { name: "a 2000 Hz WAVE file", file: slow,
        message: /^slow\.wav: its rate is 2000 Hz; .*between 4000 and 384000 Hz/ },
    ];
    for (const testCase of failing) {
      const before = await decodeFile(page, good);
      const doneColor = await page.$eval("#status", (element) => getComputedStyle(element).color);
      const bad = await decodeFile(page, testCase.file);
      check(`file: ${testCase.name}: good file first`, before.state === "done", before.state);
      check(`file: ${testCase.name}: error state`, bad.state === "error", bad.state);
      check(`file: ${testCase.name}: message`, testCase.message.test(bad.status), bad.status);
      const shown = await page.evaluate(() => {
        const canvas = document.getElementById("waterfall");
        const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        let lit = 0;
        for (let i = 0; i < pixels.length; i += 4) lit += pixels[i] + pixels[i + 1] + pixels[i + 2] > 0 ? 1 : 0;
        const text = (id) => document.getElementById(id).textContent;
        return { lit, measures: [text("pitch"), text("wpm"), text("snr"), text("time")].join(" "),
                 color: getComputedStyle(document.getElementById("status")).color };
      });
      check(`file: ${testCase.name}: the waterfall is cleared`, shown.lit === 0, `${shown.lit} pixels lit`);
      check(`file: ${testCase.name}: the measures are cleared`, shown.measures === "– – – 0.0", shown.measures);
      check(`file: ${testCase.name}: looks like an error`, shown.color !== doneColor, `${shown.color} as when done`);
      if (testCase.file === slow) await page.screenshot({ path: path.join(screenshots, "web-error.png") });
      // A lock now has no file to decode again: the good file before does
      // not come back. (Enter locks at the keyboard's cursor, left as it is.)
      await page.focus("#overlay");
      await page.keyboard.press("Enter");
      await new Promise((resolve) => setTimeout(resolve, 500));
      const locked = await page.evaluate(() => ({ state: document.body.dataset.state,
                                                  text: document.getElementById("text").textContent }));
      check(`file: ${testCase.name}: a lock then decodes nothing`, locked.state === "error" && locked.text === "",
            JSON.stringify(locked));
      await page.evaluate(() => document.activeElement?.blur());
    }

    // The exports of the last good decode: plain text and TSV.
    const last = await decodeFile(page, path.join(scratch, "file-0.wav"));
    check("file: decoded again", normal(last.text) === TEXT, JSON.stringify(last.text));
    const downloads = fs.mkdtempSync(path.join(scratch, "downloads-"));
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
    await page.click("#save-tsv");
    await page.click("#save-text");
    const tsvFile = path.join(downloads, "file-0.tsv");
    const textFile = path.join(downloads, "file-0.txt");
    for (let waited = 0; waited < 5000 && !(fs.existsSync(tsvFile) && fs.existsSync(textFile)); waited += 100) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const tsv = fs.existsSync(tsvFile) ? fs.readFileSync(tsvFile, "utf8") : "";
    const rows = tsv.split("\n").filter((line) => line !== "").map((line) => line.split("\t"))
      .filter((row) => row[4] !== "newline");
    check("TSV: five fields a line", rows.length > 0 && rows.every((row) => row.length === 5), JSON.stringify(rows.slice(0, 3)));
    check("TSV: the characters and word gaps",
          rows.map((row) => row[4] === "space" ? " " : row[4]).join("").trim() === TEXT, tsv);
    const starts = rows.map((row) => Number(row[0]));
    check("TSV: start times rise", starts.every((s, i) => Number.isFinite(s) && (i === 0 || s >= starts[i - 1])), tsv);
    check("TSV: pitch near 700 Hz", rows.every((row) => Math.abs(Number(row[1]) - 700) < 25), tsv);
    const text = fs.existsSync(textFile) ? fs.readFileSync(textFile, "utf8") : "";
    check("text download", normal(text) === TEXT, JSON.stringify(text));
    const title = await page.$eval("#text .ch", (element) => element.title).catch(() => "");
    check("a character's time on hover", /^C at \d+\.\d\d s · \d+ Hz/.test(title), title);
    await page.click("#text .ch");
    const told = await page.$eval("#status", (element) => element.textContent);
    check("a character's time on a tap", told === title, told);

    // Every control is reachable with the Tab key.
    await page.evaluate(() => document.activeElement?.blur());
    const reached = new Set();
    for (let i = 0; i < 14; ++i) {
      await page.keyboard.press("Tab");
      reached.add(await page.evaluate(() => document.activeElement?.id || ""));
    }
    for (const id of ["file", "listen", "overlay", "copy", "save-text", "save-tsv", "clear"]) {
      check(`keyboard: Tab reaches #${id}`, reached.has(id), [...reached].join(" "));
    }

    // Lock from the keyboard to a tone far from the signal: nothing to copy
    // there, so the text changes; then back to the strongest signal.
    await page.focus("#overlay");
    for (let i = 0; i < 10; ++i) await page.keyboard.press("ArrowRight", { delay: 0 });
    await page.keyboard.down("Shift");
    for (let i = 0; i < 15; ++i) await page.keyboard.press("ArrowRight");
    await page.keyboard.up("Shift");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 30000 }).catch(() => {});
    const lockText = await page.$eval("#lock-text", (element) => element.textContent);
    check("keyboard: Enter locks to the cursor's tone", lockText === "Locked near 2300 Hz", lockText);
    await page.click("#auto");
    await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 30000 }).catch(() => {});
    check("the strongest signal again", normal(await pageText(page)) === TEXT, await pageText(page));
    await allSignals(page);
    await lockToTrace(page);
  } finally {
    await browser.close();
  }
  check("file path: no console errors", errors.length === 0, errors.join("; "));
}

// A band of five stations, each at its own pitch, level and start: the one
// at 600 Hz, the strongest, sends from the start; the one at 850 Hz, 6 dB
// weaker, starts 2 s later. Locking to a trace copies that station alone.
const BAND = [
  { tone: 600, text: "CQ CQ DE W1AW K", args: ["--wpm", "20", "--lead-ms", "300"] },
  { tone: 850, text: "TEST DE K1ABC K", args: ["--signal-db", "-6", "--signal-start", "2.3", "--signal-wpm", "24"] },
  { tone: 1150, text: "QRL DE N2XY", args: ["--signal-db", "-3", "--signal-start", "3", "--signal-wpm", "18"] },
  { tone: 1500, text: "VVV DE F5ZZ", args: ["--signal-db", "-2", "--signal-start", "1"] },
  { tone: 2100, text: "EA8 TEST", args: ["--signal-db", "-4", "--signal-start", "1.5"] },
];
const bandStation = (tone) => BAND.find((station) => station.tone === tone);

function keyBand(file, extra) {
  const [first, ...others] = BAND;
  const args = ["--tone", String(first.tone), ...first.args, "--tail-ms", "1500", "--snr-db", "20", "--seed", "1",
                ...extra];
  for (const station of others) {
    args.push("--signal", station.text, "--signal-tone", String(station.tone), ...station.args);
  }
  return keyer(file, args, first.text);
}

// A click at `hz` on the waterfall.
async function clickTrace(page, hz) {
  const box = await (await page.$("#overlay")).boundingBox();
  const shown = await page.evaluate(() => band);
  await page.mouse.click(box.x + box.width * (hz - shown.low) / (shown.high - shown.low), box.y + box.height / 2);
}

// The lock text names a pitch within 20 Hz of `hz`.
const lockedNear = (text, hz) => {
  const named = /^Locked near (\d+) Hz$/.exec(text);
  return named !== null && Math.abs(Number(named[1]) - hz) <= 20;
};

// The band as a file: the strongest station first, then a click on the 850 Hz
// trace and the keyboard's lock on the 2100 Hz one each decode the file again
// and copy that station's text alone, with its pitch on show. A file opened
// next, at 4000 Hz (its band ends below 2100 Hz), starts on the strongest
// signal again.
async function lockToTrace(page) {
  const band = keyBand("band.wav", []);
  const strongest = await decodeFile(page, band);
  check("band: the strongest station first", normal(strongest.text) === bandStation(600).text,
        JSON.stringify(strongest.text));
  const locks = [
    { how: "a click on the 850 Hz trace", tone: 850, lock: () => clickTrace(page, 850) },
    { how: "the keyboard's lock at 2100 Hz", tone: 2100, lock: async () => {
      await page.focus("#overlay");
      await page.keyboard.down("Shift");
      for (let i = 0; i < 12; ++i) await page.keyboard.press("ArrowRight");
      await page.keyboard.up("Shift");
      for (let i = 0; i < 5; ++i) await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
    } },
  ];
  for (const testCase of locks) {
    await testCase.lock();
    await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 60000 }).catch(() => {});
    // The measures are redrawn a few times a second, so they may follow the
    // end of a short decode by a moment.
    await page.waitForFunction((hz) => Math.abs(Number(document.getElementById("pitch").textContent) - hz) < 25,
                               { timeout: 2000 }, testCase.tone).catch(() => {});
    const shown = await page.evaluate(() => ({
      lock: document.getElementById("lock-text").textContent,
      pitch: document.getElementById("pitch").textContent,
      text: document.getElementById("text").textContent,
      pitches: [...document.querySelectorAll("#text .ch")].map((element) => Number(/· (\d+) Hz/.exec(element.title)?.[1])),
    }));
    const what = `band: ${testCase.how}`;
    check(`${what}: the lock text`, lockedNear(shown.lock, testCase.tone), shown.lock);
    check(`${what}: that station's text`, normal(shown.text) === bandStation(testCase.tone).text,
          JSON.stringify(shown.text));
    check(`${what}: its pitch shows`, Math.abs(Number(shown.pitch) - testCase.tone) < 25, shown.pitch);
    check(`${what}: every character at its pitch`,
          shown.pitches.length > 0 && shown.pitches.every((hz) => Math.abs(hz - testCase.tone) < 25),
          JSON.stringify(shown.pitches));
    if (testCase.tone === 850) {
      await page.mouse.move(0, 0);
      await page.evaluate(() => document.activeElement?.blur());
      await page.screenshot({ path: path.join(screenshots, "web-lock.png") });
    }
  }
  const low = await decodeFile(page, keyer("band-next.wav", ["--rate", "4000", "--wpm", "20"]));
  const lockText = await page.$eval("#lock-text", (element) => element.textContent);
  check("band: the next file decodes", low.state === "done" && normal(low.text) === TEXT,
        `${low.state}: ${low.status}: ${JSON.stringify(low.text)}`);
  check("band: the next file follows the strongest signal", lockText === "Following the strongest signal", lockText);
}

// The band as a fake microphone: once the strongest station was copied, a
// click on the 850 Hz trace; what follows the lock is the 850 Hz station's
// text, with nothing of the others.
async function lockLive(url) {
  const errors = [];
  const band = keyBand("band-48000.wav", ["--rate", "48000"]);
  const browser = await launch([
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    `--use-file-for-fake-audio-capture=${band}`, "--autoplay-policy=no-user-gesture-required",
  ]);
  try {
    const page = await open(browser, url, errors);
    await page.click("#listen");
    const heard = await waitForText(page, bandStation(600).text, 45000);
    check("band live: the strongest station first", heard, JSON.stringify(await pageText(page)));
    const before = (await pageText(page)).length;
    await clickTrace(page, 850);
    const lockText = await page.$eval("#lock-text", (element) => element.textContent);
    check("band live: the lock text", lockedNear(lockText, 850), lockText);
    const wanted = bandStation(850).text;
    await page.waitForFunction((from, text) => document.getElementById("text").textContent.slice(from)
      .replace(/\s+/g, " ").includes(text), { timeout: 45000 }, before, wanted).catch(() => {});
    const after = normal((await pageText(page)).slice(before));
    const others = BAND.filter((station) => station.tone !== 850).flatMap((station) => station.text.split(" "))
      .filter((word) => !wanted.split(" ").includes(word));
    check("band live: after the lock, the 850 Hz station's text",
          after.includes(wanted) && others.every((word) => !after.split(" ").includes(word)), JSON.stringify(after));
    await page.click("#listen");
    await page.close();
  } finally {
    await browser.close();
  }
  check("band live: no console errors", errors.length === 0, errors.join("; "));
}

// Two signals in one file: with All signals, one line of text each.
async function allSignals(page) {
  if (await page.$eval("#all-label", (element) => element.hidden)) {
    console.log("SKIP all signals (the module has no multi-listener)");
    return;
  }
  if (!haveProgram("sox")) {
    console.log("SKIP all signals (no sox to mix two recordings)");
    return;
  }
  const low = keyer("low.wav", ["--wpm", "20", "--tone", "600", "--tail-ms", "1500"], "CQ CQ DE LOW K");
  const high = keyer("high.wav", ["--wpm", "26", "--tone", "1300", "--lead-ms", "700", "--tail-ms", "1500"],
                     "TEST DE HIGH K");
  const both = path.join(scratch, "both.wav");
  execFileSync("sox", ["-m", low, high, both]);
  await decodeFile(page, both);
  await page.click("#all");
  await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 60000 }).catch(() => {});
  const lines = await page.$$eval("#text .signal", (elements) => elements.map((element) => ({
    head: element.querySelector(".signal-head").textContent,
    text: element.querySelector(".signal-text").textContent.replace(/\s+/g, " ").trim(),
  })));
  const texts = lines.map((line) => line.text).sort();
  check("all signals: one line per signal", JSON.stringify(texts) === JSON.stringify(["CQ CQ DE LOW K", "TEST DE HIGH K"]),
        JSON.stringify(lines));
  const heads = lines.map((line) => line.head).sort();
  check("all signals: each line headed by its pitch",
        heads.length === 2 && /^(59\d|60\d) Hz/.test(heads[1]) && /^1(29\d|30\d) Hz/.test(heads[0]), JSON.stringify(heads));
  await page.screenshot({ path: path.join(screenshots, "web-all.png") });
  await page.click("#all");
}

// Listening stopped while a character is being keyed: the text stays, and
// the character cut short by Stop is not added (a Q cut after a dash or two
// reads as T or M). Stop comes the moment the second word's C shows.
async function stopMidCharacter(browser, url, errors) {
  const page = await open(browser, url, errors);
  await page.evaluate(() => {
    const text = document.getElementById("text");
    new MutationObserver((_, observer) => {
      if (text.textContent.replace(/\s+/g, " ").trim() === "CQ C") {
        observer.disconnect();
        document.getElementById("listen").click();
      }
    }).observe(text, { childList: true, subtree: true, characterData: true });
  });
  await page.click("#listen");
  await page.waitForFunction(() => document.body.dataset.state === "idle" &&
                             document.getElementById("text").textContent !== "", { timeout: 45000 }).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 500));  // the worker's last items
  const text = normal(await pageText(page));
  check("microphone: Stop in the middle of a character adds no cut-off character",
        text !== "" && `${TEXT} ${TEXT}`.startsWith(text) && text.startsWith("CQ C"), JSON.stringify(text));
  await page.close();
}

// A fake list of two input devices: the choice shows, and the one chosen is
// the one asked for, also when it changes while listening.
function fakeDevices() {
  const devices = [
    { deviceId: "fake-one", groupId: "a", kind: "audioinput", label: "Fake input one" },
    { deviceId: "fake-two", groupId: "b", kind: "audioinput", label: "Fake input two" },
    { deviceId: "fake-out", groupId: "a", kind: "audiooutput", label: "Fake output" },
  ];
  const media = navigator.mediaDevices;
  const real = media.getUserMedia.bind(media);
  window.askedFor = [];
  media.enumerateDevices = async () => devices;
  media.getUserMedia = (constraints) => {
    window.askedFor.push(JSON.parse(JSON.stringify(constraints)));
    const audio = { ...constraints.audio };
    delete audio.deviceId;  // the browser has one fake device, which plays for either
    return real({ audio });
  };
}

async function deviceChoice(browser, url, errors) {
  const page = await open(browser, url, errors, undefined, fakeDevices);
  await page.waitForFunction(() => !document.getElementById("device-label").hidden, { timeout: 5000 }).catch(() => {});
  const options = await page.$$eval("#device option", (elements) => elements.map((element) => element.textContent));
  check("devices: two inputs are offered", JSON.stringify(options) === JSON.stringify(["Fake input one", "Fake input two"]),
        JSON.stringify(options));
  await page.select("#device", "fake-two");
  await page.click("#listen");
  await page.waitForFunction(() => document.body.dataset.state === "listening", { timeout: 20000 }).catch(() => {});
  const asked = await page.evaluate(() => window.askedFor.map((c) => c.audio.deviceId?.exact ?? ""));
  check("devices: the chosen input is asked for", asked[0] === "fake-two", JSON.stringify(asked));
  await page.screenshot({ path: path.join(screenshots, "web-devices.png") });
  await page.select("#device", "fake-one");
  await page.waitForFunction(() => window.askedFor.length === 2 && document.body.dataset.state === "listening",
                             { timeout: 20000 }).catch(() => {});
  const again = await page.evaluate(() => window.askedFor.map((c) => c.audio.deviceId?.exact ?? ""));
  check("devices: another choice while listening listens to it", again[1] === "fake-one", JSON.stringify(again));
  await page.click("#listen");
  await page.close();
}

async function microphonePath(url) {
  const errors = [];
  const keyed = keyer("KEYED.wav", ["--wpm", "20", "--rate", "48000", "--lead-ms", "300", "--tail-ms", "2500",
                                    "--snr-db", "15", "--seed", "7"]);
  const browser = await launch([
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    `--use-file-for-fake-audio-capture=${keyed}`, "--autoplay-policy=no-user-gesture-required",
  ]);
  try {
    for (const shot of [
      { name: "web.png", viewport: { width: 1280, height: 860 } },
      { name: "web-phone.png", viewport: { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true } },
    ]) {
      const page = await open(browser, url, errors, shot.viewport);
      await page.click("#listen");
      await page.waitForFunction(() => document.body.dataset.state === "listening", { timeout: 20000 })
        .catch(() => {});
      const heard = await waitForText(page, TEXT, 45000);
      check(`microphone (${shot.name}): the text appears live`, heard, JSON.stringify(await pageText(page)));
      const pitch = await page.$eval("#pitch", (element) => element.textContent);
      check(`microphone (${shot.name}): the pitch shows`, Math.abs(Number(pitch) - 700) < 25, pitch);
      if (!shot.viewport.isMobile) {
        // A click on the trace locks to it; live input goes on, and the next
        // round of the looping fake microphone is copied too.
        const box = await (await page.$("#overlay")).boundingBox();
        await page.mouse.click(box.x + box.width * (700 - 200) / 2800, box.y + box.height / 2);
        const lockText = await page.$eval("#lock-text", (element) => element.textContent);
        check("microphone: a click on the waterfall locks", /^Locked near (69\d|70\d) Hz$/.test(lockText), lockText);
        const again = await page.waitForFunction((wanted) => document.getElementById("text").textContent
          .replace(/\s+/g, " ").split(wanted).length > 2, { timeout: 45000 }, TEXT).then(() => true, () => false);
        const twice = normal(await pageText(page));
        check("microphone: copied again after the lock, apart from the first copy",
              again && twice.includes(`${TEXT} ${TEXT}`), JSON.stringify(twice));
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.activeElement?.blur());
      }
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(`layout (${shot.name}): no sideways scrolling`, overflow <= 0, `${overflow} px too wide`);
      await page.screenshot({ path: path.join(screenshots, shot.name) });
      await page.click("#listen");
      const state = await page.evaluate(() => document.body.dataset.state);
      check(`microphone (${shot.name}): Stop`, state === "idle", state);
      await page.close();
    }
    await stopMidCharacter(browser, url, errors);
    await deviceChoice(browser, url, errors);
  } finally {
    await browser.close();
  }
  check("microphone path: no console errors", errors.length === 0, errors.join("; "));
}

const { server, url } = await serve(options.page);
try {
  if (options.only !== "microphone") await filePath(url);
  if (options.only !== "file") await microphonePath(url);
  if (options.only !== "file") await lockLive(url);
} finally {
  server.kill();
}
console.log(`web page: ${passes} passed, ${failures} failed`);
fs.rmSync(scratch, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);

// Drives the web page in headless Chromium: decodes keyer recordings through
// the file input and through a fake microphone, checks the exports, the
// keyboard path and the phone layout, and fails on any console error.
//
//   node tests/web/page_test.mjs [--page build/web] [--keyer build/vellotap-keyer]
//                                [--screenshots DIR] [--only file|microphone]
//
// The page is served by `python3 -m http.server` on 127.0.0.1. Chromium is
// /usr/bin/chromium unless CHROMIUM names another. Screenshots of the page
// while it decodes (desktop and phone) go to DIR when it is given.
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
async function open(browser, url, errors, viewport = { width: 1280, height: 860 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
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

    // Not audio at all: a sentence in the status line, no console error.
    const junk = path.join(scratch, "junk.wav");
    fs.writeFileSync(junk, "RIFF\x04\x00\x00\x00WAVEjunk");
    const bad = await decodeFile(page, junk);
    check("file: a WAVE file without chunks: error state", bad.state === "error", bad.state);
    check("file: a WAVE file without chunks: message", /no format chunk/.test(bad.status), bad.status);

    // A rate the listener does not take: its sentence in the status line.
    const slow = await decodeFile(page, keyer("slow.wav", ["--wpm", "10", "--rate", "2000", "--tone", "500"]));
    check("file: a 2000 Hz WAVE file: error state", slow.state === "error", slow.state);
    check("file: a 2000 Hz WAVE file: message", /between 4000 and 384000 Hz/.test(slow.status), slow.status);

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
  } finally {
    await browser.close();
  }
  check("file path: no console errors", errors.length === 0, errors.join("; "));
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
  } finally {
    await browser.close();
  }
  check("microphone path: no console errors", errors.length === 0, errors.join("; "));
}

const { server, url } = await serve(options.page);
try {
  if (options.only !== "microphone") await filePath(url);
  if (options.only !== "file") await microphonePath(url);
} finally {
  server.kill();
}
console.log(`web page: ${passes} passed, ${failures} failed`);
fs.rmSync(scratch, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);

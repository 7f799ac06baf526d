// Measures the web page (reported, never asserted): the time to decode a
// ten-minute keyer recording through the file input, and the CPU that
// Chromium uses while the page listens to a fake microphone for a minute.
//
//   node tests/web/measure.mjs [--page build/web] [--keyer build/vellotap-keyer]
//                              [--listen-s 60]
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const options = { page: "build/web", keyer: "build/vellotap-keyer", "listen-s": "60" };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, "");
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error("usage: node measure.mjs [--page DIR] [--keyer PROGRAM] [--listen-s SECONDS]");
    process.exit(2);
  }
  options[name] = process.argv[i + 1];
}
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "vellotap-web-measure-"));
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

// About ten minutes at 20 WPM: words of QSO-like text, one after another.
const WORDS = "CQ CQ DE TEST K TEST DE DL1ABC UR RST 599 599 NAME JO QTH BERLIN HW? BK".split(" ");
function tenMinutes(file, args) {
  const text = [];
  for (let i = 0; i < 276; ++i) text.push(WORDS[i % WORDS.length]);
  const out = path.join(scratch, file);
  execFileSync(options.keyer, ["--wpm", "20", ...args, "-o", out, ...text]);
  return out;
}

function serve(folder) {
  return new Promise((resolve, reject) => {
    const server = spawn("python3", ["-u", "-m", "http.server", "-d", folder, "--bind", "127.0.0.1", "0"],
                         { stdio: ["ignore", "pipe", "ignore"] });
    let said = "";
    server.stdout.on("data", (chunk) => {
      said += chunk;
      const port = /port (\d+)/.exec(said);
      if (port) resolve({ server, url: `http://127.0.0.1:${port[1]}/` });
    });
    server.on("exit", (code) => reject(new Error(`the static server ended with ${code}`)));
  });
}

async function launch(extraArgs = []) {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", ...extraArgs];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromium, headless: true, args,
                            userDataDir: fs.mkdtempSync(path.join(scratch, "profile-")) });
}

async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.state === "idle", { timeout: 20000 });
  return page;
}

// CPU seconds (user + system) of a process and all its descendants.
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());
function cpuSeconds(root) {
  const stats = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      stats.set(Number(entry), { parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // the process ended meanwhile
    }
  }
  let total = 0;
  const within = (pid) => {
    for (let p = pid; p > 1; p = stats.get(p)?.parent ?? 0) if (p === root) return true;
    return false;
  };
  for (const [pid, stat] of stats) if (within(pid)) total += stat.ticks;
  return total / TICKS;
}

async function fileTimes(url) {
  const browser = await launch();
  try {
    const page = await openPage(browser, url);
    for (const [name, args] of [["8000 Hz mono 16-bit", []], ["44100 Hz stereo 16-bit", ["--rate", "44100", "--channels", "2"]]]) {
      const file = tenMinutes(`ten-${name.split(" ")[0]}.wav`, args);
      const input = await page.$("#file");
      const started = Date.now();
      await input.uploadFile(file);
      await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 600000 });
      const wall = (Date.now() - started) / 1000;
      const result = await page.evaluate(() => ({
        elapsedMs: Number(document.body.dataset.elapsedMs), audioS: Number(document.body.dataset.audioS),
        characters: document.getElementById("text").textContent.length,
      }));
      console.log(`file, ${name}, ${(result.audioS / 60).toFixed(1)} min: decoded in ` +
                  `${(result.elapsedMs / 1000).toFixed(2)} s in the worker, ${wall.toFixed(2)} s from upload to text; ` +
                  `${result.characters} characters shown`);
    }
  } finally {
    await browser.close();
  }
}

async function liveCpu(url) {
  const keyed = path.join(scratch, "KEYED.wav");
  execFileSync(options.keyer, ["--wpm", "20", "--rate", "48000", "--tail-ms", "2000", "-o", keyed,
                               ..."CQ CQ DE TEST K".split(" ")]);
  const seconds = Number(options["listen-s"]);
  for (const listen of [false, true]) {
    const browser = await launch(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                                  `--use-file-for-fake-audio-capture=${keyed}`]);
    try {
      const page = await openPage(browser, url);
      if (listen) {
        await page.click("#listen");
        await page.waitForFunction(() => document.body.dataset.state === "listening", { timeout: 20000 });
      }
      const root = browser.process().pid;
      const before = cpuSeconds(root);
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      const used = cpuSeconds(root) - before;
      console.log(`${listen ? "listening" : "idle page"}, ${seconds} s: Chromium used ` +
                  `${used.toFixed(2)} CPU s, ${(100 * used / seconds).toFixed(1)} % of one core`);
    } finally {
      await browser.close();
    }
  }
}

const { server, url } = await serve(options.page);
try {
  await fileTimes(url);
  await liveCpu(url);
} finally {
  server.kill();
  fs.rmSync(scratch, { recursive: true, force: true });
}

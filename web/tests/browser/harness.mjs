// What the browser tests share: programs started and stopped, free ports,
// waits with a limit, checks that are counted, and the system's Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const children = new Set();
let browser = null;
export const failures = [];

// Ends every program started, and the browser; on every way out.
export function cleanUp() {
  for (const child of children) child.kill("SIGTERM");
  if (browser) browser.process()?.kill("SIGKILL");
}

// Runs `body` with the system's Chromium, within `limit` ms (a hang fails
// the run), then says how it went and exits: 0 when every check passed, 1
// otherwise. Everything started is ended on every way out.
export async function run(name, chromium, body, limit = 180_000) {
  const timer = setTimeout(() => {
    console.error(`${name}: FAILED: still running after ${limit / 1000} s`);
    cleanUp();
    process.exit(1);
  }, limit);
  try {
    await body(await launch(chromium));
  } catch (error) {
    check(false, `the run: ${error.stack || error}`);
  } finally {
    if (browser) await browser.close();
    cleanUp();
    clearTimeout(timer);
  }
  console.log(failures.length === 0 ? `${name}: all passed` : `${name}: ${failures.length} FAILED`);
  process.exit(failures.length === 0 ? 0 : 1);
}

// Starts a program and waits (at most 60 s) for its standard output to match
// `pattern`; resolves with the child, the match and a function that gives
// all the output so far.
export function start(program, args, pattern) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  let text = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program}: no start line in 60 s`)), 60_000);
    child.stdout.setEncoding("utf8");
    let started = false;
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = started ? null : text.match(pattern);
      if (match) {
        started = true;
        clearTimeout(timer);
        resolve({ child, match, output: () => text });
      }
    });
    child.on("exit", (status) => {
      if (!started) reject(new Error(`${program} ended (${status}): ${text}`));
    });
  });
}

export function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on("exit", resolve);
    child.kill("SIGTERM");
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits, polling, for `condition` in the page; false after `limit` ms.
export async function waitFor(page, condition, limit = 15_000, ...args) {
  try {
    await page.waitForFunction(condition, { timeout: limit, polling: 50 }, ...args);
    return true;
  } catch {
    return false;
  }
}

// Takes a screenshot once the page's entrance animations have ended (the
// endless ones, such as a pulsing status, do not count).
export async function screenshot(page, options) {
  await waitFor(page, () => document.getAnimations().every(
      (a) => a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity), 5_000);
  await page.screenshot(options);
}

// Waits, polling in this process, for `condition`; false after `limit` ms.
export async function waitUntil(condition, limit = 15_000) {
  const deadline = Date.now() + limit;
  while (Date.now() < deadline) {
    if (condition()) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return condition();
}

export function check(ok, what) {
  console.log(`${ok ? "ok" : "FAILED"}: ${what}`);
  if (!ok) failures.push(what);
}

// The system's Chromium, headless, with a profile of its own and none of
// its calls home.
async function launch(chromium) {
  const { default: puppeteer } = await import("puppeteer-core");
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: mkdtempSync(join(tmpdir(), "seatcast-chromium-")),
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  return browser;
}

// seatcast-web's pages in headless Chromium (the system's, driven by
// puppeteer-core; nothing is downloaded), against seatcast-play serving short
// scenarios on free loopback ports:
//   - the board shows each change within 1.5 s of its frame's time stamp;
//   - the overlay shows the speaker and clears;
//   - a name that looks like markup shows as text;
//   - the board says "reconnecting" when the stream goes, and recovers,
//     with the seats the new stream has not mentioned as not confirmed;
//   - the board's link opens the meeting's record so far (/report), a lane
//     for each who spoke, drawn with the report's own styles.
// It also takes the screenshots of the board, light and dark.
//
// Usage: node pages.test.mjs --web EXE --play EXE --scenarios DIR --screenshots DIR
// Exit status: 0 all passed, 1 a check failed, 77 Chromium is not installed.
import { existsSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { check, freePort, run, screenshot, start, stop, waitFor } from "./harness.mjs";

const { values: options } = parseArgs({
  options: {
    web: { type: "string" },
    play: { type: "string" },
    scenarios: { type: "string" },
    screenshots: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
for (const name of ["web", "play", "scenarios", "screenshots"]) {
  if (!options[name]) {
    console.error(`pages.test: --${name} is missing`);
    process.exit(64);
  }
}
if (!existsSync(options.chromium)) {
  console.log(`pages.test: skipped: no Chromium at ${options.chromium}`);
  process.exit(77);
}
const play = (port, scenario) =>
  start(options.play, ["--port", String(port), "--wait-clients", "1",
                       join(options.scenarios, scenario)], /Server running on port (\d+)/);
const web = (streamPort) =>
  start(options.web, ["--http", "127.0.0.1:0", "127.0.0.1", String(streamPort)],
        /http:\/\/127\.0\.0\.1:(\d+)\//);

// A time stamp of the documents (seven fraction digits) in ms since the epoch.
const stampTime = (stamp) => Date.parse(stamp.replace(/(\.\d{3})\d*/, "$1"));

// A list's values, each once while it lasted.
const runs = (values) => values.filter((v, i) => i === 0 || v !== values[i - 1]);

// Records in the page every change of the board: when, the active list, the
// microphones and the time stamp of the document last shown.
function recordBoard() {
  window.seen = [];
  // The active lists the board showed in turn, from the first discussion document.
  window.lists = () => window.seen.filter((s) => s.stamp && s.speaking !== "?").map((s) => s.speaking)
      .filter((v, i, all) => i === 0 || v !== all[i - 1]);
  const snapshot = () => ({
    at: Date.now(),
    // "?" until the first discussion document: the board waits for it.
    speaking: document.querySelector("[data-nobody]").textContent.startsWith("Waiting") ? "?"
      : [...document.querySelectorAll("[data-speaking] [data-seat]")]
          .map((item) => item.querySelector(".speaker-name").textContent).join(","),
    mics: [...document.querySelectorAll("[data-seats] [data-seat]")]
        .map((tile) => `${tile.dataset.seat}:${tile.dataset.mic}`).join(","),
    stamp: document.querySelector("[data-last-document]").title,
    status: document.querySelector("[data-status]").dataset.status,
  });
  const observer = new MutationObserver(() => {
    const now = snapshot();
    const last = window.seen[window.seen.length - 1];
    if (!last || last.speaking !== now.speaking || last.mics !== now.mics || last.stamp !== now.stamp ||
        last.status !== now.status) {
      window.seen.push(now);
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
}

// A stream on `port` that takes seatcast-web's connection and sends
// nothing; close() ends it.
async function silentStream(port) {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  return {
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}

// Records in the page every name the overlay shows, in order, from the one
// it shows now.
function recordOverlay() {
  window.names = [document.querySelector("[data-current-speaker]")?.textContent ?? ""];
  const box = document.querySelector(".lower-third");
  const current = () => document.querySelector("[data-current-speaker]")?.textContent ?? "";
  new MutationObserver(() => {
    if (window.names[window.names.length - 1] !== current()) window.names.push(current());
  }).observe(box, { subtree: true, childList: true, characterData: true });
}

async function boardAndOverlayFollowTheStream(browser) {
  const streamPort = await freePort();
  const { child: server, match } = await web(streamPort);
  const base = `http://127.0.0.1:${match[1]}`;
  const board = await browser.newPage();
  await board.goto(`${base}/`);
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "reconnecting"),
        "the board says reconnecting while the stream is not there");
  check((await board.$eval("[data-status]", (e) => e.textContent)).includes("reconnecting"),
        "the status reads \"reconnecting\"");
  await board.evaluate(recordBoard);
  const overlay = await browser.newPage();
  await overlay.goto(`${base}/overlay`);
  await overlay.evaluate(recordOverlay);

  // The player's clock starts once seatcast-web is back (its next retry).
  let { child: player } = await play(streamPort, "board-changes.json");
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "connected"),
        "the board recovers when the stream comes back");
  const expected = ["A05", "A05,B07", "B07", ""];
  check(await waitFor(board, (want) => JSON.stringify(window.lists()) === JSON.stringify(want),
                      20_000, expected),
        `the active list goes ${expected.map((e) => `[${e}]`).join(" ")}`);
  const seen = await board.evaluate(() => window.seen);
  const mics = runs(seen.filter((s) => s.stamp).map((s) => s.mics));
  // In order; a poll's seat documents may show one by one in between.
  const steps = ["3539:true,4120:false", "3539:true,4120:true", "3539:false,4120:true", "3539:false,4120:false"];
  let step = 0;
  for (const m of mics) if (m === steps[step]) step += 1;
  check(step === steps.length, `each seat's data-mic follows its microphone: ${mics.join(" | ")}`);
  // Each change against the time stamp of the document that made it.
  let worst = 0;
  for (const want of expected) {
    const first = seen.find((s) => s.stamp && s.speaking === want);
    if (first) worst = Math.max(worst, first.at - stampTime(first.stamp));
  }
  check(worst < 1500, `every change shows within 1.5 s of its frame (slowest ${worst} ms)`);

  const names = await overlay.evaluate(() => window.names);
  check(JSON.stringify(names) === JSON.stringify(["", "A05", "B07", ""]),
        `the overlay shows A05, then B07 (the last to start), then nothing: ${JSON.stringify(names)}`);
  check(await overlay.$eval(".lower-third", (e) => e.dataset.visible) === "false",
        "the overlay's box is hidden when nobody speaks");

  await reportFromTheBoard(browser, board);

  // The player ends at 5 s, closing the stream; another comes on the same port.
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "reconnecting"),
        "the board says reconnecting when the stream goes");
  await stop(player);
  // A stream that says nothing yet: what the lost one said is unconfirmed,
  // shown as such, and nobody speaks until the new stream's active list.
  const silent = await silentStream(streamPort);
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "connected"),
        "and recovers when it comes back");
  check(await waitFor(board, () => ["3539", "4120"].every((id) =>
      document.querySelector(`[data-seat="${id}"]`)?.dataset.confirmed === "false")),
        "the seats the new stream has not mentioned show as not confirmed");
  check((await board.$eval('[data-seats] [data-seat="3539"] .mic-text', (e) => e.textContent)) === "Not confirmed",
        "and say so");
  check((await board.$eval("[data-nobody]", (e) => e.textContent)).startsWith("Waiting"),
        "and nobody shows as speaking until the new stream's active list");
  await silent.close();
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "reconnecting"),
        "the board says reconnecting when that stream goes too");
  ({ child: player } = await play(streamPort, "names-as-markup.json"));
  check(await waitFor(board, () => document.querySelector("[data-status]").dataset.status === "connected"),
        "and recovers when the next comes");

  // A name that is markup shows as its characters, and runs nothing.
  let dialogs = 0;
  board.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.dismiss();
  });
  const markup = "<img src=x onerror=alert(1)>";
  check(await waitFor(board, (text) =>
      [...document.querySelectorAll("[data-seats] .seat-name")].some((e) => e.textContent === text),
      15_000, markup), "a seat named with markup shows those characters");
  check(await board.$$eval("[data-speaking] .speaker-name", (e) => e.map((n) => n.textContent).join()) === markup,
        "and so does the active list");
  check(await board.$$eval("img", (e) => e.length) === 0 && dialogs === 0, "and no element or script came of it");
  check(await waitFor(overlay, (text) => document.querySelector("[data-current-speaker]").textContent === text,
                      5000, markup), "the overlay shows it as text too");

  await stop(player);
  await stop(server);
  await board.close();
  await overlay.close();
}

// The board's link to the meeting's record opens it beside the board: a lane
// for each who spoke (A05 and B07 have), each bar drawn where the report's
// styles, which the server's policy must let in, put it.
async function reportFromTheBoard(browser, board) {
  const link = await board.$(".top a.report-link");
  check(link !== null && await link.evaluate((a) => a.getAttribute("href")) === "/report",
        "the board's header links to /report");
  if (link === null) return;
  const href = await link.evaluate((a) => a.href);
  await board.bringToFront();  // a page behind another is not drawn, and cannot be clicked
  await link.click();
  const opened = await browser.waitForTarget((t) => t.url() === href, { timeout: 10_000 }).catch(() => null);
  check(opened !== null, "a click opens the report");
  if (opened === null) return;
  const report = await opened.page();
  check(await waitFor(report, () => document.querySelectorAll(".lanes th[scope=row]").length === 2),
        "the report has a lane for each who spoke");
  const lanes = await report.$$eval(".lanes th[scope=row] .name", (e) => e.map((n) => n.textContent).sort());
  check(JSON.stringify(lanes) === JSON.stringify(["A05", "B07"]), `the lanes are A05's and B07's: ${lanes}`);
  const bars = await report.$$eval(".track b", (e) => e.map((b) => ({
    position: getComputedStyle(b).position, width: b.getBoundingClientRect().width })));
  check(bars.length >= 2 && bars.every((b) => b.position === "absolute" && b.width > 0),
        `every bar is placed by the report's styles: ${JSON.stringify(bars)}`);
  await report.close();
}

async function screenshots(browser) {
  const streamPort = await freePort();
  const { child: server, match } = await web(streamPort);
  const base = `http://127.0.0.1:${match[1]}`;
  const { child: player } = await play(streamPort, "chamber.json");
  mkdirSync(options.screenshots, { recursive: true });
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
    await page.goto(`${base}/`);
    check(await waitFor(page, () => document.querySelectorAll("[data-speaking] [data-seat]").length === 2),
          `the chamber's board (${scheme})`);
    await screenshot(page, { path: join(options.screenshots, `web-board-${scheme}.png`) });
  }
  await stop(player);
  await stop(server);
}

await run("pages.test", options.chromium, async (browser) => {
  await boardAndOverlayFollowTheStream(browser);
  await screenshots(browser);
});

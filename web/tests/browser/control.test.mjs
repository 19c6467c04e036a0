// seatcast's control page in headless Chromium (the system's, driven by
// puppeteer-core), against seatcast --source http on free loopback ports,
// with a raw client of the stream beside it:
//   - the page opened by the link the log names, whose one-time code gives
//     the browser a session: the page works, its address holds no code, a
//     second use of the code is refused, and once the browser has ended no
//     file of its profile (history, sessions, tabs) holds the token or a
//     code that still works; the token is in no log line;
//   - a page without a session asks for the token, which gives it one;
//   - a seat added by the form with a 64-bit id keeps every digit;
//   - a click on a seat switches its microphone, and the raw client has the
//     seat document within 1.5 s of the click;
//   - a seat added, a seat removed, the source failed and healed;
//   - the session saved as a scenario, served by seatcast-play, gives the
//     same frames (apart from their time stamps);
//   - the stream's clients show beside the seats, a new one within 2.5 s of
//     its connect, with its address and "up to date", and it goes when it
//     closes; the page asks only for what the API says it serves (no 404);
//   - with 40 seats of long real names on a 1280 x 720 screen, each tile
//     shows the seat's name and the speaker's, whole, with its × beside
//     them and over neither, and every tile can be reached.
// It also takes the page's screenshot, of those 40 seats.
//
// Usage: node control.test.mjs --seatcast EXE --play EXE --screenshots DIR
// Exit status: 0 all passed, 1 a check failed, 77 Chromium is not installed.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync,
         writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { check, run, screenshot, start, stop, waitFor, waitUntil } from "./harness.mjs";

const { values: options } = parseArgs({
  options: {
    seatcast: { type: "string" },
    play: { type: "string" },
    screenshots: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
for (const name of ["seatcast", "play", "screenshots"]) {
  if (!options[name]) {
    console.error(`control.test: --${name} is missing`);
    process.exit(64);
  }
}
if (!existsSync(options.chromium)) {
  console.log(`skipped: no Chromium at ${options.chromium}`);
  process.exit(77);
}
const kToken = "control-test-token-4f1c";

// A raw client of the stream: every frame as [time received, type, text].
function rawClient(port) {
  const frames = [];
  let pending = Buffer.alloc(0);
  const socket = connect(port, "127.0.0.1");
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 8) {
      const type = pending.readUInt32LE(0);
      const length = pending.readUInt32LE(4);
      if (pending.length < 8 + length) break;
      const text = new TextDecoder("utf-16le").decode(pending.subarray(10, 8 + length));
      frames.push({ at: Date.now(), type, text });
      pending = pending.subarray(8 + length);
    }
  });
  const ended = new Promise((resolve) => socket.on("close", resolve));
  socket.on("error", () => {});
  return { frames, socket, ended };
}

// The frames as the comparison takes them: time stamps left out, the empty
// list that the first poll may send before the client connects passed over,
// and each run of source-failure documents as one (there is one a second).
function comparable(frames) {
  const texts = frames.map((f) => `${f.type} ${f.text.replace(/TimeStamp="[^"]*"/, 'TimeStamp=""')}`);
  if (texts.length > 0 && texts[0].includes("<ActiveList></ActiveList>")) texts.shift();
  return texts.filter((t, i) => !(t.includes('Discussion Id="80"') && i > 0 && t === texts[i - 1]));
}

async function api(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: { Authorization: `Bearer ${kToken}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return response;
}

const speaker = (id, seatName, name, micOn) =>
  ({ id, name, seatName, prio: false, prioOn: false, participantId: id % 100, micOn });

// The page's link with its one-time code, as the log names it.
const kCodeLink = /Open the control page at (http:\/\/127\.0\.0\.1:\d+\/\?code=([0-9a-f]+))/;

// Every one-time code written anywhere in the files under `dir`.
function codesIn(dir, found = new Set()) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) {
      codesIn(path, found);
    } else if (info.isFile()) {
      for (const m of readFileSync(path).toString("latin1").matchAll(/code=([0-9a-f]{32})/g)) found.add(m[1]);
    }
  }
  return found;
}

// Whether any file under `dir` holds `text`.
function anyFileHolds(dir, text) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory() ? anyFileHolds(path, text) : info.isFile() && readFileSync(path).includes(text)) {
      return true;
    }
  }
  return false;
}

async function controlPage() {
  const dir = mkdtempSync(join(tmpdir(), "seatcast-control-"));
  const tokenFile = join(dir, "token");
  writeFileSync(tokenFile, `${kToken}\n`, { mode: 0o600 });
  const { child: server, match, output } = await start(
      options.seatcast, ["--port", "0", "--source", "http", "--control", "127.0.0.1:0",
                         "--token-file", tokenFile],
      /port (\d+)[\s\S]*http:\/\/127\.0\.0\.1:(\d+)\/[\s\S]*\?code=[0-9a-f]+ /);
  const base = `http://127.0.0.1:${match[2]}`;
  const [, pageLink, code] = output().match(kCodeLink);
  // A browser of this test's own, whose profile it reads once it has ended.
  const profile = mkdtempSync(join(tmpdir(), "seatcast-chromium-profile-"));
  const { default: puppeteer } = await import("puppeteer-core");
  const browser = await puppeteer.launch({
    executablePath: options.chromium,
    headless: true,
    userDataDir: profile,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const live = rawClient(Number(match[1]));
  check((await api(base, "PUT", "/speakers", [speaker(3539, "A05", "Ada Byron", true),
                                                speaker(4120, "B07", "Bo Chen", false)])).ok,
        "the seats are set through the API");

  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 720 });
  const missing = [];
  page.on("response", (response) => {
    if (response.status() === 404) missing.push(response.url());
  });
  let dialogs = 0;
  page.on("dialog", (dialog) => {
    dialogs += 1;
    dialog.accept("conference unit not reachable");
  });
  await page.goto(pageLink);
  check(page.url() === `${base}/`, `the log's link leaves an address without its code: ${page.url()}`);
  check(await waitFor(page, () => document.querySelectorAll("[data-seats] [data-seat]").length === 2),
        "the page shows both seats");
  check(await page.$eval("[data-token-form]", (form) => form.hidden), "and does not ask for the token");
  const again = await fetch(pageLink, { redirect: "manual" });
  check(again.status === 403, `a second use of the code is refused (${again.status})`);

  // The stream's clients beside the seats: the raw client, then a camera
  // that connects while the page is open, newest first, and leaves.
  const clientRows = () => page.$$eval("[data-client-list] [data-client]", (rows) =>
      rows.map((row) => ({ address: row.querySelector(".client-address").textContent,
                           since: row.querySelector(".client-since").textContent,
                           behind: row.querySelector(".client-behind").textContent })));
  const liveAddress = `127.0.0.1:${live.socket.localPort}`;
  check(await waitFor(page, (address) => [...document.querySelectorAll("[data-client-list] .client-address")]
        .some((e) => e.textContent.endsWith(address)), 15_000, liveAddress),
        `the raw client shows among the clients (${JSON.stringify(await clientRows())})`);
  const camera = rawClient(Number(match[1]));
  await new Promise((resolve) => camera.socket.once("connect", resolve));
  const connectedAt = Date.now();
  const cameraAddress = `127.0.0.1:${camera.socket.localPort}`;
  check(await waitFor(page, (address) => {
    const first = document.querySelector("[data-client-list] .client-address");
    return first !== null && first.textContent.endsWith(address);
  }, 15_000, cameraAddress), "a camera that connects shows, first");
  check(Date.now() - connectedAt < 2500, `within 2.5 s of its connect (${Date.now() - connectedAt} ms)`);
  const [shown] = await clientRows();
  check(/^since .+ \(\d+ s\)$/.test(shown.since) && shown.behind === "up to date",
        `with since when and how far behind: ${JSON.stringify(shown)}`);
  check(await page.$eval("[data-client-count]", (e) => e.textContent) === "2", "two clients are counted");
  camera.socket.destroy();
  check(await waitFor(page, (address) => ![...document.querySelectorAll("[data-client-list] .client-address")]
        .some((e) => e.textContent.endsWith(address)), 15_000, cameraAddress), "and goes when it closes");

  // A click switches Ada's microphone off, and the stream says so at once.
  // The click's time is taken in the page as it arrives there (the same
  // clock as this process's), so the time puppeteer takes to deliver it on
  // a busy machine is not counted.
  await page.evaluate(() => document.addEventListener("click", () => {
    window.clickedAt = Date.now();
  }, { capture: true, once: true }));
  await page.click('[data-seat="3539"]');
  const clickedAt = await page.evaluate(() => window.clickedAt);
  const off = (f) => f.type === 5 && f.text.includes('Seat Id="3539"') &&
      f.text.includes('MicrophoneActive="false"');
  check(await waitUntil(() => live.frames.some(off), 5000), "the raw client gets Ada's seat document");
  const seat = live.frames.find(off);
  check(seat && seat.at - clickedAt < 1500,
        `within 1.5 s of the click (${seat ? seat.at - clickedAt : "never"} ms)`);
  check(await waitFor(page, () => document.querySelector('[data-seat="3539"]').dataset.mic === "false"),
        "the tile shows the microphone off");

  // A change from another feed reaches the page through its once-a-second
  // read of the list; the tiles are updated where they stand, so the one
  // with the keyboard focus keeps it and a click is never lost to a rebuild.
  await page.focus('[data-seat="3539"]');
  await page.$eval('[data-seat="3539"]', (tile) => { tile.dataset.probe = "kept"; });
  check((await api(base, "POST", "/changes", [{ id: 4120, micOn: true }])).ok,
        "another feed switches Bo's microphone on");
  check(await waitFor(page, () => document.querySelector('[data-seat="4120"]').dataset.mic === "true"),
        "the page shows the other feed's change");
  check(await page.evaluate(() => document.activeElement.dataset.probe === "kept"),
        "the focused tile is the same and keeps the focus through the page's refresh");

  // A seat added, one removed, the source failed and healed. The added
  // seat's id is over 2^53: a number in JavaScript would round it.
  await page.type('[data-add] [name="id"]', "9007199254740995");
  await page.type('[data-add] [name="seatName"]', "C12");
  await page.type('[data-add] [name="name"]', "Cleo Diaz");
  await page.click('[data-add] [name="micOn"]');
  await page.click('[data-add] button[type="submit"]');
  check(await waitFor(page, () => document.querySelectorAll("[data-seats] [data-seat]").length === 3),
        "the added seat shows");
  const listed = await (await fetch(`${base}/speakers`)).text();
  check(listed.includes('"id":9007199254740995,'), `with every digit of its id: ${listed.slice(-200)}`);
  await page.click('[data-seat="4120"] [data-remove]');
  check(await waitFor(page, () => !document.querySelector('[data-seat="4120"]')),
        "the removed seat goes");
  await page.click("[data-fail]");
  check(await waitFor(page, () => document.querySelector("[data-status]").dataset.status === "source failing"),
        `failing the source shows (${dialogs} dialog)`);
  check(await waitUntil(() => live.frames.some((f) => f.text.includes('Discussion Id="80"')), 5000),
        "and sends the failure document");
  await page.click("[data-heal]");
  check(await waitFor(page, () => document.querySelector("[data-status]").dataset.status === "connected"),
        "healing it shows");

  // Without a session the page asks for the token, and the log names a new
  // link; the token typed in gives a session, and the page works.
  const other = await browser.createBrowserContext();
  const stranger = await other.newPage();
  await stranger.goto(`${base}/`);
  check(await waitFor(stranger, () => !document.querySelector("[data-token-form]").hidden),
        "a page without a session asks for the token");
  check(await waitUntil(() => (output().match(/\?code=/g) || []).length >= 2, 5000),
        "and the log names a new link");
  await stranger.type("[data-token-form] input", kToken);
  await stranger.click('[data-token-form] button[type="submit"]');
  check(await waitFor(stranger, () => document.querySelector("[data-token-form]").hidden),
        "the token gives it a session");
  await stranger.click('[data-seat="3539"]');
  check(await waitFor(stranger, () => document.querySelector('[data-seat="3539"]').dataset.mic === "true"),
        "in which a click switches a microphone");
  await other.close();

  // The session as a scenario, which seatcast-play serves to the same frames.
  const link = await page.$eval("[data-save]", (a) => a.getAttribute("href"));
  const saved = await (await fetch(`${base}${link}`)).text();
  const scenario = join(dir, "session.json");
  writeFileSync(scenario, saved);
  const steps = JSON.parse(saved).steps;
  check(steps.length === 8, `the saved scenario holds the eight changes: ${saved.slice(0, 300)}`);
  check(saved.includes('"id":9007199254740995,'), "the added seat's id whole in the scenario too");
  check(!output().includes(kToken), "the token is in no log line");
  check(missing.length === 0, `the page asked for nothing the API does not serve: ${missing.join(", ")}`);

  await page.close();
  await browser.close();
  // The profile, now that the browser has ended and written it: no token,
  // and no code the server still takes.
  check(!anyFileHolds(profile, kToken), "no file of the browser's profile holds the token");
  const codes = codesIn(profile);
  check(codes.has(code) || codes.size === 0, `the profile holds the used code or none (${[...codes]})`);
  for (const kept of codes) {
    const used = await fetch(`${base}/?code=${kept}`, { redirect: "manual" });
    check(used.status === 403, `a code from the profile is refused (${used.status})`);
  }
  await stop(server);
  live.socket.destroy();

  const { match: played } = await start(options.play, ["--port", "0", "--wait-clients", "1", scenario],
                                        /Server running on port (\d+)/);
  const replay = rawClient(Number(played[1]));
  await replay.ended;  // the player closes every connection at the end
  const want = comparable(live.frames);
  const got = comparable(replay.frames);
  check(JSON.stringify(got) === JSON.stringify(want),
        `the saved session plays back to the same ${want.length} frames (got ${got.length})`);
}

// Seats as a parliament names them, and the people in them.
const kCrowd = [
  "José María de la Santísima Trinidad Fernández de Córdoba", "Maria-Magdalena Papadopoulou-Konstantinidou",
  "Małgorzata Szczepańska-Brzęczyszczykiewicz", "Αικατερίνη Παπαδοπούλου-Κωνσταντινίδου",
  "Hólmfríður Þorgerður Guðmundsdóttir", "Công Tằng Tôn Nữ Thị Phương Thảo", "Jean-Baptiste de La Rochefoucauld",
  "محمد بن عبد الله الهاشمي", "Ada Byron", "欧阳娜娜",
];

// In the page: each tile's faults, if any. The seat's name and the
// speaker's as the list gives them, each whole (nothing wider than its box,
// no word broken across lines), and the × over neither.
function crowdedFaults(want) {
  const intersect = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const found = [];
  for (const [id, seatName, name] of want) {
    const tile = document.querySelector(`[data-seats] [data-seat="${id}"]`);
    if (!tile) {
      found.push(`seat ${id} is missing`);
      continue;
    }
    const button = tile.querySelector("[data-remove]").getBoundingClientRect();
    for (const [part, text] of [[".seat-name", seatName], [".speaker-of", name]]) {
      const e = tile.querySelector(part);
      if (e.textContent !== text) found.push(`seat ${id}: ${part} says "${e.textContent}", not "${text}"`);
      if (e.getClientRects().length === 0 || e.scrollWidth > e.clientWidth + 0.5) {
        found.push(`seat ${id}: "${text}" is hidden or wider than its box`);
      }
      const range = document.createRange();
      range.selectNodeContents(e);
      if ([...range.getClientRects()].some((r) => intersect(r, button))) found.push(`seat ${id}: the × lies over "${text}"`);
      const node = e.firstChild;
      for (const word of node ? node.textContent.matchAll(/[^\s-]+/g) : []) {
        const piece = document.createRange();
        piece.setStart(node, word.index);
        piece.setEnd(node, word.index + word[0].length);
        if (new Set([...piece.getClientRects()].map((r) => Math.round(r.top))).size > 1) {
          found.push(`seat ${id}: "${word[0]}" is broken across lines`);
        }
      }
    }
  }
  return found;
}

async function crowdedControlPage(browser) {
  const dir = mkdtempSync(join(tmpdir(), "seatcast-control-"));
  const tokenFile = join(dir, "token");
  writeFileSync(tokenFile, `${kToken}\n`, { mode: 0o600 });
  const { child: server, match, output } = await start(
      options.seatcast, ["--port", "0", "--source", "http", "--control", "127.0.0.1:0",
                         "--token-file", tokenFile],
      /port (\d+)[\s\S]*http:\/\/127\.0\.0\.1:(\d+)\/[\s\S]*\?code=[0-9a-f]+ /);
  const base = `http://127.0.0.1:${match[2]}`;
  const want = [];
  const seats = [];
  for (let i = 0; i < 40; i += 1) {
    const id = 6000 + i;
    want.push([String(id), `Delegate Number ${i + 1}`, kCrowd[i % kCrowd.length]]);
    seats.push(speaker(id, `Delegate Number ${i + 1}`, kCrowd[i % kCrowd.length], i % 6 === 0));
  }
  check((await api(base, "PUT", "/speakers", seats)).ok, "40 seats are set through the API");
  // Cameras and displays on the stream, as the clients panel shows them.
  const clients = [rawClient(Number(match[1])), rawClient(Number(match[1])), rawClient(Number(match[1]))];
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 720 });
  await page.goto(output().match(kCodeLink)[1]);
  check(await waitFor(page, () => document.querySelectorAll("[data-seats] [data-seat]").length === 40),
        "the page shows the 40 seats");
  check(await waitFor(page, () => document.querySelectorAll("[data-client-list] [data-client]").length === 3),
        "and the three clients");
  const found = await page.evaluate(crowdedFaults, want);
  check(found.length === 0,
        `at 1280 x 720 each tile shows the seat's name and the speaker's, whole, the × over neither${
          found.length ? ": " + found.slice(0, 4).join("; ") : ""}`);
  // The page does not scroll; the seats do, within their panel, to the last.
  const reach = await page.evaluate(() => {
    const list = document.querySelector("[data-seats]");
    const last = list.lastElementChild;
    last.scrollIntoView({ block: "end" });
    const shown = list.getBoundingClientRect();
    const tile = last.getBoundingClientRect();
    return { page: document.documentElement.scrollHeight <= innerHeight,
             last: tile.top >= shown.top - 0.5 && tile.bottom <= shown.bottom + 0.5 };
  });
  check(reach.page && reach.last, `the page does not scroll, and the last seat can be scrolled to: ${JSON.stringify(reach)}`);
  await page.evaluate(() => document.querySelector("[data-seats]").scrollTo(0, 0));
  mkdirSync(options.screenshots, { recursive: true });
  await screenshot(page, { path: join(options.screenshots, "control-page.png") });
  await page.close();
  for (const client of clients) client.socket.destroy();
  await stop(server);
}

await run("control.test", options.chromium, async (browser) => {
  await controlPage();
  await crowdedControlPage(browser);
});

// seatcast-web's pages on the displays they are made for, in headless
// Chromium (the system's, driven by puppeteer-core), against seatcast-play
// serving generated meetings of 10, 40 and 120 seats:
//   - at 1920 x 1080 and at 1280 x 720 the board shows every seat (or a
//     page of them) without scrolling, each tile on the screen and every
//     line of it inside it (also with 25 seats named for their people);
//   - no name is broken inside a word;
//   - the names file's names and roles show, the seat's name beside them;
//   - the hall view (?view=speakers) shows only who speaks;
//   - the overlay shows one speaker, and with ?show=all five, each whole.
// It takes the screenshots the README shows.
//
// Usage: node display.test.mjs --web EXE --play EXE --screenshots DIR
// Exit status: 0 all passed, 1 a check failed, 77 Chromium is not installed.
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { check, freePort, run, screenshot, start, stop, waitFor } from "./harness.mjs";

const { values: options } = parseArgs({
  options: {
    web: { type: "string" },
    play: { type: "string" },
    screenshots: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
for (const name of ["web", "play", "screenshots"]) {
  if (!options[name]) {
    console.error(`display.test: --${name} is missing`);
    process.exit(64);
  }
}
if (!existsSync(options.chromium)) {
  console.log(`skipped: no Chromium at ${options.chromium}`);
  process.exit(77);
}
mkdirSync(options.screenshots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), "seatcast-display-"));

// People with long names and roles, as a parliament has them.
const kPeople = [
  ["Maximiliane Hohenzollern-Sigmaringen", "Rapporteur for the Committee on Budgets"],
  ["Ada Byron", "Chair"],
  ["Oluwaseun Adebayo-Okonkwo", ""],
  ["Zoë Åberg", "Vice-Chair"],
  ["Jean-Baptiste de La Rochefoucauld", "Secretary-General"],
];

// A meeting of `count` seats, `speaking` of them speaking, and the names
// of every third one; or, with `longSeatNames`, seats named for the people
// in them, and no names file entries.
function meeting(count, speaking, longSeatNames) {
  const speakers = [];
  const names = {};
  for (let i = 0; i < count; i += 1) {
    const id = 3000 + i;
    const row = String.fromCharCode(65 + Math.floor(i / 20));
    const seatName = longSeatNames ? kPeople[i % kPeople.length][0] + (i >= kPeople.length ? ` ${i}` : "")
      : `${row}${String(i % 20 + 1).padStart(2, "0")}`;
    if (longSeatNames) {
      speakers.push({ id, name: seatName, seatName, prio: false, prioOn: false, participantId: id,
                      micOn: i < speaking });
      continue;
    }
    speakers.push({ id, name: seatName, seatName, prio: false, prioOn: false, participantId: id,
                    micOn: i < speaking });
    if (i % 3 === 0) {
      const [name, role] = kPeople[(i / 3) % kPeople.length];
      names[String(id)] = role ? { name, role } : { name };
    }
  }
  const scenario = join(dir, `meeting-${count}-${speaking}${longSeatNames ? "-long" : ""}.json`);
  writeFileSync(scenario, JSON.stringify({ steps: [{ at: 0, speakers }], end: 600 }));
  const namesFile = join(dir, `names-${count}.json`);
  writeFileSync(namesFile, JSON.stringify(names));
  return { scenario, namesFile, names };
}

async function serve(count, speaking, longSeatNames = false) {
  const { scenario, namesFile, names } = meeting(count, speaking, longSeatNames);
  const streamPort = await freePort();
  const { child: player } = await start(
      options.play, ["--port", String(streamPort), "--wait-clients", "1", scenario],
      /Server running on port (\d+)/);
  const { child: web, match } = await start(
      options.web, ["--http", "127.0.0.1:0", "--names", namesFile, "127.0.0.1", String(streamPort)],
      /http:\/\/127\.0\.0\.1:(\d+)\//);
  return { base: `http://127.0.0.1:${match[1]}`, names, stop: async () => {
    await stop(web);
    await stop(player);
  } };
}

// In the page: what does not fit. Every word of every name on one line (a
// line may end after a hyphen, as in Hohenzollern-Sigmaringen, never inside
// a word), the page without scrolling, and each shown tile on the screen.
function faults() {
  const found = [];
  const root = document.documentElement;
  if (root.scrollHeight > innerHeight || root.scrollWidth > innerWidth) {
    found.push(`the page scrolls (${root.scrollWidth} x ${root.scrollHeight})`);
  }
  const shown = [...document.querySelectorAll("[data-seats] .seat:not([hidden])")]
      .filter((tile) => tile.getClientRects().length > 0);  // not in the hall view
  for (const tile of shown) {
    const r = tile.getBoundingClientRect();
    if (r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5 || r.height < 20) {
      found.push(`seat ${tile.dataset.seat} is off the screen or too small (${JSON.stringify(r)})`);
      break;
    }
  }
  for (const tile of shown) {
    // Every line of the tile inside it, none under another.
    const bottom = tile.getBoundingClientRect().bottom + 0.5;
    const parts = [...tile.children].filter((part) => part.getClientRects().length > 0);
    const out = parts.find((part) => part.getBoundingClientRect().bottom > bottom);
    if (out) {
      found.push(`seat ${tile.dataset.seat}: "${out.textContent}" runs out of its tile`);
      break;
    }
    const visible = [...tile.querySelectorAll(".seat-person, .seat-name")]
        .filter((name) => name.getClientRects().length > 0);
    if (!visible.some((name) => name.scrollWidth <= name.clientWidth + 1)) {
      found.push(`seat ${tile.dataset.seat} shows no whole name`);
      break;
    }
  }
  for (const name of document.querySelectorAll(".speaker-name")) {
    if (name.scrollWidth > name.clientWidth + 1) found.push(`"${name.textContent}" is cut short`);
  }
  const names = document.querySelectorAll(
      ".seat:not([hidden]) .seat-person, .seat:not([hidden]) .seat-name, .seat:not([hidden]) .seat-role, " +
      ".speaker-name, .speaker-role");
  for (const element of names) {
    const text = element.firstChild;
    if (!text || text.nodeType !== Node.TEXT_NODE) continue;
    for (const word of text.textContent.matchAll(/[^\s-]+/g)) {
      const range = document.createRange();
      range.setStart(text, word.index);
      range.setEnd(text, word.index + word[0].length);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (tops.size > 1) found.push(`"${word[0]}" is broken across lines`);
    }
  }
  return found;
}

async function board(browser, count, speaking, longSeatNames = false) {
  const server = await serve(count, speaking, longSeatNames);
  const page = await browser.newPage();
  for (const [width, height] of [[1920, 1080], [1280, 720]]) {
    await page.setViewport({ width, height });
    await page.goto(`${server.base}/`);
    const where = `${count} seats${longSeatNames ? " with long seat names" : ""} at ${width} x ${height}`;
    check(await waitFor(page, (n) => document.querySelectorAll("[data-seats] .seat").length === n,
                        15_000, count), `${where}: every seat is on the board`);
    check(await waitFor(page, () => document.querySelectorAll("[data-speaking] [data-seat]").length > 0),
          `${where}: the speakers show`);
    const found = await page.evaluate(faults);
    check(found.length === 0, `${where}: fits, no word broken${found.length ? ": " + found.slice(0, 3).join("; ") : ""}`);
    const shown = await page.$$eval("[data-seats] .seat:not([hidden])", (t) => t.length);
    const note = await page.$eval("[data-page]", (e) => e.textContent);
    check(shown === count || note.startsWith(`1–${shown} of ${count}`),
          `${where}: ${shown === count ? "all shown" : `paged: ${note}`}`);
    if (longSeatNames) {
      if (width === 1920) await screenshot(page, { path: join(options.screenshots, "web-board-long-names.png") });
      continue;
    }
    const person = await page.$eval('[data-seat="3000"] .seat-person', (e) => e.textContent).catch(() => "");
    const seatName = await page.$eval('[data-seat="3000"] .seat-id', (e) => e.textContent).catch(() => "");
    check(person === server.names["3000"].name && seatName === "A01 · Seat 3000",
          `${where}: the names file's name shows, the seat's beside it (${person} / ${seatName})`);
    if (count === 120 && width === 1920) {
      await screenshot(page, { path: join(options.screenshots, "web-board-120.png") });
    }
    if (count === 40 && width === 1280) {
      await screenshot(page, { path: join(options.screenshots, "web-board-40-720p.png") });
    }
  }
  await page.close();
  await server.stop();
}

async function hallAndOverlay(browser) {
  const server = await serve(12, 5);
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(`${server.base}/?view=speakers`);
  check(await waitFor(page, () => document.querySelectorAll("[data-speaking] [data-seat]").length === 5),
        "the hall view shows the five speakers");
  check(await page.$eval(".seats-section", (e) => getComputedStyle(e).display === "none"),
        "and no seats");
  const found = await page.evaluate(faults);
  check(found.length === 0, `the hall view fits, no word broken${found.length ? ": " + found.join("; ") : ""}`);
  await screenshot(page, { path: join(options.screenshots, "web-hall.png") });

  for (const [query, count] of [["", 1], ["?show=all", 5]]) {
    await page.goto(`${server.base}/overlay${query}`);
    check(await waitFor(page, (n) => document.querySelectorAll(".lower-third .card").length === n &&
                                     document.querySelector(".lower-third").dataset.visible === "true",
                        15_000, count), `the overlay${query} shows ${count} speaker(s)`);
    await new Promise((resolve) => setTimeout(resolve, 500)); // the entry animation ends
    const boxes = await page.$$eval(".lower-third .card", (cards) => cards.map((card) => {
      const name = card.querySelector(".name");
      const r = card.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, right: r.right, whole: name.scrollWidth <= name.clientWidth + 1,
               height: name.getBoundingClientRect().height, text: name.textContent };
    }));
    const onScreen = boxes.every((b) => b.top >= 0 && b.bottom <= 1080 && b.right <= 1920);
    const apart = boxes.every((b, i) => i === 0 || b.top >= boxes[i - 1].bottom - 0.5);
    const legible = boxes.every((b) => b.whole && b.height >= 36);
    check(onScreen && apart && legible,
          `the overlay${query}: each name whole, on the screen, stacked, at least 36 px: ${JSON.stringify(boxes)}`);
    const roles = await page.$$eval(".lower-third [data-role]", (e) => e.map((n) => n.textContent));
    check(roles.includes("Rapporteur for the Committee on Budgets") || count === 1,
          `the overlay${query} shows the roles: ${roles.join(" | ")}`);
    await screenshot(page, { path: join(options.screenshots, `web-overlay${count > 1 ? "-all" : ""}.png`),
                           omitBackground: true });
  }
  await page.close();
  await server.stop();
}

await run("display.test", options.chromium, async (browser) => {
  for (const count of [10, 40, 120]) await board(browser, count, Math.min(count, 3));
  await board(browser, 25, 5, true);
  await hallAndOverlay(browser);
}, 240_000);

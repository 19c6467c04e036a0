// seatcast-web's pages on the displays they are made for, in headless
// Chromium (the system's, driven by puppeteer-core), with a table of real
// international names (Spanish, Greek, Polish, Icelandic, Vietnamese, ...,
// Chinese, Korean, Arabic):
//   - at 1920 x 1080 and at 1280 x 720 the board shows every seat (or a
//     page of them) without scrolling, each tile on the screen and every
//     line of it inside it, with 10, 30, 40 and 120 seats and with 25 seats
//     named for their people;
//   - every tile's name whole (nothing cut, wider than its box or broken
//     inside a word, at most two lines), all at one size per board, at or
//     above the floor that reads from across the room (18 px on a 1080-line
//     screen, scaled with its height); 40 seats all on one page;
//   - who speaks stands out by more than colour (a thicker frame, a filled
//     label);
//   - the names file's names and roles show, the seat's name beside them;
//     a Chinese name is drawn with the CJK font the pages name;
//   - the board's link to the meeting's record sits in its header; the
//     hall view (?view=speakers) shows only who speaks, without it;
//   - the overlay, at 1920 x 1080 and 1280 x 720, shows each of the ten
//     longest names whole and at or above its floor (36 px in a 1080-line
//     frame), the 720-line one two thirds of the 1080-line one; with
//     ?show=all, the ten at once, each whole, none over another.
// It takes the screenshots the README shows.
//
// Usage: node display.test.mjs --web EXE --play EXE --screenshots DIR
// Exit status: 0 all passed, 1 a check failed, 77 Chromium or the Noto fonts
// are not installed.
import { execFileSync } from "node:child_process";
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
// The sizes measured here are those of the fonts a display is told to have
// (README: Noto's): with others, names run wider or show as boxes.
const families = (() => {
  try {
    return execFileSync("fc-list", [":", "family"], { encoding: "utf8" });
  } catch {
    return "";
  }
})();
if (!/^Noto Sans$/m.test(families.replace(/,.*$/gm, "")) || !families.includes("Noto Sans CJK SC")) {
  console.log("skipped: the Noto fonts (fonts-noto-core, fonts-noto-cjk) are not installed " +
              "(tools/install-deps --browser)");
  process.exit(77);
}
mkdirSync(options.screenshots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), "seatcast-display-"));
const kToken = "display-test-token-9b2e";
const tokenFile = join(dir, "token");
writeFileSync(tokenFile, `${kToken}\n`, { mode: 0o600 });

// People as parliaments have them: long compound names, every script, and
// a few roles, one of them long.
const kPeople = [
  ["José María de la Santísima Trinidad Fernández de Córdoba", "Rapporteur for the Committee on Budgets"],
  ["María de los Ángeles García-Villalobos Domínguez", ""],
  ["Maria-Magdalena Papadopoulou-Konstantinidou", "Vice-President"],
  ["Małgorzata Szczepańska-Brzęczyszczykiewicz", ""],
  ["Αικατερίνη Παπαδοπούλου-Κωνσταντινίδου", ""],
  ["Dimitrios Alexandropoulos-Theodorakis", "Quaestor"],
  ["Maximiliane Hohenzollern-Sigmaringen", ""],
  ["Hólmfríður Þorgerður Guðmundsdóttir", ""],
  ["Jean-Baptiste de La Rochefoucauld", "Secretary-General"],
  ["Công Tằng Tôn Nữ Thị Phương Thảo", ""],
  ["Agnieszka Wiśniewska-Kowalczyk", ""],
  ["Krzysztof Brzęczyszczykiewicz", ""],
  ["Nagy-Szentgyörgyi Erzsébet", ""],
  ["Oluwaseun Adebayo-Okonkwo", ""],
  ["Hrafnhildur Þórðardóttir", ""],
  ["محمد بن عبد الله الهاشمي", ""],
  ["Trần Nguyễn Hoàng Phương", ""],
  ["Siddharth Venkataraman", ""],
  ["Søren Kierkegaard-Holm", ""],
  ["Aino-Kaarina Väänänen", ""],
  ["Guðmundur Sigurðsson", "Chair"],
  ["Nguyễn Thị Minh Khai", ""],
  ["Björk Guðmundsdóttir", ""],
  ["Tomás Ó Súilleabháin", ""],
  ["Ilse Van den Broeck", ""],
  ["Leilani Kahananui", ""],
  ["Łukasz Żółtowski", ""],
  ["Έλενα Δημητρίου", ""],
  ["Mamuka Beridze", ""],
  ["Đặng Thùy Trâm", ""],
  ["Phạm Văn Đồng", ""],
  ["Seo-yeon Park", ""],
  ["Ngozi Okafor", ""],
  ["Zoë Åberg", ""],
  ["渡辺 さくら", ""],
  ["Ada Byron", ""],
  ["Ana Lima", ""],
  ["Bo Chen", ""],
  ["欧阳娜娜", ""],
  ["김민준", ""],
];
const kLongest = [...kPeople].sort((a, b) => b[0].length - a[0].length).slice(0, 10);
const kChinese = "欧阳娜娜";

// The displays, and the floors of the names' size on each: a tile's name
// and the overlay's, in a 1080-line frame's pixels, scaled with its height.
const kDisplays = [[1920, 1080], [1280, 720]];
const kTileFloor = 18;
const kOverlayFloor = 36;

// A meeting of `count` seats, `speaking` of them speaking. With `named`
// every `named`-th seat has a person from the table, in its order; with
// `longSeatNames`, the seats are named for the people in them, and no
// names file entries.
function meeting(count, speaking, { named = 1, longSeatNames = false } = {}) {
  const speakers = [];
  const names = {};
  for (let i = 0; i < count; i += 1) {
    const id = 3000 + i;
    const row = String.fromCharCode(65 + Math.floor(i / 20));
    const person = kPeople[Math.floor(i / named) % kPeople.length];
    const seatName = longSeatNames ? person[0] + (i >= kPeople.length ? ` ${i}` : "")
      : `${row}${String(i % 20 + 1).padStart(2, "0")}`;
    speakers.push({ id, name: seatName, seatName, prio: false, prioOn: false, participantId: id,
                    micOn: i < speaking });
    if (!longSeatNames && i % named === 0) {
      const [name, role] = person;
      names[String(id)] = role ? { name, role } : { name };
    }
  }
  const file = `meeting-${count}-${speaking}-${named}${longSeatNames ? "-long" : ""}`;
  const scenario = join(dir, `${file}.json`);
  writeFileSync(scenario, JSON.stringify({ steps: [{ at: 0, speakers }], end: 600 }));
  const namesFile = join(dir, `names-${file}.json`);
  writeFileSync(namesFile, JSON.stringify(names));
  return { scenario, namesFile, names };
}

const followWith = (streamPort, namesFile) =>
  start(options.web, ["--http", "127.0.0.1:0", "--names", namesFile, "127.0.0.1", String(streamPort)],
        /http:\/\/127\.0\.0\.1:(\d+)\//);

async function serve(count, speaking, shape) {
  const { scenario, namesFile, names } = meeting(count, speaking, shape);
  const streamPort = await freePort();
  const { child: player } = await start(
      options.play, ["--port", String(streamPort), "--wait-clients", "1", scenario],
      /Server running on port (\d+)/);
  const { child: web, match } = await followWith(streamPort, namesFile);
  return { base: `http://127.0.0.1:${match[1]}`, names, stop: async () => {
    await stop(web);
    await stop(player);
  } };
}

// In the page: what does not fit. The page without scrolling, each shown
// tile on the screen, and every line of a tile inside it.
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
    const bottom = tile.getBoundingClientRect().bottom + 0.5;
    const parts = [...tile.children].filter((part) => part.getClientRects().length > 0);
    const out = parts.find((part) => part.getBoundingClientRect().bottom > bottom);
    if (out) {
      found.push(`seat ${tile.dataset.seat}: "${out.textContent}" runs out of its tile`);
      break;
    }
  }
  return found;
}

// In the page: each shown element that `selector` matches, as a reader
// sees its text: its size, how many lines it takes, and what is wrong with
// it: cut (an ellipsis, a line clamp), wider than its box, a piece of it
// outside its box or outside its closest `within`, a word broken across
// lines (a line may end after a hyphen, never inside a word). A line's
// glyphs may rise above and fall below its own line box (a line height
// under the font's), not beyond the `within` box.
function texts(selector, within) {
  const outside = (r, box, outer) => r.left < box.left - 0.5 || r.right > box.right + 0.5 ||
      r.top < outer.top - 0.5 || r.bottom > outer.bottom + 0.5;
  return [...document.querySelectorAll(selector)].filter((e) => e.getClientRects().length > 0).map((e) => {
    const style = getComputedStyle(e);
    const box = e.getBoundingClientRect();
    const outer = e.closest(within)?.getBoundingClientRect() ?? box;
    const faults = [];
    if (style.textOverflow === "ellipsis") faults.push("ends in an ellipsis");
    if (style.webkitLineClamp && style.webkitLineClamp !== "none") faults.push("has a line clamp");
    if (e.scrollWidth > e.clientWidth + 0.5) faults.push(`is wider than its box (${e.scrollWidth} > ${e.clientWidth})`);
    const range = document.createRange();
    range.selectNodeContents(e);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    const out = rects.find((r) => outside(r, box, outer));
    if (out) faults.push(`runs outside its box (${JSON.stringify(out)} in ${JSON.stringify(box)})`);
    let lines = 0;
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      const whole = document.createRange();
      whole.selectNodeContents(text);
      lines = Math.max(lines, new Set([...whole.getClientRects()].map((r) => Math.round(r.top))).size);
      for (const word of text.textContent.matchAll(/[^\s-]+/g)) {
        const part = document.createRange();
        part.setStart(text, word.index);
        part.setEnd(text, word.index + word[0].length);
        if (new Set([...part.getClientRects()].map((r) => Math.round(r.top))).size > 1) {
          faults.push(`breaks "${word[0]}" across lines`);
        }
      }
    }
    return { text: e.textContent, size: parseFloat(style.fontSize), lines, faults };
  });
}

// In the page: how a speaking tile and a silent one differ other than by
// colour: the frame's thickness (border and ring) and whether the
// microphone's label is a filled shape.
function speakingLooks() {
  const looks = (tile) => {
    const style = getComputedStyle(tile);
    const spread = style.boxShadow.match(/(-?[\d.]+)px (-?[\d.]+)px (-?[\d.]+)px (-?[\d.]+)px/);
    const filled = getComputedStyle(tile.querySelector(".mic")).backgroundColor;
    return { frame: parseFloat(style.borderTopWidth) + (spread ? parseFloat(spread[4]) : 0),
             filled: filled !== "rgba(0, 0, 0, 0)" && filled !== "transparent" };
  };
  const on = document.querySelector('[data-seats] .seat[data-mic="true"]:not([hidden])');
  const off = document.querySelector('[data-seats] .seat[data-mic="false"]:not([hidden])');
  return on && off ? { on: looks(on), off: looks(off) } : null;
}

const wrong = (list) => list.filter((t) => t.faults.length > 0).map((t) => `"${t.text}" ${t.faults.join(", ")}`);

// The fonts the page drew an element's text with, by family.
async function fontsOf(page, selector) {
  const cdp = await page.createCDPSession();
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    if (!nodeId) return [];
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((font) => font.familyName);
  } finally {
    await cdp.detach();
  }
}

const sizes = [];  // what each board and overlay measured, said at the end

async function board(browser, count, speaking, shape = {}) {
  const server = await serve(count, speaking, shape);
  const page = await browser.newPage();
  for (const [width, height] of kDisplays) {
    await page.setViewport({ width, height });
    await page.goto(`${server.base}/`);
    const where = `${count} seats${shape.longSeatNames ? " with long seat names" : ""} at ${width} x ${height}`;
    check(await waitFor(page, (n) => document.querySelectorAll("[data-seats] .seat").length === n,
                        15_000, count), `${where}: every seat is on the board`);
    check(await waitFor(page, () => document.querySelectorAll("[data-speaking] [data-seat]").length > 0),
          `${where}: the speakers show`);
    const found = await page.evaluate(faults);
    check(found.length === 0, `${where}: fits${found.length ? ": " + found.slice(0, 3).join("; ") : ""}`);
    const link = await page.$eval(".top .report-link", (a) => {
      const r = a.getBoundingClientRect();
      const top = a.parentElement.getBoundingClientRect();
      return r.width > 0 && r.top >= top.top && r.bottom <= top.bottom && r.right <= innerWidth;
    }).catch(() => false);
    check(link, `${where}: the link to the meeting's record is in the header, on the screen`);
    const shown = await page.$$eval("[data-seats] .seat:not([hidden])", (t) => t.length);
    const note = await page.$eval("[data-page]", (e) => e.textContent);
    check(shown === count || note.startsWith(`1–${shown} of ${count}`),
          `${where}: ${shown === count ? "all shown" : `paged: ${note}`}`);
    if (count <= 40) check(shown === count, `${where}: up to 40 seats show on one page`);

    // The tiles' names: whole, one size, at least the floor.
    const floor = (kTileFloor * height) / 1080;
    const names = await page.evaluate(texts, ".seat:not([hidden]) .seat-person, .seat:not([hidden]) .seat-name", ".seat");
    const bad = wrong(names).concat(names.filter((t) => t.lines > 2).map((t) => `"${t.text}" takes ${t.lines} lines`));
    check(names.length === shown && bad.length === 0,
          `${where}: every tile's name whole, within two lines${bad.length ? ": " + bad.slice(0, 3).join("; ") : ""}`);
    const least = Math.min(...names.map((t) => t.size));
    const most = Math.max(...names.map((t) => t.size));
    check(most - least < 0.05, `${where}: the names at one size (${least.toFixed(1)} to ${most.toFixed(1)} px)`);
    check(least >= floor - 0.01, `${where}: the names at ${least.toFixed(1)} px, at least ${floor} px`);
    sizes.push(`board, ${where}: ${least.toFixed(1)} px (floor ${floor})`);
    const details = await page.evaluate(texts, ".seat:not([hidden]) .seat-details > *", ".seat");
    check(wrong(details).length === 0, `${where}: every role, seat and microphone whole${
      wrong(details).length ? ": " + wrong(details).slice(0, 3).join("; ") : ""}`);
    const speakers = await page.evaluate(texts, ".speaker-name, .speaker-role, .speaker-seat", ".speaking");
    check(wrong(speakers).length === 0,
          `${where}: the speakers' names whole${wrong(speakers).length ? ": " + wrong(speakers).join("; ") : ""}`);
    const looks = await page.evaluate(speakingLooks);
    check(looks && looks.on.frame >= 2.5 * looks.off.frame && looks.on.filled && !looks.off.filled,
          `${where}: a speaking tile stands out by its frame and a filled label: ${JSON.stringify(looks)}`);

    if (shape.longSeatNames) {
      if (width === 1920) await screenshot(page, { path: join(options.screenshots, "web-board-long-names.png") });
      continue;
    }
    const person = await page.$eval('[data-seat="3000"] .seat-person', (e) => e.textContent).catch(() => "");
    const seatName = await page.$eval('[data-seat="3000"] .seat-id', (e) => e.textContent).catch(() => "");
    const role = await page.$eval('[data-seat="3000"] .seat-role', (e) => e.textContent).catch(() => "");
    check(person === server.names["3000"].name && seatName === "A01 · Seat 3000" &&
          role === server.names["3000"].role,
          `${where}: the names file's name and role show, the seat's beside them (${person} / ${role} / ${seatName})`);
    if (count === 40 && width === 1920) {
      const chinese = Object.keys(server.names).find((id) => server.names[id].name === kChinese);
      const used = await fontsOf(page, `[data-seat="${chinese}"] .seat-person`);
      check(used.length > 0 && used.every((family) => family.startsWith("Noto Sans CJK")),
            `${where}: "${kChinese}" is drawn with the CJK font the page names (${used.join(", ")})`);
    }
    if (count === 30 && width === 1920) await screenshot(page, { path: join(options.screenshots, "web-board-30.png") });
    if (count === 120 && width === 1920) await screenshot(page, { path: join(options.screenshots, "web-board-120.png") });
  }
  await page.close();
  await server.stop();
}

async function hall(browser) {
  const server = await serve(12, 5);
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(`${server.base}/?view=speakers`);
  check(await waitFor(page, () => document.querySelectorAll("[data-speaking] [data-seat]").length === 5),
        "the hall view shows the five speakers");
  check(await page.$eval(".seats-section", (e) => getComputedStyle(e).display === "none"),
        "and no seats");
  check(await page.$eval(".report-link", (e) => getComputedStyle(e).display === "none"),
        "nor the link to the meeting's record");
  const found = (await page.evaluate(faults)).concat(
      wrong(await page.evaluate(texts, ".speaker-name, .speaker-role, .speaker-seat", ".speaking")));
  check(found.length === 0, `the hall view fits, every name whole${found.length ? ": " + found.join("; ") : ""}`);
  await screenshot(page, { path: join(options.screenshots, "web-hall.png") });
  await page.close();
  await server.stop();
}

// In the overlay's page: each card's name and role as a reader sees them
// (texts()), the cards' boxes, and whether any lies off the frame or over
// another.
function overlayCards() {
  const cards = [...document.querySelectorAll(".lower-third .card")];
  const boxes = cards.map((card) => card.getBoundingClientRect());
  const found = [];
  boxes.forEach((b, i) => {
    if (b.left < 0 || b.top < 0 || b.right > innerWidth + 0.5 || b.bottom > innerHeight + 0.5) {
      found.push(`card ${i} is off the frame (${JSON.stringify(b)})`);
    }
    for (let j = 0; j < i; j += 1) {
      const o = boxes[j];
      if (b.left < o.right - 0.5 && o.left < b.right - 0.5 && b.top < o.bottom - 0.5 && o.top < b.bottom - 0.5) {
        found.push(`card ${i} lies over card ${j}`);
      }
    }
  });
  return found;
}

// The overlay over seatcast-play's control API, which switches each of the
// ten longest names on in turn; one page at each frame size.
async function overlay(browser) {
  const { child: player, match } = await start(
      options.play, ["--port", "0", "--control", "127.0.0.1:0", "--token-file", tokenFile],
      /port (\d+)[\s\S]*http:\/\/127\.0\.0\.1:(\d+)\//);
  const names = {};
  const speakers = kLongest.map(([name, role], i) => {
    names[String(5000 + i)] = role ? { name, role } : { name };
    return { id: 5000 + i, name: `D${i + 1}`, seatName: `D${i + 1}`, prio: false, prioOn: false,
             participantId: i + 1, micOn: false };
  });
  const namesFile = join(dir, "names-overlay.json");
  writeFileSync(namesFile, JSON.stringify(names));
  const { child: web, match: served } = await followWith(Number(match[1]), namesFile);
  const base = `http://127.0.0.1:${served[1]}`;
  const change = async (method, path, body) => {
    const response = await fetch(`http://127.0.0.1:${match[2]}${path}`, {
      method, headers: { Authorization: `Bearer ${kToken}` }, body: JSON.stringify(body) });
    return response.ok;
  };
  check(await change("PUT", "/speakers", speakers), "the overlay's seats are set through the control API");

  const pages = [];
  for (const [width, height] of kDisplays) {
    const page = await browser.newPage();
    await page.setViewport({ width, height });
    pages.push({ page, width, height });
  }
  for (const show of ["", "?show=all"]) {
    for (const { page } of pages) await page.goto(`${base}/overlay${show}`);
    const rounds = show ? [kLongest.map((_, i) => i)] : kLongest.map((_, i) => [i]);
    let before = [];
    for (const round of rounds) {
      const steps = before.map((i) => ({ id: 5000 + i, micOn: false }))
          .concat(round.map((i) => ({ id: 5000 + i, micOn: true })));
      check(await change("POST", "/changes", steps), `the overlay${show}: seats ${round.join(", ")} switched on`);
      before = round;
      const want = round.map((i) => kLongest[i][0]);
      const measured = [];
      for (const { page, width, height } of pages) {
        const where = `the overlay${show} at ${width} x ${height} with ${want.length === 1 ? `"${want[0]}"` : "the ten"}`;
        check(await waitFor(page, (names, frame) =>
            JSON.stringify([...document.querySelectorAll("[data-current-speaker]")].map((e) => e.textContent)) ===
                JSON.stringify(names) &&
            document.querySelector(".lower-third").dataset.visible === "true" &&
            document.querySelector(".lower-third").dataset.fitted === frame, 15_000, want, `${width}x${height}`),
              `${where}: shows`);
        await waitFor(page, () => document.getAnimations().every((a) => a.playState !== "running"), 5_000);
        const floor = (kOverlayFloor * height) / 1080;
        const shown = await page.evaluate(texts, ".lower-third .name", ".card");
        const labels = await page.evaluate(texts, ".lower-third .label", ".card");
        const bad = wrong(shown).concat(wrong(labels), await page.evaluate(overlayCards));
        check(shown.length === want.length && bad.length === 0,
              `${where}: every name and role whole, on the frame, none over another${
                bad.length ? ": " + bad.slice(0, 3).join("; ") : ""}`);
        const least = Math.min(...shown.map((t) => t.size));
        check(least >= floor - 0.01, `${where}: the names at ${least.toFixed(1)} px, at least ${floor} px`);
        measured.push(shown.map((t) => t.size));
        if (want.length > 1 || want[0] === kLongest[0][0]) {
          sizes.push(`overlay${show}, ${width} x ${height}, ${want.length === 1 ? "the longest name" : "the ten longest"}: ` +
                     `${least.toFixed(1)} px (floor ${floor})`);
          const file = `web-overlay${show ? "-all" : ""}${height === 720 ? "-720" : ""}.png`;
          if (!show || height === 1080) {
            await screenshot(page, { path: join(options.screenshots, file), omitBackground: true });
          }
        }
      }
      // The frame's height sets every size: 720 lines, two thirds of 1080.
      const ratios = measured[0].map((size, i) => measured[1][i] / size);
      check(ratios.every((r) => Math.abs(r - 2 / 3) < 0.01),
            `the overlay${show}: at 720 lines two thirds of the 1080-line size (${ratios.map((r) => r.toFixed(3)).join(", ")})`);
    }
  }
  for (const { page } of pages) await page.close();
  await stop(web);
  await stop(player);
}

await run("display.test", options.chromium, async (browser) => {
  for (const count of [10, 30, 40]) await board(browser, count, 3);
  await board(browser, 120, 3, { named: 3 });
  await board(browser, 25, 5, { longSeatNames: true });
  await hall(browser);
  await overlay(browser);
  console.log(`The names' smallest size:\n  ${sizes.join("\n  ")}`);
}, 280_000);

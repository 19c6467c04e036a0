// seatcast-report's HTML in headless Chromium (the system's, driven by
// puppeteer-core), for meetings of 10 and of 200 people, each recording
// written here from the protocol's documents (not by the project's code),
// with long names, roles and a source failure:
//   - on a screen (1280 x 800) and printed on A4 (print media at the
//     page's width), nothing runs out sideways: not the page, not a lane's
//     label, not a bar out of its lane;
//   - every lane is labelled with its person's name, in the totals' order,
//     and has a bar per intervention of the list;
//   - the unknown time is shaded in every lane;
//   - the file loads nothing and runs nothing;
//   - it prints to A4 pages.
// It takes the screenshots docs/ holds a copy of.
//
// Usage: node report.test.mjs --report EXE --screenshots DIR
// Exit status: 0 all passed, 1 a check failed, 77 Chromium is not installed.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";

import { check, run, screenshot } from "./harness.mjs";

const { values: options } = parseArgs({
  options: {
    report: { type: "string" },
    screenshots: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
for (const name of ["report", "screenshots"]) {
  if (!options[name]) {
    console.error(`report.test: --${name} is missing`);
    process.exit(64);
  }
}
if (!existsSync(options.chromium)) {
  console.log(`skipped: no Chromium at ${options.chromium}`);
  process.exit(77);
}
mkdirSync(options.screenshots, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), "seatcast-report-"));

// People with long names and roles, as a parliament has them.
const kPeople = [
  ["Maximiliane Hohenzollern-Sigmaringen", "Rapporteur for the Committee on Budgets"],
  ["Ada Byron", "Chair"],
  ["Oluwaseun Adebayo-Okonkwo", ""],
  ["Zoë Åberg", "Vice-Chair"],
  ["Jean-Baptiste de La Rochefoucauld", "Secretary-General"],
  ["Li Wei", ""],
];

// The documents, as docs/protocol.md writes them.
const root = (element, stamp) =>
  `<?xml version="1.0" encoding="utf-8"?><${element} xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ` +
  `xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp="${stamp}" `;
const seatDocument = (stamp, id, name, on) =>
  root("SeatActivity", stamp) + `Topic="Seat" Type="SeatUpdated"><Seat Id="${id}"><SeatData Name="${name}" ` +
  `MicrophoneActive="${on}" SeatType="Delegate" IsSpecialStation="false" /><Participant Id="${id}">` +
  `<ParticipantData Present="false" VotingWeight="1" VotingAuthorisation="true" MicrophoneAuthorisation="true" ` +
  `FirstName="" MiddleName="" LastName="${name}" Title="" Country="" RemainingSpeechTime="-1" ` +
  `SpeechTimerOnHold="false" /></Participant><IsReposnding>false</IsReposnding></Seat></SeatActivity>`;
const listDocument = (stamp, seats) =>
  root("DiscussionActivity", stamp) + `Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="71"><ActiveList>` +
  (seats.length === 0 ? "" : "<Participants>" + seats.map(([id, name]) =>
    `<ParticipantContainer Id="${id}"><Seat Id="${id}"><SeatData Name="${name}" MicrophoneActive="true" ` +
    `SeatType="Delegate" IsSpecialStation="false" /><IsReposnding>false</IsReposnding></Seat></ParticipantContainer>`)
    .join("") + "</Participants>") + "</ActiveList></Discussion></DiscussionActivity>";
const failureDocument = (stamp) =>
  root("DiscussionActivity", stamp) + `Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="80">` +
  "<ActiveList><Participants></Participants></ActiveList></Discussion></DiscussionActivity>";

// 09:00 local time, +01:00, plus `seconds`.
function stamp(seconds) {
  const local = new Date(Date.UTC(2026, 11, 15, 9, 0, 0) + Math.round(seconds * 1000));
  const p = (n, w = 2) => String(n).padStart(w, "0");
  return `${local.getUTCFullYear()}-${p(local.getUTCMonth() + 1)}-${p(local.getUTCDate())}T` +
    `${p(local.getUTCHours())}:${p(local.getUTCMinutes())}:${p(local.getUTCSeconds())}.` +
    `${p(local.getUTCMilliseconds(), 3)}0000+01:00`;
}

// A meeting of `count` people over `hours`, each speaking `each` times in
// turn (a few overlapping), the source failing for 10 s at 40 %; its
// recording and names file. Returns the interventions meant.
function meeting(count, hours, each) {
  const length = hours * 3600;
  const seats = Array.from({ length: count }, (_, i) => {
    const [name, role] = kPeople[i % kPeople.length];
    return { id: 3000 + i, seat: `${String.fromCharCode(65 + Math.floor(i / 20) % 26)}${String(i % 20 + 1).padStart(2, "0")}`,
             name: i < kPeople.length ? name : `${name} ${i}`, role };
  });
  const turns = count * each;
  const slot = (length - 20) / turns;
  const changes = [];
  for (let t = 0; t < turns; t += 1) {
    const seat = seats[(t * 7) % count];
    const from = 5 + t * slot;
    changes.push({ at: from, seat, on: true }, { at: from + slot * (t % 5 === 0 ? 1.4 : 0.8), seat, on: false });
  }
  changes.sort((a, b) => a.at - b.at);
  const failFrom = length * 0.4, failTo = failFrom + 10;
  const lines = [];
  let last = -1;
  const add = (t, type, xml) => {
    last = Math.max(t, last + 0.001);
    const payload = Buffer.from("\ufeff" + xml(stamp(last)), "utf16le").toString("base64");
    lines.push(JSON.stringify({ t: Math.round(last * 1e6) / 1e6, type, payload }));
  };
  for (const s of seats) add(0, 5, (st) => seatDocument(st, s.id, s.seat, false));
  add(0, 3, (st) => listDocument(st, []));
  const active = [];
  let failed = false;
  for (const change of changes) {
    if (!failed && change.at >= failFrom) {
      for (let t = failFrom; t < failTo; t += 1) add(t, 3, (st) => failureDocument(st));
      failed = true;
    }
    if (change.on) active.push(change.seat); else active.splice(active.indexOf(change.seat), 1);
    const at = change.at >= failFrom && change.at < failTo ? failTo : change.at;
    add(at, 5, (st) => seatDocument(st, change.seat.id, change.seat.seat, change.on));
    add(at, 3, (st) => listDocument(st, active.map((s) => [s.id, s.seat])));
  }
  const recording = join(dir, `meeting-${count}.jsonl`);
  writeFileSync(recording, lines.join("\n") + "\n");
  const names = Object.fromEntries(seats.map((s) => [String(s.id), s.role ? { name: s.name, role: s.role } : { name: s.name }]));
  const namesFile = join(dir, `names-${count}.json`);
  writeFileSync(namesFile, JSON.stringify(names));
  return { recording, namesFile, seats };
}

// In the page: what runs out sideways, lanes without a label, bars out of
// their lanes.
function faults() {
  const found = [];
  const page = document.documentElement;
  if (page.scrollWidth > page.clientWidth + 1) found.push(`the page is ${page.scrollWidth} px wide in ${page.clientWidth}`);
  const lanes = [...document.querySelectorAll(".lanes tbody tr")];
  for (const lane of lanes) {
    const label = lane.querySelector("th");
    const box = label.getBoundingClientRect();
    if (!label.textContent.trim() || box.width < 20 || box.height < 8) found.push(`lane ${lanes.indexOf(lane)} has no label`);
    if (label.scrollWidth > label.clientWidth + 1) found.push(`"${label.textContent}" runs out of its label`);
    const track = lane.querySelector(".track").getBoundingClientRect();
    for (const bar of lane.querySelectorAll(".track b")) {
      const r = bar.getBoundingClientRect();
      if (r.left < track.left - 1 || r.right > track.right + 2 || r.width < 1) {
        found.push(`a bar of "${label.textContent}" is out of its lane`);
        break;
      }
    }
  }
  return found;
}

async function report(browser, count, hours, each) {
  const { recording, namesFile, seats } = meeting(count, hours, each);
  const html = join(dir, `report-${count}.html`);
  execFileSync(options.report, ["--names", namesFile, "-o", html, recording]);
  const json = JSON.parse(execFileSync(options.report, ["--names", namesFile, "--format", "json", recording]));
  const text = readFileSync(html, "utf8");
  check(!/<script|<link|\bsrc=|url\(|@import/i.test(text), `${count} people: the file loads and runs nothing`);
  const page = await browser.newPage();
  const requests = [];
  page.on("request", (request) => { if (!request.url().startsWith("file:")) requests.push(request.url()); });
  for (const [media, width, height] of [["screen", 1280, 800], ["print", 718, 1000]]) {
    const where = `${count} people, ${media} at ${width} px`;
    await page.emulateMediaType(media);
    await page.setViewport({ width, height });
    await page.goto(`file://${html}`);
    const found = await page.evaluate(faults);
    check(found.length === 0, `${where}: nothing runs out sideways, every lane labelled${found.length ? ": " + found.slice(0, 3).join("; ") : ""}`);
    const lanes = await page.$$eval(".lanes tbody th", (ths) => ths.map((th) => th.querySelector(".name").textContent));
    check(lanes.length === count && lanes.every((name, i) => name === json.people[i].name),
          `${where}: a lane for each of the ${count} people, in the totals' order`);
    const bars = await page.$$eval(".lanes .track b", (b) => b.length);
    check(bars === json.interventions.length, `${where}: a bar for each of the ${json.interventions.length} interventions (${bars})`);
    const shaded = await page.$$eval(".lanes tbody tr", (rows) => rows.every((r) => r.querySelector(".track s")));
    check(json.unknown.length === 1 && shaded, `${where}: the unknown time is shaded in every lane`);
    if (media === "screen") await screenshot(page, { path: join(options.screenshots, `report-${count}.png`), fullPage: count <= 10 });
  }
  check(requests.length === 0, `${count} people: no request leaves the file (${requests.join(", ")})`);
  await page.emulateMediaType("print");
  const pdf = await page.pdf({ format: "A4", printBackground: true });
  const pages = (pdf.toString("latin1").match(/\/Type\s*\/Page\b/g) || []).length;
  check(pages >= 1 && (count <= 10 || pages > 2), `${count} people: prints on A4 (${pages} pages)`);
  await page.close();
  check(seats.length === count, `${count} people generated`);
}

run("report.test", options.chromium, async (browser) => {
  await report(browser, 10, 0.5, 3);
  await report(browser, 200, 4, 2);
});

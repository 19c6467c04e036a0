"use strict";
// The board: renders each state from the live feed. Every name goes in as
// text (textContent), never as markup. Every seat fits the screen: the tiles
// take the size their number allows, turn compact when they would be too
// small to read, and beyond that the seats show a page at a time.
// ?view=speakers shows only who is speaking, for a hall.
(() => {
  const status = document.querySelector("[data-status]");
  const statusText = status.querySelector(".status-text");
  const statusDetail = status.querySelector(".status-detail");
  const lastDocument = document.querySelector("[data-last-document]");
  const speakers = document.querySelector("[data-speaking]");
  const nobody = document.querySelector("[data-nobody]");
  const seats = document.querySelector("[data-seats]");
  const noSeats = document.querySelector("[data-no-seats]");
  const seatCount = document.querySelector("[data-seat-count]");
  const pageNote = document.querySelector("[data-page]");
  const view = new URLSearchParams(location.search).get("view");
  if (view === "speakers") document.body.dataset.view = "speakers";

  const kLabels = {
    connecting: "Connecting to the stream…",
    connected: "Live",
    "source failing": "Speaker source failing",
    reconnecting: "Stream lost: reconnecting…",
    offline: "No connection to seatcast-web: retrying…",
  };
  // Tiles: their ratio of width to height, and the least height that shows
  // a tile whole (else compact) and a compact one (else pages).
  const kTileRatio = 1.7;
  const kSmallestTile = 74;
  const kSmallestCompact = 26;
  const kSmallestCompactWidth = 96;
  const kPageSeconds = 8;

  const element = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const showStatus = (key, detail) => {
    status.dataset.status = key;
    statusText.textContent = kLabels[key] || key;
    statusDetail.textContent = detail || "";
  };

  // The speakers fill their panel: the name's size falls as their number
  // grows, and while a long word would not fit its line, until all fit.
  const overflows = () =>
    speakers.scrollHeight > speakers.parentElement.clientHeight ||
    [...speakers.querySelectorAll(".speaker-name")].some((name) => name.scrollWidth > name.clientWidth);
  const fitSpeakers = () => {
    let size = view === "speakers" ? 7 : 3.2;
    speakers.style.setProperty("--speaker-font", `${size}rem`);
    for (let i = 0; i < 40 && overflows() && size > 0.9; i += 1) {
      size *= 0.9;
      speakers.style.setProperty("--speaker-font", `${size}rem`);
    }
  };

  let shownSpeakers = null;
  const showSpeakers = (speaking) => {
    const key = JSON.stringify(speaking);
    if (key === shownSpeakers) return; // the live region speaks only on a change
    shownSpeakers = key;
    const items = (speaking || []).map((speaker) => {
      const item = element("li", "speaker");
      item.dataset.seat = speaker.id;
      item.append(element("span", "speaker-name", speaker.person || speaker.name));
      if (speaker.role) item.append(element("span", "speaker-role", speaker.role));
      item.append(element("span", "speaker-seat",
                          (speaker.person ? speaker.name + " · " : "") + "Seat " + speaker.id));
      return item;
    });
    speakers.replaceChildren(...items);
    nobody.hidden = items.length > 0;
    nobody.textContent = speaking === null ? "Waiting for the active list…" : "Nobody is speaking";
    fitSpeakers();
  };

  const tile = (seat) => {
    const item = element("li", "seat");
    item.dataset.seat = seat.id;
    item.dataset.mic = seat.mic ? "true" : "false";
    item.dataset.confirmed = seat.confirmed === false ? "false" : "true";
    if (seat.person) item.append(element("span", "seat-person", seat.person));
    if (seat.role) item.append(element("span", "seat-role", seat.role));
    // Beside a person's name, the seat's own goes on the identifier's line
    // (compact tiles show it alone).
    item.append(element("span", "seat-name", seat.name),
                element("span", "seat-id", (seat.person ? seat.name + " · " : "") + "Seat " + seat.id));
    const mic = element("span", "mic");
    const text = seat.confirmed === false ? "Not confirmed" : seat.mic ? "Mic on" : "Mic off";
    mic.append(element("span", "mic-dot"), element("span", "mic-text", text));
    item.append(mic);
    if (seat.person) item.title = `${seat.person} (${seat.name})`;
    return item;
  };

  // Lays `count` tiles out in the seats' area: the columns that give the
  // largest tiles; compact when they would be too small to read; and how
  // many fit on a page when even compact ones do not all fit.
  const layout = (count) => {
    const area = seats.getBoundingClientRect();
    const width = area.width;
    const height = Math.max(0, seats.parentElement.getBoundingClientRect().bottom - area.top);
    const gap = count > 40 ? 6 : 12;
    let best = null;
    for (let columns = 1; columns <= Math.max(1, count); columns += 1) {
      const rows = Math.ceil(count / columns);
      const w = (width - (columns - 1) * gap) / columns;
      const h = Math.min((height - (rows - 1) * gap) / rows, w / kTileRatio * 1.6);
      const size = Math.min(w / kTileRatio, h);
      if (!best || size > best.size) best = { columns, rows, w, h, size };
    }
    if (best.h >= kSmallestTile) return { ...best, gap, compact: false, page: count };
    if (best.h >= kSmallestCompact && best.w >= kSmallestCompactWidth) return { ...best, gap, compact: true, page: count };
    // Pages of compact tiles, as many as fit.
    const columns = Math.max(1, Math.floor((width + gap) / (kSmallestCompactWidth + gap)));
    const rows = Math.max(1, Math.floor((height + gap) / (kSmallestCompact + gap)));
    const w = (width - (columns - 1) * gap) / columns;
    const h = (height - (rows - 1) * gap) / rows;
    return { columns, rows, w, h, gap, compact: true, page: columns * rows };
  };

  // A name that does not fit its tile in two lines (a long word, or more
  // words than two lines hold) gets smaller, within reason: names are
  // long only now and then, so few tiles take more than one look.
  const fitNames = (tiles) => {
    const overflows = (name) =>
      name.scrollWidth > name.clientWidth + 1 || name.scrollHeight > name.clientHeight + 1;
    for (const item of tiles) {
      const name = item.querySelector(".seat-person") || item.querySelector(".seat-name");
      let size = 1.35;
      for (let i = 0; i < 6 && overflows(name); i += 1) {
        size *= 0.88;
        name.style.fontSize = `${size}em`;
      }
    }
  };

  let page = 0;
  let lastSeats = [];
  const showSeats = (list) => {
    lastSeats = list;
    document.body.toggleAttribute("data-many", list.length > 24);
    const fit = layout(list.length);
    const pages = Math.max(1, Math.ceil(list.length / fit.page));
    page %= pages;
    const first = page * fit.page;
    const tiles = list.map((seat, i) => {
      const item = tile(seat);
      item.hidden = i < first || i >= first + fit.page;
      return item;
    });
    seats.classList.toggle("compact", fit.compact);
    seats.style.gridTemplateColumns = `repeat(${fit.columns}, ${Math.floor(fit.w)}px)`;
    seats.style.gridAutoRows = `${Math.floor(fit.h)}px`;
    seats.style.setProperty("--tile-gap", `${fit.gap}px`);
    // A whole tile holds a name of two lines, a role, the identifier and
    // the microphone: about 8 lines of the tile's font.
    const font = fit.compact ? Math.min(fit.h * 0.55, fit.w / 7) : fit.h / 8.2;
    seats.style.setProperty("--tile-font", `${Math.max(10, Math.min(font, 28))}px`);
    seats.replaceChildren(...tiles);
    if (!fit.compact) fitNames(tiles.filter((item) => !item.hidden));
    noSeats.hidden = tiles.length > 0;
    seatCount.textContent = tiles.length > 0 ? String(tiles.length) : "";
    pageNote.textContent = pages > 1
      ? `${first + 1}–${Math.min(first + fit.page, list.length)} of ${list.length}` : "";
  };
  setInterval(() => {
    page += 1;
    if (pageNote.textContent) showSeats(lastSeats);
  }, kPageSeconds * 1000);

  const showTime = (stamp) => {
    if (!stamp) {
      lastDocument.textContent = "–";
      lastDocument.removeAttribute("datetime");
      return;
    }
    // The server's local time as it wrote it: 2026-12-15T10:15:05.1234567+01:00.
    lastDocument.dateTime = stamp.replace(/(\.\d{3})\d+/, "$1");
    lastDocument.textContent = stamp.slice(11, 19);
    lastDocument.title = stamp;
  };

  let state = null;
  let linked = false;
  const render = () => {
    if (!linked) showStatus("offline");
    if (!state) return;
    if (linked) showStatus(state.status, state.status === "reconnecting" ? state.detail : "");
    showSpeakers(state.speaking);
    showSeats(state.seats);
    fitSpeakers(); // the seats may have changed the panel's size
    showTime(state.last_document);
  };
  window.addEventListener("resize", () => {
    showSeats(lastSeats);
    fitSpeakers();
  });

  seatcastLive(
    (next) => {
      state = next;
      render();
    },
    (up) => {
      linked = up;
      render();
    });
})();

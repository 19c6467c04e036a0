"use strict";
// The board: renders each state from the live feed. Every name goes in as
// text (textContent), never as markup. Every seat fits the screen, each
// name whole in its tile and all at one size, the largest the seats' number
// allows; when that would fall below what reads from across the room, the
// seats show a page at a time.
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
  // Tiles, in a 1080-line screen's pixels (they scale with the screen's
  // height): the floor of the names' size, which every name reaches or
  // the seats show a page at a time; the largest size; how many seconds a
  // page shows.
  const kNameFloor = 18;
  const kNameLargest = 48;
  const kPageSeconds = 8;
  // The line heights of board.css's names and details.
  const kNameLine = 1.12;
  const kDetailLine = 1.2;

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
    // The name, then one line (or more, where it must wrap) of the
    // microphone, the role and the seat: beside a person's name, the
    // seat's own goes on the identifier's line.
    if (seat.person) item.append(element("span", "seat-person", seat.person));
    item.append(element("span", "seat-name", seat.name));
    const details = element("span", "seat-details");
    const mic = element("span", "mic");
    const text = seat.confirmed === false ? "Not confirmed" : seat.mic ? "Mic on" : "Mic off";
    mic.append(element("span", "mic-dot"), element("span", "mic-text", text));
    details.append(mic);
    if (seat.role) details.append(element("span", "seat-role", seat.role));
    details.append(element("span", "seat-id", (seat.person ? seat.name + " · " : "") + "Seat " + seat.id));
    item.append(details);
    if (seat.person) item.title = `${seat.person} (${seat.name})`;
    return item;
  };
  const titleOf = (item) => item.querySelector(".seat-person") || item.querySelector(".seat-name");
  const detailsOf = (item) => item.querySelector(".seat-details");

  // Each tile's name on one line at 100 px, its longest piece that a line
  // cannot break (a word, or a part of one up to a hyphen), and its details
  // on one line at 100 px.
  const measure = (items) => {
    seats.classList.add("measuring");
    seats.style.setProperty("--name", "100px");
    seats.style.setProperty("--detail", "100px");
    for (const item of items) {
      item.style.removeProperty("--detail");
      item.style.removeProperty("--name");
    }
    const widths = items.map((item) => {
      const title = titleOf(item);
      let word = 0;
      const text = title.firstChild;
      if (text) {
        for (const piece of text.textContent.matchAll(/[^\s-]+-?/g)) {
          const range = document.createRange();
          range.setStart(text, piece.index);
          range.setEnd(text, piece.index + piece[0].length);
          word = Math.max(word, range.getBoundingClientRect().width);
        }
      }
      return { line: title.scrollWidth, word, details: detailsOf(item).scrollWidth };
    });
    seats.classList.remove("measuring");
    return widths;
  };

  // The ring around a speaking tile, in the gap beside it, in px.
  const ringOf = (unit) => Math.max(2, Math.round(4 * unit));

  // A grid of `count` tiles in `columns` columns: each tile's size, the
  // gap and the padding, in px.
  const grid = (count, columns, area, unit) => {
    const gap = Math.max(4, 8 * unit);
    const ring = ringOf(unit);
    const rows = Math.ceil(count / columns);
    // No wider than 4.5 times as high, nor higher than 0.8 times as wide.
    const high = Math.min((area.height - (rows - 1) * gap) / rows, 260 * unit);
    const w = Math.min((area.width - (columns - 1) * gap) / columns, high * 4.5);
    const h = Math.min(high, w * 0.8);
    const pad = Math.max(2, Math.min(12 * unit, h * 0.05));
    const border = Math.max(1, Math.round(2 * unit));
    return { columns, rows, w, h, gap, pad, border, ring,
             text: w - 2 * (pad * 1.3 + border), height: h - 2 * (pad + border) };
  };

  // The largest name size that `fit`'s tiles are likely to hold, from the
  // measured widths: each name within two lines, its details below it at
  // 0.55 of its size (wrapped where they must be).
  const estimate = (fit, widths, largest) => {
    if (fit.text < 16 || fit.height < 16) return 0;
    const holds = (size) => widths.every(({ line, word, details }) => {
      const one = (line * size) / 100 <= fit.text;
      const two = (word * size) / 100 <= fit.text && (line * size) / 100 <= 1.85 * fit.text;
      if (!one && !two) return false;
      const detailLines = Math.max(1, Math.ceil((details * 0.55 * size) / 100 / (fit.text * 0.95)));
      return (one ? 1 : 2) * kNameLine * size + (detailLines * kDetailLine + 0.1) * 0.55 * size <= fit.height;
    });
    let low = 0;
    let high = largest;
    if (holds(high)) return high;
    for (let i = 0; i < 14; i += 1) {
      const middle = (low + high) / 2;
      if (holds(middle)) low = middle;
      else high = middle;
    }
    return low;
  };

  // Applies a grid and the board's sizes to the tiles.
  const apply = (fit, name, detail) => {
    seats.style.gridTemplateColumns = `repeat(${fit.columns}, ${Math.floor(fit.w)}px)`;
    seats.style.gridAutoRows = `${Math.floor(fit.h)}px`;
    seats.style.setProperty("--tile-gap", `${fit.gap}px`);
    seats.style.setProperty("--pad", `${fit.pad}px ${fit.pad * 1.3}px`);
    seats.style.setProperty("--border", `${fit.border}px`);
    seats.style.setProperty("--name", `${name}px`);
    seats.style.setProperty("--detail", `${detail}px`);
    seats.style.setProperty("--ring", `${fit.ring}px`);
  };

  // Whether a tile holds its lines whole: nothing wider than the tile or
  // beyond its padding, and its name within two lines.
  const holdsWhole = (item) => {
    const box = item.getBoundingClientRect();
    const style = getComputedStyle(item);
    const top = box.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop) - 1;
    const bottom = box.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom) + 1;
    const parts = [...item.children].filter((part) => part.getClientRects().length > 0);
    if (parts.length === 0) return true;
    if (parts[0].getBoundingClientRect().top < top) return false;
    if (parts[parts.length - 1].getBoundingClientRect().bottom > bottom) return false;
    if (parts.some((part) => part.scrollWidth > part.clientWidth + 1)) return false;
    const title = titleOf(item);
    return title.getBoundingClientRect().height <= 2 * kNameLine * parseFloat(getComputedStyle(title).fontSize) + 1;
  };

  // The largest name size between `low` and `high` at which every tile of
  // `fit` holds its lines whole, the details at 0.55 of it; 0 when even
  // `low` is too large.
  const largestName = (items, fit, low, high) => {
    const holds = (name) => {
      apply(fit, name, name * 0.55);
      return items.every(holdsWhole);
    };
    if (!holds(low)) return 0;
    for (let i = 0; i < 8 && high - low > 0.25; i += 1) {
      const middle = (low + high) / 2;
      if (holds(middle)) low = middle;
      else high = middle;
    }
    return low;
  };

  // Each tile's details (the microphone, the role, the seat) as large as
  // its tile leaves room for, up to 0.8 of its name: every tile's search in
  // step, so that each step lays the page out once.
  const growDetails = (items, names) => {
    const low = names.map((name) => name * 0.55);
    const high = names.map((name) => name * 0.8);
    for (let i = 0; i < 6; i += 1) {
      items.forEach((item, j) => item.style.setProperty("--detail", `${(low[j] + high[j]) / 2}px`));
      items.forEach((item, j) => {
        if (holdsWhole(item)) low[j] = (low[j] + high[j]) / 2;
        else high[j] = (low[j] + high[j]) / 2;
      });
    }
    items.forEach((item, j) => item.style.setProperty("--detail", `${low[j]}px`));
    return low;
  };

  // Lays `items` out in the seats' area: one name size for the whole
  // board, the largest at which every name is whole in its tile (within two
  // lines), among the grids the seats' number allows; when even the best
  // grid needs names below the floor, a page of as many seats as keep it.
  // The tiles' other lines then take what height is left.
  const layout = (items) => {
    const unit = innerHeight / 1080;
    const floor = kNameFloor * unit;
    const largest = kNameLargest * unit;
    const box = seats.getBoundingClientRect();
    // The seats' room, less the ring of a speaking tile at its edges.
    const ring = ringOf(unit);
    const area = { width: box.width - 2 * ring,
                   height: Math.max(0, seats.parentElement.getBoundingClientRect().bottom - box.top - 2 * ring) };
    if (box.width === 0) {  // the hall view: no seats shown
      return { fit: grid(1, 1, { width: 100, height: 100 }, unit), name: 0, names: items.map(() => 0),
               details: items.map(() => 0), page: items.length };
    }
    const widths = measure(items);
    // A name that not even half the seats' width holds within two lines at
    // the floor (no real name comes near) is sized on its own, smaller,
    // rather than every other name with it.
    const half = area.width / 2;
    const alone = widths.map(({ line, word }) => (word * floor) / 100 > half || (line * floor) / 100 > 1.85 * half);
    const together = alone.every(Boolean) ? items : items.filter((_, i) => !alone[i]);
    const sized = alone.every(Boolean) ? widths : widths.filter((_, i) => !alone[i]);
    const best = (count) => {
      let found = null;
      for (let columns = 1; columns <= count; columns += 1) {
        const fit = grid(count, columns, area, unit);
        fit.size = estimate(fit, sized, largest);
        if (!found || fit.size > found.size) found = fit;
      }
      return found;
    };
    // The most seats a page holds with names at the floor, by the estimate.
    let perPage = items.length;
    if (best(perPage).size < floor) {
      let low = 1;
      let high = items.length;
      while (high - low > 1) {
        const middle = Math.floor((low + high) / 2);
        if (best(middle).size >= floor) low = middle;
        else high = middle;
      }
      perPage = low;
    }
    // Confirmed in the page; fewer seats a page while the page finds the
    // names below the floor.
    let fit = null;
    let name = 0;
    for (let i = 0; i < 12; i += 1) {
      fit = best(perPage);
      const low = Math.max(1, Math.min(floor, fit.size) * 0.8);
      name = largestName(together, fit, low, Math.max(low, Math.min(fit.size * 1.15, largest)));
      if (name >= floor || perPage === 1) break;
      perPage = Math.max(1, Math.floor(perPage * 0.9));
    }
    // A name no tile holds at the floor (a word wider than the screen):
    // as large as it goes.
    for (let i = 1; i <= 20 && name === 0; i += 1) {
      name = largestName(together, fit, Math.max(1, floor * 0.8 ** i), floor);
    }
    apply(fit, name, name * 0.55);
    const names = items.map((item, i) => {
      if (together === items || !alone[i]) return name;
      let size = name;
      for (let step = 0; step < 40 && !holdsWhole(item); step += 1) {
        size *= 0.9;
        item.style.setProperty("--name", `${size}px`);
        item.style.setProperty("--detail", `${size * 0.55}px`);
      }
      return size;
    });
    return { fit, name, names, details: growDetails(items, names), page: perPage };
  };

  // The last layout, kept while the names and the screen stay as they
  // were and every tile still holds its lines whole in it: a microphone
  // that changes needs no new one.
  let fitted = { key: "", layout: null };
  const layoutFor = (items) => {
    const key = JSON.stringify([innerWidth, innerHeight, document.body.hasAttribute("data-many"),
                                items.map((item) => [titleOf(item).textContent, item.querySelector(".seat-role")?.textContent,
                                                     item.querySelector(".seat-id").textContent])]);
    if (key === fitted.key) {
      const { fit, name, names, details } = fitted.layout;
      apply(fit, name, name * 0.55);
      items.forEach((item, i) => {
        if (names[i] !== name) item.style.setProperty("--name", `${names[i]}px`);
        item.style.setProperty("--detail", `${details[i]}px`);
      });
      if (items.every(holdsWhole)) return fitted.layout;
    }
    fitted = { key, layout: layout(items) };
    return fitted.layout;
  };

  let page = 0;
  let lastSeats = [];
  const showSeats = (list) => {
    lastSeats = list;
    document.body.toggleAttribute("data-many", list.length > 24);
    const tiles = list.map(tile);
    seats.replaceChildren(...tiles);
    const fit = tiles.length > 0 ? layoutFor(tiles) : { page: 1 };
    const pages = Math.max(1, Math.ceil(list.length / fit.page));
    page %= pages;
    const first = page * fit.page;
    tiles.forEach((item, i) => {
      item.hidden = i < first || i >= first + fit.page;
    });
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

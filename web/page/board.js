"use strict";
// The board: renders each state from the live feed. Every name goes in as
// text (textContent), never as markup.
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

  const kLabels = {
    connecting: "Connecting to the stream…",
    connected: "Live",
    "source failing": "Speaker source failing",
    reconnecting: "Stream lost: reconnecting…",
    offline: "No connection to seatcast-web: retrying…",
  };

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

  let shownSpeakers = null;
  const showSpeakers = (speaking) => {
    const key = JSON.stringify(speaking);
    if (key === shownSpeakers) return; // the live region speaks only on a change
    shownSpeakers = key;
    const items = (speaking || []).map((speaker) => {
      const item = element("li", "speaker");
      item.dataset.seat = speaker.id;
      item.append(element("span", "speaker-name", speaker.name),
                  element("span", "speaker-seat", "Seat " + speaker.id));
      return item;
    });
    speakers.replaceChildren(...items);
    nobody.hidden = items.length > 0;
    nobody.textContent = speaking === null ? "Waiting for the active list…" : "Nobody is speaking";
  };

  const showSeats = (list) => {
    const tiles = list.map((seat) => {
      const tile = element("li", "seat");
      tile.dataset.seat = seat.id;
      tile.dataset.mic = seat.mic ? "true" : "false";
      const mic = element("span", "mic");
      mic.append(element("span", "mic-dot"), element("span", "mic-text", seat.mic ? "Mic on" : "Mic off"));
      tile.append(element("span", "seat-name", seat.name), element("span", "seat-id", "Seat " + seat.id), mic);
      return tile;
    });
    seats.replaceChildren(...tiles);
    noSeats.hidden = tiles.length > 0;
    seatCount.textContent = tiles.length > 0 ? String(tiles.length) : "";
  };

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
    showTime(state.last_document);
  };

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

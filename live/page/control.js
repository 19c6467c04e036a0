"use strict";
// The control page: the live source's seats as tiles, switched by a click.
// Every name goes in as text (textContent), never as markup. The token
// comes as the URL's fragment (#token=...) or is asked for; it is kept for
// this tab only and taken out of the address bar at once, so that it shows
// in no URL, history entry or server log.
(() => {
  const kTokenKey = "seatcast-control-token";
  const status = document.querySelector("[data-status]");
  const statusText = status.querySelector(".status-text");
  const statusDetail = status.querySelector(".status-detail");
  const seats = document.querySelector("[data-seats]");
  const noSeats = document.querySelector("[data-no-seats]");
  const seatCount = document.querySelector("[data-seat-count]");
  const message = document.querySelector("[data-message]");
  const tokenForm = document.querySelector("[data-token-form]");
  const failButton = document.querySelector("[data-fail]");
  const healButton = document.querySelector("[data-heal]");
  const addForm = document.querySelector("[data-add]");
  const faults = document.querySelector("[data-faults]");
  const faultButtons = document.querySelector("[data-fault-buttons]");

  // The transport faults seatcast-play can show, as a scenario writes them.
  const kFaults = [
    ["Split 3 frames", { fault: "split", frames: 3 }],
    ["Pack 3 frames", { fault: "pack", frames: 3 }],
    ["Close", { fault: "close" }],
    ["Close mid-frame", { fault: "close", midFrame: true }],
    ["Quiet 3 s", { fault: "quiet", seconds: 3 }],
    ["Restart 2 s", { fault: "restart", seconds: 2 }],
    ["Odd length", { fault: "malformed", kind: "odd-length" }],
    ["No byte-order mark", { fault: "malformed", kind: "no-bom" }],
    ["Oversized", { fault: "malformed", kind: "oversized" }],
    ["Unknown type", { fault: "malformed", kind: "unknown-type" }],
  ];

  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.has("token")) {
    sessionStorage.setItem(kTokenKey, fragment.get("token"));
    history.replaceState(null, "", location.pathname + location.search);
  }
  const token = () => sessionStorage.getItem(kTokenKey);

  const element = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const say = (text) => {
    message.textContent = text || "";
    message.hidden = !text;
  };

  const askForToken = () => {
    tokenForm.hidden = false;
    tokenForm.querySelector("input").focus();
  };

  // Sends a change; on success shows the source as it is now.
  const send = async (method, path, body) => {
    if (!token()) {
      askForToken();
      say("The control API needs its token for that.");
      return false;
    }
    const response = await fetch(path, {
      method,
      headers: { Authorization: "Bearer " + token(), "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (response.status === 401) {
      sessionStorage.removeItem(kTokenKey);
      askForToken();
    }
    if (!response.ok) {
      say((await response.text()).trim());
      return false;
    }
    say("");
    show(parse(await response.text()));
    return true;
  };

  // Tiles are kept by seat and updated in place, never rebuilt: the list
  // is read again every second, and a tile made anew each time would drop
  // the keyboard focus and a click that lands while it is replaced.
  const tiles = new Map();
  const newTile = (id) => {
    const tile = element("li", "seat");
    tile.dataset.seat = id;
    tile.tabIndex = 0;
    tile.setAttribute("role", "button");
    const mic = element("span", "mic");
    mic.append(element("span", "mic-dot"), element("span", "mic-text"));
    const remove = element("button", "remove", "×");
    remove.type = "button";
    remove.title = "Remove seat " + id;
    remove.dataset.remove = id;
    // The seat's name with the × beside it, never over it; the speaker's
    // name below; then the microphone and the identifier.
    const head = element("span", "seat-head");
    head.append(element("span", "seat-name"), remove);
    const details = element("span", "seat-details");
    details.append(mic, element("span", "seat-id", "Seat " + id));
    tile.append(head, element("span", "speaker-of"), details);
    return tile;
  };
  const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  // A list may hold a seat more than once (the log warns of it): each
  // record has its tile, keyed by the id and its count so far.
  const keysOf = (list) => {
    const seen = new Map();
    return list.map((speaker) => {
      const id = String(speaker.id);
      const count = (seen.get(id) || 0) + 1;
      seen.set(id, count);
      return id + "#" + count;
    });
  };
  const showSeats = (list) => {
    const keys = keysOf(list);
    const wanted = new Set(keys);
    for (const [key, tile] of tiles) {
      if (wanted.has(key)) continue;
      tile.remove();
      tiles.delete(key);
    }
    list.forEach((speaker, index) => {
      let tile = tiles.get(keys[index]);
      if (!tile) {
        tile = newTile(String(speaker.id));
        tiles.set(keys[index], tile);
      }
      const on = speaker.micOn ? "true" : "false";
      tile.dataset.mic = on;
      tile.setAttribute("aria-pressed", on);
      setText(tile.querySelector(".seat-name"), speaker.seatName);
      setText(tile.querySelector(".speaker-of"), speaker.name);
      setText(tile.querySelector(".mic-text"), speaker.micOn ? "Mic on" : "Mic off");
      // Moved only when out of place, so that a tile that stays keeps focus.
      if (seats.children[index] !== tile) seats.insertBefore(tile, seats.children[index] || null);
    });
    noSeats.hidden = list.length > 0;
    seatCount.textContent = list.length > 0 ? String(list.length) : "";
  };

  const show = (source) => {
    showSeats(source.speakers);
    const failing = source.error !== null && source.error !== undefined;
    status.dataset.status = failing ? "source failing" : "connected";
    statusText.textContent = failing ? "Source failing" : "Live";
    statusDetail.textContent = failing ? source.error : "";
    failButton.hidden = failing;
    healButton.hidden = !failing;
  };

  // Identifiers are 64-bit, more than a JavaScript number holds exactly:
  // they are kept as the text they came as, and sent back as that text.
  const parse = (text) =>
    JSON.parse(text, (key, value, context) =>
      (key === "id" || key === "participantId") && context && typeof context.source === "string"
        ? context.source
        : value);
  const idOf = (text) => (JSON.rawJSON ? JSON.rawJSON(text) : Number(text));

  seats.addEventListener("click", (event) => {
    const remove = event.target.closest("[data-remove]");
    if (remove) {
      send("POST", "/changes", [{ remove: idOf(remove.dataset.remove) }]);
      return;
    }
    const tile = event.target.closest("[data-seat]");
    if (!tile) return;
    send("POST", "/changes", [{ id: idOf(tile.dataset.seat), micOn: tile.dataset.mic !== "true" }]);
  });
  seats.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === " ") && event.target.matches("[data-seat]")) {
      event.preventDefault();
      event.target.click();
    }
  });
  failButton.addEventListener("click", () => {
    const text = prompt("Why does the source fail?", "conference unit not reachable");
    if (text) send("PUT", "/error", { error: text });
  });
  healButton.addEventListener("click", () => send("DELETE", "/error"));
  addForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = new FormData(addForm);
    const added = await send("POST", "/changes", [{
      add: {
        id: Number(form.get("id")),
        name: String(form.get("name") || ""),
        seatName: String(form.get("seatName")),
        prio: false,
        prioOn: false,
        participantId: Number(form.get("participantId") || 0),
        micOn: form.get("micOn") === "on",
      },
    }]);
    if (added) addForm.reset();
  });
  tokenForm.addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(kTokenKey, tokenForm.querySelector("input").value);
    tokenForm.reset();
    tokenForm.hidden = true;
    say("");
  });
  for (const [label, step] of kFaults) {
    const button = element("button", "", label);
    button.type = "button";
    button.addEventListener("click", () => send("POST", "/faults", step));
    faultButtons.append(button);
  }

  // The list and whether the source fails, as they stand, once a second:
  // another feed (a script, a second page) may change them too.
  const refresh = async () => {
    try {
      const [list, state] = await Promise.all([fetch("/speakers"), fetch("/state")]);
      if (list.ok && state.ok) {
        const current = parse(await list.text());
        show({ speakers: current, error: parse(await state.text()).error });
      }
    } catch (error) {
      status.dataset.status = "offline";
      statusText.textContent = "No connection to seatcast: retrying…";
    }
  };
  fetch("/faults").then((response) => { faults.hidden = !response.ok; }, () => {});
  if (!token()) askForToken();
  refresh();
  setInterval(refresh, 1000);
})();

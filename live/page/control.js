"use strict";
// The control page: the live source's seats as tiles, switched by a click.
// Every name goes in as text (textContent), never as markup. The page works
// in a session that the browser keeps in a cookie no script can read: the
// log's link gives one (its code works once), and without one the page asks
// for the token, which it hands to the server for a session and keeps
// nowhere. So the token is in no address, history entry or storage.
(() => {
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
  const clientsPanel = document.querySelector("[data-clients]");
  const clientList = document.querySelector("[data-client-list]");
  const clientCount = document.querySelector("[data-client-count]");
  const noClients = document.querySelector("[data-no-clients]");
  // The clients shown: those connected last, so that a camera that just
  // connected is among them however many there are.
  const kShownClients = 50;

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

  // Identifiers are 64-bit, more than a JavaScript number holds exactly:
  // they are kept as the digits they came as, and sent back as those
  // digits, never as a number.
  class Digits {
    constructor(text) {
      this.text = text;
    }
  }
  const kDigits = /^-?[0-9]+$/;
  const toJson = (value) =>
    JSON.stringify(value, (key, item) =>
      item instanceof Digits ? "\u0000digits:" + item.text : item)
      .replace(/"\\u0000digits:(-?[0-9]+)"/g, "$1");

  // Sends a change, in the page's session; on success shows the source as
  // it is now.
  const send = async (method, path, body) => {
    const response = await fetch(path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : toJson(body),
    });
    if (response.status === 401) {
      askForToken();
      say("The session is over: give the token, or open the link the server's log names.");
      return false;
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

  // Identifiers are read as their digits too, where the browser gives them
  // (a reviver's source text); elsewhere as numbers, exact up to 2^53.
  const parse = (text) =>
    JSON.parse(text, (key, value, context) =>
      (key === "id" || key === "participantId") && context && typeof context.source === "string"
        ? context.source
        : value);
  const idOf = (text) => new Digits(String(text));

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
    const id = String(form.get("id")).trim();
    const participant = String(form.get("participantId") || "0").trim();
    if (!kDigits.test(id) || !kDigits.test(participant)) {
      say("A seat's and a participant's id are whole numbers.");
      return;
    }
    const added = await send("POST", "/changes", [{
      add: {
        id: new Digits(id),
        name: String(form.get("name") || ""),
        seatName: String(form.get("seatName")),
        prio: false,
        prioOn: false,
        participantId: new Digits(participant),
        micOn: form.get("micOn") === "on",
      },
    }]);
    if (added) addForm.reset();
  });
  // The token typed in goes to the server once, for a session; the page
  // keeps nothing of it.
  tokenForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const typed = tokenForm.querySelector("input").value;
    tokenForm.reset();
    const response = await fetch("/session", {
      method: "POST",
      headers: { Authorization: "Bearer " + typed },
    });
    if (!response.ok) {
      say((await response.text()).trim());
      askForToken();
      return;
    }
    tokenForm.hidden = true;
    say("");
  });
  for (const [label, step] of kFaults) {
    const button = element("button", "", label);
    button.type = "button";
    button.addEventListener("click", () => send("POST", "/faults", step));
    faultButtons.append(button);
  }

  // The stream's clients, newest first, each kept by its identifier and
  // updated in place: its address, since when, and how far behind it is.
  const rows = new Map();
  const bytesText = (bytes) => bytes < 1024 ? `${bytes} B`
      : bytes < 1024 * 1024 ? `${(bytes / 1024).toFixed(1)} KiB`
      : `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
  const durationText = (seconds) => seconds < 60 ? `${Math.floor(seconds)} s`
      : seconds < 3600 ? `${Math.floor(seconds / 60)} min`
      : `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
  // What waits for it (the rest of a frame, its socket's queue) and what it
  // has cost the others; "up to date" when nothing.
  const behindOf = (client) => {
    const waiting = client.pending_write_bytes + (client.socket_queue_bytes || 0);
    const parts = [];
    if (client.state === "dropping") parts.push("being dropped");
    if (waiting > 0) parts.push(`${bytesText(waiting)} waiting`);
    if (client.held_others_back_ms > 0) {
      parts.push(`held the others back ${(client.held_others_back_ms / 1000).toFixed(1)} s`);
    }
    return parts;
  };
  const showClients = (page) => {
    const newest = page.clients.slice().reverse();
    const wanted = new Set(newest.map((client) => String(client.id)));
    for (const [id, row] of rows) {
      if (wanted.has(id)) continue;
      row.remove();
      rows.delete(id);
    }
    newest.forEach((client, index) => {
      const id = String(client.id);
      let row = rows.get(id);
      if (!row) {
        row = element("li", "client");
        row.dataset.client = id;
        row.append(element("span", "client-address"), element("span", "client-since"),
                   element("span", "client-behind"));
        rows.set(id, row);
      }
      // The documents' seven fraction digits, cut to the three a Date reads.
      const since = new Date(client.connected_at.replace(/(\.\d{3})\d*/, "$1"));
      const behind = behindOf(client);
      row.dataset.behind = behind.length > 0 ? "true" : "false";
      setText(row.querySelector(".client-address"), `Client ${id}: ${client.address}`);
      setText(row.querySelector(".client-since"),
              `since ${since.toLocaleTimeString()} (${durationText(client.connected_seconds)})`);
      setText(row.querySelector(".client-behind"), behind.length > 0 ? behind.join(", ") : "up to date");
      if (clientList.children[index] !== row) {
        clientList.insertBefore(row, clientList.children[index] || null);
      }
    });
    noClients.hidden = page.count > 0;
    clientCount.textContent = page.count > newest.length ? `${newest.length} of ${page.count}`
        : page.count > 0 ? String(page.count) : "";
  };

  // What the API serves, asked once: the faults are seatcast-play's, and the
  // clients come with the status pages.
  let servesClients = false;
  const learn = async () => {
    const response = await fetch("/api");
    if (!response.ok) return;
    const served = await response.json();
    faults.hidden = !served.routes.some((route) => route.method === "POST" && route.path === "/faults");
    servesClients = served.pages.includes("/clients");
    clientsPanel.hidden = !servesClients;
  };

  // The list, whether the source fails and the clients, as they stand, once
  // a second: another feed (a script, a second page) may change them too.
  const refresh = async () => {
    try {
      const [list, state, clients] = await Promise.all([
        fetch("/speakers"), fetch("/state"),
        servesClients ? fetch(`/clients?limit=${kShownClients}`) : null]);
      if (list.ok && state.ok) {
        const current = parse(await list.text());
        show({ speakers: current, error: parse(await state.text()).error });
      }
      if (clients && clients.ok) showClients(await clients.json());
    } catch (error) {
      status.dataset.status = "offline";
      statusText.textContent = "No connection to seatcast: retrying…";
    }
  };
  fetch("/session")
    .then((response) => response.json())
    .then((session) => {
      if (!session.session) askForToken();
    }, () => {});
  learn().catch(() => {}).finally(() => {
    refresh();
    setInterval(refresh, 1000);
  });
})();

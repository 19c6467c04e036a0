"use strict";
// The lower third: who speaks, nothing when nobody does or while the stream
// is not live (lost, or not yet confirmed after a reconnect). By default the
// speaker who started last (the last of the active list); with ?show=all,
// every speaker in the list's order, each in a box of its own. A person's
// name and role come from the names file, the seat's name beside them.
(() => {
  const box = document.querySelector(".lower-third");
  const template = document.querySelector("[data-card]");
  template.remove();
  const showAll = new URLSearchParams(location.search).get("show") === "all";

  const card = (speaker) => {
    const node = template.cloneNode(true);
    node.querySelector("[data-role]").textContent = speaker.role || "Speaking";
    node.querySelector("[data-current-speaker]").textContent = speaker.person || speaker.name;
    node.querySelector("[data-seat-name]").textContent = speaker.person ? speaker.name : "";
    return node;
  };

  let shown = "";
  const show = (list) => {
    const key = JSON.stringify(list);
    if (key === shown) return;
    shown = key;
    box.dataset.visible = list.length > 0 ? "true" : "false";
    box.dataset.count = list.length > 5 ? "many" : String(list.length);
    const cards = list.map(card);
    // An empty card keeps the hook that says nobody speaks.
    box.replaceChildren(...(cards.length > 0 ? cards : [card({ name: "" })]));
    // Each new name comes in afresh.
    for (const node of cards) node.classList.add("enter");
  };

  let state = null;
  let linked = false;
  const render = () => {
    const speaking = linked && state && state.status === "connected" ? state.speaking || [] : [];
    show(showAll ? speaking : speaking.slice(-1));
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

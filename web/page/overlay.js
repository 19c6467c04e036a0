"use strict";
// The lower third: who speaks, nothing when nobody does or while the stream
// is not live (lost, or not yet confirmed after a reconnect). By default the
// speaker who started last (the last of the active list); with ?show=all,
// every speaker in the list's order, each in a box of its own. A person's
// name and role come from the names file, the seat's name beside them.
//
// A name is never cut on air: one too long for its line at the overlay's
// size gets smaller, down to a floor that still reads on air (36 px in a
// 1080-line frame), then takes a second line, broken between words. Every
// size follows the frame's height. Once a layout is done, the box's
// data-fitted names the frame it was made for.
(() => {
  const box = document.querySelector(".lower-third");
  const template = document.querySelector("[data-card]");
  template.remove();
  const showAll = new URLSearchParams(location.search).get("show") === "all";

  // Sizes in a 1080-line frame's pixels: the name by how many speakers
  // show, the floor, and the room the stack may take above the bottom.
  const kStartSizes = [70, 70, 60, 50, 42, 42];
  const kFloor = 36;
  const kGap = 24;
  const kStackHeight = 0.82;

  const card = (speaker) => {
    const node = template.cloneNode(true);
    node.querySelector("[data-role]").textContent = speaker.role || "Speaking";
    node.querySelector("[data-current-speaker]").textContent = speaker.person || speaker.name;
    node.querySelector("[data-seat-name]").textContent = speaker.person ? speaker.name : "";
    return node;
  };

  // Sets a card's name to the largest size up to `start` at which it fits
  // its line, not below `floor`; below that, two lines at the floor. Only a
  // single word wider than the whole overlay at the floor goes smaller still.
  const fitCard = (node, start, floor, unit) => {
    const name = node.querySelector(".name");
    const fits = () => name.scrollWidth <= name.clientWidth + 0.5;
    const set = (size) => node.style.setProperty("--name", `${size}px`);
    let size = start;
    node.dataset.lines = "1";
    set(size);
    // The box grows with its size, so the ratio by which the line runs
    // over is close to the size that fits; a few steps make up the rest.
    for (let i = 0; i < 16 && !fits() && size > floor; i += 1) {
      size = Math.max(floor, Math.min(size * 0.98, size * name.clientWidth / name.scrollWidth));
      set(size);
    }
    if (fits()) return;
    node.dataset.lines = "2";
    for (let i = 0; i < 40 && !fits() && size > 8 * unit; i += 1) {
      size *= 0.95;
      set(size);
    }
  };

  // Lays the cards out in `columns` columns of the overlay's width, in the
  // list's order down each column.
  const arrange = (cards, columns, unit) => {
    const perColumn = Math.ceil(cards.length / columns);
    const width = (box.clientWidth - (columns - 1) * kGap * unit) / columns;
    const stacks = [];
    for (let i = 0; i < cards.length; i += perColumn) {
      const stack = document.createElement("div");
      stack.className = "column";
      stack.style.maxWidth = `${width}px`;
      stack.append(...cards.slice(i, i + perColumn));
      stacks.push(stack);
    }
    box.replaceChildren(...stacks);
    return stacks;
  };

  // The largest sizes at which every name fits and the stack stays within
  // its height: smaller while a column is too tall, down to the floor, then
  // one more column.
  const layout = (cards) => {
    const unit = innerHeight / 1080;
    document.documentElement.style.setProperty("--u", `${unit}px`);
    const floor = kFloor * unit;
    const room = innerHeight * kStackHeight;
    const first = kStartSizes[Math.min(cards.length, kStartSizes.length - 1)] * unit;
    for (let columns = 1; columns <= Math.max(1, cards.length); columns += 1) {
      const stacks = arrange(cards, columns, unit);
      for (let start = first; ; start = Math.max(floor, start * 0.9)) {
        for (const node of cards) fitCard(node, start, floor, unit);
        if (stacks.every((stack) => stack.offsetHeight <= room) || cards.length === 0) return;
        if (start === floor) break;
      }
    }
  };

  let cards = [];
  const fit = () => {
    layout(cards);
    box.dataset.fitted = `${innerWidth}x${innerHeight}`;
  };

  let shown = "";
  const show = (list) => {
    const key = JSON.stringify(list);
    if (key === shown) return;
    shown = key;
    box.dataset.visible = list.length > 0 ? "true" : "false";
    // An empty card keeps the hook that says nobody speaks.
    cards = list.length > 0 ? list.map(card) : [card({ name: "" })];
    fit();
    // Each new name comes in afresh.
    if (list.length > 0) for (const node of cards) node.classList.add("enter");
  };
  window.addEventListener("resize", fit);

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

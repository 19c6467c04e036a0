"use strict";
// The lower third: the name of whoever speaks, nothing when nobody does or
// while the stream is not live. By default the speaker who started last
// (the last of the active list); with ?show=all, every speaker in the
// list's order.
(() => {
  const box = document.querySelector(".lower-third");
  const name = document.querySelector("[data-current-speaker]");
  const showAll = new URLSearchParams(location.search).get("show") === "all";

  let shown = "";
  const show = (text) => {
    if (text === shown) return;
    shown = text;
    box.dataset.visible = text ? "true" : "false";
    name.textContent = text;
    if (!text) return;
    // Each new name comes in afresh.
    name.classList.remove("enter");
    void name.offsetWidth;
    name.classList.add("enter");
  };

  let state = null;
  let linked = false;
  const render = () => {
    const speaking = linked && state && state.status === "connected" ? state.speaking || [] : [];
    const names = speaking.map((speaker) => speaker.name);
    show(showAll ? names.join("  ·  ") : names.length ? names[names.length - 1] : "");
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

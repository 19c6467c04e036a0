"use strict";
// The live feed from seatcast-web: a WebSocket at /live that sends the whole
// state as JSON at once, then at every change. onState gets each state;
// onLink(true | false) hears whether the feed itself is up. A lost feed is
// opened again after 0.5 s, doubling up to 10 s.
function seatcastLive(onState, onLink) {
  let pause = 500;
  const open = () => {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const socket = new WebSocket(scheme + location.host + "/live");
    socket.onopen = () => {
      pause = 500;
      onLink(true);
    };
    socket.onmessage = (event) => {
      let state;
      try {
        state = JSON.parse(event.data);
      } catch (error) {
        console.error("seatcast: unreadable state", error);
        return;
      }
      onState(state);
    };
    socket.onclose = () => {
      onLink(false);
      setTimeout(open, pause);
      pause = Math.min(pause * 2, 10000);
    };
  };
  open();
}

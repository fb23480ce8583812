// Markwright loader. The proxy puts one <script src=".../__markwright/client.js"> into every
// HTML page it forwards. This script only decides which part of the client the document needs:
// the overlay controller in the top window, the frame bridge inside an iframe. Both are loaded
// from the server that served this loader, whatever the page's own origin is.
(function () {
  "use strict";

  const script = document.currentScript;
  if (!script || !script.src) return;

  const inFrame = window.parent !== window;
  const marker = inFrame ? "data-markwright-bridge" : "data-markwright-controller";
  // A page that loads the loader twice (or a frame whose srcdoc already carries the bridge)
  // gets one copy of the real script.
  if (document.querySelector("script[" + marker + "]")) return;

  const next = document.createElement("script");
  next.src = new URL(inFrame ? "frame.js" : "controller.js", script.src).href;
  next.async = true;
  next.setAttribute(marker, "");
  const route = script.getAttribute("data-markwright-route");
  if (route) next.setAttribute("data-markwright-route", route);
  document.documentElement.appendChild(next);
})();

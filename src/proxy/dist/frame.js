// Markwright frame bridge: runs inside every iframe document that passes through the proxy and
// will do element picking and measuring there on behalf of the top window's overlay, over a
// private MessagePort. Selection inside frames is not wired up yet; for now the bridge only
// makes sure that one copy runs per document, so that the loader and srcdoc injection already
// have their target.
(function () {
  "use strict";

  const RUNNING = Symbol.for("markwright.frame.bridge");
  if (window[RUNNING]) return;
  Object.defineProperty(window, RUNNING, { value: true });
})();

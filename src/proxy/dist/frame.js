// Markwright frame bridge. Runs inside every iframe document that passes through the proxy (or
// whose srcdoc the top window rewrites). The overlay lives in the top window and cannot reach
// into frame documents, which may be cross-origin or sandboxed, so this bridge does the picking,
// capturing and measuring here and talks to the top window over a private MessagePort:
//
//   bridge → parent window   {protocol, type: "ready", documentId}
//   top window → bridge      {protocol, type: "connect", token} + one transferred port
//   on the port, bridge → top:  connected, hover, select, geometry, escape
//   on the port, top → bridge:  state {tool, interceptEscape, watches}, focus {path}
//
// The bridge keeps no request state: each "state" replaces the last and each "connect" replaces
// the connection, so any interleaving of messages leaves it consistent.
(function () {
  "use strict";

  const RUNNING = Symbol.for("markwright.frame.bridge");
  if (window[RUNNING]) return;
  Object.defineProperty(window, RUNNING, { value: true });

  // @embed capture.js

  const GEOMETRY_MS = 100;
  const MAX_SNAPSHOTS = 200;
  const MAX_WATCHES = 500;
  const MAX_PATHS = 200;

  const script = document.currentScript;
  let scriptOrigin = null;
  try {
    if (script && script.src) scriptOrigin = new URL(script.src).origin;
  } catch (_) {
    scriptOrigin = null;
  }
  // An opaque origin ("null") can never match a sender; treat it as no source.
  if (scriptOrigin === "null") scriptOrigin = null;
  const route = (script && script.getAttribute("data-markwright-route")) || null;
  const documentId = randomUUID();

  let port = null;
  let token = "";
  let tool = "browse";
  let interceptEscape = false;
  let dragStart = null;
  /** @type {{id: string, paths: string[]}[]} */
  let watches = [];
  let hoverElement = null;
  let lastGeometry = "";
  let lastHover = "";

  function post(message) {
    if (!port) return;
    message.documentId = documentId;
    message.tool = tool;
    try {
      port.postMessage(message);
    } catch (_) {
      // A closed or broken port: the top window reconnects when it needs to.
    }
  }

  function announce() {
    if (window.parent === window || !scriptOrigin) return;
    try {
      const message = { protocol: FRAME_PROTOCOL, type: "ready", documentId };
      window.parent.postMessage(message, scriptOrigin);
    } catch (_) {
      // The parent went away.
    }
  }

  function nestedFrames() {
    return document.getElementsByTagName("iframe").length;
  }

  /** Resolves a path to an HTML element of this document, or null. */
  function resolvePath(path) {
    try {
      const el = document.querySelector(path);
      return el && el.namespaceURI === HTML_NS ? el : null;
    } catch (_) {
      return null;
    }
  }

  function sendGeometry() {
    if (!port) return;
    if (tool === "element" && hoverElement && hoverElement.isConnected) {
      const rect = rectOf(hoverElement);
      const serialised = JSON.stringify(rect);
      if (serialised !== lastHover) {
        lastHover = serialised;
        post({ type: "hover", rect, viewport: viewportInfo() });
      }
    }
    const boxes = watches.map((watch) => {
      const found = [];
      for (const path of watch.paths) {
        const el = resolvePath(path);
        if (el) found.push(el);
      }
      return { id: watch.id, rect: found.length ? unionRect(found) : null };
    });
    const message = {
      type: "geometry",
      boxes,
      viewport: viewportInfo(),
      nestedFrames: nestedFrames(),
    };
    const serialised = JSON.stringify(message);
    if (serialised === lastGeometry) return;
    lastGeometry = serialised;
    post(message);
  }

  function sendSelection(elements, selectionType, rect) {
    if (!elements.length) return;
    post({
      type: "select",
      selectionType,
      snapshots: elements.slice(0, MAX_SNAPSHOTS).map(captureElement),
      rect,
      viewport: viewportInfo(),
    });
  }

  function isValidState(data) {
    return (
      TOOLS.includes(data.tool) &&
      Array.isArray(data.watches) &&
      data.watches.length <= MAX_WATCHES &&
      data.watches.every(
        (w) =>
          isPlainObject(w) &&
          typeof w.id === "string" &&
          w.id.length < 100 &&
          Array.isArray(w.paths) &&
          w.paths.length <= MAX_PATHS &&
          w.paths.every((p) => isBoundedString(p, 4000)),
      )
    );
  }

  function onPortMessage(event) {
    const data = event.data;
    if (!isPlainObject(data)) return;
    if (data.type === "state") {
      if (!isValidState(data)) return;
      if (data.tool !== tool) {
        dragStart = null;
        hoverElement = null;
        tool = data.tool;
        post({ type: "hover", rect: null, viewport: viewportInfo() });
      }
      interceptEscape = data.interceptEscape === true;
      watches = data.watches.map((w) => ({ id: w.id, paths: w.paths.slice() }));
      lastGeometry = "";
      sendGeometry();
    } else if (data.type === "focus") {
      if (!isBoundedString(data.path, 4000)) return;
      const el = resolvePath(data.path);
      try {
        if (el) el.scrollIntoView({ behavior: "smooth", block: "center" });
      } catch (_) {
        // Nothing to scroll to.
      }
    }
  }

  function onWindowMessage(event) {
    const data = event.data;
    if (
      !scriptOrigin ||
      event.source !== window.parent ||
      window.parent === window ||
      event.origin !== scriptOrigin ||
      !isPlainObject(data) ||
      data.protocol !== FRAME_PROTOCOL ||
      data.type !== "connect" ||
      !isBoundedString(data.token, 100) ||
      !event.ports ||
      event.ports.length !== 1
    ) {
      return;
    }
    if (port) port.close();
    port = event.ports[0];
    token = data.token;
    tool = "browse";
    dragStart = null;
    watches = [];
    lastGeometry = "";
    port.onmessage = onPortMessage;
    post({
      type: "connected",
      token,
      route,
      url: location.href,
      viewport: viewportInfo(),
      nestedFrames: nestedFrames(),
    });
  }

  /** Cancels the event's default action and keeps it from every other listener. */
  function swallow(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  function onPointerMove(event) {
    if (tool === "element") {
      hoverElement = pickTarget(event.target);
      lastHover = "";
      const rect = hoverElement ? rectOf(hoverElement) : null;
      post({ type: "hover", rect, viewport: viewportInfo() });
    } else if (tool === "rectangle" && dragStart) {
      post({
        type: "hover",
        rect: rectFromCorners(dragStart.x, dragStart.y, event.clientX, event.clientY),
        viewport: viewportInfo(),
      });
      swallow(event);
    }
  }

  function onPointerDown(event) {
    if (tool === "browse") return;
    if (tool === "rectangle") {
      dragStart = { x: event.clientX, y: event.clientY };
      try {
        document.documentElement.setPointerCapture(event.pointerId);
      } catch (_) {
        // A synthetic pointer: the drag still ends with its pointerup.
      }
    }
    swallow(event);
  }

  function onPointerUp(event) {
    if (tool === "browse") return;
    if (tool === "rectangle" && dragStart) {
      const rect = rectFromCorners(dragStart.x, dragStart.y, event.clientX, event.clientY);
      dragStart = null;
      sendSelection(rectangleHits(rect), "multi", rect);
      post({ type: "hover", rect: null, viewport: viewportInfo() });
    }
    swallow(event);
  }

  function onClick(event) {
    if (tool === "browse") return;
    swallow(event);
    if (tool !== "element") return;
    const target = pickTarget(event.target);
    if (target && !(target instanceof HTMLIFrameElement)) {
      sendSelection([target], "element", rectOf(target));
    }
  }

  function onKeyDown(event) {
    if (event.key !== "Escape" || (tool === "browse" && !interceptEscape)) return;
    dragStart = null;
    tool = "browse";
    post({ type: "escape" });
    swallow(event);
  }

  function onPointerOut(event) {
    // Only leaving the window has no element on the other side.
    if (event.relatedTarget) return;
    hoverElement = null;
    post({ type: "hover", rect: null, viewport: viewportInfo() });
  }

  const capture = { capture: true };
  window.addEventListener("message", onWindowMessage);
  document.addEventListener("pointermove", onPointerMove, capture);
  document.addEventListener("pointerdown", onPointerDown, capture);
  document.addEventListener("pointerup", onPointerUp, capture);
  document.addEventListener("click", onClick, capture);
  document.addEventListener("keydown", onKeyDown, capture);
  document.addEventListener("scroll", sendGeometry, capture);
  document.addEventListener("pointerout", onPointerOut, capture);
  window.addEventListener("resize", sendGeometry);
  window.addEventListener("pagehide", () => {
    tool = "browse";
    dragStart = null;
    if (port) port.close();
    port = null;
  });
  // Also after a restore from the back-forward cache, where the old port is gone.
  window.addEventListener("pageshow", announce);
  setInterval(sendGeometry, GEOMETRY_MS);
  announce();
})();

// Markwright overlay for the top window of a proxied page.
//
// The developer picks elements (a click) or areas (a drag) on the page, writes a note for each
// and sends the collected plan to the server, which stores it as one task for the coding agent.
// The task's progress comes back over a websocket and is shown on the plan cards and the badge.
//
// Everything is drawn in an open shadow root on #__markwright-root, appended to <html>, so the
// page's styles never reach the overlay and the overlay's never reach the page. State lives in
// one OverlayController; `render` rebuilds the overlay markup from that state on every state
// change, while pointer moves and scrolling only touch the selection layer (`renderSelections`).
(function () {
  "use strict";

  // @embed capture.js

  if (window.parent !== window) return;
  if (document.getElementById(HOST_ID)) return;

  const ASSET_PREFIX = "/__markwright/";
  const ACTION_PATH = ASSET_PREFIX + "action";
  const SOCKET_PATH = ASSET_PREFIX + "ws";
  const STYLESHEET_PATH = ASSET_PREFIX + "client.css";

  const PALETTE = ["#1677ff", "#7c3aed", "#ea7419", "#16a36a", "#db3f83", "#0891b2"];
  const ACCENT = "#1677ff";
  const BADGE_TITLE = {
    open: "Drag to move \u00b7 Click to close",
    closed: "Drag to move \u00b7 Click to open",
  };
  const BOX_KINDS = ["hover", "draft", "multi", "element"];
  const TOOL_TITLES = {
    browse: "Browse",
    element: "Select element",
    rectangle: "Rectangle selection",
  };

  const STATUS_LABELS = {
    planned: "Not sent",
    queued: "Queued",
    claimed: "Claimed",
    inactive: "Paused",
    active: "Active",
    working: "Working\u2026",
    completed: "Completed",
    failed: "Failed",
  };
  const FINAL_STATUSES = ["completed", "failed"];

  const BADGE_POSITION_KEY = "markwright.badge-position";
  const AUTO_EXECUTE_KEY = "markwright.auto-execute";
  const PLAN_KEY_PREFIX = "markwright.plan.v1:";

  const TEXT = {
    cspBlocked:
      "Markwright styling is blocked by this page\u2019s CSP. Frame selection support does not " +
      "change the page\u2019s security policy.",
    stylesFailed:
      "Markwright stylesheet could not load. Check style-src in this page\u2019s CSP and the " +
      "proxy asset endpoint.",
    waiting: "Waiting for Codex",
    connecting: "Connecting to Markwright\u2026",
    submitting: "Submitting visual feedback\u2026",
    submitFailed: "Could not submit visual feedback.",
    claimed: "Codex claimed this task.",
    completed: "Change completed.",
    failed: "The task failed.",
  };

  // Layout of the overlay's fixed parts, in CSS pixels.
  const BADGE = 44;
  const EDGE = 8;
  const TOOLBAR_WIDTH = 48;
  const TOOLBAR_GAP = 10;
  const TOOLBAR_HEIGHT = 190;
  const SIDEBAR_WIDTH = 380;
  const SIDEBAR_EDGE = 16;
  const NARROW = 640;
  const POPOVER_WIDTH = 400;
  const POPOVER_HEIGHT = 116;
  const POPOVER_EDGE = 12;
  const DRAG_THRESHOLD = 5;
  const SUCCESS_MS = 1800;

  /**
   * @typedef {{x: number, y: number, top: number, right: number, bottom: number, left: number,
   *   width: number, height: number}} RectInfo
   * @typedef {{width: number, height: number, scrollX: number, scrollY: number}} ViewportInfo
   * @typedef {{id: string, path: string, documentId: string, url: string, route: (string|null),
   *   viewport: ViewportInfo}} FrameRef
   * @typedef {{tagName: string, id: string, classes: string[],
   *   attributes: Object<string, string>, textContent: string, outerHTML: string,
   *   boundingRect: RectInfo, computedStyles: Object<string, string>, domPath: string,
   *   parentContext: string, viewport: ViewportInfo, frame?: FrameRef}} ElementSnapshot
   * @typedef {{type: string, text: string, imageUrl?: string}} Preview
   * @typedef {{id: string, type: string, elements: Element[], snapshots: ElementSnapshot[],
   *   frame?: FrameRef, pageUrl: string, viewport: ViewportInfo, boundingRect: RectInfo,
   *   note: string, color: string, status: string, preview: Preview,
   *   taskId?: string}} PlanItem
   * @typedef {{frame?: FrameRef, type: string, note: string, elements: ElementSnapshot[],
   *   pageUrl: string, viewport: ViewportInfo}} SelectionPayload
   * @typedef {{note: string, selection: SelectionPayload}} PlanEntry
   * @typedef {{id: string, type: string, prompt: string, elements: PlanEntry[],
   *   pageUrl: string, viewport: ViewportInfo}} ClientMessage
   * @typedef {{type: string, message?: string, data?: any}} HubEvent
   */

  // ---------------------------------------------------------------------------------------------
  // Helpers

  const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

  /** The one way text gets into generated markup. */
  function esc(value) {
    return String(value == null ? "" : value).replace(/[&<>"]/g, (c) => ESCAPES[c]);
  }

  function readStorage(storage, key) {
    try {
      return storage.getItem(key);
    } catch (_) {
      return null;
    }
  }

  function writeStorage(storage, key, value) {
    try {
      storage.setItem(key, value);
    } catch (_) {
      // Full or forbidden storage: the state lives on in memory only.
    }
  }

  /** Only http(s) addresses are followed from stored items. */
  function isWebAddress(value) {
    try {
      return /^https?:$/.test(new URL(value).protocol);
    } catch (_) {
      return false;
    }
  }

  function isSafeColor(value) {
    return typeof value === "string" && /^#[0-9a-f]{3,8}$/i.test(value);
  }

  // ---------------------------------------------------------------------------------------------
  // Placement of the badge, toolbar and composer.

  function clampBadge(x, y) {
    return {
      x: Math.min(Math.max(x, EDGE), window.innerWidth - BADGE - EDGE),
      y: Math.min(Math.max(y, EDGE), window.innerHeight - BADGE - EDGE),
    };
  }

  /** With the toolbar open the badge must leave room for the toolbar below it. */
  function clampOpenBadge(x, y) {
    const p = clampBadge(x, y);
    const lowest = Math.max(EDGE, window.innerHeight - BADGE - TOOLBAR_GAP - TOOLBAR_HEIGHT - EDGE);
    return { x: p.x, y: Math.min(p.y, lowest) };
  }

  function defaultBadge() {
    return clampBadge(window.innerWidth - 64, 16);
  }

  function toolbarPosition(p) {
    return {
      x: Math.min(Math.max(p.x - 2, EDGE), window.innerWidth - TOOLBAR_WIDTH - EDGE),
      y: p.y + BADGE + TOOLBAR_GAP,
    };
  }

  /** Next to the sidebar on wide windows; the stored position is not changed. */
  function dockedBadge(p) {
    if (window.innerWidth <= NARROW) return p;
    return clampBadge(window.innerWidth - SIDEBAR_EDGE - SIDEBAR_WIDTH - TOOLBAR_GAP - BADGE, p.y);
  }

  function popoverPosition(r) {
    const H = window.innerHeight;
    const x = Math.min(
      Math.max(r.left, POPOVER_EDGE),
      window.innerWidth - POPOVER_WIDTH - POPOVER_EDGE,
    );
    let y = r.bottom + 10;
    if (y + POPOVER_HEIGHT > H - POPOVER_EDGE)
      y = Math.max(POPOVER_EDGE, r.top - POPOVER_HEIGHT - 10);
    return { x, y };
  }

  function px(n) {
    return Math.round(n * 100) / 100 + "px";
  }

  // ---------------------------------------------------------------------------------------------
  // Icons: outline drawings on a 24 × 24 grid, stroked in the current text colour.

  const ICON_PATHS = {
    browse:
      '<path d="M8 12.5V5.75a1.5 1.5 0 0 1 3 0V11"/><path d="M11 10.5V4.5a1.5 1.5 0 0 1 3 0v6"/>' +
      '<path d="M14 10.5V6a1.5 1.5 0 0 1 3 0v5"/>' +
      '<path d="M17 9.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-7 7h-.8a6.5 6.5 0 0 1-5.1-2.5L4.3 15' +
      'a1.6 1.6 0 0 1 2.5-2L8 14.5"/>',
    element: '<path d="M5.5 3.5l13 6.6-5.6 1.7-2.6 5.4z"/><path d="M13 12l5 5"/>',
    rectangle: '<rect x="3.5" y="5" width="17" height="14" rx="2.5" stroke-dasharray="3.2 2.6"/>',
    plan:
      '<path d="M9.5 6.5H20M9.5 12H20M9.5 17.5H20"/>' +
      '<path d="M4.5 6.5h.01M4.5 12h.01M4.5 17.5h.01" stroke-width="2.6"/>',
    collapse: '<path d="M6 14.5l6-6 6 6"/>',
    check: '<path d="M5 12.5l4.6 4.5L19 7.5"/>',
  };

  function icon(name) {
    return (
      '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + ICON_PATHS[name] + "</svg>"
    );
  }

  /** Moves the data-mw-style declarations into the style objects (never through markup). */
  function applyInlineStyles(root) {
    for (const el of root.querySelectorAll("[data-mw-style]")) {
      for (const declaration of el.getAttribute("data-mw-style").split(";")) {
        const colon = declaration.indexOf(":");
        if (colon < 1) continue;
        el.style.setProperty(
          declaration.slice(0, colon).trim(),
          declaration.slice(colon + 1).trim(),
        );
      }
      el.removeAttribute("data-mw-style");
    }
  }

  function styleAttr(declarations) {
    return ' data-mw-style="' + esc(declarations.join(";")) + '"';
  }

  // ---------------------------------------------------------------------------------------------
  // Frame registry: the top-window end of the bridge that runs inside iframes (frame.js). It finds
  // every iframe (also inside open shadow roots), connects to its bridge over a private port,
  // tells it the tool and what to measure, and maps what the bridge reports into top-window
  // coordinates.

  const SCAN_MS = 500;
  const RETRY_MS = 500;
  const UNAVAILABLE_MS = 2000;
  const SHADOW_HOP = " >>> ";
  const BRIDGE_PATH = ASSET_PREFIX + "frame.js";
  const LOADER_PATH = ASSET_PREFIX + "client.js";

  const FRAME_TEXT = {
    unavailable:
      ": selection bridge unavailable. Check the sandbox allow-scripts flag, script CSP, and " +
      "whether this HTML passes through Markwright.",
    unsupported: ": rotated, skewed, or perspective frames are not supported yet.",
    nested: ": nested iframe selection is not supported yet.",
  };

  /** The markup with the bridge script added, or unchanged when it already loads the client. */
  function withBridge(markup, iframe) {
    const text = String(markup);
    if (text.includes(LOADER_PATH) || text.includes(BRIDGE_PATH)) return text;
    const script = document.createElement("script");
    script.src = location.origin + BRIDGE_PATH;
    script.setAttribute("data-markwright-bridge", "");
    const route = iframe.getAttribute("data-markwright-route");
    if (route) script.setAttribute("data-markwright-route", route);
    const tag = script.outerHTML;
    const at = text.toLowerCase().lastIndexOf("</body>");
    return at < 0 ? text + tag : text.slice(0, at) + tag + text.slice(at);
  }

  function needsBridge(srcdoc) {
    return !!srcdoc && !srcdoc.includes(ASSET_PREFIX);
  }

  /** Whether a computed style places its box in a way that coordinates cannot be mapped through. */
  function distorts(cs) {
    if (
      cs.scale &&
      cs.scale !== "none" &&
      cs.scale.split(/\s+/).some((part) => parseFloat(part) <= 0)
    ) {
      return true;
    }
    if (cs.perspective && cs.perspective !== "none") return true;
    if (cs.rotate && cs.rotate !== "none" && cs.rotate !== "0deg") return true;
    if (cs.transform && cs.transform !== "none") {
      let m;
      try {
        m = new DOMMatrixReadOnly(cs.transform);
      } catch (_) {
        return true;
      }
      if (!m.is2D || Math.abs(m.b) > 0.00001 || Math.abs(m.c) > 0.00001) return true;
      if (m.a <= 0 || m.d <= 0) return true;
    }
    return false;
  }

  class FrameRegistry {
    /**
     * @param {{select: function(Object): void, hover: function(?RectInfo): void,
     *   escape: function(): void, change: function(): void}} callbacks
     */
    constructor(callbacks) {
      this.callbacks = callbacks;
      /** @type {Map<HTMLIFrameElement, Object>} */
      this.frames = new Map();
      this.observed = new Set();
      this.observer = new MutationObserver((mutations) => this.onMutations(mutations));
      this.tool = "browse";
      this.interceptEscape = false;
      this.watches = [];
      this.hovering = null;
      this.hoverBounds = null;

      this.installSrcdocBridge();
      this.scan();
      window.addEventListener("message", (event) => this.onReady(event));
      // The periodic scan also tells the overlay to re-measure, so boxes follow layout changes
      // of the page (a hot reload, an expanding section) that come without pointer or scroll.
      setInterval(() => {
        this.scan();
        this.callbacks.change();
      }, SCAN_MS);
      window.addEventListener("pagehide", () => {
        for (const record of this.frames.values()) this.reset(record);
      });
    }

    /** Makes iframes filled through srcdoc, which never pass through the proxy, load the bridge. */
    installSrcdocBridge() {
      const proto = HTMLIFrameElement.prototype;
      const platform = Object.getOwnPropertyDescriptor(proto, "srcdoc");
      if (!platform || !platform.get || !platform.set) return;
      this.srcdocSetter = platform.set;
      Object.defineProperty(proto, "srcdoc", {
        configurable: true,
        enumerable: platform.enumerable,
        get: platform.get,
        set(value) {
          platform.set.call(this, withBridge(value, this));
        },
      });
    }

    /** Re-assigns a srcdoc through the patched setter, which adds the bridge and reloads. */
    injectSrcdoc(iframe) {
      const srcdoc = iframe.getAttribute("srcdoc");
      if (this.srcdocSetter && needsBridge(srcdoc)) iframe.srcdoc = srcdoc;
    }

    scan() {
      const found = new Map();
      const roots = new Set();
      const walk = (root, prefix) => {
        roots.add(root);
        // One pass over the root's elements; its iframes are recorded before those of the
        // shadow roots inside it.
        const hosts = [];
        for (const el of root.querySelectorAll("*")) {
          if (el instanceof HTMLIFrameElement) found.set(el, prefix + domPath(el));
          if (el.shadowRoot && el.id !== HOST_ID) hosts.push(el);
        }
        for (const host of hosts) walk(host.shadowRoot, prefix + domPath(host) + SHADOW_HOP);
      };
      walk(document, "");

      if (roots.size !== this.observed.size || [...roots].some((r) => !this.observed.has(r))) {
        this.observer.disconnect();
        for (const root of roots) {
          this.observer.observe(root, {
            childList: true,
            subtree: true,
            attributes: true,
            attributeFilter: ["src", "srcdoc", "sandbox"],
          });
        }
        this.observed = roots;
      }

      for (const [iframe, record] of this.frames) {
        if (found.has(iframe)) continue;
        this.reset(record);
        iframe.removeEventListener("load", record.load);
        this.frames.delete(iframe);
      }

      const now = performance.now();
      for (const [iframe, path] of found) {
        let record = this.frames.get(iframe);
        if (!record) {
          record = this.create(iframe);
          this.frames.set(iframe, record);
          this.injectSrcdoc(iframe);
        }
        record.path = path;
        if (!record.ready && now - record.attempted > RETRY_MS) this.connect(record);
        else if (record.ready) this.sendState(record);
      }
    }

    create(iframe) {
      const srcdoc = iframe.getAttribute("srcdoc");
      const record = {
        element: iframe,
        path: "",
        id: randomUUID(),
        route: null,
        url: srcdoc ? "about:srcdoc" : iframe.src,
        ready: false,
        since: performance.now(),
        attempted: 0,
        generation: 0,
        boxes: new Map(),
        nestedFrames: 0,
        lastState: "",
        load: null,
        port: null,
        token: "",
        documentId: "",
        viewport: null,
      };
      record.load = () => {
        this.reset(record);
        this.connect(record);
      };
      iframe.addEventListener("load", record.load);
      return record;
    }

    onMutations(mutations) {
      for (const m of mutations) {
        if (m.type !== "attributes" || !(m.target instanceof HTMLIFrameElement)) continue;
        const record = this.frames.get(m.target);
        if (record) this.reset(record);
        if (m.attributeName === "srcdoc") this.injectSrcdoc(m.target);
      }
      this.scan();
    }

    /** A bridge announcing itself gets a connection attempt at once. */
    onReady(event) {
      const data = event.data;
      if (
        !isPlainObject(data) ||
        data.protocol !== FRAME_PROTOCOL ||
        data.type !== "ready" ||
        !isBoundedString(data.documentId, 100) ||
        !event.source
      ) {
        return;
      }
      for (const record of this.frames.values()) {
        if (record.element.contentWindow !== event.source) continue;
        if (!record.ready) this.connect(record);
        return;
      }
    }

    reset(record) {
      if (record.port) record.port.close();
      record.port = null;
      record.ready = false;
      record.documentId = "";
      record.generation += 1;
      record.boxes = new Map();
      record.viewport = null;
      record.since = performance.now();
      record.attempted = 0;
      record.lastState = "";
      if (this.hovering === record) {
        this.hovering = null;
        this.hoverBounds = null;
        this.callbacks.hover(null);
      }
    }

    connect(record) {
      const iframe = record.element;
      if (!iframe.isConnected || !iframe.contentWindow) return;
      if (record.port) record.port.close();
      const channel = new MessageChannel();
      const token = randomUUID();
      const generation = record.generation;
      const port = channel.port1;
      record.port = port;
      record.token = token;
      record.attempted = performance.now();
      port.onmessage = (event) => {
        if (!iframe.isConnected || record.generation !== generation || record.port !== port) {
          return;
        }
        this.onPortMessage(record, token, event.data);
      };
      try {
        const message = { protocol: FRAME_PROTOCOL, type: "connect", token };
        iframe.contentWindow.postMessage(message, "*", [channel.port2]);
      } catch (_) {
        // The frame went away between the checks and the post; the next scan retries.
      }
    }

    onPortMessage(record, token, data) {
      if (!isPlainObject(data)) return;
      if (data.type === "connected") {
        if (
          data.token !== token ||
          !isBoundedString(data.documentId, 100) ||
          !isValidViewport(data.viewport) ||
          !isBoundedString(data.url, 8000) ||
          !(data.route === null || isBoundedString(data.route, 8000))
        ) {
          return;
        }
        record.documentId = data.documentId;
        record.url = data.url;
        record.route = data.route;
        record.viewport = data.viewport;
        record.ready = true;
        this.sendState(record);
        this.callbacks.change();
        return;
      }
      if (!record.ready || data.documentId !== record.documentId) return;
      if (data.type === "escape") {
        this.callbacks.escape();
        return;
      }
      if (!isValidViewport(data.viewport)) return;
      record.viewport = data.viewport;
      if (data.type === "hover") {
        if (data.tool !== this.tool || this.tool === "browse") return;
        if (!(data.rect === null || isValidRect(data.rect))) return;
        this.hovering = data.rect ? record : null;
        this.hoverBounds = data.rect;
        this.callbacks.hover(data.rect ? this.project(record, data.rect) : null);
      } else if (data.type === "select") {
        if (!this.isValidSelect(record, data)) return;
        const frame = {
          id: record.id,
          path: record.path,
          documentId: record.documentId,
          url: record.url,
          route: record.route,
          viewport: data.viewport,
        };
        const rect = this.project(record, data.rect);
        if (!rect) return;
        const snapshots = data.snapshots.map((s) => Object.assign(s, { frame }));
        this.callbacks.select({ frame, snapshots, type: data.selectionType, rect });
      } else if (data.type === "geometry") {
        if (!Array.isArray(data.boxes) || data.boxes.length > 500) return;
        const valid = data.boxes.every(
          (b) =>
            isPlainObject(b) &&
            typeof b.id === "string" &&
            b.id.length < 100 &&
            (b.rect === null || isValidRect(b.rect)),
        );
        if (!valid) return;
        record.boxes = new Map(data.boxes.map((b) => [b.id, b.rect]));
        record.nestedFrames =
          Number.isInteger(data.nestedFrames) && data.nestedFrames >= 0 ? data.nestedFrames : 0;
        this.callbacks.change();
      }
    }

    isValidSelect(record, data) {
      const expected = this.tool === "element" ? "element" : "multi";
      return (
        data.tool === this.tool &&
        this.tool !== "browse" &&
        this.supported(record) &&
        isValidRect(data.rect) &&
        data.selectionType === expected &&
        Array.isArray(data.snapshots) &&
        data.snapshots.length >= 1 &&
        data.snapshots.length <= 200 &&
        data.snapshots.every(isValidSnapshot)
      );
    }

    /** Stores the overlay state and tells every connected bridge about it. */
    sync(tool, watches, interceptEscape) {
      this.tool = tool;
      this.watches = watches;
      this.interceptEscape = interceptEscape === true;
      for (const record of this.frames.values()) this.sendState(record);
    }

    sendState(record) {
      if (!record.ready || !record.port) return;
      const watches = this.watches
        .filter((w) => w.frame.path === record.path && w.frame.route === record.route)
        .slice(0, 500)
        .map((w) => ({ id: w.id, paths: w.snapshots.map((s) => s.domPath) }));
      const message = {
        type: "state",
        tool: this.supported(record) ? this.tool : "browse",
        interceptEscape: this.interceptEscape,
        watches,
      };
      const serialised = JSON.stringify(message);
      if (serialised === record.lastState) return;
      record.lastState = serialised;
      record.port.postMessage(message);
    }

    /** False when the frame or an ancestor is rotated, skewed, mirrored or in perspective. */
    supported(record) {
      for (let el = record.element; el; ) {
        if (distorts(getComputedStyle(el))) return false;
        if (el.parentElement) el = el.parentElement;
        else {
          const root = el.getRootNode();
          el = root instanceof ShadowRoot ? root.host : null;
        }
      }
      return true;
    }

    /** Maps a rectangle in the frame's viewport into top-window coordinates, or null. */
    project(record, r) {
      const E = record.element;
      const V = record.viewport;
      if (!V || !this.supported(record) || !E.offsetWidth || !E.offsetHeight) return null;
      if (r.right <= 0 || r.bottom <= 0 || r.left >= V.width || r.top >= V.height) return null;
      const B = E.getBoundingClientRect();
      const cs = getComputedStyle(E);
      const padLeft = parseFloat(cs.paddingLeft) || 0;
      const padRight = parseFloat(cs.paddingRight) || 0;
      const padTop = parseFloat(cs.paddingTop) || 0;
      const padBottom = parseFloat(cs.paddingBottom) || 0;
      const sx = B.width / E.offsetWidth;
      const sy = B.height / E.offsetHeight;
      const ox = B.left + (E.clientLeft + padLeft) * sx;
      const oy = B.top + (E.clientTop + padTop) * sy;
      const cw = E.clientWidth - padLeft - padRight;
      const ch = E.clientHeight - padTop - padBottom;
      const kx = (cw * sx) / V.width;
      const ky = (ch * sy) / V.height;
      const clamp = (v, max) => Math.min(Math.max(v, 0), max);
      return rectFromCorners(
        ox + clamp(r.left, V.width) * kx,
        oy + clamp(r.top, V.height) * ky,
        ox + clamp(r.right, V.width) * kx,
        oy + clamp(r.bottom, V.height) * ky,
      );
    }

    /** The record of a frame reference: by the iframe's id, or by its path after a reload. */
    find(frame) {
      for (const record of this.frames.values()) {
        if (record.id === frame.id || record.path === frame.path) return record;
      }
      return null;
    }

    /** The current box of a watched frame item in top-window coordinates, or null. */
    rect(id, frame) {
      const record = this.find(frame);
      if (!record || !record.ready || record.route !== frame.route) return null;
      const box = record.boxes.get(id);
      return box ? this.project(record, box) : null;
    }

    focus(frame, path) {
      const record = this.find(frame);
      if (!record || !record.ready || record.route !== frame.route || !record.port) return;
      record.element.scrollIntoView({ behavior: "smooth", block: "center" });
      record.port.postMessage({ type: "focus", path });
    }

    hoverRect() {
      if (!this.hovering || !this.hoverBounds) return null;
      return this.project(this.hovering, this.hoverBounds);
    }

    clearHover() {
      if (!this.hovering) return;
      this.hovering = null;
      this.hoverBounds = null;
      this.callbacks.hover(null);
    }

    /** Texts describing frames in which selection cannot work. */
    issues() {
      const now = performance.now();
      const list = [];
      for (const record of this.frames.values()) {
        const label = record.element.getAttribute("title") || record.path;
        if (!this.supported(record)) list.push(label + FRAME_TEXT.unsupported);
        else if (!record.ready && now - record.since > UNAVAILABLE_MS) {
          list.push(label + FRAME_TEXT.unavailable);
        }
        if (record.nestedFrames !== 0) list.push(label + FRAME_TEXT.nested);
      }
      return list;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Stored plan

  function isStoredItem(item) {
    return (
      item !== null &&
      typeof item === "object" &&
      typeof item.id === "string" &&
      typeof item.note === "string" &&
      typeof item.pageUrl === "string" &&
      Array.isArray(item.snapshots) &&
      item.snapshots.length > 0 &&
      item.snapshots.every(
        (s) =>
          s !== null &&
          typeof s === "object" &&
          typeof s.tagName === "string" &&
          typeof s.domPath === "string",
      ) &&
      item.preview !== null &&
      typeof item.preview === "object" &&
      Object.prototype.hasOwnProperty.call(STATUS_LABELS, item.status)
    );
  }

  /** @returns {PlanItem[]} */
  function loadPlan(projectRoot) {
    if (!projectRoot) return [];
    try {
      const stored = JSON.parse(
        readStorage(sessionStorage, PLAN_KEY_PREFIX + projectRoot) || "null",
      );
      if (!stored || !Array.isArray(stored.items)) return [];
      return stored.items.filter(isStoredItem).map((item) => Object.assign(item, { elements: [] }));
    } catch (_) {
      return [];
    }
  }

  function savePlan(projectRoot, plan, last) {
    const items = plan.map((item) => {
      const copy = Object.assign({}, item);
      delete copy.elements;
      return copy;
    });
    const text = JSON.stringify({ items });
    if (last.text === text && last.key === projectRoot) return;
    writeStorage(sessionStorage, PLAN_KEY_PREFIX + projectRoot, text);
    last.text = text;
    last.key = projectRoot;
  }

  function loadBadgePosition() {
    try {
      const p = JSON.parse(readStorage(localStorage, BADGE_POSITION_KEY) || "null");
      if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) return clampBadge(p.x, p.y);
    } catch (_) {
      // Unreadable: fall back to the default corner.
    }
    return defaultBadge();
  }

  function previewOf(elements) {
    const first = elements[0];
    let text = (first.innerText || "").trim().replace(/\s+/g, " ").slice(0, 140);
    if (!text) text = first.getAttribute("aria-label") || "";
    if (!text) text = first.tagName.toLowerCase();
    const image = elements.find((el) => el instanceof HTMLImageElement);
    if (!image) return { type: "text", text };
    return {
      type: elements.length === 1 ? "image" : "mixed",
      text,
      imageUrl: image.currentSrc || image.src,
    };
  }

  // ---------------------------------------------------------------------------------------------
  // The overlay

  class OverlayController {
    constructor() {
      this.styleIssue = "";
      this.tool = "browse";
      /** @type {?PlanItem} */
      this.current = null;
      /** @type {PlanItem[]} */
      this.plan = [];
      this.projectRoot = "";
      this.panel = null;
      this.autoExecute = readStorage(localStorage, AUTO_EXECUTE_KEY) !== "false";
      this.menuOpen = false;
      this.badgePosition = loadBadgePosition();
      this.socket = null;
      this.agentStatus = "inactive";
      this.agentStatusMessage = TEXT.waiting;
      this.badgeSuccess = false;
      this.badgeSuccessTimer = null;
      this.retry = 0;
      this.hoverTarget = null;
      this.dragStart = null;
      this.draftRect = null;
      this.submitting = false;
      this.pagePaused = false;
      this.noticeOpen = false;
      // While the badge is pressed its element must survive: a full redraw waits for the release.
      this.badgeGesture = false;
      this.renderDeferred = false;
      // The selection layer's boxes by identity, each with the values last written to it.
      this.boxElements = new Map();
      // The plan text last written to tab storage, so an unchanged plan is not written again.
      this.storedPlan = {};

      this.host = document.createElement("div");
      this.host.id = HOST_ID;
      document.documentElement.appendChild(this.host);
      this.root = this.host.attachShadow({ mode: "open" });

      this.frames = new FrameRegistry({
        select: (selection) => this.selectFrame(selection),
        hover: () => {
          this.hoverTarget = null;
          this.renderSelections();
        },
        escape: () => this.escape(),
        change: () => this.renderSelections(),
      });

      document.addEventListener("securitypolicyviolation", (e) => {
        const directive = e.effectiveDirective || e.violatedDirective || "";
        if (!/^style-src(-elem|-attr)?$/.test(directive)) return;
        if (!String(e.blockedURI || "").includes(ASSET_PREFIX)) return;
        this.reportStyleIssue(TEXT.cspBlocked);
      });
      this.loadStyles();
      this.connect();
      this.bindPageEvents();
      this.render();
    }

    get activePlanCount() {
      return this.plan.filter((item) => item.status !== "completed").length;
    }

    reportStyleIssue(text) {
      this.styleIssue = text;
      console.warn(text);
      this.renderSelections();
    }

    loadStyles() {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = STYLESHEET_PATH;
      // A sheet blocked by the page's CSP also fails to load; the CSP text says more, so the
      // load failure does not replace it.
      link.addEventListener("error", () => {
        if (this.styleIssue !== TEXT.cspBlocked) this.reportStyleIssue(TEXT.stylesFailed);
      });
      this.root.prepend(link);
    }

    // -- Server link --------------------------------------------------------------------------

    connect() {
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      let socket;
      try {
        socket = new WebSocket(scheme + "//" + location.host + SOCKET_PATH);
      } catch (_) {
        this.scheduleReconnect();
        return;
      }
      this.socket = socket;
      socket.addEventListener("open", () => {
        this.retry = 0;
        this.render();
      });
      socket.addEventListener("close", () => {
        if (this.socket !== socket) return;
        this.render();
        this.scheduleReconnect();
      });
      socket.addEventListener("message", (e) => {
        let event;
        try {
          event = JSON.parse(e.data);
        } catch (_) {
          return;
        }
        if (event && typeof event === "object") this.handleEvent(event);
        this.render();
      });
    }

    /** Retries after 1, 2, 4 and 8 s, then every 10 s, until a connection opens. */
    scheduleReconnect() {
      const delay = Math.min(1000 * 2 ** this.retry, 10000);
      this.retry += 1;
      setTimeout(() => this.connect(), delay);
    }

    socketOpen() {
      return !!this.socket && this.socket.readyState === WebSocket.OPEN;
    }

    /** @param {HubEvent} event */
    handleEvent(event) {
      const data = event.data && typeof event.data === "object" ? event.data : {};
      const message = typeof event.message === "string" ? event.message : "";
      switch (event.type) {
        case "task.snapshot":
          this.applySnapshot(data);
          break;
        case "task.queued":
          this.updateTaskStatus(data.taskId, "queued");
          break;
        case "task.status": {
          const status = typeof data.status === "string" ? data.status : "";
          this.agentStatus = status || "inactive";
          this.agentStatusMessage = message || this.agentStatus;
          this.updateTaskStatus(data.taskId, status || "active");
          break;
        }
        case "task.claimed":
          this.agentStatus = "active";
          this.agentStatusMessage = message || TEXT.claimed;
          this.updateTaskStatus(data.taskId, "claimed");
          break;
        case "task.completed":
          this.agentStatus = "active";
          this.agentStatusMessage = message || TEXT.completed;
          this.updateTaskStatus(data.taskId, "completed");
          this.badgeSuccess = true;
          clearTimeout(this.badgeSuccessTimer);
          this.badgeSuccessTimer = setTimeout(() => {
            this.badgeSuccess = false;
            this.badgeSuccessTimer = null;
            this.render();
          }, SUCCESS_MS);
          break;
        case "task.failed":
          this.agentStatus = "active";
          this.agentStatusMessage = message || TEXT.failed;
          this.updateTaskStatus(data.taskId, "failed");
          break;
        default:
          break;
      }
    }

    applySnapshot(data) {
      const root = typeof data.projectRoot === "string" ? data.projectRoot : "";
      if (root !== this.projectRoot) {
        // Items planned before the first connection join the project's stored plan; a change of
        // project later drops whatever was not sent.
        const kept =
          this.projectRoot === ""
            ? this.plan.filter((item) => !item.taskId && item.status === "planned")
            : [];
        this.projectRoot = root;
        this.plan = loadPlan(root).concat(kept);
        if (kept.length > 0 && this.autoExecute) this.submitPlan();
      }
      if (Array.isArray(data.tasks)) {
        for (const task of data.tasks) {
          if (task && typeof task === "object") this.updateTaskStatus(task.taskId, task.status);
        }
      }
    }

    /** Applies a server-reported status; late or out-of-order reports never undo progress. */
    updateTaskStatus(taskId, status) {
      if (!taskId || typeof taskId !== "string") return;
      if (!Object.prototype.hasOwnProperty.call(STATUS_LABELS, status)) return;
      for (const item of this.plan) {
        if (item.taskId !== taskId) continue;
        if (FINAL_STATUSES.includes(item.status) && !FINAL_STATUSES.includes(status)) continue;
        if (status === "queued" && !["planned", "queued"].includes(item.status)) continue;
        if (status === "claimed" && !["planned", "queued", "claimed"].includes(item.status))
          continue;
        item.status = status;
      }
    }

    // -- Page events --------------------------------------------------------------------------

    bindPageEvents() {
      const capture = { capture: true };
      document.addEventListener("pointermove", (e) => this.onPointerMove(e), capture);
      document.addEventListener("pointerdown", (e) => this.onPointerDown(e), capture);
      document.addEventListener("pointerup", (e) => this.onPointerUp(e), capture);
      document.addEventListener("click", (e) => this.onClick(e), capture);
      document.addEventListener(
        "keydown",
        (e) => {
          if (e.key === "Escape" && !e.isComposing && this.escape()) e.preventDefault();
        },
        capture,
      );
      document.addEventListener("scroll", () => this.renderSelections(), capture);
      window.addEventListener("resize", () => {
        const p = this.badgePosition;
        this.badgePosition = this.menuOpen ? clampOpenBadge(p.x, p.y) : clampBadge(p.x, p.y);
        this.render();
      });
      window.addEventListener("pagehide", () => {
        this.pagePaused = true;
      });
      window.addEventListener("pageshow", (e) => {
        if (!e.persisted) {
          this.pagePaused = false;
          return;
        }
        // Back from the back-forward cache: another page of this tab may have changed the plan.
        this.plan = loadPlan(this.projectRoot);
        this.pagePaused = false;
        this.render();
        if (this.socketOpen()) this.socket.close();
      });
    }

    isOverlayEvent(e) {
      return e.composedPath().includes(this.host);
    }

    onPointerMove(e) {
      if (this.tool === "browse" || this.isOverlayEvent(e)) return;
      if (this.tool === "rectangle") {
        if (!this.dragStart) return;
        this.draftRect = rectFromCorners(this.dragStart.x, this.dragStart.y, e.clientX, e.clientY);
        this.renderSelections();
        e.preventDefault();
        return;
      }
      this.frames.clearHover();
      this.hoverTarget = pickTarget(e.target);
      this.renderSelections();
    }

    onPointerDown(e) {
      if (this.tool !== "rectangle" || this.isOverlayEvent(e)) return;
      this.dragStart = { x: e.clientX, y: e.clientY };
      this.draftRect = rectFromCorners(e.clientX, e.clientY, e.clientX, e.clientY);
      // The drag ends where the pointer is released, also over the overlay or outside the window.
      try {
        document.documentElement.setPointerCapture(e.pointerId);
      } catch (_) {
        // Not capturable (for example a pointer already released): the drag works without.
      }
      e.preventDefault();
      e.stopPropagation();
    }

    onPointerUp(e) {
      if (this.tool !== "rectangle" || !this.dragStart || this.isOverlayEvent(e)) return;
      const rect = rectFromCorners(this.dragStart.x, this.dragStart.y, e.clientX, e.clientY);
      this.dragStart = null;
      this.draftRect = null;
      e.preventDefault();
      e.stopPropagation();
      const hits = rectangleHits(rect);
      if (hits.length > 0) this.select(hits, "multi", rect);
      else this.renderSelections();
    }

    onClick(e) {
      if (this.tool === "browse" || this.isOverlayEvent(e)) return;
      if (this.tool === "rectangle") {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      const target = pickTarget(e.target);
      if (!target || target instanceof HTMLIFrameElement) return;
      e.preventDefault();
      e.stopPropagation();
      this.select([target], "element", rectOf(target));
    }

    // -- Selections and the plan --------------------------------------------------------------

    select(elements, type, rect) {
      this.current = {
        id: randomUUID(),
        type,
        elements,
        snapshots: elements.map(captureElement),
        pageUrl: location.href,
        viewport: viewportInfo(),
        boundingRect: rect,
        note: "",
        color: PALETTE[this.plan.length % PALETTE.length],
        status: "planned",
        preview: previewOf(elements),
      };
      this.hoverTarget = null;
      this.render();
      this.focusComposer();
    }

    selectFrame(selection) {
      const first = selection.snapshots[0];
      this.current = {
        id: randomUUID(),
        type: selection.type,
        elements: [],
        snapshots: selection.snapshots,
        frame: selection.frame,
        pageUrl: location.href,
        viewport: viewportInfo(),
        boundingRect: selection.rect,
        note: "",
        color: PALETTE[this.plan.length % PALETTE.length],
        status: "planned",
        preview: { type: "text", text: first.textContent.slice(0, 140) || first.tagName },
      };
      this.hoverTarget = null;
      this.frames.clearHover();
      this.render();
      this.focusComposer();
    }

    focusComposer() {
      requestAnimationFrame(() => {
        const area = this.root.querySelector("[data-popover] textarea");
        if (area) area.focus({ preventScroll: true });
      });
    }

    addCurrentToPlan() {
      const item = this.current;
      if (!item) return;
      const area = this.root.querySelector("[data-popover] textarea");
      const note = area ? area.value.trim() : "";
      if (!note) {
        if (area) area.focus();
        return;
      }
      item.note = note;
      this.plan.push(item);
      this.current = null;
      if (this.autoExecute) {
        this.submitPlan();
        return;
      }
      this.panel = "plan";
      this.render();
    }

    /** @returns {SelectionPayload} */
    payloadFor(item) {
      const payload = {};
      if (item.frame) payload.frame = item.frame;
      payload.type = item.type;
      payload.note = item.note;
      payload.elements = item.snapshots;
      payload.pageUrl = item.pageUrl;
      payload.viewport = item.viewport;
      return payload;
    }

    /** Sends every "planned" item as one task. */
    async submitPlan() {
      if (!this.projectRoot) {
        // The first snapshot submits these once the server is known.
        this.agentStatusMessage = TEXT.connecting;
        this.render();
        return;
      }
      const items = this.plan.filter((item) => item.status === "planned");
      if (items.length === 0 || this.submitting) return;

      const prompt =
        "Apply this visual feedback plan:\n" +
        items.map((item, n) => n + 1 + ". " + item.note).join("\n");
      const id = randomUUID();
      /** @type {ClientMessage} */
      const body = {
        id,
        type: "plan.submit",
        prompt,
        elements: items.map((item) => ({ note: item.note, selection: this.payloadFor(item) })),
        pageUrl: items[0].pageUrl,
        viewport: items[0].viewport,
      };
      // Marked before the request leaves: the server's "task.queued" may beat the response.
      for (const item of items) {
        item.taskId = id;
        item.status = "queued";
      }
      this.submitting = true;
      this.agentStatusMessage = TEXT.submitting;
      this.render();

      try {
        const response = await fetch(ACTION_PATH, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
        const text = await response.text();
        if (!response.ok) {
          throw new Error(text.trim() || "Request failed (" + response.status + ")");
        }
        let answer = null;
        try {
          answer = JSON.parse(text);
        } catch (_) {
          // A body that is not JSON counts as empty.
        }
        const taskId =
          answer && typeof answer.taskId === "string" && answer.taskId ? answer.taskId : id;
        for (const item of items) item.taskId = taskId;
      } catch (err) {
        for (const item of items) {
          delete item.taskId;
          item.status = "planned";
        }
        this.agentStatusMessage = (err && err.message) || TEXT.submitFailed;
      } finally {
        this.submitting = false;
        this.render();
      }
    }

    escape() {
      if (this.panel || this.tool !== "browse") {
        if (this.panel) this.menuOpen = false;
        this.panel = null;
        this.tool = "browse";
        this.current = null;
        this.hoverTarget = null;
        this.dragStart = null;
        this.draftRect = null;
      } else if (this.current) {
        this.current = null;
      } else if (this.menuOpen) {
        this.menuOpen = false;
      } else {
        return false;
      }
      this.render();
      return true;
    }

    isSamePage(url) {
      const here = location.href;
      if (this.samePageHref !== here) {
        this.samePageHref = here;
        this.samePage = new Map();
      }
      let same = this.samePage.get(url);
      if (same === undefined) {
        same = this.computeSamePage(url);
        this.samePage.set(url, same);
      }
      return same;
    }

    computeSamePage(url) {
      try {
        const u = new URL(url);
        return (
          u.origin === location.origin &&
          u.pathname === location.pathname &&
          u.search === location.search
        );
      } catch (_) {
        return false;
      }
    }

    /** Finds an item's elements again (after a reload, by DOM path and tag name). */
    resolveElements(item) {
      if (item.frame || !this.isSamePage(item.pageUrl)) {
        item.elements = [];
        return item.elements;
      }
      if (item.elements.length > 0 && item.elements.every((el) => el.isConnected))
        return item.elements;
      const found = [];
      for (const snapshot of item.snapshots) {
        let el = null;
        try {
          el = document.querySelector(snapshot.domPath);
        } catch (_) {
          el = null;
        }
        if (el && el.tagName.toLowerCase() === String(snapshot.tagName).toLowerCase())
          found.push(el);
      }
      item.elements = found;
      return found;
    }

    syncFrames() {
      const watches = [];
      for (const item of this.current ? this.plan.concat([this.current]) : this.plan) {
        if (!item.frame || item.status === "completed" || !this.isSamePage(item.pageUrl)) continue;
        watches.push({ id: item.id, frame: item.frame, snapshots: item.snapshots });
      }
      this.frames.sync(
        this.tool,
        watches,
        this.menuOpen || this.panel !== null || this.current !== null,
      );
    }

    /** The box that the composer sits next to, in viewport coordinates. */
    currentBox() {
      const item = this.current;
      if (item.frame) return this.frames.rect(item.id, item.frame) || item.boundingRect;
      const elements = this.resolveElements(item);
      return elements.length > 0 ? unionRect(elements) : item.boundingRect;
    }

    badgeDrawn() {
      return this.panel ? dockedBadge(this.badgePosition) : this.badgePosition;
    }

    // -- Full redraw ----------------------------------------------------------------------------

    render() {
      if (this.badgeGesture) {
        this.renderDeferred = true;
        return;
      }
      this.renderDeferred = false;
      if (!this.pagePaused && this.projectRoot) {
        savePlan(this.projectRoot, this.plan, this.storedPlan);
      }

      // The note being typed survives redraws caused by server events.
      const area = this.root.querySelector("[data-popover] textarea");
      const draft =
        area && this.current && area.dataset.item === this.current.id
          ? {
              value: area.value,
              focused: this.root.activeElement === area,
              start: area.selectionStart,
              end: area.selectionEnd,
            }
          : null;
      const details = this.root.querySelector("[data-frame-status]");
      if (details) this.noticeOpen = details.open;

      for (const child of Array.from(this.root.children)) {
        if (child.localName !== "style" && child.localName !== "link") child.remove();
      }
      const template = document.createElement("template");
      template.innerHTML = this.appHTML();
      const app = template.content.firstElementChild;
      applyInlineStyles(app);
      this.root.append(app);

      if (draft) {
        const fresh = this.root.querySelector("[data-popover] textarea");
        fresh.value = draft.value;
        if (draft.focused) {
          fresh.focus({ preventScroll: true });
          fresh.setSelectionRange(draft.start, draft.end);
        }
      }

      this.bindUI();
      this.syncFrames();
      this.renderSelections();
      if (this.panel) {
        requestAnimationFrame(() => {
          const list = this.root.querySelector(".mw-items");
          if (list) list.scrollTop = list.scrollHeight;
        });
      }
    }

    appHTML() {
      const badge = this.badgeDrawn();
      const bar = toolbarPosition(badge);
      const open = this.menuOpen;
      const count = this.activePlanCount;
      const connected = this.socketOpen();
      const dot = connected ? this.agentStatus : "offline";
      const dotTitle = connected ? this.agentStatusMessage : "Reconnecting";

      let html = `<div class="mw-app"><div class="mw-layer" data-layer></div>`;
      html +=
        `<details class="mw-frame-status" data-frame-status hidden${this.noticeOpen ? " open" : ""}>` +
        `<summary>Markwright frame support</summary>` +
        `<div class="mw-frame-issues" data-frame-issues></div></details>`;

      html +=
        `<button type="button" class="${this.badgeClass()}" data-badge` +
        ` aria-label="${open ? "Close Markwright" : "Open Markwright"}"` +
        ` title="${open ? BADGE_TITLE.open : BADGE_TITLE.closed}"` +
        `${styleAttr([`left:${px(badge.x)}`, `top:${px(badge.y)}`])}>` +
        `${this.badgeContent()}</button>`;

      html +=
        `<div class="mw-toolbar${open ? " open" : ""}" role="toolbar"` +
        ` aria-label="Markwright visual feedback"${open ? "" : ' aria-hidden="true" inert'}` +
        `${styleAttr([`left:${px(bar.x)}`, `top:${px(bar.y)}`])}>`;
      for (const tool of TOOLS) {
        const active = this.tool === tool;
        html +=
          `<button type="button" class="mw-icon${active ? " active" : ""}" data-tool="${tool}"` +
          ` title="${TOOL_TITLES[tool]}" aria-label="${TOOL_TITLES[tool]}" aria-pressed="${active}">` +
          `${icon(tool)}</button>`;
      }
      html += `<span class="mw-divider" aria-hidden="true"></span>`;
      html +=
        `<button type="button" class="mw-icon mw-plan-button${this.panel ? " active" : ""}"` +
        ` data-plan title="Plan" aria-label="Plan">${icon("plan")}` +
        `${count ? `<b>${count}</b>` : ""}</button>`;
      html += `<span class="mw-status ${esc(dot)}" title="${esc(dotTitle)}"></span></div>`;

      if (this.panel === "plan") html += this.panelHTML();
      if (this.current) html += this.popoverHTML();
      return html + "</div>";
    }

    badgeClass() {
      let cls = "mw-badge";
      if (this.menuOpen) cls += " open";
      if (this.badgeSuccess) cls += " success";
      else if (this.agentStatus === "working") cls += " working";
      return cls;
    }

    badgeContent() {
      if (this.badgeSuccess) {
        return `<span class="mw-badge-success" title="Change completed">${icon("check")}</span>`;
      }
      if (this.agentStatus === "working") {
        const title = this.agentStatusMessage || "Codex is working";
        return `<span class="mw-badge-spinner" title="${esc(title)}"></span>`;
      }
      let html;
      if (this.menuOpen) {
        html = `<span class="mw-badge-collapse">${icon("collapse")}</span>`;
      } else {
        const count = this.activePlanCount;
        html = `<span class="mw-badge-tool">${icon(this.tool)}</span>`;
        if (count) html += `<b class="mw-badge-count">${count}</b>`;
      }
      return (
        html +
        `<span class="mw-badge-agent ${esc(this.agentStatus)}"` +
        ` title="${esc(this.agentStatusMessage)}"></span>`
      );
    }

    panelHTML() {
      const plan = this.plan;
      let html = `<aside class="mw-sidebar" aria-label="Plan">`;
      html +=
        `<header class="mw-panel-header"><div class="mw-panel-heading">` +
        `<h2 class="mw-panel-title">Plan${plan.length ? `<b>${plan.length}</b>` : ""}</h2>` +
        `<p class="mw-panel-status">${esc(this.agentStatusMessage)}</p></div>` +
        `<button type="button" class="mw-close" data-close-sidebar aria-label="Close sidebar"` +
        ` title="Close sidebar">\u00d7</button></header>`;

      html +=
        `<label class="mw-auto-execute"><span class="mw-auto-text">` +
        `<strong>Auto execute</strong><span>Run feedback as soon as it is planned</span></span>` +
        `<input type="checkbox" data-auto-execute${this.autoExecute ? " checked" : ""}>` +
        `<i aria-hidden="true"></i></label>`;

      html += `<div class="mw-items">`;
      if (plan.length === 0) {
        html +=
          `<div class="mw-empty"><strong>Your plan is empty</strong>` +
          `<span>Select something on the page, add an instruction, then choose Plan.</span></div>`;
      }
      plan.forEach((item, i) => {
        html += this.cardHTML(item, i);
      });
      html += `</div>`;

      const auto = this.autoExecute;
      const busy = this.submitting;
      html +=
        `<footer class="mw-panel-footer${auto ? " auto" : ""}">` +
        `<button type="button" class="mw-secondary" data-clear` +
        `${plan.length === 0 || busy ? " disabled" : ""}>Clear plan</button>`;
      if (!auto) {
        const none = !plan.some((item) => item.status === "planned");
        html +=
          `<button type="button" class="mw-primary" data-execute-plan${none || busy ? " disabled" : ""}>` +
          `${busy ? "Submitting\u2026" : "Execute now"}</button>`;
      }
      return html + `</footer></aside>`;
    }

    cardHTML(item, i) {
      const snapshots = Array.isArray(item.snapshots) ? item.snapshots : [];
      let kind =
        item.type === "multi"
          ? `Multiple elements (${snapshots.length})`
          : `${String(snapshots[0] ? snapshots[0].tagName : "").toLowerCase()} element`;
      if (item.frame) kind += " \u00b7 " + (item.frame.route || item.frame.path);
      const preview = item.preview || {};
      const number = item.status === "completed" ? "\u2713" : String(i + 1);
      const image = preview.imageUrl
        ? `<img class="mw-item-image" src="${esc(preview.imageUrl)}" alt="">`
        : "";
      return (
        `<article class="mw-item ${esc(item.status)}" data-focus="${i}">` +
        `<i${styleAttr([`background:${PALETTE[i % PALETTE.length]}`])}>${number}</i>` +
        `<div class="mw-item-body">` +
        `<strong class="mw-item-title">${esc(preview.text || "Selection")}</strong>` +
        `<span class="mw-item-type">${esc(kind)}</span>` +
        `<span class="mw-task-state">${esc(STATUS_LABELS[item.status])}</span>` +
        `<p class="mw-item-note">${esc(item.note)}</p>${image}</div>` +
        `<button type="button" class="mw-close" data-remove="${i}" aria-label="Remove item"` +
        ` title="Remove item">\u00d7</button></article>`
      );
    }

    popoverHTML() {
      const pos = popoverPosition(this.currentBox());
      return (
        `<div class="mw-popover" data-popover${styleAttr([`left:${px(pos.x)}`, `top:${px(pos.y)}`])}>` +
        `<button type="button" class="mw-close" data-close-popover aria-label="Cancel"` +
        ` title="Cancel">\u00d7</button>` +
        `<textarea maxlength="2000" placeholder="Add a note or instruction..." aria-label="Note"` +
        ` data-item="${esc(this.current.id)}"></textarea>` +
        `<div class="mw-popover-footer"><span class="mw-hint">\u2318/Ctrl + Enter</span>` +
        `<button type="button" class="mw-primary" data-add-plan>Plan</button></div></div>`
      );
    }

    // -- Selection layer ----------------------------------------------------------------------

    renderSelections() {
      const layer = this.root.querySelector("[data-layer]");
      if (!layer) return;
      const boxes = [];
      if (this.tool === "element" && this.hoverTarget && this.hoverTarget.isConnected) {
        boxes.push({ key: "hover", rect: rectOf(this.hoverTarget), color: ACCENT, kind: "hover" });
      }
      const frameHover = this.frames.hoverRect();
      if (frameHover && this.tool !== "browse") {
        boxes.push({
          key: "frame-hover",
          rect: frameHover,
          color: ACCENT,
          kind: this.tool === "rectangle" ? "draft" : "hover",
        });
      }
      this.plan.forEach((item, i) => {
        if (item.status === "completed" || !this.isSamePage(item.pageUrl)) return;
        const rect = this.itemBox(item);
        if (rect)
          boxes.push({
            key: item.id,
            rect,
            color: PALETTE[i % PALETTE.length],
            kind: item.type,
            number: i + 1,
          });
      });
      if (this.current) {
        const rect = this.itemBox(this.current);
        const color = isSafeColor(this.current.color) ? this.current.color : ACCENT;
        if (rect) boxes.push({ key: "current", rect, color, kind: this.current.type });
      }
      if (this.draftRect) {
        boxes.push({ key: "draft", rect: this.draftRect, color: ACCENT, kind: "draft" });
      }

      // Boxes are kept per identity (hover, draft, plan item, current item), so a box never
      // moves over to another item, and only values that changed are written.
      const keep = new Set(boxes.map((box) => box.key));
      for (const [key, drawn] of this.boxElements) {
        if (!keep.has(key) || drawn.el.parentNode !== layer) {
          drawn.el.remove();
          this.boxElements.delete(key);
        }
      }
      let prev = null;
      for (const box of boxes) {
        let drawn = this.boxElements.get(box.key);
        if (!drawn) {
          drawn = { el: document.createElement("div"), last: {} };
          this.boxElements.set(box.key, drawn);
        }
        const { el, last } = drawn;
        const want = prev ? prev.nextSibling : layer.firstChild;
        if (want !== el) layer.insertBefore(el, want);
        prev = el;
        const cls = "mw-box " + (BOX_KINDS.includes(box.kind) ? box.kind : "element");
        if (last.cls !== cls) el.className = last.cls = cls;
        const set = (name, value) => {
          if (last[name] === value) return;
          last[name] = value;
          el.style.setProperty(name, value);
        };
        set("left", px(box.rect.left));
        set("top", px(box.rect.top));
        set("width", px(box.rect.width));
        set("height", px(box.rect.height));
        set("border-color", box.color);
        set("--color", box.color);
        let number = el.firstElementChild;
        if (box.number === undefined) {
          if (number) number.remove();
        } else {
          if (!number) {
            number = document.createElement("i");
            el.append(number);
          }
          if (last.numberColor !== box.color) {
            last.numberColor = box.color;
            number.style.setProperty("background", box.color);
          }
          const text = String(box.number);
          if (number.textContent !== text) number.textContent = text;
        }
      }

      if (this.current && this.current.frame) {
        const rect = this.frames.rect(this.current.id, this.current.frame);
        const popover = this.root.querySelector("[data-popover]");
        if (rect && popover) {
          const pos = popoverPosition(rect);
          popover.style.setProperty("left", px(pos.x));
          popover.style.setProperty("top", px(pos.y));
        }
      }

      const issues = [];
      if (this.styleIssue) issues.push(this.styleIssue);
      if (this.tool !== "browse") issues.push(...this.frames.issues());
      const notice = this.root.querySelector("[data-frame-status]");
      const list = this.root.querySelector("[data-frame-issues]");
      if (notice && list) {
        notice.hidden = issues.length === 0;
        list.textContent = issues.join(" ");
      }
    }

    itemBox(item) {
      if (item.frame) return this.frames.rect(item.id, item.frame);
      const elements = this.resolveElements(item);
      return elements.length > 0 ? unionRect(elements) : null;
    }

    // -- Controls -----------------------------------------------------------------------------

    bindUI() {
      const $ = (selector) => this.root.querySelector(selector);
      this.bindBadge($("[data-badge]"), $(".mw-toolbar"));

      for (const button of this.root.querySelectorAll("[data-tool]")) {
        button.addEventListener("click", () => {
          this.tool = button.getAttribute("data-tool");
          this.current = null;
          this.hoverTarget = null;
          this.dragStart = null;
          this.draftRect = null;
          this.render();
        });
      }
      $("[data-plan]").addEventListener("click", () => {
        this.panel = this.panel ? null : "plan";
        this.render();
      });

      const popover = $("[data-popover]");
      if (popover) {
        $("[data-add-plan]").addEventListener("click", () => this.addCurrentToPlan());
        $("[data-close-popover]").addEventListener("click", () => {
          this.current = null;
          this.render();
        });
        popover.querySelector("textarea").addEventListener("keydown", (e) => {
          if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
            e.preventDefault();
            this.addCurrentToPlan();
          }
        });
      }

      const sidebar = $(".mw-sidebar");
      if (!sidebar) return;
      $("[data-close-sidebar]").addEventListener("click", () => {
        this.panel = null;
        this.render();
      });
      $("[data-clear]").addEventListener("click", () => {
        this.plan = [];
        this.render();
      });
      const execute = $("[data-execute-plan]");
      if (execute) execute.addEventListener("click", () => this.submitPlan());
      const auto = $("[data-auto-execute]");
      auto.addEventListener("change", () => {
        this.autoExecute = auto.checked;
        writeStorage(localStorage, AUTO_EXECUTE_KEY, String(this.autoExecute));
        if (this.autoExecute && this.plan.some((item) => item.status === "planned"))
          this.submitPlan();
        else this.render();
      });
      for (const card of sidebar.querySelectorAll("[data-focus]")) {
        card.addEventListener("click", (e) => {
          const index = Number(card.getAttribute("data-focus"));
          const remove = e.target.closest("[data-remove]");
          if (remove) {
            this.plan.splice(index, 1);
            this.render();
            return;
          }
          if (e.target.closest("button")) return;
          this.focusItem(this.plan[index], card);
        });
      }
    }

    focusItem(item, card) {
      if (!item) return;
      if (!this.isSamePage(item.pageUrl)) {
        if (isWebAddress(item.pageUrl)) location.href = item.pageUrl;
        return;
      }
      if (item.frame) {
        this.frames.focus(item.frame, item.snapshots[0].domPath);
      } else {
        const elements = this.resolveElements(item);
        if (elements.length > 0)
          elements[0].scrollIntoView({ behavior: "smooth", block: "center" });
      }
      card.classList.remove("flash");
      void card.offsetWidth; // restart the highlight when clicked again
      card.classList.add("flash");
    }

    /** The badge is dragged to move it and clicked to open or close the toolbar. */
    bindBadge(badge, toolbar) {
      let gesture = null;
      const place = () => {
        const drawn = this.badgeDrawn();
        const bar = toolbarPosition(drawn);
        badge.style.setProperty("left", px(drawn.x));
        badge.style.setProperty("top", px(drawn.y));
        toolbar.style.setProperty("left", px(bar.x));
        toolbar.style.setProperty("top", px(bar.y));
      };
      const store = () => {
        writeStorage(localStorage, BADGE_POSITION_KEY, JSON.stringify(this.badgePosition));
      };
      const toggle = () => {
        this.menuOpen = !this.menuOpen;
        const open = this.menuOpen;
        if (open) this.badgePosition = clampOpenBadge(this.badgePosition.x, this.badgePosition.y);
        place();
        badge.className = this.badgeClass();
        badge.innerHTML = this.badgeContent();
        badge.setAttribute("aria-label", open ? "Close Markwright" : "Open Markwright");
        badge.setAttribute("title", open ? BADGE_TITLE.open : BADGE_TITLE.closed);
        toolbar.classList.toggle("open", open);
        toolbar.inert = !open;
        if (open) toolbar.removeAttribute("aria-hidden");
        else toolbar.setAttribute("aria-hidden", "true");
        this.syncFrames();
        store();
      };

      badge.addEventListener("pointerdown", (e) => {
        if (e.button !== 0) return;
        const drawn = this.badgeDrawn();
        gesture = {
          pointerId: e.pointerId,
          x: e.clientX,
          y: e.clientY,
          origin: drawn,
          drag: false,
        };
        this.badgeGesture = true;
        badge.setPointerCapture(e.pointerId);
        badge.classList.add("dragging");
        e.preventDefault();
      });
      badge.addEventListener("pointermove", (e) => {
        if (!gesture || e.pointerId !== gesture.pointerId) return;
        const dx = e.clientX - gesture.x;
        const dy = e.clientY - gesture.y;
        if (!gesture.drag && Math.abs(dx) + Math.abs(dy) > DRAG_THRESHOLD) gesture.drag = true;
        if (!gesture.drag) return;
        if (this.panel) {
          this.panel = null;
          const sidebar = this.root.querySelector(".mw-sidebar");
          if (sidebar) sidebar.remove();
          const planButton = this.root.querySelector("[data-plan]");
          if (planButton) planButton.classList.remove("active");
        }
        const x = gesture.origin.x + dx;
        const y = gesture.origin.y + dy;
        this.badgePosition = this.menuOpen ? clampOpenBadge(x, y) : clampBadge(x, y);
        place();
      });
      badge.addEventListener("pointerup", (e) => {
        if (!gesture || e.pointerId !== gesture.pointerId) return;
        const wasDrag = gesture.drag;
        gesture = null;
        this.badgeGesture = false;
        badge.classList.remove("dragging");
        store();
        if (!wasDrag) toggle();
        if (this.renderDeferred) this.render();
      });
      // A cancelled gesture, or a capture lost without a release, ends the gesture as it is.
      const abandon = (e) => {
        if (!gesture || e.pointerId !== gesture.pointerId) return;
        gesture = null;
        this.badgeGesture = false;
        badge.classList.remove("dragging");
        if (this.renderDeferred) this.render();
      };
      badge.addEventListener("pointercancel", abandon);
      badge.addEventListener("lostpointercapture", abandon);
      // Keyboard activation has no pointer gesture; it toggles like a click.
      badge.addEventListener("click", (e) => {
        if (e.detail === 0) toggle();
      });
    }
  }

  new OverlayController();
})();

// Routines shared by the overlay of the top window (controller.js) and the frame bridge that runs
// inside iframes (frame.js): picking, capture and measuring, and the checks that a window applies
// to what another window sends it. The build puts this text into both scripts where they say
// "@embed capture.js", inside their own function scope, so the two produce records of the same
// form with the same constants and nothing here becomes a global of the page.

  const HOST_ID = "__markwright-root";
  const HOST_SELECTOR = "#" + HOST_ID;
  const HTML_NS = "http://www.w3.org/1999/xhtml";
  const FRAME_PROTOCOL = "markwright.frame.v1";
  const TOOLS = ["browse", "element", "rectangle"];

  const RECTANGLE_TARGETS =
    "article,section,p,h1,h2,h3,h4,h5,h6,img,figure,table,blockquote,li,button,a,input," +
    "textarea,select,label,nav,header,footer,main,form";
  const CAPTURED_STYLES = [
    "display",
    "position",
    "width",
    "height",
    "margin",
    "padding",
    "gap",
    "color",
    "background",
    "font-family",
    "font-size",
    "font-weight",
    "line-height",
    "text-align",
    "border",
    "border-radius",
    "flex",
    "align-items",
    "justify-content",
    "grid-template-columns",
  ];

  function randomUUID() {
    if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
    // Pages opened over plain HTTP on a LAN address are no secure context: no randomUUID.
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return (
      h.slice(0, 8) +
      "-" +
      h.slice(8, 12) +
      "-" +
      h.slice(12, 16) +
      "-" +
      h.slice(16, 20) +
      "-" +
      h.slice(20)
    );
  }

  // ---------------------------------------------------------------------------------------------
  // Picking and capture

  /** @returns {RectInfo} */
  function rectOf(el) {
    const r = el.getBoundingClientRect();
    return {
      x: r.x,
      y: r.y,
      top: r.top,
      right: r.right,
      bottom: r.bottom,
      left: r.left,
      width: r.width,
      height: r.height,
    };
  }

  /** @returns {RectInfo} a normalised rectangle, whatever the drag direction. */
  function rectFromCorners(x1, y1, x2, y2) {
    const left = Math.min(x1, x2);
    const top = Math.min(y1, y2);
    const right = Math.max(x1, x2);
    const bottom = Math.max(y1, y2);
    return { x: left, y: top, top, right, bottom, left, width: right - left, height: bottom - top };
  }

  /** @returns {ViewportInfo} */
  function viewportInfo() {
    return {
      width: window.innerWidth,
      height: window.innerHeight,
      scrollX: window.scrollX,
      scrollY: window.scrollY,
    };
  }

  function isVisible(el) {
    const r = el.getBoundingClientRect();
    if (r.width <= 1 || r.height <= 1) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== "hidden" && cs.display !== "none";
  }

  function inOverlay(el) {
    return el.closest(HOST_SELECTOR) !== null;
  }

  /** The element that the "element" tool takes for an event target, or null. */
  function pickTarget(node) {
    if (!(node instanceof Element) || inOverlay(node)) return null;
    for (let el = node; el; el = el.parentElement) {
      if (el === document.body || el === document.documentElement) return null;
      if (el.namespaceURI === HTML_NS && isVisible(el)) return el;
    }
    return null;
  }

  /**
   * The innermost visible target elements of which the rectangle covers at least 30% (of the
   * element's own area, so a small drag inside a big section does not take the section).
   */
  function rectangleHits(r) {
    if (r.width < 4 || r.height < 4) return [];
    const candidates = [];
    for (const el of document.querySelectorAll(RECTANGLE_TARGETS)) {
      // Most targets lie outside the rectangle: rule them out before the costlier checks.
      const e = el.getBoundingClientRect();
      const apart = e.right <= r.left || e.left >= r.right || e.bottom <= r.top || e.top >= r.bottom;
      if (apart) continue;
      if (inOverlay(el) || !isVisible(el)) continue;
      const overlap =
        Math.max(0, Math.min(r.right, e.right) - Math.max(r.left, e.left)) *
        Math.max(0, Math.min(r.bottom, e.bottom) - Math.max(r.top, e.top));
      if (overlap / Math.max(1, e.width * e.height) >= 0.3) candidates.push(el);
    }
    // In document order a candidate's descendants follow it directly, so a candidate contains
    // another one exactly when it contains the next.
    return candidates.filter(
      (el, i) => !(i + 1 < candidates.length && el.contains(candidates[i + 1])),
    );
  }

  /** A CSS selector path for the element, from the nearest ancestor with an id or below body. */
  function domPath(el) {
    const steps = [];
    for (let cur = el; cur && cur !== document.body; cur = cur.parentElement) {
      let step = cur.tagName.toLowerCase();
      if (cur.id) {
        steps.unshift(step + "#" + CSS.escape(cur.id));
        break;
      }
      const parent = cur.parentElement;
      if (parent) {
        const same = Array.prototype.filter.call(parent.children, (c) => c.tagName === cur.tagName);
        if (same.length > 1) step += ":nth-of-type(" + (same.indexOf(cur) + 1) + ")";
      }
      steps.unshift(step);
    }
    return steps.join(" > ");
  }

  /** @returns {ElementSnapshot} */
  function captureElement(el) {
    // Null prototypes: an attribute called __proto__ must stay an ordinary member.
    const attributes = Object.create(null);
    for (const a of el.attributes) attributes[a.name] = a.value;
    const cs = getComputedStyle(el);
    const computedStyles = Object.create(null);
    for (const p of CAPTURED_STYLES) computedStyles[p] = cs.getPropertyValue(p) || "";
    const parent = el.parentElement;
    return {
      tagName: el.tagName.toLowerCase(),
      id: el.id || "",
      classes: Array.from(el.classList),
      attributes,
      textContent: (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 1000),
      outerHTML: el.outerHTML.slice(0, 8000),
      boundingRect: rectOf(el),
      computedStyles,
      domPath: domPath(el),
      parentContext: parent ? parent.outerHTML.slice(0, 5000) : "",
      viewport: viewportInfo(),
    };
  }

  /** @returns {RectInfo} the box around all the elements (never called with none). */
  function unionRect(elements) {
    if (elements.length === 1) return rectOf(elements[0]);
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    for (const el of elements) {
      const r = el.getBoundingClientRect();
      left = Math.min(left, r.left);
      top = Math.min(top, r.top);
      right = Math.max(right, r.right);
      bottom = Math.max(bottom, r.bottom);
    }
    return rectFromCorners(left, top, right, bottom);
  }

  // ---------------------------------------------------------------------------------------------
  // Checks on data from another window. Everything a bridge or the top window receives passes
  // these before it is used; what fails is dropped.

  const LIMIT = 10_000_000;

  function isBoundedString(value, max) {
    return typeof value === "string" && value.length <= max;
  }

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function isCoordinate(value) {
    return typeof value === "number" && Number.isFinite(value) && Math.abs(value) < LIMIT;
  }

  function isValidViewport(v) {
    return (
      isPlainObject(v) &&
      isCoordinate(v.width) &&
      isCoordinate(v.height) &&
      isCoordinate(v.scrollX) &&
      isCoordinate(v.scrollY) &&
      v.width > 0 &&
      v.height > 0
    );
  }

  const RECT_MEMBERS = ["x", "y", "top", "right", "bottom", "left", "width", "height"];

  function isValidRect(r) {
    return (
      isPlainObject(r) &&
      RECT_MEMBERS.every((m) => isCoordinate(r[m])) &&
      r.width >= 0 &&
      r.height >= 0 &&
      Math.abs(r.right - r.left - r.width) < 1 &&
      Math.abs(r.bottom - r.top - r.height) < 1
    );
  }

  function isStringMap(value) {
    if (!isPlainObject(value)) return false;
    const keys = Object.keys(value);
    return (
      keys.length <= 200 &&
      keys.every((k) => k.length <= 200 && isBoundedString(value[k], 8000))
    );
  }

  const TAG_NAME = /^[a-z][a-z0-9-]*$/i;

  function isValidSnapshot(s) {
    return (
      isPlainObject(s) &&
      isBoundedString(s.tagName, 100) &&
      TAG_NAME.test(s.tagName) &&
      isBoundedString(s.id, 1000) &&
      isBoundedString(s.domPath, 4000) &&
      isBoundedString(s.textContent, 1000) &&
      isBoundedString(s.outerHTML, 8000) &&
      isBoundedString(s.parentContext, 5000) &&
      Array.isArray(s.classes) &&
      s.classes.length <= 200 &&
      s.classes.every((c) => isBoundedString(c, 1000)) &&
      isStringMap(s.attributes) &&
      isStringMap(s.computedStyles) &&
      isValidRect(s.boundingRect) &&
      isValidViewport(s.viewport)
    );
  }

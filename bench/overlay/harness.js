// Measuring side of the overlay benchmark, added to every page before its own scripts run.
// It only dispatches ordinary DOM events and reads the clock: the overlay is measured from
// outside, through the listeners that it registers on the document.
(function () {
  "use strict";

  const HOST_ID = "__markwright-root";
  // The overlay's rectangle targets, for the bare geometry scan used as a reference.
  const RECTANGLE_TARGETS =
    "article,section,p,h1,h2,h3,h4,h5,h6,img,figure,table,blockquote,li,button,a,input," +
    "textarea,select,label,nav,header,footer,main,form";

  /** Brings style and layout of the whole document, shadow trees included, up to date. */
  function flush() {
    return document.body.offsetWidth;
  }

  /** Resolves after the next frame has been produced, so every sample starts on a clean frame. */
  function nextFrame() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }

  function pointer(type, x, y) {
    return new PointerEvent(type, {
      bubbles: true,
      cancelable: true,
      composed: true,
      clientX: x,
      clientY: y,
      pointerId: 1,
      pointerType: "mouse",
      isPrimary: true,
      button: type === "pointermove" ? -1 : 0,
      buttons: type === "pointerup" ? 0 : 1,
    });
  }

  function outsideOverlay(el) {
    return el && !el.closest("#" + HOST_ID) && el !== document.documentElement;
  }

  /** Points over the page content in the viewport and the element under each. */
  function contentPoints() {
    const points = [];
    for (let y = 12; y < innerHeight - 12; y += 23) {
      for (let x = 20; x < 610; x += 37) {
        const el = document.elementFromPoint(x, y);
        if (outsideOverlay(el)) points.push({ el, x, y });
      }
    }
    return points;
  }

  /** One timed dispatch: the handlers alone, and the handlers plus the style and layout work. */
  function timed(dispatch) {
    const t0 = performance.now();
    dispatch();
    const t1 = performance.now();
    flush();
    const t2 = performance.now();
    return [t1 - t0, t2 - t0];
  }

  /** A rectangle in the empty area right of the content: no element is under it. */
  const GUTTER = { x1: 760, y1: 300, x2: 860, y2: 380 };

  const scenarios = {
    /** Pointer moves over the content, to a different element each time. */
    async move(n) {
      const points = contentPoints();
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        const p = points[(i * 7) % points.length];
        out.push(timed(() => p.el.dispatchEvent(pointer("pointermove", p.x, p.y))));
      }
      return out;
    },

    /** One long drag over the content: pointer down once, then moves along a zig-zag. */
    async drag(n) {
      const points = contentPoints();
      const start = points[0];
      start.el.dispatchEvent(pointer("pointerdown", start.x, start.y));
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        const p = points[(i * 7) % points.length];
        out.push(timed(() => p.el.dispatchEvent(pointer("pointermove", p.x, p.y))));
      }
      // Released where it began: an empty rectangle, nothing is selected.
      start.el.dispatchEvent(pointer("pointerup", start.x, start.y));
      await nextFrame();
      return out;
    },

    /** The scroll event after each scroll step; the scroll itself is not timed. */
    async scroll(n) {
      const top = scrollY;
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        scrollTo(0, top + (i % 10) * 120);
        flush();
        out.push(timed(() => document.dispatchEvent(new Event("scroll"))));
      }
      scrollTo(0, top);
      await nextFrame();
      return out;
    },

    /** Pointer up that ends a drag over the empty gutter: a scan that finds nothing. */
    async upEmpty(n) {
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        document.body.dispatchEvent(pointer("pointerdown", GUTTER.x1, GUTTER.y1));
        out.push(
          timed(() => document.body.dispatchEvent(pointer("pointerup", GUTTER.x2, GUTTER.y2))),
        );
      }
      return out;
    },

    /** Pointer up that ends a drag around one card: a selection of its parts is made. */
    async upHits(n) {
      const root = document.getElementById(HOST_ID).shadowRoot;
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        const p = document.elementFromPoint(200, 200);
        const card = p && p.closest("article");
        if (!card) throw new Error("no card under (200, 200)");
        const r = card.getBoundingClientRect();
        card.dispatchEvent(pointer("pointerdown", r.left - 4, r.top - 4));
        out.push(
          timed(() => card.dispatchEvent(pointer("pointerup", r.right + 4, r.bottom + 4))),
        );
        const close = root.querySelector("[data-close-popover]");
        if (!close) throw new Error("the drag selected nothing");
        close.click();
      }
      await nextFrame();
      return out;
    },

    /** A click on the active tool's button: nothing changes but the overlay is rebuilt. */
    async render(n) {
      const root = document.getElementById(HOST_ID).shadowRoot;
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        const button = root.querySelector("[data-tool].active");
        out.push(timed(() => button.click()));
      }
      return out;
    },

    /** A click on a page button that has no handler (the baseline for `render`). */
    async click(n) {
      const buttons = contentPoints()
        .map((p) => p.el.closest("button"))
        .filter(Boolean);
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        const b = buttons[i % buttons.length];
        out.push(timed(() => b.click()));
      }
      return out;
    },

    /** Reference: one getBoundingClientRect for every rectangle target of the page. */
    async scan(n) {
      const out = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        out.push(
          timed(() => {
            for (const el of document.querySelectorAll(RECTANGLE_TARGETS)) {
              if (el.closest("#" + HOST_ID)) continue;
              el.getBoundingClientRect();
            }
          }),
        );
      }
      return out;
    },

    /** Nothing happens for `n` frames: what the overlay does by itself shows in a profile. */
    async idle(n) {
      for (let i = 0; i < n; i++) await nextFrame();
      return [];
    },

    /** Writing the stored plan to tab storage again, and turning it into text. */
    async store(n) {
      let key = null;
      for (let i = 0; i < sessionStorage.length; i++) {
        if (sessionStorage.key(i).startsWith("markwright.plan.v1:")) key = sessionStorage.key(i);
      }
      if (!key) throw new Error("no stored plan");
      const text = sessionStorage.getItem(key);
      const value = JSON.parse(text);
      const write = [];
      const stringify = [];
      for (let i = 0; i < n; i++) {
        await nextFrame();
        write.push(timed(() => sessionStorage.setItem(key, text)));
        stringify.push(timed(() => JSON.stringify(value)));
      }
      return { write, stringify, chars: text.length };
    },
  };

  window.__overlayBench = {
    run: (name, n) => scenarios[name](n),
    contentPoints: () => contentPoints().length,
  };
})();

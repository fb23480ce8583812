// Selection inside iframes: the bridge in each frame document, the registry in the top window
// that connects to it, and the boxes, cards and task files that frame selections produce.
const { test, expect, autoExecuteOff, boxOf } = require("./support/fixtures");

/** The placed box of the overlay element (its inline geometry). */
function placed(locator) {
  return locator.evaluate((el) => ({
    left: parseFloat(el.style.left),
    top: parseFloat(el.style.top),
    width: parseFloat(el.style.width),
    height: parseFloat(el.style.height),
  }));
}

/**
 * Where an element of a frame document appears in the top window: the iframe's content box
 * (inside border and padding) scaled by how the iframe is drawn, plus the element's own box.
 */
async function boxInFrame(page, iframeSelector, selector) {
  const inner = await page.frameLocator(iframeSelector).locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  return page.locator(iframeSelector).evaluate((frame, r) => {
    const b = frame.getBoundingClientRect();
    const cs = getComputedStyle(frame);
    const sx = b.width / frame.offsetWidth;
    const sy = b.height / frame.offsetHeight;
    const ox = b.left + (frame.clientLeft + parseFloat(cs.paddingLeft)) * sx;
    const oy = b.top + (frame.clientTop + parseFloat(cs.paddingTop)) * sy;
    return {
      left: ox + r.left * sx,
      top: oy + r.top * sy,
      width: r.width * sx,
      height: r.height * sy,
    };
  }, inner);
}

function expectBox(got, want) {
  for (const k of ["left", "top", "width", "height"]) expect(got[k], k).toBeCloseTo(want[k], 0);
}

/**
 * Moves the pointer over an element inside a frame until the overlay's hover box covers it.
 * The bridge reacts only once the overlay's tool has reached it, so an early move may be missed;
 * every try goes to a slightly different point so that the frame sees a new move.
 */
async function hoverInFrame(page, iframe, selector) {
  const hover = page.locator(".mw-box.hover");
  let nudge = 0;
  await expect
    .poll(async () => {
      nudge = (nudge + 1) % 4;
      const position = { x: 4 + nudge, y: 4 + nudge };
      await page.frameLocator(iframe).locator(selector).hover({ position });
      if ((await hover.count()) !== 1) return false;
      const [got, want] = await Promise.all([placed(hover), boxInFrame(page, iframe, selector)]);
      return ["left", "top", "width", "height"].every((k) => Math.abs(got[k] - want[k]) < 0.5);
    })
    .toBe(true);
  return hover;
}

/** Opens a page of the test site with the toolbar open and a selection tool chosen. */
async function openWithTool({ page, markwright, overlay }, path, tool) {
  await page.goto(markwright.url + path);
  await overlay.openToolbar();
  await overlay.tool(tool).click();
}

/** Plans the first card of the proxied frame on frames.html; returns the frame and the boxes. */
async function planFirstCard(ctx, note) {
  await openWithTool(ctx, "/frames.html", "element");
  const frame = ctx.page.frameLocator("#plain");
  await frame.locator("#card-a").click();
  await ctx.overlay.plan(note);
  const boxes = ctx.page.locator(".mw-box.element");
  await expect(boxes).toHaveCount(1);
  return { frame, boxes };
}

/** Waits until the registry has connected the frame's bridge (its state reached the frame). */
async function bridged(page, iframeSelector) {
  await expect(page.locator(iframeSelector)).toBeVisible();
  const frame = page.frameLocator(iframeSelector);
  await expect(frame.locator("script[data-markwright-bridge]")).toHaveCount(1);
}

test.describe("auto-execute off", () => {
  test.beforeEach(async ({ page }) => {
    await page.addInitScript(autoExecuteOff);
  });

  const frames = [
    {
      name: "a proxied page",
      iframe: "#plain",
      target: "#card-b",
      route: "/inner.html",
      path: "iframe#plain",
    },
    {
      name: "a srcdoc with a body tag",
      iframe: "#with-body",
      target: "#doc-text",
      path: "iframe#with-body",
    },
    {
      name: "a srcdoc without a body tag",
      iframe: "#bare",
      target: "#doc-text",
      path: "iframe#bare",
    },
    {
      name: "an iframe inside an open shadow root",
      iframe: "#shadow-host iframe",
      target: "#card-b",
      route: "/inner.html",
      path: "div#shadow-host >>> iframe#shadowed",
    },
  ];

  for (const f of frames) {
    test(`element tool in ${f.name}`, async ({ page, markwright, overlay }) => {
      await openWithTool({ page, markwright, overlay }, "/frames.html", "element");
      const frame = page.frameLocator(f.iframe);

      await hoverInFrame(page, f.iframe, f.target);
      const want = await boxInFrame(page, f.iframe, f.target);

      await frame.locator(f.target).click();
      await expect(overlay.composer).toBeVisible();
      await expect(overlay.note).toBeFocused();
      await overlay.plan("Frame note");
      const card = overlay.card(0);
      const text = await frame.locator(f.target).innerText();
      await expect(card.title).toHaveText(text);
      const tag = await frame.locator(f.target).evaluate((el) => el.tagName.toLowerCase());
      await expect(card.kind).toHaveText(`${tag} element \u00b7 ${f.route || f.path}`);

      // The planned item keeps its numbered box over the element inside the frame.
      const box = page.locator(".mw-box.element");
      await expect(box).toHaveCount(1);
      expectBox(await placed(box), want);

      const [item] = await overlay.storedPlan();
      expect(item.frame.route).toBe(f.route || null);
      expect(item.frame.path).toBe(f.path);
      expect(item.snapshots[0].frame).toEqual(item.frame);
      expect(item.snapshots[0].domPath).toBe("p" + f.target);
      expect(await frame.locator("body").evaluate(() => window.innerClicks || [])).toEqual([]);
    });
  }

  test("srcdoc markup gets the bridge before its last body tag, or at its end", async ({
    page,
    markwright,
  }) => {
    await page.goto(markwright.url + "/frames.html");
    await bridged(page, "#with-body");
    await bridged(page, "#bare");
    const srcdoc = (sel) => page.locator(sel).evaluate((el) => el.srcdoc);
    const bridgeTag = `<script src="${markwright.url}/__markwright/frame.js" data-markwright-bridge=""></script>`;
    expect(await srcdoc("#with-body")).toBe(
      "<!doctype html><html><body><h2 id=doc-title>Written in place</h2>" +
        "<p id=doc-text>Markup with a body.</p>" +
        bridgeTag +
        "</body></html>",
    );
    expect(await srcdoc("#bare")).toBe(
      "<h2 id=doc-title>No body tag</h2><p id=doc-text>Bare markup.</p>" + bridgeTag,
    );

    // Markup that already loads the client is stored as it is, and a route on the element is
    // handed to the bridge.
    const kept = await page.evaluate(() => {
      const f = document.createElement("iframe");
      f.srcdoc = '<p>x</p><script src="/__markwright/client.js"></script>';
      const g = document.createElement("iframe");
      g.setAttribute("data-markwright-route", "/widgets/card");
      g.srcdoc = "<p>y</p>";
      return [f.srcdoc, g.srcdoc];
    });
    expect(kept[0]).toBe('<p>x</p><script src="/__markwright/client.js"></script>');
    expect(kept[1]).toContain('data-markwright-route="/widgets/card"');
  });

  test("a frame scaled by half and one moved aside get boxes at the right place and size", async ({
    page,
    markwright,
    overlay,
  }) => {
    await openWithTool({ page, markwright, overlay }, "/placed.html", "element");
    for (const iframe of ["#scaled", "#moved"]) {
      await hoverInFrame(page, iframe, "#card-a");
      const want = await boxInFrame(page, iframe, "#card-a");
      // The card is 150 px wide plus 2 × 6 px padding; drawn at half size in the scaled frame.
      expect(want.width).toBeCloseTo(iframe === "#scaled" ? 81 : 162, 0);
    }
    await page.frameLocator("#scaled").locator("#card-a").click();
    await overlay.plan("Half size");
    const box = page.locator(".mw-box.element");
    await expect(box).toHaveCount(1);
    expectBox(await placed(box), await boxInFrame(page, "#scaled", "#card-a"));
  });

  test("unsupported, unreachable and nesting frames are listed while a tool is active", async ({
    page,
    markwright,
    overlay,
  }) => {
    await page.goto(markwright.url + "/placed.html");
    // Wait until the nesting frame's bridge has reported its inner iframe.
    await bridged(page, "#nesting");
    await overlay.openToolbar();
    await expect(overlay.notice).toBeHidden();
    await overlay.tool("element").click();
    await expect(page.locator("[data-frame-issues]")).toHaveText(
      [
        "Tilted frame: rotated, skewed, or perspective frames are not supported yet.",
        "Deep frame: rotated, skewed, or perspective frames are not supported yet.",
        "Boxed frame: selection bridge unavailable. Check the sandbox allow-scripts flag, " +
          "script CSP, and whether this HTML passes through Markwright.",
        "Nesting frame: nested iframe selection is not supported yet.",
      ].join(" "),
      { timeout: 15_000 },
    );
    await expect(overlay.notice).toBeVisible();

    // The tilted frame's bridge is told "browse": a click there reaches the frame's page.
    await page.frameLocator("#tilted").locator("#card-a").click();
    await expect
      .poll(() => page.frameLocator("#tilted").locator("body").evaluate(() => window.innerClicks))
      .toEqual(["card-a"]);
    await expect(overlay.composer).toHaveCount(0);

    await overlay.tool("browse").click();
    await expect(overlay.notice).toBeHidden();
  });

  test("a navigated frame starts over with a new document and gets its boxes back", async ({
    page,
    markwright,
    overlay,
  }) => {
    const { frame, boxes } = await planFirstCard({ page, markwright, overlay }, "First");

    // Reload the frame: the record is reset, the new document reports the same element.
    await frame.locator("body").evaluate(() => location.reload());
    await expect(boxes).toHaveCount(1);
    expectBox(await placed(boxes), await boxInFrame(page, "#plain", "#card-a"));
    await frame.locator("#card-b").click();
    await overlay.plan("Second");
    await expect(boxes).toHaveCount(2);
    const [first, second] = await overlay.storedPlan();
    expect(second.frame.documentId).not.toBe(first.frame.documentId);
    expect(second.frame.id).toBe(first.frame.id);

    // Another page in the frame has another route: the items' boxes go away.
    await frame.locator("body").evaluate(() => {
      location.href = "inner-next.html";
    });
    await expect(frame.locator("#inner-title")).toHaveText("Next inner page");
    await expect(boxes).toHaveCount(0);
  });

  test("boxes follow scrolling of the page and of the frame; a card scrolls the frame back", async ({
    page,
    markwright,
    overlay,
  }) => {
    const { frame, boxes: box } = await planFirstCard({ page, markwright, overlay }, "Follow me");
    const top = () => placed(box).then((b) => Math.round(b.top));
    const start = await top();

    await page.evaluate(() => window.scrollTo(0, 50));
    await expect.poll(top).toBe(start - 50);
    await frame.locator("body").evaluate(() => window.scrollTo(0, 30));
    await expect.poll(top).toBe(start - 80);
    expectBox(await placed(box), await boxInFrame(page, "#plain", "#card-a"));

    // Scrolled out of the frame's view, the element has no box; its card brings it back.
    await frame.locator("body").evaluate(() => window.scrollTo(0, 800));
    await expect(box).toHaveCount(0);
    await overlay.openSidebar();
    await overlay.card(0).note.click();
    await expect(box).toHaveCount(1);
    await expect
      .poll(() => frame.locator("body").evaluate(() => Math.round(window.scrollY)))
      .toBe(0);
  });

  test("removing a hovered frame clears its hover box", async ({ page, markwright, overlay }) => {
    await openWithTool({ page, markwright, overlay }, "/frames.html", "element");
    await hoverInFrame(page, "#plain", "#card-a");
    await page.evaluate(() => document.getElementById("plain").remove());
    await expect(page.locator(".mw-box.hover")).toHaveCount(0);
  });

  test("a rectangle dragged past the frame's right edge is cut at that edge", async ({
    page,
    markwright,
    overlay,
  }) => {
    await openWithTool({ page, markwright, overlay }, "/frames.html", "rectangle");
    await bridged(page, "#plain");
    const card = await boxInFrame(page, "#plain", "#card-a");
    const content = await page.locator("#plain").evaluate((el) => {
      const b = el.getBoundingClientRect();
      return { right: b.right - el.clientLeft - 5 };
    });
    // A drag made before the tool has reached the frame's bridge selects nothing: try again.
    await expect
      .poll(async () => {
        await overlay.drag(
          { x: card.left - 4, y: card.top - 4 },
          { x: content.right + 60, y: card.top + card.height + 4 },
        );
        return overlay.composer.count();
      })
      .toBe(1);
    await overlay.plan("Both cards");
    const [item] = await overlay.storedPlan();
    expect(item.type).toBe("multi");
    expect(item.snapshots.map((s) => s.domPath)).toEqual(["p#card-a", "p#card-b"]);
    expect(item.boundingRect.right).toBeCloseTo(content.right, 0);
    expect(item.boundingRect.left).toBeCloseTo(card.left - 4, 0);
  });

  test("Escape inside a frame leaves one level at a time, then reaches the frame's page", async ({
    page,
    markwright,
    overlay,
  }) => {
    await openWithTool({ page, markwright, overlay }, "/frames.html", "element");
    const frame = page.frameLocator("#plain");
    // Keys go to the focused document: focus a link inside the frame.
    const inner = frame.locator("#away");
    await hoverInFrame(page, "#plain", "#inner-title");

    // The tool: the bridge takes the key and the overlay goes back to browsing.
    await inner.press("Escape");
    await expect(overlay.tool("browse")).toHaveClass(/\bactive\b/);
    // The open toolbar: still taken, because the overlay asked the frame for it.
    await inner.press("Escape");
    await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);
    expect(await inner.evaluate(() => window.innerKeys)).toEqual([]);
    // Nothing left: the page inside the frame gets its key.
    await expect
      .poll(async () => {
        await inner.press("Escape");
        return inner.evaluate(() => window.innerKeys.length);
      })
      .toBeGreaterThan(0);
    expect(await inner.evaluate(() => window.innerKeys[0])).toEqual({
      key: "Escape",
      prevented: false,
    });
  });
});

test("a frame selection reaches the task file with its frame", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/frames.html");
  await overlay.connected();
  await overlay.openToolbar();
  await overlay.tool("element").click();
  const frame = page.frameLocator("#plain");
  await frame.locator("#card-a").click();
  await overlay.plan("Round the corners");
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  const [task] = markwright.taskFiles("pending");
  const [{ note, selection }] = task.selections;
  expect(note).toBe("Round the corners");
  const expected = {
    id: expect.any(String),
    path: "iframe#plain",
    documentId: expect.any(String),
    url: `${markwright.url}/inner.html`,
    route: "/inner.html",
    viewport: expect.objectContaining({ width: 400, height: 240 }),
  };
  expect(selection.frame).toEqual(expected);
  expect(selection.elements[0].frame).toEqual(selection.frame);
  expect(selection.elements[0]).toMatchObject({
    tagName: "p",
    id: "card-a",
    textContent: "First card",
    domPath: "p#card-a",
  });
  expect(task.prompt).toContain("Round the corners");

  // The card follows the agent like any other.
  await markwright.tasks("next");
  await markwright.tasks("complete", task.id, "--result", "done");
  await overlay.openSidebar();
  await expect(overlay.card(0).state).toHaveText("Completed");
});

test.describe("messages that fail their checks are dropped", () => {
  test("the bridge takes a connect only from its parent, well-formed, with one port", async ({
    page,
    markwright,
    overlay,
  }) => {
    await openWithTool({ page, markwright, overlay }, "/frames.html", "element");
    const frame = page.frameLocator("#plain");
    await hoverInFrame(page, "#plain", "#card-a");

    // A frame posting a connect to itself is not its parent.
    await frame.locator("body").evaluate(() => {
      const channel = new MessageChannel();
      window.postMessage({ protocol: "markwright.frame.v1", type: "connect", token: "self" }, "*", [
        channel.port2,
      ]);
    });
    const answered = await page.evaluate(async () => {
      const target = document.getElementById("plain").contentWindow;
      const P = "markwright.frame.v1";
      const attempts = [
        { name: "token of 101 characters", message: { protocol: P, type: "connect", token: "x".repeat(101) } },
        { name: "token not a string", message: { protocol: P, type: "connect", token: 7 } },
        { name: "no port", message: { protocol: P, type: "connect", token: "a" }, ports: 0 },
        { name: "two ports", message: { protocol: P, type: "connect", token: "b" }, ports: 2 },
        { name: "other protocol", message: { protocol: "markwright.frame.v0", type: "connect", token: "c" } },
        { name: "valid", message: { protocol: P, type: "connect", token: "good" } },
      ];
      const answered = [];
      let done;
      const finished = new Promise((resolve) => (done = resolve));
      for (const a of attempts) {
        const ports = [];
        for (let i = 0; i < (a.ports === undefined ? 1 : a.ports); i++) {
          const channel = new MessageChannel();
          channel.port1.onmessage = (e) => {
            if (e.data.type !== "connected") return;
            answered.push({ name: a.name, token: e.data.token, route: e.data.route });
            if (a.name === "valid") done();
          };
          ports.push(channel.port2);
        }
        target.postMessage(a.message, "*", ports);
      }
      await finished;
      return answered;
    });
    // Port messages arrive in the order they were posted: an accepted bad attempt would be first.
    expect(answered).toEqual([{ name: "valid", token: "good", route: "/inner.html" }]);
  });

  test("the bridge ignores a state with an unknown tool, too many watches or a long path", async ({
    page,
    markwright,
  }) => {
    await page.goto(markwright.url + "/frames.html");
    await bridged(page, "#plain");
    const tools = await page.evaluate(async () => {
      const target = document.getElementById("plain").contentWindow;
      const channel = new MessageChannel();
      const seen = [];
      let connected;
      let last;
      const ready = new Promise((resolve) => (connected = resolve));
      const finished = new Promise((resolve) => (last = resolve));
      channel.port1.onmessage = (e) => {
        if (e.data.type === "connected") connected();
        else if (e.data.type === "hover") seen.push(e.data.tool);
        if (e.data.type === "hover" && e.data.tool === "browse") last();
      };
      target.postMessage({ protocol: "markwright.frame.v1", type: "connect", token: "t" }, "*", [
        channel.port2,
      ]);
      await ready;
      const watch = (paths) => ({ id: "w", paths });
      const state = (tool, watches) => ({ type: "state", tool, interceptEscape: false, watches });
      channel.port1.postMessage(state("element", [watch(["p#card-a"])]));
      channel.port1.postMessage(state("lasso", []));
      channel.port1.postMessage(state("rectangle", Array.from({ length: 501 }, () => watch([]))));
      channel.port1.postMessage(state("rectangle", [watch(["p".padEnd(4001, " ")])]));
      channel.port1.postMessage(state("rectangle", [{ id: "x".repeat(100), paths: [] }]));
      channel.port1.postMessage(state("browse", []));
      await finished;
      return seen;
    });
    // A tool change is announced with an empty hover carrying the new tool.
    expect(tools).toEqual(["element", "browse"]);
  });

  test("the top window drops stale, mis-tokened, malformed and oversized messages", async ({
    page,
    markwright,
    overlay,
  }) => {
    await page.goto(markwright.url + "/fake.html");
    const fake = page.frame({ url: /fake-bridge\.html$/ });
    const attempts = () => fake.evaluate(() => window.fake.connects.length);
    await overlay.openToolbar();
    await overlay.tool("element").click();

    // Unanswered, the registry tries again every half second.
    await expect.poll(attempts).toBeGreaterThanOrEqual(2);
    // The older attempt answered correctly but on its replaced port, the newest with another
    // attempt's token: neither connects, so the attempts go on and the frame is listed.
    const n = await fake.evaluate(() => {
      window.fake.answer(-2);
      window.fake.answer(-1, window.fake.connects.at(-2).token);
      return window.fake.connects.length;
    });
    await expect.poll(attempts).toBeGreaterThan(n);
    const issues = page.locator("[data-frame-issues]");
    await expect(issues).toContainText("Fake frame: selection bridge unavailable.");

    await fake.evaluate(() => window.fake.answer(-1));
    await expect(issues).not.toContainText("Fake frame");
    await expect.poll(() => fake.evaluate(() => window.fake.tool())).toBe("element");

    const nested = "Fake frame: nested iframe selection is not supported yet.";
    const cases = [
      { name: "not an object", message: "select" },
      { name: "201 snapshots", snapshots: 201 },
      { name: "a tag name that is no tag name", snapshot: { tagName: "1p" } },
      { name: "outerHTML of 8001 characters", snapshot: { outerHTML: "x".repeat(8001) } },
      {
        name: "201 attributes",
        snapshot: { attributes: Object.fromEntries(Array.from({ length: 201 }, (_, i) => ["a" + i, ""])) },
      },
      { name: "an attribute given as a number", snapshot: { attributes: { n: 1 } } },
      { name: "classes not a list", snapshot: { classes: "a b" } },
      { name: "a negative width", rect: [10, 10, -5, 10] },
      { name: "right not left plus width", rect: { x: 0, y: 0, top: 0, left: 0, right: 50, bottom: 10, width: 10, height: 10 } },
      { name: "a viewport of width 0", viewport: { width: 0, height: 100, scrollX: 0, scrollY: 0 } },
      { name: "a coordinate of 1e7", rect: [1e7, 10, 5, 5] },
      { name: "the other selection type", selectionType: "multi" },
      { name: "another tool", tool: "rectangle" },
      { name: "another document", documentId: "someone-else" },
      { name: "a rectangle outside the frame", rect: [500, 10, 40, 20] },
    ];
    for (const [i, c] of cases.entries()) {
      await fake.evaluate(
        ({ c, flag }) => {
          const f = window.fake;
          let message;
          if (c.message !== undefined) message = c.message;
          else {
            const snapshots = Array.from({ length: c.snapshots || 1 }, () =>
              Object.assign(f.snapshot("refused " + c.name), c.snapshot || {}),
            );
            const rect = Array.isArray(c.rect) ? f.rect(...c.rect) : c.rect || f.rect(10, 10, 100, 20);
            message = Object.assign(
              { type: "select", selectionType: "element", snapshots, rect, viewport: f.viewport() },
              c.viewport ? { viewport: c.viewport } : {},
              c.selectionType ? { selectionType: c.selectionType } : {},
              c.tool ? { tool: c.tool } : {},
              c.documentId ? { documentId: c.documentId } : {},
            );
          }
          if (typeof message === "string") f.connects.at(-1).port.postMessage(message);
          else f.connects.at(-1).port.postMessage(Object.assign({ documentId: f.documentId, tool: "element" }, message));
          // Port messages are handled in order: once this geometry shows, the select is done.
          f.post(-1, { type: "geometry", boxes: [], viewport: f.viewport(), nestedFrames: flag });
        },
        { c, flag: i % 2 === 0 ? 1 : 0 },
      );
      if (i % 2 === 0) await expect(issues, c.name).toContainText(nested);
      else await expect(issues, c.name).not.toContainText(nested);
      await expect(overlay.composer, c.name).toHaveCount(0);
    }

    // The same message, well-formed, is taken.
    await fake.evaluate(() => {
      const f = window.fake;
      f.post(-1, {
        type: "select",
        selectionType: "element",
        snapshots: [f.snapshot("taken")],
        rect: f.rect(10, 10, 100, 20),
        viewport: f.viewport(),
      });
    });
    await expect(overlay.composer).toBeVisible();
    await overlay.plan("ok");
    await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
    const [{ selection }] = markwright.taskFiles("pending")[0].selections;
    expect(selection.elements.map((s) => s.textContent)).toEqual(["taken"]);
    expect(selection.frame.path).toBe("iframe#fake");
  });
});

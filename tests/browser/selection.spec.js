// Selecting parts of the page with the element and rectangle tools, and leaving them with Escape.
// Auto-execute is off so that planned items stay in the sidebar, where their previews show what
// was selected, without needing the server to take them.
const { test, expect, autoExecuteOff, boxOf } = require("./support/fixtures");

test.beforeEach(async ({ page }) => {
  await page.addInitScript(autoExecuteOff);
});

test.describe("element tool", () => {
  const cases = [
    {
      name: "a paragraph",
      click: "#caption",
      picked: "#caption",
      title: "Sourdough, baked daily.",
      kind: "p element",
    },
    {
      name: "an icon drawn in SVG picks the button around it",
      click: "#order circle",
      picked: "#order",
      title: "Order now", // the button's aria-label: it has no text
      kind: "button element",
    },
    {
      name: "an image shows itself in the card",
      click: "#loaf",
      picked: "#loaf",
      title: "img",
      kind: "img element",
      image: true,
    },
    {
      name: "a link is selected instead of followed",
      click: "#to-other",
      picked: "#to-other",
      title: "Other page",
      kind: "a element",
    },
  ];

  for (const c of cases) {
    test(c.name, async ({ page, markwright, overlay }) => {
      await page.goto(markwright.url + "/");
      await overlay.openToolbar();
      await overlay.tool("element").click();

      await page.hover(c.click);
      const hover = page.locator(".mw-box.hover");
      await expect(hover).toHaveCount(1);
      const want = await boxOf(page, c.picked);
      const got = await hover.evaluate((el) => ({
        left: parseFloat(el.style.left),
        top: parseFloat(el.style.top),
        width: parseFloat(el.style.width),
        height: parseFloat(el.style.height),
      }));
      for (const k of ["left", "top", "width", "height"]) expect(got[k], k).toBeCloseTo(want[k], 0);

      await page.click(c.click);
      await expect(overlay.composer).toBeVisible();
      await expect(overlay.note).toBeFocused();
      expect(
        await page.evaluate(() => window.pageClicks),
        "the click is kept from the page",
      ).toEqual([]);
      expect(new URL(page.url()).pathname).toBe("/");

      await overlay.plan("Make it stand out");
      const card = overlay.card(0);
      await expect(card.title).toHaveText(c.title);
      await expect(card.kind).toHaveText(c.kind);
      await expect(card.state).toHaveText("Not sent");
      await expect(card.note).toHaveText("Make it stand out");
      if (c.image) {
        await expect(card.image).toHaveAttribute(
          "src",
          await page.locator(c.picked).evaluate((img) => img.currentSrc),
        );
      } else {
        await expect(card.image).toHaveCount(0);
      }
      // The planned item keeps a numbered box over its element.
      await expect(page.locator(".mw-box.element i")).toHaveText("1");
    });
  }

  test("pointer moves and scrolling redraw only the selection layer", async ({
    page,
    markwright,
    overlay,
  }) => {
    await page.goto(markwright.url + "/");
    await overlay.openToolbar();
    await overlay.tool("element").click();
    // Counts full redraws (a new overlay root) made while the overlay handles a pointer move
    // or a scroll: the window sees each such event before and after the overlay's listeners.
    await page.evaluate(() => {
      const root = document.getElementById("__markwright-root").shadowRoot;
      window.redrawsInHandlers = 0;
      for (const type of ["pointermove", "scroll"]) {
        let before = null;
        window.addEventListener(
          type,
          () => {
            before = root.querySelector(".mw-app");
          },
          true,
        );
        window.addEventListener(type, () => {
          if (root.querySelector(".mw-app") !== before) window.redrawsInHandlers++;
        });
      }
    });
    const hover = page.locator(".mw-box.hover");

    for (const selector of ["h1", "#caption", "#loaf", "li:nth-child(3)"]) {
      await page.hover(selector);
      const want = await boxOf(page, selector);
      await expect
        .poll(() => hover.evaluate((el) => parseFloat(el.style.top)))
        .toBeCloseTo(want.top, 0);
    }
    await page.mouse.wheel(0, 200);
    await expect.poll(async () => (await boxOf(page, "li:nth-child(3)")).top).toBeLessThan(400);
    const scrolled = await boxOf(page, "li:nth-child(3)");
    await expect
      .poll(() => hover.evaluate((el) => parseFloat(el.style.top)))
      .toBeCloseTo(scrolled.top, 0);

    expect(await page.evaluate(() => window.redrawsInHandlers)).toBe(0);
  });

  test("a click where only the page body lies selects nothing and reaches the page", async ({
    page,
    markwright,
    overlay,
  }) => {
    await page.goto(markwright.url + "/");
    await overlay.openToolbar();
    await overlay.tool("element").click();
    await page.mouse.click(1000, 600);
    expect(await page.evaluate(() => window.pageClicks)).toEqual(["body"]);
    await expect(overlay.composer).toHaveCount(0);
  });
});

test.describe("rectangle tool", () => {
  // Corners are given relative to element boxes, so the fixture's layout can change.
  const cases = [
    {
      name: "a drag over a whole section takes its five items, not the section",
      from: ["#menu", "left", "top", -4, -4],
      to: ["#menu", "right", "bottom", 4, 4],
      kind: "Multiple elements (5)",
      title: "Baguette",
    },
    {
      name: "a drag upwards from the bottom right is the same rectangle",
      from: ["#menu li:nth-child(2)", "right", "bottom", 4, 2],
      to: ["#menu li:nth-child(1)", "left", "top", -4, -2],
      kind: "Multiple elements (2)",
      title: "Baguette",
    },
    {
      name: "text and an image make a mixed preview titled by the first element",
      from: ["#caption", "left", "top", -4, -4],
      to: ["#gallery", "right", "bottom", 4, 4],
      kind: "Multiple elements (2)",
      title: "Sourdough, baked daily.",
      image: true,
    },
    {
      name: "a drag narrower than 4 px selects nothing",
      from: ["#menu", "left", "top", 40, -4],
      to: ["#menu", "left", "bottom", 43, 4],
      kind: null,
    },
  ];

  async function corner(page, [selector, xSide, ySide, dx, dy]) {
    const box = await boxOf(page, selector);
    return { x: box[xSide] + dx, y: box[ySide] + dy };
  }

  for (const c of cases) {
    test(c.name, async ({ page, markwright, overlay }) => {
      await page.goto(markwright.url + "/");
      await overlay.openToolbar();
      await overlay.tool("rectangle").click();
      const from = await corner(page, c.from);
      const to = await corner(page, c.to);

      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 4 });
      const draft = page.locator(".mw-box.draft");
      await expect(draft).toHaveCount(1);
      const drawn = await draft.evaluate((el) => ({
        left: parseFloat(el.style.left),
        top: parseFloat(el.style.top),
      }));
      expect(drawn.left).toBeCloseTo(Math.min(from.x, to.x), 0);
      expect(drawn.top).toBeCloseTo(Math.min(from.y, to.y), 0);
      await page.mouse.up();

      await expect(draft).toHaveCount(0);
      expect(
        await page.evaluate(() => window.pageClicks),
        "the drag's click is kept from the page",
      ).toEqual([]);
      if (!c.kind) {
        await expect(overlay.composer).toHaveCount(0);
        await expect(overlay.boxes).toHaveCount(0);
        return;
      }
      await expect(overlay.composer).toBeVisible();
      await expect(page.locator(".mw-box.multi")).toHaveCount(1);
      await overlay.plan("Tighten these");
      const card = overlay.card(0);
      await expect(card.kind).toHaveText(c.kind);
      await expect(card.title).toHaveText(c.title);
      if (c.image) await expect(card.image).toHaveAttribute("src", /loaf\.svg$/);
      else await expect(card.image).toHaveCount(0);
    });
  }
});

test("Escape leaves one level at a time and then reaches the page", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/");
  const lastKey = () => page.evaluate(() => window.pageKeys.at(-1));

  // Composing in a selection tool: back to browsing, the toolbar stays.
  await overlay.openToolbar();
  await overlay.tool("element").click();
  await page.click("#caption");
  await expect(overlay.note).toBeFocused();
  await page.keyboard.press("Escape");
  await expect(overlay.composer).toHaveCount(0);
  await expect(overlay.tool("browse")).toHaveClass(/\bactive\b/);
  await expect(overlay.toolbar).toHaveClass(/\bopen\b/);
  expect(await lastKey()).toEqual({ key: "Escape", prevented: true });

  // The sidebar open: it closes, and the toolbar with it.
  await overlay.openSidebar();
  await page.keyboard.press("Escape");
  await expect(overlay.sidebar).toHaveCount(0);
  await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);

  // Only the toolbar open: it closes.
  await overlay.openToolbar();
  await page.keyboard.press("Escape");
  await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);
  expect(await lastKey()).toEqual({ key: "Escape", prevented: true });

  // Nothing open: the key is the page's.
  await page.keyboard.press("Escape");
  await expect.poll(() => page.evaluate(() => window.pageKeys.length)).toBe(4);
  expect(await lastKey()).toEqual({ key: "Escape", prevented: false });
});

// Driving the overlay of a benchmark page through its own controls, as a developer would.
const { expect } = require("@playwright/test");

async function connected(page) {
  await expect(page.locator(".mw-status")).not.toHaveClass(/offline/);
}

/**
 * Plans `elements` single elements spread over the page (every tenth card) and `rectangles`
 * drags around two neighbouring cards each, through the overlay's own controls. Auto-execute
 * must be off, so that the items stay in the plan. Resolves to the plan as stored.
 */
async function buildPlan(page, { elements, rectangles }) {
  await connected(page);
  const note = page.locator(".mw-popover textarea");
  const plan = async (text) => {
    await expect(note).toBeVisible();
    await note.fill(text);
    await page.locator("[data-add-plan]").click();
    await expect(page.locator(".mw-popover")).toHaveCount(0);
  };
  await page.locator(".mw-badge").click();
  await page.locator('[data-tool="element"]').click();
  const parts = ["h3", "p", "a", "li:nth-child(2)", "img", "button", "span", "ul"];
  for (let i = 0; i < elements; i++) {
    const card = i * 10;
    await page.click(`#card-${card} ${parts[i % parts.length]}`);
    await plan(`Element change ${i + 1}`);
  }
  await page.locator('[data-tool="rectangle"]').click();
  for (let i = 0; i < rectangles; i++) {
    const left = i * 40 + 4; // even: its right-hand neighbour is in the same row
    await page.locator(`#card-${left}`).evaluate((el) => el.scrollIntoView({ block: "center" }));
    const a = await page.locator(`#card-${left}`).boundingBox();
    const b = await page.locator(`#card-${left + 1}`).boundingBox();
    await page.mouse.move(a.x - 4, a.y - 4);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width + 4, b.y + b.height + 4, { steps: 4 });
    await page.mouse.up();
    await plan(`Area change ${i + 1}`);
  }
  const items = await page.evaluate(() => {
    for (let i = 0; i < sessionStorage.length; i++) {
      const key = sessionStorage.key(i);
      if (key.startsWith("markwright.plan.v1:")) {
        return JSON.parse(sessionStorage.getItem(key)).items;
      }
    }
    return [];
  });
  expect(items).toHaveLength(elements + rectangles);
  expect(items.filter((item) => item.type === "multi")).toHaveLength(rectangles);
  return items;
}

/** The overlay's state as drawn: toolbar, tool, sidebar, composer. */
function overlayState(page) {
  return page.evaluate(() => {
    const host = document.getElementById("__markwright-root");
    if (!host) return null;
    const root = host.shadowRoot;
    const tool = root.querySelector("[data-tool].active");
    return {
      toolbar: root.querySelector(".mw-toolbar.open") !== null,
      tool: tool ? tool.getAttribute("data-tool") : null,
      sidebar: root.querySelector(".mw-sidebar") !== null,
      composer: root.querySelector(".mw-popover") !== null,
    };
  });
}

/**
 * Puts the overlay into one mode: "closed" (toolbar closed, tool "browse"), "element",
 * "rectangle" (toolbar open, that tool), "sidebar" (element tool and the plan sidebar open);
 * "none" for the page without markwright. The page is scrolled to the top.
 */
async function setMode(page, mode) {
  if (mode !== "none") {
    for (let i = 0; ; i++) {
      const s = await overlayState(page);
      if (!s.toolbar && s.tool === "browse" && !s.sidebar && !s.composer) break;
      if (i === 4) throw new Error("overlay does not close: " + JSON.stringify(s));
      await page.keyboard.press("Escape");
    }
    if (mode !== "closed") {
      await page.locator(".mw-badge").click();
      await page.locator(`[data-tool="${mode === "rectangle" ? "rectangle" : "element"}"]`).click();
      if (mode === "sidebar") {
        await page.locator("[data-plan]").click();
        await expect(page.locator(".mw-sidebar")).toBeVisible();
      }
    }
  }
  // The mouse rests outside the content so that no real pointer event mixes in.
  await page.mouse.move(1090, 710);
  await page.evaluate(() => scrollTo(0, 0));
}

module.exports = { connected, buildPlan, overlayState, setMode };

// The overlay looks the same whatever the page does with its own styles, tells the developer
// when the page's policy keeps its stylesheet out, and shows page and user text as text.
const { test, expect, autoExecuteOff } = require("./support/fixtures");

/** Box and type of the main overlay parts with the toolbar and sidebar open. */
async function overlayLook(page, overlay) {
  await overlay.openToolbar();
  await overlay.openSidebar();
  await overlay.settle();
  return page.evaluate(() => {
    const root = document.getElementById("__markwright-root").shadowRoot;
    const parts = [
      ".mw-badge",
      ".mw-toolbar",
      "[data-tool=element]",
      ".mw-plan-button",
      ".mw-status",
      ".mw-sidebar",
      ".mw-panel-header",
      ".mw-panel-title",
      ".mw-panel-status",
      ".mw-auto-execute",
      ".mw-auto-execute i",
      ".mw-empty strong",
      ".mw-empty span",
      "[data-clear]",
    ];
    return parts.map((selector) => {
      const el = root.querySelector(selector);
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      return {
        selector,
        box: [r.x, r.y, r.width, r.height].map((n) => Math.round(n)),
        style: [
          "font-family",
          "font-size",
          "line-height",
          "letter-spacing",
          "color",
          "background-color",
          "box-sizing",
          "text-transform",
          "cursor",
          "visibility",
        ].map((p) => cs.getPropertyValue(p)),
      };
    });
  });
}

test("a page that styles everything globally leaves the overlay as on a plain page", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/other.html");
  const plain = await overlayLook(page, overlay);
  // A plain page should not be styling the overlay either: spot-check the base type.
  expect(plain.find((p) => p.selector === ".mw-panel-title").style.slice(1, 2)).toEqual(["16px"]);
  expect(plain.find((p) => p.selector === ".mw-sidebar").style[6]).toBe("border-box");

  await page.goto(markwright.url + "/styled.html");
  // The page's rules really are hostile: they reach its own content.
  await expect(page.locator("h1")).toHaveCSS("font-family", /Courier New/);
  expect(await overlayLook(page, overlay)).toEqual(plain);
});

test("a page whose CSP blocks the stylesheet shows the notice", async ({
  page,
  markwright,
  overlay,
}) => {
  const warnings = [];
  page.on("console", (msg) => {
    if (msg.type() === "warning") warnings.push(msg.text());
  });
  await page.goto(markwright.url + "/csp.html");
  const text =
    "Markwright styling is blocked by this page\u2019s CSP. " +
    "Frame selection support does not change the page\u2019s security policy.";
  await expect(overlay.notice).toBeVisible();
  await expect(page.locator("[data-frame-issues]")).toHaveText(text);
  await expect(page.locator(".mw-frame-status summary")).toHaveText("Markwright frame support");
  expect(warnings).toContain(text);
});

test("the notice stays hidden on a page that lets the stylesheet in", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/");
  await expect(overlay.badge).toHaveCSS("width", "44px"); // the stylesheet is applied
  await expect(overlay.notice).toBeHidden();
});

test("notes, page text and image addresses are shown literally", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.addInitScript(autoExecuteOff);
  await page.goto(markwright.url + "/");
  await overlay.openToolbar();
  await overlay.tool("element").click();

  const note = '<img src=x onerror="window.injected=1"> & "quotes" </textarea><b>bold?</b>';
  await page.click("#literal");
  await overlay.plan(note);
  await page.click("#loaf");
  await overlay.plan("second");

  const first = overlay.card(0);
  await expect(first.note).toHaveText(note);
  await expect(first.title).toHaveText('<b>not bold</b> & "quoted"');
  await expect(first.root.locator("b, textarea")).toHaveCount(0);
  await expect(first.image).toHaveCount(0);
  const second = overlay.card(1);
  await expect(second.image).toHaveAttribute(
    "src",
    await page.locator("#loaf").evaluate((img) => img.currentSrc),
  );
  expect(await page.evaluate(() => window.injected)).toBeUndefined();
});

test.describe("badge motion", () => {
  const cases = [
    { motion: "no-preference", spinner: "0.72s", check: "mw-success-in" },
    { motion: "reduce", spinner: "1.4s", check: "none" },
  ];
  for (const c of cases) {
    test(`with reduced motion ${c.motion}`, async ({ page, markwright, overlay }) => {
      await page.emulateMedia({ reducedMotion: c.motion });
      await page.goto(markwright.url + "/");
      await overlay.connected();
      await overlay.openToolbar();
      await overlay.tool("element").click();
      await page.click("#caption");
      await overlay.plan("Anything");
      await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);

      const [claimed] = await markwright.tasks("next");
      await expect(page.locator(".mw-badge-spinner")).toHaveCSS("animation-duration", c.spinner);
      // The check shows for a short while only: catch it the moment it appears,
      // so a slow machine cannot miss it.
      const check = page.evaluate(
        () =>
          new Promise((resolve) => {
            const root = document.getElementById("__markwright-root").shadowRoot;
            const look = () => {
              const el = root.querySelector(".mw-badge-success");
              if (!el) return false;
              resolve(getComputedStyle(el).animationName);
              return true;
            };
            if (look()) return;
            const observer = new MutationObserver(() => look() && observer.disconnect());
            observer.observe(root, { subtree: true, childList: true, attributes: true });
          }),
      );
      await markwright.tasks("complete", claimed.task.id, "--result", "done");
      expect(await check).toBe(c.check);
    });
  }
});

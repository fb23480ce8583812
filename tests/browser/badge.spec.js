// The badge: click to open the toolbar, drag to move it, kept inside the window and next to the
// sidebar; its position outlives a reload.
const { test, expect } = require("./support/fixtures");

async function press(page, overlay, move) {
  const start = await overlay.badge.boundingBox();
  const x = start.x + start.width / 2;
  const y = start.y + start.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + move.dx, y + move.dy);
  await page.mouse.up();
}

test.describe("click or drag", () => {
  // The gesture becomes a drag once |dx| + |dy| exceeds 5 px.
  const cases = [
    { dx: 0, dy: 0, click: true },
    { dx: 2, dy: 3, click: true },
    { dx: -5, dy: 0, click: true },
    { dx: 3, dy: 3, click: false },
    { dx: -4, dy: -2, click: false },
  ];
  for (const c of cases) {
    test(`moving ${c.dx},${c.dy} is a ${c.click ? "click" : "drag"}`, async ({
      page,
      markwright,
      overlay,
    }) => {
      await page.goto(markwright.url + "/");
      const before = await overlay.badgePosition();
      await press(page, overlay, c);
      const after = await overlay.badgePosition();
      if (c.click) {
        await expect(overlay.toolbar).toHaveClass(/\bopen\b/);
        await expect(overlay.badge).toHaveAttribute("aria-label", "Close Markwright");
        expect(after).toEqual(before);
      } else {
        await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);
        await expect(overlay.badge).toHaveAttribute("aria-label", "Open Markwright");
        expect(after).toEqual({ x: before.x + c.dx, y: before.y + c.dy });
      }
    });
  }

  test("a second click closes the toolbar again and the tool stays", async ({
    page,
    markwright,
    overlay,
  }) => {
    await page.goto(markwright.url + "/");
    await overlay.openToolbar();
    await overlay.tool("rectangle").click();
    await overlay.badge.click();
    await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);
    await expect(overlay.toolbar).toHaveAttribute("aria-hidden", "true");
    await overlay.badge.click();
    await expect(overlay.tool("rectangle")).toHaveClass(/\bactive\b/);
  });
});

test.describe("the badge stays inside the window", () => {
  // W × H viewport; the badge is 44 px and kept 8 px from the edges; with the toolbar open it
  // stays at least 252 px above the bottom edge (at the top on windows lower than 260 px).
  const cases = [
    {
      name: "closed, dragged past the bottom right",
      size: [1100, 720],
      open: false,
      by: [2000, 2000],
      want: [1100 - 52, 720 - 52],
    },
    {
      name: "closed, dragged past the top left",
      size: [1100, 720],
      open: false,
      by: [-2000, -2000],
      want: [8, 8],
    },
    {
      name: "open, dragged to the bottom",
      size: [1100, 720],
      open: true,
      by: [0, 2000],
      want: [1100 - 64, 720 - 252],
    },
    {
      name: "open on a low window",
      size: [800, 240],
      open: true,
      by: [0, 2000],
      want: [800 - 64, 8],
    },
  ];
  for (const c of cases) {
    test(c.name, async ({ page, markwright, overlay }) => {
      await page.setViewportSize({ width: c.size[0], height: c.size[1] });
      await page.goto(markwright.url + "/");
      if (c.open) await overlay.openToolbar();
      await press(page, overlay, { dx: c.by[0], dy: c.by[1] });
      expect(await overlay.badgePosition()).toEqual({ x: c.want[0], y: c.want[1] });

      // The position is kept for the next page load.
      await page.reload();
      await expect(overlay.badge).toBeVisible();
      expect(await overlay.badgePosition()).toEqual({ x: c.want[0], y: c.want[1] });
    });
  }

  test("a window made smaller pulls the badge back in", async ({ page, markwright, overlay }) => {
    await page.goto(markwright.url + "/");
    await press(page, overlay, { dx: 0, dy: 500 });
    await page.setViewportSize({ width: 500, height: 300 });
    await expect.poll(() => overlay.badgePosition()).toEqual({ x: 500 - 52, y: 300 - 52 });
  });
});

test.describe("sidebar placement", () => {
  const cases = [
    // Wide: a 380 px card 16 px from the edges; the badge docks to its left.
    { width: 641, sidebar: { left: 641 - 16 - 380, width: 380 }, badgeX: 641 - 16 - 380 - 10 - 44 },
    {
      width: 1100,
      sidebar: { left: 1100 - 16 - 380, width: 380 },
      badgeX: 1100 - 16 - 380 - 10 - 44,
    },
    // Narrow: inset 8 px, leaving 68 px on the right for the badge, which stays where it was.
    { width: 640, sidebar: { left: 8, width: 640 - 8 - 68 }, badgeX: null },
  ];
  for (const c of cases) {
    test(`at ${c.width} px`, async ({ page, markwright, overlay }) => {
      await page.setViewportSize({ width: c.width, height: 700 });
      await page.goto(markwright.url + "/");
      const home = await overlay.badgePosition();
      await overlay.openToolbar();
      await overlay.openSidebar();
      await overlay.settle();
      const box = await overlay.sidebar.boundingBox();
      expect(box.x).toBeCloseTo(c.sidebar.left, 0);
      expect(box.width).toBeCloseTo(c.sidebar.width, 0);
      expect(box.y).toBeCloseTo(c.width > 640 ? 16 : 8, 0);
      expect(await overlay.badgePosition()).toEqual({ x: c.badgeX ?? home.x, y: home.y });

      await page.locator("[data-close-sidebar]").click();
      await expect(overlay.sidebar).toHaveCount(0);
      expect(await overlay.badgePosition()).toEqual(home);
    });
  }

  test("dragging the badge closes the sidebar", async ({ page, markwright, overlay }) => {
    await page.goto(markwright.url + "/");
    await overlay.openToolbar();
    await overlay.openSidebar();
    await press(page, overlay, { dx: -30, dy: 40 });
    await expect(overlay.sidebar).toHaveCount(0);
    await expect(overlay.planButton).not.toHaveClass(/\bactive\b/);
    await expect(overlay.toolbar).toHaveClass(/\bopen\b/);
  });
});

test("a server event during a drag neither ends the drag nor gets lost", async ({
  page,
  markwright,
  overlay,
}) => {
  const received = [];
  page.on("websocket", (ws) =>
    ws.on("framereceived", (frame) => received.push(String(frame.payload))),
  );
  await page.goto(markwright.url + "/");
  await overlay.connected();
  await overlay.openToolbar();
  await overlay.tool("element").click();
  await page.click("#caption");
  await overlay.plan("Anything");
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  await overlay.badge.click(); // close the toolbar: the badge shows the agent dot
  await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);

  const start = await overlay.badgePosition();
  const box = await overlay.badge.boundingBox();
  await page.mouse.move(box.x + 22, box.y + 22);
  await page.mouse.down();
  await page.mouse.move(box.x + 22 - 40, box.y + 22 + 30);
  await markwright.tasks("next"); // claimed and working arrive while the badge is held
  await expect.poll(() => received.some((text) => text.includes('"task.status"'))).toBe(true);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  await page.mouse.move(box.x + 22 - 80, box.y + 22 + 60);
  await page.mouse.up();

  expect(await overlay.badgePosition()).toEqual({ x: start.x - 80, y: start.y + 60 });
  await expect(overlay.toolbar).not.toHaveClass(/\bopen\b/);
  await expect(overlay.badge).toHaveClass(/\bworking\b/); // the deferred redraw happened
});

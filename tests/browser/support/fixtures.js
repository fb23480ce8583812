// Test fixture: each test gets its own static site, markwright server, project and runtime
// directory, all torn down when the test ends; plus helpers that drive the overlay.
const base = require("@playwright/test");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startSite, startMarkwright, runTasks, readTasks } = require("./servers");

const test = base.test.extend({
  markwright: async ({}, use, testInfo) => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "markwright-browser-"));
    const projectRoot = path.join(tmp, "project");
    const runtimeDir = path.join(tmp, "runtime");
    fs.mkdirSync(projectRoot);
    fs.mkdirSync(runtimeDir, { mode: 0o700 });
    const site = await startSite();
    let server = null;
    try {
      server = await startMarkwright({ target: site.origin, projectRoot, runtimeDir });
      await use({
        url: server.url,
        projectRoot,
        /** Runs `markwright tasks ...args` on this project; resolves to its JSON lines. */
        tasks: (...args) => runTasks(projectRoot, args),
        /** Parsed task files in one state directory ("pending", "working", ...). */
        taskFiles: (state) => readTasks(projectRoot, state),
      });
    } finally {
      if (server) {
        await server.stop();
        if (testInfo.status !== testInfo.expectedStatus) {
          await testInfo.attach("markwright.log", {
            body: server.log(),
            contentType: "text/plain",
          });
        }
      }
      await site.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  },

  overlay: async ({ page }, use) => {
    await use(new Overlay(page));
  },
});

/** The overlay of one page. Playwright's CSS locators pierce the open shadow root. */
class Overlay {
  constructor(page) {
    this.page = page;
    this.badge = page.locator(".mw-badge");
    this.toolbar = page.locator(".mw-toolbar");
    this.status = page.locator(".mw-status");
    this.planButton = page.locator("[data-plan]");
    this.composer = page.locator(".mw-popover");
    this.note = page.locator(".mw-popover textarea");
    this.sidebar = page.locator(".mw-sidebar");
    this.statusLine = page.locator(".mw-panel-status");
    this.cards = page.locator(".mw-item");
    this.boxes = page.locator(".mw-box");
    this.notice = page.locator(".mw-frame-status");
  }

  tool(name) {
    return this.page.locator(`[data-tool="${name}"]`);
  }

  card(i) {
    const card = this.cards.nth(i);
    return {
      root: card,
      number: card.locator(":scope > i"),
      title: card.locator(".mw-item-title"),
      kind: card.locator(".mw-item-type"),
      state: card.locator(".mw-task-state"),
      note: card.locator(".mw-item-note"),
      image: card.locator("img"),
    };
  }

  /** Waits until the websocket is open (the connection dot is no longer "offline"). */
  async connected() {
    await base.expect(this.status).not.toHaveClass(/offline/);
  }

  async openToolbar() {
    await this.badge.click();
    await base.expect(this.toolbar).toHaveClass(/\bopen\b/);
  }

  async openSidebar() {
    if (await this.sidebar.isVisible()) return;
    if (!(await this.toolbar.evaluate((el) => el.classList.contains("open"))))
      await this.openToolbar();
    await this.planButton.click();
    await base.expect(this.sidebar).toBeVisible();
  }

  /** Writes the note into the open composer and presses its Plan button. */
  async plan(note) {
    await this.note.fill(note);
    await this.page.locator("[data-add-plan]").click();
    await base.expect(this.composer).toHaveCount(0);
  }

  /** Drags with the mouse from one viewport point to another. */
  async drag(from, to) {
    const mouse = this.page.mouse;
    await mouse.move(from.x, from.y);
    await mouse.down();
    await mouse.move(to.x, to.y, { steps: 4 });
    await mouse.up();
  }

  /** The badge's placed position (its inline left/top, not the running transition). */
  async badgePosition() {
    return this.badge.evaluate((el) => ({
      x: parseFloat(el.style.left),
      y: parseFloat(el.style.top),
    }));
  }

  /** Waits until every finite animation and transition of the overlay has finished. */
  async settle() {
    await this.page.waitForFunction(() => {
      const root = document.getElementById("__markwright-root").shadowRoot;
      return root
        .getAnimations()
        .every((a) => a.effect.getComputedTiming().iterations === Infinity);
    });
  }

  /** The plan as kept in tab storage (one entry per item). */
  async storedPlan() {
    return this.page.evaluate(() => {
      for (let i = 0; i < sessionStorage.length; i++) {
        const key = sessionStorage.key(i);
        if (key.startsWith("markwright.plan.v1:"))
          return JSON.parse(sessionStorage.getItem(key)).items;
      }
      return null;
    });
  }
}

/** Page script that turns auto-execute off before the overlay starts. */
function autoExecuteOff() {
  localStorage.setItem("markwright.auto-execute", "false");
}

/** The viewport box of a page element. */
async function boxOf(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return {
      left: r.left,
      top: r.top,
      right: r.right,
      bottom: r.bottom,
      width: r.width,
      height: r.height,
    };
  });
}

module.exports = { test, expect: base.expect, autoExecuteOff, boxOf };

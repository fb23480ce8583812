// The plan's road to the coding agent and back: submissions become task files, and the agent's
// `markwright tasks` commands come back as card statuses and badge states.
const { test, expect, autoExecuteOff } = require("./support/fixtures");

/** Opens the toolbar, takes the element tool and plans a note for each selector in turn. */
async function planElements(page, overlay, notes) {
  if (!(await overlay.toolbar.evaluate((el) => el.classList.contains("open"))))
    await overlay.openToolbar();
  await overlay.tool("element").click();
  for (const [selector, note] of notes) {
    await page.click(selector);
    await overlay.plan(note);
  }
}

test("auto-execute sends each item at once and its card follows the agent", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/");
  await overlay.connected();
  const request = page.waitForRequest((r) => r.url().endsWith("/__markwright/action"));
  await planElements(page, overlay, [["#caption", "Make the caption italic"]]);

  // The overlay posts one plan.submit message, its members in their documented order...
  const sent = JSON.parse((await request).postData());
  expect(Object.keys(sent)).toEqual(["id", "type", "prompt", "elements", "pageUrl", "viewport"]);
  expect(sent.type).toBe("plan.submit");
  expect(Object.keys(sent.elements[0])).toEqual(["note", "selection"]);
  expect(Object.keys(sent.elements[0].selection)).toEqual([
    "type",
    "note",
    "elements",
    "pageUrl",
    "viewport",
  ]);

  // ...which becomes one pending task holding the one selection.
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  const [task] = markwright.taskFiles("pending");
  expect(task.id).toBe(sent.id);
  expect(task.prompt).toBe("Apply this visual feedback plan:\n1. Make the caption italic");
  expect(task.selections).toEqual(sent.elements);
  const { note, selection } = task.selections[0];
  expect(note).toBe("Make the caption italic");
  expect(selection).toMatchObject({
    type: "element",
    note: "Make the caption italic",
    pageUrl: page.url(),
  });
  expect(selection.viewport).toMatchObject({ width: 1100, height: 720, scrollX: 0, scrollY: 0 });
  expect(selection.elements).toHaveLength(1);
  expect(selection.elements[0]).toMatchObject({
    tagName: "p",
    id: "caption",
    textContent: "Sourdough, baked daily.",
    domPath: "p#caption",
    attributes: { id: "caption" },
  });
  expect(Object.keys(selection.elements[0].computedStyles)).toHaveLength(20);

  await overlay.openSidebar();
  const card = overlay.card(0);
  await expect(card.state).toHaveText("Queued");

  const [claimed] = await markwright.tasks("next");
  expect(claimed.event).toBe("task");
  expect(claimed.task.id).toBe(task.id);
  await expect(card.state).toHaveText("Working\u2026");
  await expect(card.root).toHaveClass(/\bworking\b/);
  await expect(overlay.badge).toHaveClass(/\bworking\b/);
  await expect(page.locator(".mw-badge-spinner")).toBeVisible();

  // The agent's progress message is shown as text, in the sidebar and the tooltips.
  const message = '<b>"Editing"</b> caption & styles';
  await markwright.tasks("progress", task.id, "--message", message);
  await expect(overlay.statusLine).toHaveText(message);
  await expect(page.locator(".mw-badge-spinner")).toHaveAttribute("title", message);
  await expect(overlay.statusLine.locator("b")).toHaveCount(0);

  await markwright.tasks("complete", task.id, "--result", "Caption is italic now");
  await expect(card.state).toHaveText("Completed");
  await expect(card.number).toHaveText("\u2713");
  await expect(overlay.statusLine).toHaveText("Caption is italic now");
  await expect(page.locator(".mw-badge-success")).toBeVisible();
  await expect(overlay.boxes).toHaveCount(0); // completed items have no box on the page
  // The check is shown for a moment, then the badge is back to its tool icon.
  await expect(page.locator(".mw-badge-success")).toHaveCount(0, { timeout: 15_000 });
  await expect(overlay.badge).not.toHaveClass(/\bsuccess\b/);

  // A second item that the agent gives up on.
  await page.locator("[data-close-sidebar]").click();
  await planElements(page, overlay, [["h1", "Shorter heading"]]);
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  const [second] = await markwright.tasks("next");
  await markwright.tasks("fail", second.task.id, "--result", "No heading component found");
  await overlay.openSidebar();
  await expect(overlay.card(1).state).toHaveText("Failed");
  await expect(overlay.card(1).root).toHaveClass(/\bfailed\b/);
  await expect(overlay.card(0).state).toHaveText("Completed");
  await expect(overlay.statusLine).toHaveText("No heading component found");
});

test("with auto-execute off, three items go as one request with three numbered lines", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.addInitScript(autoExecuteOff);
  await page.goto(markwright.url + "/");
  await overlay.connected();
  await planElements(page, overlay, [
    ["#caption", "One"],
    ["h1", "Two"],
  ]);
  await overlay.tool("rectangle").click();
  const first = await page.locator("#menu li").nth(0).boundingBox();
  const second = await page.locator("#menu li").nth(1).boundingBox();
  await overlay.drag(
    { x: first.x - 4, y: first.y - 2 },
    { x: second.x + second.width + 4, y: second.y + second.height + 2 },
  );
  await overlay.plan("Three");

  await expect(overlay.cards).toHaveCount(3);
  for (let i = 0; i < 3; i++) await expect(overlay.card(i).state).toHaveText("Not sent");
  await expect(overlay.badge.locator(".mw-badge-count")).toHaveCount(0); // the toolbar is open
  await expect(overlay.planButton.locator("b")).toHaveText("3");
  expect(markwright.taskFiles("pending")).toEqual([]);

  await page.locator("[data-execute-plan]").click();
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  const [task] = markwright.taskFiles("pending");
  expect(task.prompt).toBe("Apply this visual feedback plan:\n1. One\n2. Two\n3. Three");
  expect(task.selections.map((s) => s.note)).toEqual(["One", "Two", "Three"]);
  expect(task.selections.map((s) => s.selection.type)).toEqual(["element", "element", "multi"]);
  expect(task.selections[2].selection.elements.map((e) => e.domPath)).toEqual([
    "section#menu > ul > li:nth-of-type(1)",
    "section#menu > ul > li:nth-of-type(2)",
  ]);
  for (let i = 0; i < 3; i++) await expect(overlay.card(i).state).toHaveText("Queued");
  await expect(page.locator("[data-execute-plan]")).toBeDisabled();
  expect((await overlay.storedPlan()).map((item) => item.taskId)).toEqual([
    task.id,
    task.id,
    task.id,
  ]);

  await markwright.tasks("next");
  for (let i = 0; i < 3; i++) await expect(overlay.card(i).state).toHaveText("Working\u2026");
  await markwright.tasks("complete", task.id, "--result", "done");
  for (let i = 0; i < 3; i++) await expect(overlay.card(i).state).toHaveText("Completed");
});

test("a reload brings the plan back and finds its elements again", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.addInitScript(autoExecuteOff);
  await page.goto(markwright.url + "/");
  await overlay.connected();
  await planElements(page, overlay, [["#caption", "Sent one"]]);
  await page.locator("[data-execute-plan]").click();
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  await markwright.tasks("next");
  await expect(overlay.card(0).state).toHaveText("Working\u2026");
  await page.click("li:nth-child(3)");
  await overlay.plan("Kept one");
  await expect(overlay.card(1).state).toHaveText("Not sent");

  await page.reload();
  await overlay.connected();
  await overlay.openSidebar();
  await expect(overlay.cards).toHaveCount(2);
  await expect(overlay.card(0).state).toHaveText("Working\u2026");
  await expect(overlay.card(0).note).toHaveText("Sent one");
  await expect(overlay.card(1).state).toHaveText("Not sent");
  // Both boxes are drawn over the elements found again by their paths.
  const boxes = page.locator(".mw-box.element");
  await expect(boxes).toHaveCount(2);
  const caption = await page.locator("#caption").boundingBox();
  await expect
    .poll(() => boxes.nth(0).evaluate((el) => parseFloat(el.style.top)))
    .toBeCloseTo(caption.y, 0);
  await expect(boxes.nth(1).locator("i")).toHaveText("2");

  // Another page of the project in the same tab lists the items without boxes; a card click
  // goes back to the item's page.
  await page.goto(markwright.url + "/other.html");
  await overlay.connected();
  await overlay.openSidebar();
  await expect(overlay.cards).toHaveCount(2);
  await expect(overlay.boxes).toHaveCount(0);
  await overlay.card(0).title.click();
  await page.waitForURL(markwright.url + "/");
});

test("a refused submission puts the items back to Not sent with the server's answer", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/big.html");
  await overlay.connected();
  await planElements(page, overlay, [["#huge", "Shorten this"]]);
  await overlay.openSidebar();
  // The body is over the server's limit: it answers 400 "invalid action".
  await expect(overlay.statusLine).toHaveText("invalid action");
  await expect(overlay.card(0).state).toHaveText("Not sent");
  expect(markwright.taskFiles("pending")).toEqual([]);
  expect((await overlay.storedPlan())[0].taskId).toBeUndefined();
});

test("a note being typed survives redraws caused by server events", async ({
  page,
  markwright,
  overlay,
}) => {
  await page.goto(markwright.url + "/");
  await overlay.connected();
  await planElements(page, overlay, [["#caption", "First"]]);
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);

  await page.click("h1");
  await page.keyboard.type("Half a tho");
  await markwright.tasks("next"); // the claim redraws the whole overlay
  await expect(overlay.badge).toHaveClass(/\bworking\b/);
  await expect(overlay.note).toHaveValue("Half a tho");
  await expect(overlay.note).toBeFocused();
  await page.keyboard.type("ught");
  await expect(overlay.note).toHaveValue("Half a thought");
});

test("every open page shows the completion, also without a matching item", async ({
  page,
  markwright,
  overlay,
  context,
}) => {
  const other = await context.newPage();
  await other.goto(markwright.url + "/other.html");
  await page.goto(markwright.url + "/");
  await overlay.connected();
  await planElements(page, overlay, [["#caption", "Done elsewhere"]]);
  await expect.poll(() => markwright.taskFiles("pending").length).toBe(1);
  const [claimed] = await markwright.tasks("next");
  await markwright.tasks("complete", claimed.task.id, "--result", "Finished");

  await expect(other.locator(".mw-badge-success")).toBeVisible();
  await expect(other.locator(".mw-status")).toHaveAttribute("title", "Finished");
});

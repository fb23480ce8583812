// What the overlay costs the page it sits on: selection-layer redraws (pointer moves in the
// "element" tool, moves during a rectangle drag, scrolling), full redraws, and the element scan
// at the end of a rectangle drag, with 50 plan items on a page of 5,000 elements.
//
// Every figure is a synchronous dispatch of an ordinary DOM event, timed with performance.now()
// (5 µs resolution: the page is cross-origin isolated) around the dispatch alone ("handlers")
// and around the dispatch plus a forced style and layout pass ("+ layout", the work that the
// next frame would otherwise do before painting). Each sample starts right after a frame.
// Scenarios are interleaved in rounds so that a change of machine load hits all of them alike,
// and every figure is given as a ratio against the same gesture on the same page served without
// markwright, measured in the same run.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { test, expect } = require("@playwright/test");
const { startSite } = require("./site");
const { startMarkwright } = require("../../tests/browser/support/servers");
const { connected, buildPlan, setMode } = require("./drive");

const ROUNDS = Number(process.env.OVERLAY_BENCH_ROUNDS || 5);
/** Samples per scenario and round. */
const SAMPLES = Number(process.env.OVERLAY_BENCH_SAMPLES || 100);
const PAGE_ELEMENTS = 5000;
const ELEMENT_ITEMS = 40;
const RECTANGLE_ITEMS = 10;
const FRAME_MS = 1000 / 60;
const IDLE_SECONDS = 10;
/**
 * A candidate overlay script (a changed controller.js), measured next to the one built into the
 * binary in the same run without rebuilding: every overlay case runs on both, interleaved.
 */
const CANDIDATE = process.env.OVERLAY_BENCH_CONTROLLER;

/**
 * The scenarios: where (page and overlay mode), which gesture of the harness, its baseline,
 * and how many samples it takes per round relative to SAMPLES.
 */
const CASES = [
  // The page without markwright: the baselines.
  { id: "move/plain", page: "plain", mode: "none", run: "move", label: "pointer move" },
  { id: "drag/plain", page: "plain", mode: "none", run: "drag",
    label: "pointer move, button down" },
  { id: "scroll/plain", page: "plain", mode: "none", run: "scroll", label: "scroll event" },
  { id: "up/plain", page: "plain", mode: "none", run: "upEmpty", label: "pointer down + up" },
  { id: "click/plain", page: "plain", mode: "none", run: "click", label: "click on a button" },
  { id: "scan/plain", page: "plain", mode: "none", run: "scan", share: 0.3,
    label: "reference: getBoundingClientRect of every rectangle target" },
  // Overlay closed (tool "browse"): its listeners return at once.
  { id: "move/closed", page: "plan50", mode: "closed", run: "move", base: "move/plain",
    label: "pointer move, overlay closed" },
  { id: "scroll/closed", page: "plan50", mode: "closed", run: "scroll", base: "scroll/plain",
    label: "scroll, overlay closed (selection layer redrawn)" },
  // Selection-layer redraws.
  { id: "move/element0", page: "plan0", mode: "element", run: "move", base: "move/plain",
    label: "pointer move, element tool, empty plan" },
  { id: "move/element50", page: "plan50", mode: "element", run: "move", base: "move/plain",
    label: "pointer move, element tool, 50 items" },
  { id: "drag/rectangle50", page: "plan50", mode: "rectangle", run: "drag", base: "drag/plain",
    label: "pointer move during a rectangle drag, 50 items" },
  { id: "scroll/element0", page: "plan0", mode: "element", run: "scroll", base: "scroll/plain",
    label: "scroll, element tool, empty plan" },
  { id: "scroll/element50", page: "plan50", mode: "element", run: "scroll", base: "scroll/plain",
    label: "scroll, element tool, 50 items" },
  // Pointer up at the end of a rectangle drag.
  { id: "up/empty50", page: "plan50", mode: "rectangle", run: "upEmpty", base: "up/plain",
    label: "rectangle pointer-up, nothing under it (scan only), 50 items" },
  { id: "up/hits50", page: "plan50", mode: "rectangle", run: "upHits", base: "up/plain",
    share: 0.3, label: "rectangle pointer-up around one card (scan, capture, full redraw)" },
  // Full redraws.
  { id: "render/toolbar0", page: "plan0", mode: "element", run: "render", base: "click/plain",
    share: 0.5, label: "full redraw, toolbar open, empty plan" },
  { id: "render/toolbar50", page: "plan50", mode: "element", run: "render", base: "click/plain",
    share: 0.5, label: "full redraw, toolbar open, 50 items" },
  { id: "render/sidebar50", page: "plan50", mode: "sidebar", run: "render", base: "click/plain",
    share: 0.5, label: "full redraw, sidebar open with 50 cards" },
];

/** With a candidate script each overlay case also runs on its pages, marked with a "*". */
const SCENARIOS = CASES.flatMap((s) =>
  !CANDIDATE || s.page === "plain"
    ? [s]
    : [s, { ...s, id: s.id + "*", page: s.page + "*", label: s.label + " — candidate script" }],
);

test("overlay redraw costs on a 5,000-element page with 50 plan items", async ({
  browser,
}, testInfo) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "markwright-overlay-bench-"));
  const projectRoot = path.join(tmp, "project");
  const runtimeDir = path.join(tmp, "runtime");
  fs.mkdirSync(projectRoot);
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const site = await startSite({ elements: PAGE_ELEMENTS });
  const server = await startMarkwright({ target: site.origin, projectRoot, runtimeDir });
  const contexts = [];
  try {
    const open = async (url, candidate = false) => {
      const context = await browser.newContext();
      contexts.push(context);
      if (candidate) {
        const body = fs.readFileSync(CANDIDATE);
        await context.route("**/__markwright/controller.js*", (route) =>
          route.fulfill({ body, contentType: "text/javascript; charset=utf-8" }),
        );
      }
      // Items stay in the plan instead of becoming tasks.
      await context.addInitScript(() => localStorage.setItem("markwright.auto-execute", "false"));
      await context.addInitScript({ path: path.join(__dirname, "harness.js") });
      const page = await context.newPage();
      await page.goto(url);
      return page;
    };
    const pages = {
      plain: await open(site.origin + "/"),
      plan0: await open(server.url + "/"),
      plan50: await open(server.url + "/"),
    };
    if (CANDIDATE) {
      pages["plan0*"] = await open(server.url + "/", true);
      pages["plan50*"] = await open(server.url + "/", true);
    }
    expect(
      await pages.plain.evaluate(() => document.body.querySelectorAll("*").length),
    ).toBe(PAGE_ELEMENTS);
    for (const page of Object.values(pages)) {
      expect(await page.evaluate(() => crossOriginIsolated), "fine timer resolution").toBe(true);
    }
    const plan = { elements: ELEMENT_ITEMS, rectangles: RECTANGLE_ITEMS };
    await connected(pages.plan0);
    const planned = await buildPlan(pages.plan50, plan);
    if (CANDIDATE) {
      await connected(pages["plan0*"]);
      await buildPlan(pages["plan50*"], plan);
    }

    const startLoad = os.loadavg();
    const samples = Object.fromEntries(SCENARIOS.map((s) => [s.id, []]));
    let stored = null;
    for (let round = 0; round < ROUNDS; round++) {
      for (const s of SCENARIOS) {
        const page = pages[s.page];
        await page.bringToFront();
        await setMode(page, s.mode);
        const n = Math.max(5, Math.round(SAMPLES * (s.share || 1)));
        const taken = await page.evaluate(([r, k]) => __overlayBench.run(r, k), [s.run, n]);
        samples[s.id].push(...taken);
      }
      const st = await pages.plan50.evaluate((k) => __overlayBench.run("store", k), 20);
      if (!stored) stored = { write: [], stringify: [], chars: st.chars };
      stored.write.push(...st.write);
      stored.stringify.push(...st.stringify);
      console.log(`round ${round + 1}/${ROUNDS} done`);
    }

    // What the overlay does by itself while nobody touches the page: its timer re-measures the
    // plan's boxes (and looks for frames) twice a second.
    const idle = [];
    for (const [name, page] of Object.entries(pages)) {
      await page.bringToFront();
      await setMode(page, name === "plain" ? "none" : "closed");
      idle.push({ page: name, ...(await busyWhileIdle(page, IDLE_SECONDS)) });
    }

    const report = summarise(samples, stored, idle, {
      chromium: browser.version(),
      candidate: CANDIDATE ? path.resolve(CANDIDATE) : null,
      pageElements: PAGE_ELEMENTS,
      planItems: ELEMENT_ITEMS + RECTANGLE_ITEMS,
      planSnapshots: planned.reduce((n, item) => n + item.snapshots.length, 0),
      rounds: ROUNDS,
      samplesPerRound: SAMPLES,
      cpus: os.cpus().length,
      loadAverage: startLoad,
      loadAverageAtEnd: os.loadavg(),
    });
    const text = formatReport(report);
    console.log("\n" + text);
    fs.writeFileSync(testInfo.outputPath("overlay-bench.json"), JSON.stringify(report, null, 2));
    fs.writeFileSync(testInfo.outputPath("overlay-bench.md"), text + "\n");

    if (process.env.OVERLAY_BENCH_PROFILE) {
      const profiles = [];
      const cases = [
        ["closed", "idle", 300],
        ["element", "move", 300],
        ["element", "scroll", 200],
        ["element", "render", 60],
        ["sidebar", "render", 60],
        ["rectangle", "upEmpty", 60],
      ];
      for (const name of CANDIDATE ? ["plan50", "plan50*"] : ["plan50"]) {
        const page = pages[name];
        await page.bringToFront();
        for (const [mode, run, n] of cases) {
          await setMode(page, mode);
          const work = () => page.evaluate(([r, k]) => __overlayBench.run(r, k), [run, n]);
          const top = await profile(page, work);
          const rendering = await trace(page, work);
          const what = name === "plan50" ? "50 items" : "50 items, candidate script";
          profiles.push(`### \`${run}\` (${mode}, ${what})\n\n${rendering}\n\n${top}`);
        }
      }
      const ptext = profiles.join("\n\n");
      console.log("\n" + ptext);
      fs.writeFileSync(testInfo.outputPath("overlay-profile.md"), ptext + "\n");
    }
  } finally {
    for (const context of contexts) await context.close();
    await server.stop();
    await site.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------------------------------------------
// Figures

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const pos = (sorted.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

function describe(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    n: sorted.length,
    median: quantile(sorted, 0.5),
    p95: quantile(sorted, 0.95),
    max: sorted[sorted.length - 1],
  };
}

function summarise(samples, stored, idle, environment) {
  const rows = SCENARIOS.map((s) => ({
    id: s.id,
    label: s.label,
    base: s.base || null,
    handlers: describe(samples[s.id].map((x) => x[0])),
    total: describe(samples[s.id].map((x) => x[1])),
  }));
  const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
  for (const r of rows) {
    if (!r.base) continue;
    const b = byId[r.base];
    r.ratioMedian = r.total.median / b.total.median;
    r.ratioP95 = r.total.p95 / b.total.p95;
  }
  return {
    environment,
    rows,
    idle,
    storedPlan: {
      chars: stored.chars,
      write: describe(stored.write.map((x) => x[0])),
      stringify: describe(stored.stringify.map((x) => x[0])),
    },
  };
}

function ms(v) {
  if (v < 0.1) return (v * 1000).toFixed(0) + " µs";
  return v.toFixed(v < 10 ? 2 : 1) + " ms";
}

function ratio(v) {
  if (v === undefined) return "baseline";
  return (v < 10 ? v.toFixed(1) : v.toFixed(0)) + "×";
}

function formatReport(report) {
  const e = report.environment;
  const lines = [
    `${e.pageElements} page elements, ${e.planItems} plan items (${e.planSnapshots} elements), ` +
      `${e.rounds} rounds of ` +
      `${e.samplesPerRound} samples; Chromium ${e.chromium}; ` +
      (e.candidate ? `cases marked * use the overlay script ${e.candidate}; ` : "") +
      `load average ${e.loadAverage[0].toFixed(2)} at the start and ` +
      `${e.loadAverageAtEnd[0].toFixed(2)} at the end on ${e.cpus} CPUs`,
    "",
    "| case | n | handlers median | handlers p95 | + layout median | + layout p95 | " +
      "median vs baseline | p95 vs baseline | median, share of a 16.7 ms frame |",
    "|---|---|---|---|---|---|---|---|---|",
  ];
  for (const r of report.rows) {
    lines.push(
      `| ${r.label} (\`${r.id}\`) | ${r.total.n} | ${ms(r.handlers.median)} | ` +
        `${ms(r.handlers.p95)} | ${ms(r.total.median)} | ${ms(r.total.p95)} | ` +
        `${r.base ? ratio(r.ratioMedian) + " `" + r.base + "`" : "baseline"} | ` +
        `${r.base ? ratio(r.ratioP95) : ""} | ` +
        `${((r.total.median / FRAME_MS) * 100).toFixed(1)} % |`,
    );
  }
  const pageNames = {
    plain: "page without markwright",
    plan0: "overlay closed, empty plan",
    plan50: "overlay closed, 50 items",
    "plan0*": "overlay closed, empty plan — candidate script",
    "plan50*": "overlay closed, 50 items — candidate script",
  };
  lines.push(
    "",
    `Idle page, ${IDLE_SECONDS} s without input (CPU profile of the page's main thread):`,
    "",
    "| page | main thread busy | share of the time |",
    "|---|---|---|",
    ...report.idle.map(
      (r) =>
        `| ${pageNames[r.page]} | ${r.busyMs.toFixed(0)} ms | ` +
        `${((r.busyMs / r.elapsedMs) * 100).toFixed(2)} % |`,
    ),
  );
  const sp = report.storedPlan;
  lines.push(
    "",
    `Stored plan: ${(sp.chars / 1024).toFixed(0)} K characters; JSON.stringify median ` +
      `${ms(sp.stringify.median)} (p95 ${ms(sp.stringify.p95)}), sessionStorage.setItem median ` +
      `${ms(sp.write.median)} (p95 ${ms(sp.write.p95)}).`,
  );
  return lines.join("\n");
}

/**
 * Where the time goes while `fn` runs on the page, from a sampling CPU profile: self time of
 * the busiest functions, and the time spent inside each function of the overlay (its callees
 * and the style and layout work that they force included).
 */
async function profile(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 50 });
  await cdp.send("Profiler.start");
  await fn();
  const { profile: p } = await cdp.send("Profiler.stop");
  await cdp.detach();
  const nodes = new Map(p.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of p.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const name = (n) => {
    const f = n.callFrame;
    const file = f.url ? f.url.split(/[?#]/)[0].split("/").pop() : "";
    return `${f.functionName || "(anonymous)"}${file ? ` ${file}:${f.lineNumber + 1}` : ""}`;
  };
  const self = new Map();
  const inside = new Map();
  let total = 0;
  p.samples.forEach((id, i) => {
    const dt = (p.timeDeltas[i] || 0) / 1000;
    const node = nodes.get(id);
    if (node.callFrame.functionName === "(idle)") return;
    total += dt;
    self.set(name(node), (self.get(name(node)) || 0) + dt);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const n = nodes.get(at);
      if (!n.callFrame.url.includes("/__markwright/controller.js")) continue;
      const key = name(n);
      if (seen.has(key)) continue;
      seen.add(key);
      inside.set(key, (inside.get(key) || 0) + dt);
    }
  });
  const table = (map, count) =>
    [...map.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, count)
      .map(([k, v]) => `| ${k} | ${v.toFixed(1)} | ${((v / total) * 100).toFixed(1)} % |`)
      .join("\n");
  return (
    `busy ${total.toFixed(0)} ms\n\n| self time | ms | share |\n|---|---|---|\n${table(self, 12)}` +
    `\n\n| inside (overlay functions) | ms | share |\n|---|---|---|\n${table(inside, 16)}`
  );
}

/**
 * The style and layout passes that the page makes while `fn` runs, from a trace: how many, how
 * many elements or layout objects each had to redo, and how long they took.
 */
async function trace(page, fn) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    categories: "devtools.timeline,disabled-by-default-devtools.timeline",
    transferMode: "ReportEvents",
  });
  await fn();
  await cdp.send("Tracing.end");
  await done;
  await cdp.detach();
  const slices = (name) => events.filter((e) => e.name === name && e.ph === "X");
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted.length ? quantile(sorted, 0.5) : NaN;
  };
  const style = slices("UpdateLayoutTree");
  const layout = slices("Layout").filter((e) => e.args && e.args.beginData);
  const paint = slices("Paint");
  const sum = (list) => list.reduce((t, e) => t + e.dur / 1000, 0);
  const durations = (list) => ms(median(list.map((e) => e.dur / 1000)));
  const begin = layout.map((e) => e.args.beginData);
  return [
    "| pass | count | median per pass | total ms | median size |",
    "|---|---|---|---|---|",
    `| style recalculation | ${style.length} | ${durations(style)} | ${sum(style).toFixed(1)} | ` +
      `${median(style.map((e) => (e.args && e.args.elementCount) || 0))} elements |`,
    `| layout | ${layout.length} | ${durations(layout)} | ${sum(layout).toFixed(1)} | ` +
      `${median(begin.map((d) => d.dirtyObjects))} of ` +
      `${median(begin.map((d) => d.totalObjects))} layout objects dirty, ` +
      `${begin.filter((d) => d.partialLayout).length} partial |`,
    `| paint | ${paint.length} | ${durations(paint)} | ${sum(paint).toFixed(1)} | |`,
  ].join("\n");
}

/** Main-thread time of the page (JavaScript and rendering) over `seconds` without input. */
async function busyWhileIdle(page, seconds) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  await page.waitForTimeout(seconds * 1000);
  const { profile: p } = await cdp.send("Profiler.stop");
  await cdp.detach();
  const idleNodes = new Set(
    p.nodes.filter((n) => n.callFrame.functionName === "(idle)").map((n) => n.id),
  );
  let busy = 0;
  p.samples.forEach((id, i) => {
    if (!idleNodes.has(id)) busy += (p.timeDeltas[i] || 0) / 1000;
  });
  return { busyMs: busy, elapsedMs: (p.endTime - p.startTime) / 1000 };
}

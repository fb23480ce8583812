// The processes behind a browser test: a static site standing in for the frontend dev server,
// the real markwright binary in front of it, and the task command that a coding agent runs.
const { spawn, execFile } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const SITE_DIR = path.resolve(__dirname, "..", "site");

/** The binary under test: $MARKWRIGHT_BIN, else the first markwright found in the build tree. */
const MARKWRIGHT_BIN = process.env.MARKWRIGHT_BIN
  ? path.resolve(process.env.MARKWRIGHT_BIN)
  : defaultBinary();

function defaultBinary() {
  const build = path.resolve(__dirname, "..", "..", "..", "build");
  const candidates = [path.join(build, "markwright"), path.join(build, "src", "markwright")];
  return candidates.find((file) => fs.existsSync(file)) || candidates[0];
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
};

/** Serves tests/browser/site on 127.0.0.1 with a free port. */
async function startSite() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://site");
    let name = decodeURIComponent(url.pathname);
    if (name.endsWith("/")) name += "index.html";
    const file = path.join(SITE_DIR, path.normalize(name));
    if (!file.startsWith(SITE_DIR + path.sep)) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
      return;
    }
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
        return;
      }
      res.writeHead(200, {
        "Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
        "Cache-Control": "no-store",
      });
      res.end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

/**
 * Starts `markwright` in front of the target and resolves once it logs its readiness line,
 * with the URL taken from that line.
 */
async function startMarkwright({ target, projectRoot, runtimeDir }) {
  const child = spawn(
    MARKWRIGHT_BIN,
    ["--host", "127.0.0.1", "--port", "0", "--target", target, "--project-root", projectRoot],
    {
      env: { ...process.env, MARKWRIGHT_RUNTIME_DIR: runtimeDir },
      stdio: ["ignore", "ignore", "pipe"],
    },
  );
  let log = "";
  const exited = new Promise((resolve) =>
    child.once("exit", (code, signal) => resolve(code ?? signal)),
  );
  child.stderr.setEncoding("utf8");

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`markwright did not report readiness within 20 s:\n${log}`)),
      20_000,
    );
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const ready = /Markwright is ready .*?\burl=(\S+)/.exec(log);
      if (ready) {
        clearTimeout(timer);
        resolve(ready[1]);
      }
    });
    child.once("error", (err) => {
      clearTimeout(timer);
      reject(new Error(`cannot start ${MARKWRIGHT_BIN}: ${err.message}`));
    });
    exited.then((status) => {
      clearTimeout(timer);
      reject(new Error(`markwright exited (${status}) before it was ready:\n${log}`));
    });
  }).catch(async (err) => {
    child.kill("SIGKILL");
    await exited;
    throw err;
  });

  return {
    url,
    log: () => log,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/**
 * Runs `markwright tasks <command> [id] [options] --project-root <root>` as an agent would and
 * returns its JSON lines.
 */
function runTasks(projectRoot, args) {
  return new Promise((resolve, reject) => {
    execFile(
      MARKWRIGHT_BIN,
      ["tasks", ...args, "--project-root", projectRoot],
      { timeout: 30_000 },
      (err, stdout, stderr) => {
        if (err) {
          reject(new Error(`markwright tasks ${args.join(" ")} failed: ${err.message}\n${stderr}`));
          return;
        }
        resolve(
          stdout
            .split("\n")
            .filter(Boolean)
            .map((line) => JSON.parse(line)),
        );
      },
    );
  });
}

/** The task files of one state directory of the project's queue, parsed. */
function readTasks(projectRoot, state) {
  const dir = path.join(projectRoot, ".codex", "tasks", state);
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch {
    return [];
  }
  return names
    .filter((name) => name.endsWith(".json") && !name.startsWith("."))
    .map((name) => JSON.parse(fs.readFileSync(path.join(dir, name), "utf8")));
}

module.exports = { MARKWRIGHT_BIN, startSite, startMarkwright, runTasks, readTasks };

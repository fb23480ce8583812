// A small static file server for the demo: node static-server.mjs DIR HOST PORT
import http from "node:http";
import fs from "node:fs";
import path from "node:path";

const [root = ".", host = "127.0.0.1", port = "3000"] = process.argv.slice(2);
const base = path.resolve(root);
const types = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

const server = http.createServer((req, res) => {
  let name = decodeURIComponent(new URL(req.url, "http://x").pathname);
  if (name.endsWith("/")) name += "index.html";
  const file = path.join(base, path.normalize(name));
  if (!file.startsWith(base + path.sep)) {
    res.writeHead(403).end("forbidden\n");
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>Not found</title><body><h1>Not found</h1></body>");
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    res.end(data);
  });
});
server.listen(Number(port), host, () => {
  const { port: actual } = server.address();
  console.error(`static: serving ${base} on http://${host}:${actual}`);
});
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => server.close(() => process.exit(0)));

// The page that the overlay is measured on, and the static server that stands in for the
// frontend dev server. The page is generated: a column of sections, each a grid of cards with
// the usual mix of headings, text, links, lists, images and buttons, padded to an exact number
// of elements in <body>.
const http = require("node:http");

const PICTURE =
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48" viewBox="0 0 64 48">' +
  '<rect width="64" height="48" rx="6" fill="#d9e2ec"/>' +
  '<circle cx="20" cy="18" r="7" fill="#9fb3c8"/>' +
  '<path d="M6 42l16-14 10 8 12-12 14 18z" fill="#829ab1"/></svg>';

const STYLE = `
  body { margin: 0; font: 15px/1.45 system-ui, sans-serif; color: #1f2933; background: #fff; }
  main { width: 600px; margin: 0 0 0 16px; }
  section { padding: 12px 0 20px; border-bottom: 1px solid #e4e7eb; }
  section > header h2 { margin: 0 0 4px; font-size: 22px; }
  section > header p { margin: 0 0 12px; color: #52606d; }
  .grid { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; }
  article { border: 1px solid #cbd2d9; border-radius: 8px; padding: 10px; }
  article h3 { margin: 0 0 4px; font-size: 16px; }
  article p { margin: 0 0 6px; }
  article ul { margin: 0 0 8px; padding-left: 18px; }
  article .row { display: flex; gap: 8px; align-items: center; }
  article img { display: block; }
  button { font: inherit; padding: 3px 10px; }
  footer ul { columns: 4; padding: 12px 0 12px 18px; margin: 0; }
`;

/** Elements per card: article h3 p a span ul li li li div img button. */
const CARD_ELEMENTS = 12;
/** Elements per section besides its cards: section header h2 p div.grid. */
const SECTION_ELEMENTS = 5;
const CARDS_PER_SECTION = 16;

function card(s, c) {
  const n = s * CARDS_PER_SECTION + c;
  return (
    `<article id="card-${n}"><h3>Card ${n}: seasonal item</h3>` +
    `<p>Freshly made every morning, with <a href="#card-${n}">notes on item ${n}</a> ` +
    `and <span>a short line of detail</span> about how it is served.</p>` +
    `<ul><li>Weight ${200 + (n % 7) * 50} g</li><li>Keeps ${1 + (n % 4)} days</li>` +
    `<li>Ref ${String(n).padStart(5, "0")}</li></ul>` +
    `<div class="row"><img src="/picture.svg" width="64" height="48" alt="">` +
    `<button type="button">Add to order</button></div></article>`
  );
}

/**
 * The page's HTML with exactly `elements` elements inside <body> (the body itself not counted).
 */
function pageHTML(elements = 5000) {
  const perSection = SECTION_ELEMENTS + CARDS_PER_SECTION * CARD_ELEMENTS;
  // main + footer + footer's ul come on top of the sections.
  const fixed = 3;
  const sections = Math.floor((elements - fixed) / perSection);
  const padding = elements - fixed - sections * perSection;
  if (sections < 1 || padding < 0) throw new Error("too few elements for one section");

  let body = "<main>";
  for (let s = 0; s < sections; s++) {
    body +=
      `<section id="section-${s}"><header><h2>Section ${s}</h2>` +
      `<p>Sixteen cards of the kind that a shop or a dashboard lists.</p></header>` +
      `<div class="grid">`;
    for (let c = 0; c < CARDS_PER_SECTION; c++) body += card(s, c);
    body += `</div></section>`;
  }
  body += "</main><footer><ul>";
  for (let i = 0; i < padding; i++) body += `<li>Footer link ${i}</li>`;
  body += "</ul></footer>";
  return (
    `<!doctype html><html lang="en"><head><meta charset="utf-8">` +
    `<title>Overlay benchmark page</title><style>${STYLE}</style></head>` +
    `<body>${body}</body></html>`
  );
}

/**
 * Serves the page at "/" and its picture on 127.0.0.1 with a free port. The page is sent
 * cross-origin isolated so that performance.now() has its fine resolution (5 µs instead of
 * 100 µs), through the proxy as well as directly.
 */
async function startSite({ elements = 5000 } = {}) {
  const page = pageHTML(elements);
  const isolated = {
    "Cache-Control": "no-store",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Embedder-Policy": "require-corp",
  };
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, "http://site").pathname;
    if (path === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", ...isolated }).end(page);
    } else if (path === "/picture.svg") {
      res.writeHead(200, { "Content-Type": "image/svg+xml", ...isolated }).end(PICTURE);
    } else {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found\n");
    }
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

module.exports = { pageHTML, startSite };

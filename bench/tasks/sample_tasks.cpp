/*
 * Builds benchmark fixtures. samplePlan assembles a plan submission whose selections each carry
 * one synthetic element snapshot, made from markup padded to a byte size, a bounding rectangle and
 * a fixed set of computed styles. makeTempDir creates a unique scratch directory. The helpers keep
 * no state, so the same arguments always give the same submission.
 */
#include "sample_tasks.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace markwright::bench {
namespace {

namespace json = boost::json;

// Appends rows while the text is shorter than bytes, so the result may overshoot by up to one row
// plus the closing tag. If bytes is no larger than the opening tag, only the opening and closing
// tags are returned.
std::string markup(int n, int bytes) {
  std::string html = "<section class=\"card card--feature\" data-id=\"" + std::to_string(n) + "\">";
  int i = 0;
  while (static_cast<int>(html.size()) < bytes) {
    html += "<div class=\"row\"><span class=\"label\">Item " + std::to_string(i) +
            "</span><a href=\"/products/" + std::to_string(i) +
            "?ref=home&amp;utm=1\" class=\"btn btn-primary\">Buy now &rarr;</a></div>\n";
    ++i;
  }
  return html + "</section>";
}

// Fills both the x/y/width/height and the top/right/bottom/left forms from one box: rect(24,
// 180.5, 1232, 412.25) gives right 1256 and bottom 592.75.
json::object rect(double x, double y, double w, double h) {
  return {{"x", x},          {"y", y},    {"top", y},   {"right", x + w},
          {"bottom", y + h}, {"left", x}, {"width", w}, {"height", h}};
}

json::object snapshot(int n) {
  json::object styles;
  for (const char* name :
       {"color",          "background-color", "font-size",   "font-family", "font-weight",
        "line-height",    "margin",           "padding",     "border",      "border-radius",
        "display",        "position",         "width",       "height",      "gap",
        "flex-direction", "justify-content",  "align-items", "opacity",     "box-shadow"}) {
    // Every one of the twenty style names gets the same value.
    styles[name] = "rgb(17, 24, 39) 0px 1px 2px 0px";
  }
  // Snapshots differ by n in id, data-id, domPath and rectangle top, and each carries at least
  // 3,000 bytes of outerHTML plus 1,500 of parent context.
  return {
      {"tagName", "section"},
      {"id", "feature-" + std::to_string(n)},
      {"classes", json::array{"card", "card--feature", "shadow-sm"}},
      {"attributes", json::object{{"class", "card card--feature shadow-sm"},
                                  {"data-id", std::to_string(n)},
                                  {"aria-label", "Featured products"}}},
      {"textContent", "Item 0 Buy now → Item 1 Buy now → Item 2 Buy now →"},
      {"outerHTML", markup(n, 3000)},
      {"boundingRect", rect(24, 180.5 + n, 1232, 412.25)},
      {"computedStyles", styles},
      {"domPath", "html > body > main#app > div.layout > section#feature-" + std::to_string(n)},
      {"parentContext", markup(n + 1, 1500)},
      {"viewport", json::object{{"width", 1280}, {"height", 720}, {"scrollX", 0}, {"scrollY", 96}}},
  };
}

}  // namespace

// Each of the selections entries gets its own snapshot(i), so the submission grows linearly with
// selections; zero gives an empty elements array.
session::Submission samplePlan(const std::string& id, int selections) {
  session::Submission s;
  s.clientId = id;
  s.type = "plan.submit";
  s.prompt = "Make the feature cards <b>less crowded</b> & align the buttons";
  s.pageUrl = "http://localhost:3100/products?page=2";
  s.viewport = json::object{{"width", 1280}, {"height", 720}, {"scrollX", 0}, {"scrollY", 96}};
  json::array entries;
  for (int i = 0; i < selections; ++i) {
    entries.push_back(
        json::object{{"note", "Increase the spacing between rows " + std::to_string(i)},
                     {"selection", json::object{{"type", "element"},
                                                {"snapshots", json::array{snapshot(i)}},
                                                {"pageUrl", s.pageUrl},
                                                {"viewport", s.viewport},
                                                {"note", "Increase the spacing"}}}});
  }
  s.elements = std::move(entries);
  return s;
}

std::string makeTempDir() {
  const char* base = std::getenv("MARKWRIGHT_BENCH_DIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/markwright-bench-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // with MARKWRIGHT_BENCH_DIR unset the directory goes under /tmp.
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return dir;
}

}  // namespace markwright::bench

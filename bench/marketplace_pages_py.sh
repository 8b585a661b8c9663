#!/usr/bin/env bash
# The marketplace page benchmark beside Python's standard html.parser on the
# very same pages, in one run: the C++ program writes its generated pages,
# Python parses them and collects the same card facts, and the ratio is printed.
set -euo pipefail
build="${QOR_BUILD_DIR:-build-bench}"
bin="$build/bench/qor_bench_marketplace_pages"
[ -x "$bin" ] || { echo "missing $bin (run make bench)"; exit 1; }
. "$(dirname "$0")/support/work_folder.sh"
bench_work_folder qor-marketplace-pages
tmp="$work"
trap 'rm -rf "$tmp"' EXIT
QOR_MARKET_PAGES_DUMP="$tmp" "$bin" --benchmark_filter='BM_SearchPage|BM_ProductPage' \
  --benchmark_out="$tmp/cpp.json" --benchmark_out_format=json >/dev/null
python3 - "$tmp" <<'PY'
import json, sys, time
from html.parser import HTMLParser

tmp = sys.argv[1]

class Cards(HTMLParser):
    """Collects what the search reader takes: card attributes, title and shop texts."""
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.cards, self.stack, self.field = [], [], None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = (a.get("class") or "").split()
        if tag == "li" and "item-card" in cls and "data-product-id" in a:
            self.cards.append({"id": a["data-product-id"], "name": a.get("data-product-name"),
                               "category": a.get("data-product-category"), "title": [], "shop": []})
        if "item-card__title" in cls: self.field = "title"
        elif "item-card__shop-name" in cls: self.field = "shop"
    def handle_endtag(self, tag):
        if tag == "div": self.field = None
    def handle_data(self, data):
        if self.field and self.cards: self.cards[-1][self.field].append(data)

class Product(HTMLParser):
    """Collects product-page facts: images, variations and description text."""
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.images, self.variants, self.text, self.in_desc = [], [], [], 0
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = (a.get("class") or "").split()
        if "market-item-detail-item-image" in cls:
            self.images.append(a.get("data-origin") or a.get("src") or a.get("data-lazy"))
        if "data-product-variant" in a: self.variants.append(a["data-product-variant"])
        if "description" in cls: self.in_desc = 1
    def handle_data(self, data):
        if self.in_desc: self.text.append(data)

def best_ms(cls, text, rounds=3):
    best = None
    for _ in range(rounds):
        t = time.perf_counter()
        p = cls(); p.feed(text); p.close()
        " ".join(" ".join(getattr(p, "text", [])).split())
        ms = (time.perf_counter() - t) * 1000
        best = ms if best is None else min(best, ms)
    return best

cpp = {b["name"]: b["real_time"] for b in json.load(open(f"{tmp}/cpp.json"))["benchmarks"]}
for name, file, cls in (("search", "search.html", Cards), ("product", "product.html", Product)):
    text = open(f"{tmp}/{file}", encoding="utf-8").read()
    py = best_ms(cls, text)
    c = cpp["BM_SearchPage" if name == "search" else "BM_ProductPage"]
    mb = len(text.encode()) / 1e6
    print(f"{name:8s} {mb:5.2f} MB  C++ gumbo+selectors {c:8.1f} ms   "
          f"Python html.parser {py:8.1f} ms   ratio {py / c:5.1f}x")
PY

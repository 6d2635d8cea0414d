#!/usr/bin/env bash
# make site: the pkgdown site in build/site (offline), then checked: every
# local link and image of every page must exist, and headless Chromium must
# render the home page and the vignette (screenshots in build/site-shots/).
# Ends with "site: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
site=${BUILD:-build}/site
shots=${BUILD:-build}/site-shots
rm -rf "$site" "$shots" && mkdir -p "$shots"
pass=0 fail=0

if ! Rscript -e 'options(pkgdown.internet = FALSE)  # it would ask CRAN about the package
  pkgdown::build_site(".", override = list(destination = "'"$site"'"), install = FALSE,
                      new_process = FALSE, preview = FALSE)' >"$shots/build.log" 2>&1; then
  cat "$shots/build.log"; echo "site: 0 passed, 1 failed"; exit 1
fi
pass=$((pass + 1))

# Local links: href and src of every page, resolved against the page.
if /usr/bin/python3 - "$site" <<'PY'
import html.parser, os, sys, urllib.parse
root = sys.argv[1]
broken, checked = [], 0
class Links(html.parser.HTMLParser):
    def handle_starttag(self, tag, attrs):
        for k, v in attrs:
            if k in ("href", "src") and v:
                self.found.append(v)
for d, _, files in os.walk(root):
    for f in files:
        if not f.endswith(".html"):
            continue
        page = os.path.join(d, f)
        p = Links(); p.found = []
        p.feed(open(page, encoding="utf-8").read())
        for link in p.found:
            u = urllib.parse.urlparse(link)
            if u.scheme or link.startswith(("#", "//", "mailto:", "javascript:")):
                continue
            target = os.path.normpath(os.path.join(d, urllib.parse.unquote(u.path)))
            checked += 1
            if not os.path.exists(target):
                broken.append(f"{os.path.relpath(page, root)}: {link}")
print(f"{checked} local links checked, {len(broken)} broken")
for b in broken[:20]:
    print("  broken:", b)
sys.exit(1 if broken or checked == 0 else 0)
PY
then pass=$((pass + 1)); else fail=$((fail + 1)); fi

browser=$(command -v chromium || command -v chromium-browser || true)
for page in index.html articles/finding-near-duplicates.html reference/plot.ferrolune.html; do
  shot="$shots/$(echo "$page" | tr '/.' '__').png"
  if [ -n "$browser" ] && [ -f "$site/$page" ] &&
     timeout 120 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
       --window-size=1280,2000 --screenshot="$shot" "file://$PWD/$site/$page" >/dev/null 2>&1 &&
     [ "$(stat -c %s "$shot" 2>/dev/null || echo 0)" -gt 20000 ]; then
    echo "rendered $page: $shot"
    pass=$((pass + 1))
  else
    echo "could not render $page${browser:+ with $browser}"
    fail=$((fail + 1))
  fi
done
echo "site: $pass passed, $fail failed"
[ "$fail" -eq 0 ]

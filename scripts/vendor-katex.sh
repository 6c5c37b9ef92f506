#!/usr/bin/env bash
# Refreshes extension/shared/vendor/katex/katex.min.js from Debian's libjs-katex.
# Non-ASCII characters become \u escapes: the browser refuses a content script that holds a
# noncharacter such as U+FFFF. Update the version named in vendor/katex/LICENSE with it.
set -euo pipefail
cd "$(dirname "$0")/.."
src=/usr/share/javascript/katex/katex.js
[ -f "$src" ] || { echo "vendor-katex: $src missing; install it with: apt-get install libjs-katex" >&2; exit 1; }
node -e '
const fs = require("fs");
const out = fs.readFileSync(process.argv[1], "utf8").replace(/[^\x00-\x7f]/gu, (ch) =>
  [...Array(ch.length).keys()].map((i) => "\\u" + ch.charCodeAt(i).toString(16).padStart(4, "0")).join(""));
fs.writeFileSync(process.argv[2], out);
' "$src" extension/shared/vendor/katex/katex.min.js
echo "vendor-katex: wrote extension/shared/vendor/katex/katex.min.js ($(dpkg-query -W -f='${Version}' libjs-katex))"

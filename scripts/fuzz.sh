#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan and runs each for
# KIVO_FUZZ_SECONDS (60) on a seed corpus from the test fixtures. The corpus grows in
# build/fuzz/corpus between runs; a crash leaves its input in build/fuzz/artifacts and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${KIVO_FUZZ_SECONDS:-60}"
build=build/fuzz
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$(nproc)"

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_json_body,fuzz_markdown,fuzz_export_zip,fuzz_journal,fuzz_mathml,fuzz_gemini_activity} "$build/artifacts"
cp tests/data/bridge/*.json tests/browser/fixtures/*.json "$seeds/fuzz_json_body/"
cp tests/data/importer/*.zip "$seeds/fuzz_export_zip/"
cp fuzz/seeds/journal/* "$seeds/fuzz_journal/"
cp fuzz/seeds/markdown/* "$seeds/fuzz_markdown/"
cp fuzz/seeds/gemini/* "$seeds/fuzz_gemini_activity/"
# KaTeX output, its TeX on the first line as the target reads it.
for f in fuzz/seeds/mathml/*; do printf 'x\n' | cat - "$f" > "$seeds/fuzz_mathml/$(basename "$f")"; done
# Every message text of the fixtures is a Markdown seed.
python3 - "$seeds/fuzz_markdown" tests/data/render/snapshot.json tests/data/bridge/snapshot.json <<'PY'
import json, pathlib, sys
out = pathlib.Path(sys.argv[1])
n = 0
for name in sys.argv[2:]:
    def walk(v):
        global n
        if isinstance(v, dict):
            if isinstance(v.get("text"), str) and v["text"].strip():
                n += 1
                (out / f"text_{n:03d}.md").write_text(v["text"])
            for x in v.values(): walk(x)
        elif isinstance(v, list):
            for x in v: walk(x)
    walk(json.load(open(name, encoding="utf-8")))
PY

status=0
printf '%-18s %12s %8s %8s %8s  %s\n' target executions exec/s cov ft result
for target in fuzz_json_body fuzz_markdown fuzz_export_zip fuzz_journal fuzz_mathml fuzz_gemini_activity; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  result=ok
  "$build/bin/$target" "$corpus" "$seeds/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 > "$log" 2>&1 || { result="FAILED (see $log)"; status=1; }
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || echo '?')
  ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || echo '?')
  printf '%-18s %12s %8s %8s %8s  %s\n' "$target" "$execs" "$rate" "$cov" "$ft" "$result"
done
exit "$status"

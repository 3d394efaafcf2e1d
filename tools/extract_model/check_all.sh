#!/bin/bash
# Cross-checks the extractor against the two models on every print of the shared data folder.
#   tools/extract_model/check_all.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR holds bin/orminth_extract_tool; stage images go to WORK_DIR (default: a temporary
# folder). Prints one line per disagreement and a summary; exits 1 when any image differs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tool="$1/bin/orminth_extract_tool"
work=${2:-$(mktemp -d)}
data="$here/../../../shared/data"
same=0; differ=0
for f in "$data"/fvc2002-db2b/*.tif "$data"/fvc-db4b/*.tif; do
  [[ -f $f ]] || continue
  opt=""; [[ $f == *fvc2002-db2b* ]] && opt="--dpi 569"
  out="$work/$(basename "$(dirname "$f")")_$(basename "$f" .tif)"; mkdir -p "$out"
  "$tool" "$f" $opt --stages "$out" | tail -n +2 | sed 's/^ *[0-9]*: //' > "$out/cpp.txt"
  python3 "$here/skeleton_model.py" "$out/14_binarization2.pgm" "$out/03_ortImageBy2Image.pgm" > "$out/model.txt"
  ok=1
  cmp -s "$out/cpp.txt" "$out/model.txt" || { echo "minutiae differ: $out"; ok=0; }
  python3 "$here/width_model.py" "$out/05_mergeImage.pgm" "$out/02_fe2_B3FA_ortImageBy2Image.pgm" \
    "$out/06_ridgeWidthMap.pgm" > /dev/null || { echo "width map differs: $out"; ok=0; }
  if ((ok)); then same=$((same + 1)); else differ=$((differ + 1)); fi
done
echo "agree: $same, differ: $differ"
((differ == 0))

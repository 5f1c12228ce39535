#!/usr/bin/env bash
# Speaks the sample prompt set: every prompt number 1..314 of every set in SETS becomes
# OUT/<set>/<number>.ppt, raw 8 kHz 8-bit A-law as the board plays it, with the set's
# prompt.ver beside it. Words come from WORDS; a number it does not list says "prompt N".
# espeak-ng speaks, sox resamples and encodes (without dither, so a build is reproducible).
# Fails when two files come out byte for byte alike: a test that compares what a caller heard
# with the prompt files must be able to tell every prompt apart.
# With CACHE, a set spoken once from the same words, sets, script and tool versions is copied
# from CACHE/<key> instead of spoken again (every build configuration speaks the same set).
#
#   build_prompts.sh WORDS SETS OUT [JOBS [CACHE]]
set -euo pipefail
words=$1 sets=$2 out=$3 jobs=${4:-4} cache=${5:-}
last=314  # the highest prompt number the board plays (the play-all prompt scans 1..314)
kept=4    # cache entries kept, newest first

for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "build_prompts: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

tmp=$out.tmp
if [ -n "$cache" ]; then
  key=$({ cat "$words" "$sets" "$0"; echo "$last"; espeak-ng --version; sox --version; } | sha256sum | cut -c1-32)
  if [ -f "$cache/$key/complete" ]; then
    touch "$cache/$key"
    rm -rf "$tmp"
    cp -r "$cache/$key" "$tmp"
    rm "$tmp/complete"
    rm -rf "$out"
    mv "$tmp" "$out"
    exit 0
  fi
fi

declare -A text
while IFS=$'\t' read -r n w _; do
  [[ -z $n || $n == \#* ]] && continue
  text[$n]=$w
done <"$words"

rm -rf "$tmp"
mkdir -p "$tmp"
while IFS=$'\t' read -r set version voice; do
  [[ -z $set || $set == \#* ]] && continue
  mkdir -p "$tmp/$set"
  printf '%s' "$version" >"$tmp/$set/prompt.ver"
  for ((n = 1; n <= last; n++)); do
    printf '%s\t%s\t%s\n' "$tmp/$set/$n.ppt" "$voice" "${text[$n]:-prompt $n}"
  done
done <"$sets" >"$tmp/jobs"

speak() {
  local file voice words
  IFS=$'\t' read -r file voice words <<<"$1"
  espeak-ng -v "$voice" --stdout -- "$words" | sox -D -q -t wav - -t al -r 8000 -c 1 "$file"
}
export -f speak
xargs -d '\n' -P "$jobs" -n 40 bash -c 'for j; do speak "$j"; done' _ <"$tmp/jobs"
rm "$tmp/jobs"

alike=$(find "$tmp" -name '*.ppt' -exec md5sum {} + | sort | uniq -w32 -D)
if [ -n "$alike" ]; then
  echo "build_prompts: prompt files with the same bytes:" >&2
  echo "$alike" >&2
  exit 1
fi
rm -rf "$out"
mv "$tmp" "$out"

if [ -n "$cache" ]; then
  # Placed by rename, so a build running beside this one never sees half an entry.
  mkdir -p "$cache"
  entry=$(mktemp -d "$cache/.new.XXXXXX")
  chmod 755 "$entry"
  cp -r "$out"/. "$entry"
  touch "$entry/complete"
  if ! mv -T "$entry" "$cache/$key" 2>/dev/null; then rm -rf "$entry"; fi
  ls -1dt "$cache"/*/ 2>/dev/null | tail -n +$((kept + 1)) | xargs -r rm -rf
fi

#!/bin/bash
# Rebuild the sample collection: a few short text files in nested directories and one archive of each
# of the six formats, made by the real archivers (ZOO has no creator: gen_zoo.py from the shared tools).
# Run once by hand; the output is committed and CI never runs this. Try it with
#   delvix WORD "sample/*.*+" /tmp
# where WORD is the word set below: it is kept in one variable so that a search shows one line of this
# script only.
set -euo pipefail
export TZ=UTC LC_ALL=C
WORD=needle
HERE=$(cd "$(dirname "$0")" && pwd)
SHARED=${SHARED_TOOLS:-/work/shared/tools}
CHECK="python3 $HERE/../tests/fixtures/fixture-tools.py verify"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
STAMP='2001-02-03 04:05:06'
cd "$HERE"
rm -rf docs archive ./*.txt ./*.zip && mkdir -p docs/old archive

# ---------- plain text files ----------
cat > readme.txt <<EOF
The delvix sample collection

A few short files show what delvix searches: plain text here and in docs/,
docs/old/ and archive/, and one archive of each kind it knows (ZIP, ARC,
PAK, LZH, ZOO, ARJ). Most of them hide the word $WORD somewhere.
EOF
cat > notes.txt <<EOF
Notes
- Finding a ${WORD^} in a haystack is easy with the right tool.
- This line does not hold the word.
EOF
cat > docs/guide.txt <<EOF
A short guide
Give delvix a word and a file pattern. A pattern that ends in + also
searches the directories below it whose names have no extension.
Archives are opened and each member is searched like a file: ${WORD}s too.
EOF
cat > docs/old/history.txt <<EOF
Old notes, kept for history.
Files used to travel in archives: ZIP, ARC, PAK, LZH, ZOO and ARJ.
Even then people lost a ${WORD^^} now and then.
EOF

# ---------- members of the archives ----------
M=$WORK/m
mkdir -p "$M/inbox" "$M/chapter" "$M/bin" "$M/tales"
printf 'Hello!\nDid you find the %s in the mail?\n' "$WORD" > "$M/inbox/hello.txt"
printf 'To do\n- buy thread and a %s\n- water the plants\n' "$WORD" > "$M/todo.txt"
printf 'Manual, introduction\nThis manual has two parts.\n' > "$M/intro.txt"
printf 'Chapter one\nThe %s points north.\n' "${WORD^}" > "$M/chapter/one.txt"
printf 'First old note\nA %s and some thread.\n' "$WORD" > "$M/first.txt"
printf 'Second old note\nNothing to find here.\n' > "$M/second.txt"
printf 'PAK was an ARC with more methods.\nThe %s is here as well.\n' "$WORD" > "$M/pakinfo.txt"
printf 'Any ARC reader opens a PAK file\nunless it uses the newer methods.\n' > "$M/readpak.txt"
printf 'Tools\nThe usage file lies in bin/.\n' > "$M/tools.txt"
printf 'usage: sew [%s] [thread]\n' "$WORD" > "$M/bin/usage.txt"
printf 'A story\nOnce upon a time a tailor lost a %s.\n' "$WORD" > "$M/story.txt"
printf 'The fox found the %s under the tree.\n' "${WORD^^}" > "$M/tales/fox.txt"
find readme.txt notes.txt docs "$M" -exec touch -h -d "$STAMP" {} +

# ---------- one archive of each format (creators get stdin /dev/null: arc and arj would prompt) ----------
(cd "$M" && zip -q -X mail.zip todo.txt inbox inbox/hello.txt </dev/null && mv mail.zip "$HERE/")
(cd "$M" && jlha a manual.lzh intro.txt chapter/one.txt </dev/null >/dev/null && mv manual.lzh "$HERE/docs/")
(cd "$M" && timeout 20 arc a oldnotes.arc first.txt second.txt </dev/null >/dev/null && mv oldnotes.arc "$HERE/docs/old/")
# No PAK creator exists: a PAK file is an ARC file by another name.
(cd "$M" && timeout 20 arc a legacy.arc pakinfo.txt readpak.txt </dev/null >/dev/null && mv legacy.arc "$HERE/docs/old/legacy.pak")
(cd "$M" && arj a -y -i tools.arj tools.txt bin/usage.txt </dev/null >/dev/null && mv tools.arj "$HERE/archive/")
(cd "$M" && python3 "$SHARED/gen_zoo.py" stories.zoo 0:story.txt:story.txt 1:tales/fox.txt:tales/fox.txt \
   && mv stories.zoo "$HERE/archive/")

chmod 644 docs/old/*                                     # arc makes its archives with mode 0600

# ---------- every member prints through the archiver delvix uses and equals its file ----------
$CHECK zip mail.zip "$M"
$CHECK lzh docs/manual.lzh "$M"
$CHECK arc docs/old/oldnotes.arc "$M"
$CHECK pak docs/old/legacy.pak "$M"
$CHECK arj archive/tools.arj "$M"
$CHECK zoo archive/stories.zoo "$M"
find "$HERE" -type f | sort | xargs ls -l

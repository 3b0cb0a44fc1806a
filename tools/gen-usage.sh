#!/bin/sh
# Builds the compressed usage block from the usage source.
# The source holds one entry per applet, in table order: a line "@@ NAME", then
# the usage text (everything printed after "Usage: NAME "). Lines before the
# first entry are comments. An entry whose text is "<no help>" becomes the
# single byte 0x08 ("No help available."). Output: a header with the bzip2
# stream, its length and the unpacked length.
set -eu
src=$1 out=$2
tmp=$out.tmp.$$
trap 'rm -f "$tmp".raw "$tmp".bz2 "$tmp"' EXIT

awk '
/^@@ / { if (n++) printf "\001"; first = 1; next }
n == 0 { next }
{
    line = ($0 == "<no help>") ? "\010" : $0
    if (first) { printf "%s", line; first = 0 } else printf "\n%s", line
}
END { printf "\001\001" }
' "$src" | tr '\001' '\000' > "$tmp.raw"

bzip2 -1 -c < "$tmp.raw" > "$tmp.bz2"
raw_len=$(wc -c < "$tmp.raw")
bz_len=$(wc -c < "$tmp.bz2")
{
    echo "// Generated from usage.txt by gen-usage.sh; do not edit."
    echo "#pragma once"
    echo "enum { ZV_USAGE_UNPACKED_SIZE = $raw_len, ZV_USAGE_PACKED_SIZE = $bz_len };"
    echo "static const unsigned char compressed_usage[ZV_USAGE_PACKED_SIZE] = {"
    od -An -v -tx1 "$tmp.bz2" | sed -e 's/ *$//' -e 's/  */,0x/g' -e 's/^,//' -e 's/$/,/'
    echo "};"
} > "$tmp"
mv "$tmp" "$out"

#!/usr/bin/env bash
# Draws docs/img/libraries.svg, the project's libraries and their dependencies, from a fresh configure of its
# own (cmake --graphviz, options in cmake/CMakeGraphVizOptions.cmake) rendered by Graphviz's dot. Each
# library is shown with its source folder and coloured by the top folder below src/ (common, core, tools); an
# arrow points from a library to one it links. The same sources give the same picture, byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v dot >/dev/null || { echo "Graphviz's dot is missing: run scripts/install-deps.sh" >&2; exit 1; }

build=${VEK_DOCS_BUILD_DIR:-build/docs}
rm -rf "$build"
mkdir -p "$build"
cp cmake/CMakeGraphVizOptions.cmake "$build"/
cmake -S . -B "$build" -G Ninja -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF -DVEK_PCH=OFF \
    --graphviz="$build/libraries.cmake.dot" >/dev/null

# The source folder of each target, as "target folder" lines, from the src/ folder that defines it.
while IFS= read -r file; do
    folder=${file#src/}
    folder=${folder%/CMakeLists.txt}
    grep -oE '^[[:space:]]*(vek_add_library|add_library|add_executable|vek_add_update_certificate)\([[:alnum:]_.-]+' \
        "$file" | sed -E "s/.*\\(//; s|\$| $folder|"
done < <(find src -mindepth 2 -name CMakeLists.txt | sort) > "$build/folders.txt"

# CMake's graph without its legend, each node filled in the colour of its top folder. The arrows that
# others imply are left out (tred), so that the layers show: a library uses what it reaches along the arrows.
awk -v folders="$build/folders.txt" '
    BEGIN {
        while ((getline line < folders) > 0) { split(line, f, " "); folder[f[1]] = f[2] }
        colour["common"] = "#fdf2c4"; colour["core"] = "#d6e6f7"; colour["tools"] = "#d9f0d3"
        print "digraph libraries {"
        print "  node [ fontname = \"Helvetica\", fontsize = 11, style = filled ];"
        print "  edge [ color = \"#555555\", arrowsize = 0.6 ];"
    }
    /^subgraph clusterLegend/ { legend = 1; next }
    legend { if ($0 ~ /^}/) legend = 0; next }
    /^ *"node[0-9]+" \[ label = / {
        match($0, /label = "[^"]*"/); name = substr($0, RSTART + 9, RLENGTH - 10)
        match($0, /shape = [a-z]+/); shape = substr($0, RSTART + 8, RLENGTH - 8)
        dir = (name in folder) ? folder[name] : "?"
        top = dir; sub(/\/.*/, "", top)
        printf "  %s [ label = \"%s\\n%s\", shape = %s, fillcolor = \"%s\" ];\n", $1, name, dir, shape, colour[top]
        next
    }
    /^ *"node[0-9]+" -> / { sub(/ *\/\/.*/, ""); sub(/^ +/, ""); print "  " $0; next }
    END { print "}" }' "$build/libraries.cmake.dot" > "$build/libraries.all.dot"
# tred warns that vek_base, vek_log and vek_platform form a cycle (they are one layer); the result is the same
# on every run.
tred "$build/libraries.all.dot" > "$build/libraries.dot" 2>/dev/null

if grep -q '\\n?"' "$build/libraries.dot"; then
    echo "A target of the picture has no source folder below src/:" >&2
    grep '\\n?"' "$build/libraries.dot" >&2
    exit 1
fi

mkdir -p docs/img
dot -Tsvg "$build/libraries.dot" -o docs/img/libraries.svg
echo "docs/img/libraries.svg written"

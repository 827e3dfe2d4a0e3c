#!/usr/bin/env bash
# Builds the .deb from the build folder and checks what it holds, what
# Debian's checker says of it, that Debian 12 can satisfy what it declares
# (apt-get only simulates), and that the program starts from the unpacked
# tree.
set -euo pipefail
build="$1"
out=$(mktemp -d)
xvfb=""
bot=""
cleanup() {
    [ -n "$bot" ] && kill "$bot" 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$out"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/tavrin_*_amd64.deb)

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/tavrin-bot ./usr/share/applications/tavrin.desktop ./usr/share/icons/hicolor/64x64/apps/tavrin.png \
            ./usr/share/man/man1/tavrin-bot.1.gz ./usr/share/doc/tavrin/copyright ./usr/share/doc/tavrin/changelog.gz; do
    grep -q " $path\$" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done
if grep -qE 'tavrin-(demo|sim)|scripted-bot|\.so$' <<<"$contents"; then
    echo "the package carries test or demo programs, or a library"; exit 1
fi

depends=$(dpkg-deb --field "$deb" Depends)
for lib in libwxgtk3.2-1 libcurl4 libqrencode4 libpugixml1v5 libssl3; do
    grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; exit 1; }
done

# Errors and warnings only; the informational tags are advice.
if command -v lintian >/dev/null; then
    said=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$said" ] || { echo "lintian:"; echo "$said"; exit 1; }
else
    echo "lintian is not installed: the package was not checked by it"
fi

if [ "$(id -u)" -eq 0 ]; then
    apt-get install --simulate -qq "$deb" >/dev/null || { echo "apt cannot install $deb"; exit 1; }
fi

# The unpacked program, in a working folder of its own, shows its window.
dpkg-deb -x "$deb" "$out/root"
folder="$out/folder"
mkdir -p "$folder"
printf '各位好\n' >"$folder/mobrek.txt"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$out/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -1 "$out/display")"
(cd "$folder" && NO_AT_BRIDGE=1 exec "$out/root/usr/bin/tavrin-bot" >"$out/bot.out" 2>"$out/bot.err") &
bot=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$bot" --name 'Tavrin' 2>/dev/null | head -1 || true)
if [ -z "$window" ]; then
    echo "the unpacked tavrin-bot showed no window; its standard error:"; cat "$out/bot.err"; exit 1
fi
kill "$bot"
wait "$bot" 2>/dev/null || true
bot=""
echo "package ok: $(basename "$deb")"

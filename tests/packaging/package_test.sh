#!/usr/bin/env bash
# Builds the .deb from the build folder and checks what it holds and that
# Debian 12 can satisfy what it declares (apt-get only simulates).
set -euo pipefail
build="$1"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/tavrin_*_amd64.deb)

contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/tavrin-bot ./usr/lib/tavrin/tavrin-web.so ./usr/share/applications/tavrin.desktop ./usr/share/icons/hicolor/64x64/apps/tavrin.png; do
    grep -q " $path\$" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done
if grep -qE 'tavrin-(demo|sim)|scripted-bot' <<<"$contents"; then
    echo "the package carries test or demo programs"; exit 1
fi

# The bot loads its web client from ../lib/tavrin beside its own folder;
# the module offers its maker and nothing of the libraries inside it.
dpkg-deb -x "$deb" "$out/root"
exported=$(nm -D --defined-only "$out/root/usr/lib/tavrin/tavrin-web.so" | awk '$2 ~ /^[TDBVW]$/ {print $3}')
[ "$exported" = "tavrin_new_web_client" ] || { echo "the module exports more than its maker:"; head <<<"$exported"; exit 1; }

depends=$(dpkg-deb --field "$deb" Depends)
for lib in libwxgtk3.2-1 libcurl4 libqrencode4 libpugixml1v5; do
    grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; exit 1; }
done

if [ "$(id -u)" -eq 0 ]; then
    apt-get install --simulate -qq "$deb" >/dev/null || { echo "apt cannot install $deb"; exit 1; }
fi
echo "package ok: $(basename "$deb")"

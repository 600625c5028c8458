#!/usr/bin/env bash
# Renders the program's one icon, hicolor/scalable/apps/app.orupa.svg, into the icon theme's PNG
# sizes below hicolor/. They are committed: the install, the tray and the windows use them as
# they are. Run after changing the SVG; needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" hicolor/scalable/apps/app.orupa.svg -o "hicolor/${size}x${size}/apps/app.orupa.png"
done

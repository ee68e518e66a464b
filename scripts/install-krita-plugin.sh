#!/usr/bin/env bash
# Installs the Versions docker into Krita for the current user: copies the
# plugin into Krita's Python plugin folder and enables it in kritarc.
# Idempotent: a second run replaces the copy and leaves kritarc as it is.
# Krita runs Python plugins only with Debian's python3-pyqt5 and python3-sip.
#
#   scripts/install-krita-plugin.sh [--lom PATH] [--also PLUGIN_DIR]
#
# --lom PATH records where lom is, for a lom that is not on PATH (the
# docker's Settings tab changes it later). Without it, and with no lom on
# PATH, this project's build/lom is recorded when there is one.
# --also PLUGIN_DIR installs and enables another plugin the same way (a
# package folder with its .desktop file beside it; the docker's proof
# installs its harness so).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
lom=""
plugins=("$root/krita/lom_docker")
while [ $# -gt 0 ]; do
  case "$1" in
    --lom) lom="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    --also) plugins+=("$(cd "$2" && pwd)"); shift 2 ;;
    *) echo "usage: $0 [--lom PATH] [--also PLUGIN_DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$lom" ] && ! command -v lom >/dev/null 2>&1 && [ -x "$root/build/lom" ]; then
  lom="$root/build/lom"
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/krita/pykrita"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
mkdir -p "$data" "$config"
modules=()
for src in "${plugins[@]}"; do
  module=$(basename "$src")
  [ -f "$src.desktop" ] || { echo "no $src.desktop" >&2; exit 2; }
  rm -rf "$data/$module.new"
  cp -r "$src" "$data/$module.new"
  find "$data/$module.new" -name __pycache__ -prune -exec rm -rf {} +
  rm -rf "$data/$module"
  mv "$data/$module.new" "$data/$module"
  cp "$src.desktop" "$data/$module.desktop"
  modules+=("$module")
done

# kritarc: [python] enable_<module>=true, and the docker's lom path when
# given; every other line is kept.
/usr/bin/env python3 - "$config/kritarc" "$lom" "${modules[@]}" <<'PY'
import os, sys
path, lom, modules = sys.argv[1], sys.argv[2], sys.argv[3:]
try:
    lines = open(path, encoding="utf-8").read().splitlines()
except FileNotFoundError:
    lines = []

def put(lines, group, key, value):
    head = "[%s]" % group
    if head not in lines:
        if lines and lines[-1].strip():
            lines.append("")
        return lines + [head, "%s=%s" % (key, value)]
    start = lines.index(head) + 1
    end = start
    while end < len(lines) and not lines[end].startswith("["):
        end += 1
    for i in range(start, end):
        if lines[i].split("=", 1)[0] == key:
            lines[i] = "%s=%s" % (key, value)
            return lines
    while end > start and not lines[end - 1].strip():
        end -= 1
    return lines[:end] + ["%s=%s" % (key, value)] + lines[end:]

for module in modules:
    lines = put(lines, "python", "enable_" + module, "true")
if lom:
    lines = put(lines, "lomVersionsDocker", "lomPath", lom)
tmp = path + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, path)
PY
echo "installed: ${modules[*]} in $data (enabled in $config/kritarc)"
[ -n "$lom" ] && echo "lom: $lom"
if ! /usr/bin/python3 -c 'import PyQt5.QtCore' 2>/dev/null; then
  echo "note: Krita needs Debian's python3-pyqt5 and python3-sip to run Python plugins" >&2
fi
echo "restart Krita, then Settings > Dockers > Versions"

#!/usr/bin/env bash
# Makes one release for the update host: the package, its minisign signature
# and the manifest latest.json that names it.
#
#   tools/release.sh EXECUTABLE SECRET_KEY VERSION BASE_URL OUT_DIR
#                    [--zip] [--notes TEXT] [--legacy] [--comment TEXT]
#
# The package is a copy of EXECUTABLE, or with --zip a zip archive holding it
# as "tallowmarch". It is signed with the minisign SECRET_KEY (a key without a
# password; minisign asks for it otherwise), prehashed unless --legacy, with
# the trusted comment "version:VERSION" unless --comment gives another.
# latest.json names the package as BASE_URL/<package name> under the
# platform "linux-x86_64-bin". Upload the package and latest.json to the host.
# EXECUTABLE must answer "--version" with "Tallowmarch VERSION": a build of
# another version, published, would be offered again and again once installed.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  sed -n '5,6p' "$0" | sed 's/^# *//' >&2
  exit 2
}
(($# >= 5)) || usage
executable=$1 secret_key=$2 version=$3 base_url=${4%/} out_dir=$5
shift 5
zip=0 legacy=0 notes="" comment="version:$version"
while (($# > 0)); do
  case $1 in
    --zip) zip=1 ;;
    --legacy) legacy=1 ;;
    --notes) (($# >= 2)) || usage; notes=$2; shift ;;
    --comment) (($# >= 2)) || usage; comment=$2; shift ;;
    *) usage ;;
  esac
  shift
done
if ! command -v python3 >/dev/null || ! command -v minisign >/dev/null; then
  bash "$(dirname "$0")/setup.sh" python3 minisign >&2
fi
[[ -f $executable ]] || { echo "release: no executable $executable" >&2; exit 1; }
[[ -f $secret_key ]] || { echo "release: no secret key $secret_key" >&2; exit 1; }

# Asked with no display, no session bus and a HOME of its own: a build that
# does not know the option starts no window and writes nothing of the user's.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
scratch_home "$scratch/home"
said=$(cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  "${scratch_env[@]}" XDG_RUNTIME_DIR="$scratch" \
  timeout 20 "$(realpath "$executable")" --version 2>/dev/null </dev/null) || said=""
if [[ $said != "Tallowmarch $version" ]]; then
  echo "release: $executable is not Tallowmarch $version: its --version answers \"${said:-nothing}\"" >&2
  exit 1
fi

mkdir -p "$out_dir"
name="tallowmarch-$version-linux-x86_64"
if ((zip)); then
  name+=".zip"
  rm -f "$out_dir/$name"
  python3 - "$executable" "$out_dir/$name" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as archive:
    info = zipfile.ZipInfo.from_file(sys.argv[1], "tallowmarch")
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(sys.argv[1], "rb") as source:
        archive.writestr(info, source.read())
PY
else
  cp "$executable" "$out_dir/$name"
  chmod 0755 "$out_dir/$name"
fi

sign=(minisign -S -s "$secret_key" -m "$out_dir/$name" -x "$out_dir/$name.minisig" -t "$comment")
((legacy)) && sign+=(-l)
"${sign[@]}" </dev/null >/dev/null

python3 - "$version" "$notes" "$base_url/$name" "$out_dir/$name.minisig" \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$out_dir/latest.json" <<'PY'
import base64, json, sys
version, notes, url, signature_file, pub_date = sys.argv[1:]
with open(signature_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {"version": version, "notes": notes or None, "pub_date": pub_date,
            "platforms": {"linux-x86_64-bin": {"url": url, "signature": signature}}}
print(json.dumps(manifest, indent=2))
PY
echo "$out_dir/$name"

#!/usr/bin/env bash
# Lays out a sample game install under HOME, where the engine looks for one
# inside the default Wine prefix: the addon's TOC and one account's saved
# variables holding a few scans of the market the fake network has prices for.
#   tools/sample_game/sample_game.sh HOME [NOW]
# NOW (Unix seconds, default the current time) dates the scans: two of them
# fresh enough to be uploaded, one too old (the engine refuses it).
# Prints the install folder.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 HOME [NOW]" >&2
  exit 2
fi
home=$1
now=${2:-$(date +%s)}

install="$home/.wine/drive_c/Program Files (x86)/World of Warcraft/_retail_"
mkdir -p "$home/.wine/dosdevices" "$install/Interface/AddOns/Tallowmarch" \
  "$install/WTF/Account/DEMO/SavedVariables"
ln -sfn ../drive_c "$home/.wine/dosdevices/c:"
printf '## Interface: 110007\n## Title: Tallowmarch\n' \
  >"$install/Interface/AddOns/Tallowmarch/Tallowmarch.toc"

# One scan of the export, its CSV data given with "\n" between records.
scan() {
  local id=$1 time=$2 auctions=$3 data=$4
  cat <<LUA
		{
			["id"] = "$id",
			["kind"] = "full",
			["time"] = $time,
			["auctions"] = $auctions,
			["market"] = "US-Stormrage-Horde",
			["version"] = "11.0.7",
			["build"] = 58238,
			["interface"] = 110007,
			["encoding"] = "csv",
			["data"] = "key,count,buyout,minBid,timeLeft\n$data",
		},
LUA
}

{
  printf 'TallowmarchDB = {\n\t["profile"] = {},\n}\nTallowmarchExport = {\n'
  printf '\t["format"] = 1,\n\t["written"] = %s,\n\t["addon"] = "1.4.0",\n\t["scans"] = {\n' "$now"
  scan "demo-scan-1" $((now - 3600)) 3 \
    '2589,20,30000,24000,3\n2589,5,7600,6000,2\n2592:-3,1,9800,9000,4\n'
  scan "demo-scan-2" $((now - 600)) 2 '2589,10,14800,12000,4\n2592:-3,2,19500,18000,1\n'
  scan "demo-scan-old" $((now - 2 * 86400)) 1 '2589,1,1600,1200,2\n'
  printf '\t},\n}\n'
} >"$install/WTF/Account/DEMO/SavedVariables/Tallowmarch.lua"

echo "$install"

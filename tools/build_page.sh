#!/usr/bin/env bash
# Builds the page, ui/ into ui/dist. Installs its packages with `npm ci`
# first, unless package.json, package-lock.json and Node.js are those of the
# last install here.
set -euo pipefail
cd "$(dirname "$0")/../ui"

# npm ci empties node_modules first, so a stamp inside it goes with any
# install that did not finish.
stamp=node_modules/.tallowmarch-installed
installed=$({ node --version; cat package.json package-lock.json; } | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(<"$stamp") == "$installed" ]]; then
  echo "page: node_modules holds what package-lock.json names; no npm ci"
else
  npm ci --no-audit --no-fund
  echo "$installed" >"$stamp"
fi
npm run build

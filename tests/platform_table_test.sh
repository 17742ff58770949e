#!/usr/bin/env bash
# CMakePresets.json against the table of platforms (scripts/lib/platforms.tsv): each row's
# configure, build and test presets exist, with the row's build folder, toolchain file and time
# factor; each cross or Windows preset has its row; each row's toolchain names its triplet and
# emulator. A platform added in one place and not the other fails here.
#   platform_table_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: platform_table_test.sh SOURCE_DIR}
python3 - "$src" <<'PY'
import json, sys, pathlib
src = pathlib.Path(sys.argv[1])
presets = json.loads((src / "CMakePresets.json").read_text())
lines = (src / "scripts/lib/platforms.tsv").read_text().splitlines()
header = next(l for l in lines if l.startswith("# kind\t"))[2:].split("\t")
rows = [dict(zip(header, l.split("\t"))) for l in lines if l and not l.startswith("#")]
faults = []
for r in rows:
    if len(r) != len(header) or "" in r.values():
        faults.append(f"row {r.get('kind')} {r.get('arch')}: {len(r)} of {len(header)} columns, or an empty one")
configure = {p["name"]: p for p in presets["configurePresets"]}
def resolved(name, key):
    """A preset's value of key (cacheVariables' name for a dotted one), through its inherits."""
    p = configure.get(name)
    while p is not None:
        if key.startswith("cache.") and key[6:] in p.get("cacheVariables", {}):
            v = p["cacheVariables"][key[6:]]
            return v["value"] if isinstance(v, dict) else v
        if key in p:
            return p[key]
        p = configure.get(p.get("inherits"))
    return None
seen = set()
for r in rows:
    name, where = r["preset"], f"{r['kind']} {r['arch']}"
    seen.add(name)
    if name not in configure:
        faults.append(f"{where}: no configure preset {name}")
        continue
    checks = [("binaryDir", "${sourceDir}/" + r["build"]),
              ("cache.MORVEL_TIME_FACTOR", None if r["time_factor"] == "1" else r["time_factor"])]
    if r["toolchain"] != "-":
        checks.append(("toolchainFile", "${sourceDir}/" + r["toolchain"]))
    for key, want in checks:
        got = resolved(name, key)
        if got != want:
            faults.append(f"{where}: preset {name}'s {key} is {got!r}, the table's {want!r}")
    for kind in ("buildPresets", "testPresets"):
        if not any(p["name"] == name and p["configurePreset"] == name for p in presets[kind]):
            faults.append(f"{where}: no {kind[:-7]} preset {name} of configure preset {name}")
    if r["toolchain"] != "-":
        text = (src / r["toolchain"]).read_text()
        for col in ("triplet", "emulator"):
            word = pathlib.PurePosixPath(r[col]).name
            if word not in text:
                faults.append(f"{where}: {r['toolchain']} does not name its {col} {word}")
for name in configure:
    if resolved(name, "toolchainFile") and name not in seen:
        faults.append(f"preset {name} has a toolchain and no row in the table")
for f in faults:
    print("FAIL:", f)
print(f"{len(rows)} platforms, {len(faults)} faults")
sys.exit(1 if faults else 0)
PY

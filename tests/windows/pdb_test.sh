#!/usr/bin/env bash
# The PDB that Windows debuggers read: libMorvel.pdb beside the DLL holds a public symbol for
# every export, the source lines of libMorvel's own code, and is the one the DLL's debug
# directory names (file name, GUID and age).
# usage: pdb_test.sh DLL_DIR LLVM_PDBUTIL LLVM_READOBJ LLVM_SYMBOLIZER
set -euo pipefail
dir=${1:?folder of libMorvel.dll}
pdbutil=${2:?llvm-pdbutil}
readobj=${3:?llvm-readobj}
symbolizer=${4:?llvm-symbolizer}
dll=$dir/libMorvel.dll
pdb=$dir/libMorvel.pdb
fail() { echo "FAILED: $*"; exit 1; }
[ -s "$pdb" ] || fail "no $pdb"

publics=$("$pdbutil" dump -publics "$pdb")
# Every named export (lld leaves the slot of ordinal 0 empty, without a name).
exports=$("$readobj" --coff-exports "$dll" | sed -n 's/^ *Name: \(.\)/\1/p')
[ "$(wc -l <<< "$exports")" -eq 13 ] || fail "the DLL exports $(wc -l <<< "$exports") names, not 13"
# On x86, C names carry their leading underscore in the PDB, as MSVC's do.
for name in $exports; do
    grep -q "S_PUB32 .*\`_\?$name\`" <<< "$publics" || fail "the PDB has no public symbol $name"
done

# The debug directory's CodeView record: the PDB by file name alone, its GUID and age.
record=$("$readobj" --coff-debug-directory "$dll")
grep -q "PDBFileName: libMorvel.pdb$" <<< "$record" || fail "the debug directory names no libMorvel.pdb: $record"
bytes=$(sed -n 's/.*PDBGUID: (\(.*\))/\1/p' <<< "$record")
age=$(sed -n 's/.*PDBAge: //p' <<< "$record")
summary=$("$pdbutil" dump -summary "$pdb")
guid=$(sed -n 's/.*GUID: {\(.*\)}/\1/p' <<< "$summary")
if [ -n "$bytes" ]; then
    # LLVM 14 prints the record's bytes; the GUID's first three fields are little-endian numbers.
    read -r -a b <<< "$bytes"
    as_guid="${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}"
else
    # LLVM 19 prints the GUID itself.
    as_guid=$(sed -n 's/.*PDBGUID: {\(.*\)}/\1/p' <<< "$record")
fi
[ "$as_guid" = "$guid" ] || fail "the DLL names the PDB $as_guid, the PDB is $guid"
grep -q "Age: $age$" <<< "$summary" || fail "the DLL names age $age, the PDB has another"

# libMorvel's own code, to the line: the address of create_context resolves through the PDB.
rva=$("$readobj" --coff-exports "$dll" | grep -A1 "Name: create_context$" | sed -n 's/.*RVA: //p')
base=$("$readobj" --file-headers "$dll" | sed -n 's/.*ImageBase: //p')
where=$("$symbolizer" --obj="$dll" "$(printf '0x%x' $(( base + rva )))")
[[ $where == create_context*decoder_context.cpp:[1-9]* ]] || fail "create_context resolves to: $where"
echo "libMorvel.pdb {$guid} age $age: ${where//$'\n'/ at }"

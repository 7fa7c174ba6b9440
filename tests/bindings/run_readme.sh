#!/bin/sh
# Builds the sale of a binding's README and runs it against an emulated
# fiskal32 printer, so that the README stays true.
#   run_readme.sh python|csharp|java README ECFEMU WORKDIR [BINDING_DIR]
# BINDING_DIR: the compiled EcfDriver.dll's folder (csharp), the compiled
# classes (java), the package's folder (python).
set -eu
lang=$1 readme=$2 emu=$3 work=$4 bind=${5:-}
rm -rf "$work"
mkdir -p "$work"
awk -v l="$lang" '$0 == "```" l {f = 1; next} /^```/ {if (f) exit} f' "$readme" >"$work/example"
[ -s "$work/example" ] || { echo "no $lang example in $readme"; exit 1; }
mkfifo "$work/in"
"$emu" --model fiskal32 --quiet --stdin-exit <"$work/in" >"$work/port" &
exec 3>"$work/in" # the emulator lives until this is closed
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
case $lang in
  python)
    PYTHONPATH=$bind ${PYTHON:-python3} "$work/example" "$port" >"$work/out" ;;
  csharp)
    cp "$work/example" "$work/Venda.cs"
    cp "$bind/EcfDriver.dll" "$bind/EcfDriver.dll.config" "$work/"
    ${MCS:-mcs} -nologo -warnaserror -out:"$work/Venda.exe" -r:"$work/EcfDriver.dll" "$work/Venda.cs"
    ${MONO:-mono} "$work/Venda.exe" "$port" >"$work/out" ;;
  java)
    cp "$work/example" "$work/Venda.java"
    ${JAVAC:-javac} -Xlint:all -Werror -encoding UTF-8 -cp "$bind:${JNA_JAR:-/usr/share/java/jna.jar}" -d "$work" "$work/Venda.java"
    ${JAVA:-java} -cp "$work:$bind:${JNA_JAR:-/usr/share/java/jna.jar}" Venda "$port" >"$work/out" ;;
esac
exec 3>&-
wait
cat "$work/out"
# The last receipt's total: 8,90 less the 1,00 discount, in cents.
grep -qx '000000000000000000790' "$work/out"

# Sourced by the Wine tests: helpers they share.

# waitfor <seconds> <command...>: polls until the command succeeds; fails when the time is up.
waitfor() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# need_split_app: EXE and DLL, the exe and the test stand-in of WinDivert.dll of the Windows
# build tree $BUILD; the test is skipped (exit 77) when either of them or wg is missing.
need_split_app() {
  EXE=$BUILD/quellmark-core.exe
  DLL=$BUILD/standin/WinDivert.dll
  command -v wg >/dev/null || { echo "skipped: wg missing"; exit 77; }
  local f
  for f in "$EXE" "$DLL"; do
    [ -f "$f" ] || { echo "skipped: $f missing"; exit 77; }
  done
}

# split_app_dir <dir> <endpoint>: the exe and the test stand-in of WinDivert.dll copied into dir,
# beside a split-mode configuration split.conf (fresh keys, an allow-list) for that endpoint.
# Needs EXE, DLL and wg.
split_app_dir() {
  cp "$EXE" "$DLL" "$1/"
  cat >"$1/split.conf" <<CONF
[Interface]
PrivateKey = $(wg genkey)
Address = 10.66.0.2/32
[Peer]
PublicKey = $(wg genkey | wg pubkey)
Endpoint = $2
AllowedApps = curl.exe
CONF
}

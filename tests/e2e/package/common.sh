# Checks shared by the install and package tests. Each prints what is wrong
# and returns non-zero; `fail` ends the test.

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 is missing (scripts/install-deps installs it)"; }

# check_programs PREFIX VERSION: every program is there and tells its version;
# vessa answers --help without a display.
check_programs() {
  local prefix=$1 version=$2 program
  for program in vessa vessa-sync vessa-status vessa-service; do
    [[ -x $prefix/bin/$program ]] || fail "$prefix/bin/$program is missing"
    [[ $("$prefix/bin/$program" --version) == "$program $version" ]] ||
      fail "$program --version: $("$prefix/bin/$program" --version 2>&1)"
  done
  env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/vessa" --help | grep -q '^usage: vessa' ||
    fail "vessa --help needs a display"
}

# check_sync_options PREFIX: --help lists every option bash completes, and
# completion offers every option --help lists.
check_sync_options() {
  local prefix=$1
  local completion=$prefix/share/bash-completion/completions/vessa-sync
  [[ -f $completion ]] || fail "no bash completion"
  local completed listed
  completed=$(bash -c 'source "$1"; COMP_WORDS=(vessa-sync --); COMP_CWORD=1; _vessa_sync
                       printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" | sort)
  listed=$("$prefix/bin/vessa-sync" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
  [[ -n $completed && $completed == "$listed" ]] ||
    fail "completion and --help differ: $(diff <(echo "$completed") <(echo "$listed") | tr '\n' ' ')"
  [[ $(bash -c 'source "$1"; COMP_WORDS=(vessa-sync --lanes ""); COMP_CWORD=2; _vessa_sync
                echo "${COMPREPLY[*]}"' _ "$completion") == "8 16 32 64 128 256" ]] ||
    fail "--lanes completes no lane counts"
}

# check_png FILE SIZE: FILE is a PNG image SIZE pixels wide.
check_png() {
  local png=$1 size=$2 width
  [[ $(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "$png is no PNG"
  width=$((16#$(od -An -tx1 -j16 -N4 "$png" | tr -d ' \n')))
  [[ $width == "$size" ]] || fail "$png is $width pixels wide"
}

# check_desktop PREFIX: the desktop entry is valid, starts a program that is
# installed, and its icon is in the hicolor theme at every usual size.
check_desktop() {
  local prefix=$1 size
  local entry=$prefix/share/applications/vessa.desktop
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  grep -qx 'Exec=vessa' "$entry" || fail "the entry does not start vessa"
  grep -qx 'Icon=vessa' "$entry" || fail "the entry does not name the themed icon"
  for size in 16 22 24 32 48 64 128 256; do
    check_png "$prefix/share/icons/hicolor/${size}x$size/apps/vessa.png" "$size"
    for state in offline synced syncing-a syncing-b; do
      [[ -s $prefix/share/icons/hicolor/${size}x$size/status/vessa-$state.png ]] || fail "no $state tray icon at $size"
    done
  done
  for icon in Home ShareTo ShareFrom; do
    [[ -s $prefix/share/vessa/res/$icon.ico ]] || fail "res/$icon.ico is missing"
  done
}

# check_filemanager PREFIX [DOLPHIN]: the emblems of every state at every
# size, the Nautilus and Nemo extensions and the module they share; each
# extension, where its host's bindings are installed, loads from the tree and
# takes the shared module beside it, not another one. With DOLPHIN, the
# Dolphin plugin is in Qt 5's plugin folder and loads as Dolphin loads it.
check_filemanager() {
  local prefix=$1 dolphin=${2:-} size state host namespace version extension plugin
  for size in 16 22 24 32 48 64; do
    for state in synced syncing changed conflict refused leftout ignored shared; do
      check_png "$prefix/share/icons/hicolor/${size}x$size/emblems/vessa-emblem-$state.png" "$size"
    done
  done
  [[ -s $prefix/share/vessa/filemanager/vessa_link.py ]] || fail "the extensions' shared module is missing"
  for host in nautilus:Nautilus:4.0 nemo:Nemo:3.0; do
    IFS=: read -r host namespace version <<<"$host"
    extension=$prefix/share/$host-python/extensions/vessa-$host.py
    [[ -s $extension ]] || fail "the $host extension is missing"
    if ! /usr/bin/python3 -c "import gi; gi.require_version('$namespace', '$version')" 2>/dev/null; then
      echo "no GObject bindings of $namespace $version: the $host extension is not loaded"
      continue
    fi
    env -u XDG_RUNTIME_DIR HOME="$prefix" /usr/bin/python3 - "$extension" "$prefix" <<'PY' ||
import importlib.machinery, os, sys, types
loader = importlib.machinery.SourceFileLoader("extension", sys.argv[1])
module = types.ModuleType(loader.name)
module.__file__ = sys.argv[1]
loader.exec_module(module)
module.VessaExtension()
shared = os.path.realpath(module.vessa_link.__file__)
assert shared.startswith(os.path.realpath(sys.argv[2]) + "/"), shared
PY
      fail "the $host extension does not load from $prefix"
  done
  [[ -n $dolphin ]] || return 0
  plugin=$(find "$prefix/lib" -path '*/qt5/plugins/kf5/overlayicon/vessaoverlay.so')
  [[ -n $plugin ]] || fail "the Dolphin plugin is not in Qt 5's plugin folder"
  local loaded
  loaded=$(echo | env -u XDG_RUNTIME_DIR HOME="$prefix" QT_QPA_PLATFORM=offscreen "$dolphin" "$plugin" 2>&1 |
           grep -v '^QStandardPaths:')
  [[ $loaded == "loaded vessaoverlay" ]] || fail "the Dolphin plugin does not load: $loaded"
}

# check_man PREFIX: each page renders with no warning from groff.
check_man() {
  local prefix=$1 page warnings
  for page in vessa vessa-sync vessa-status vessa-service; do
    local file=$prefix/share/man/man1/$page.1.gz
    [[ -f $file ]] || fail "no man page $page(1)"
    warnings=$(MANWIDTH=80 man --warnings=w -l "$file" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man $page: $warnings"
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "man $page shows no NAME"
  done
  MANWIDTH=80 man -l "$prefix/share/man/man1/vessa-sync.1.gz" 2>/dev/null | grep -q -- '--password-file' ||
    fail "vessa-sync(1) does not document --password-file"
}

# check_units PREFIX BINDIR: the user units start the programs in BINDIR.
check_units() {
  local prefix=$1 bindir=$2
  local units=$prefix/lib/systemd/user
  grep -qx "ExecStart=$bindir/vessa-sync --quiet" "$units/vessa-sync.service" || fail "vessa-sync.service: $(grep Exec "$units/vessa-sync.service")"
  grep -q "^ExecStart=$bindir/vessa-service " "$units/vessa-service.service" || fail "vessa-service.service"
  grep -qx 'Restart=on-failure' "$units/vessa-sync.service" || fail "vessa-sync.service does not restart"
}

# check_docs PREFIX: what Debian asks of every package.
check_docs() {
  local prefix=$1
  [[ -s $prefix/share/doc/vessa/copyright ]] || fail "no copyright file"
  gzip -t "$prefix/share/doc/vessa/changelog.gz" || fail "no changelog.gz"
}

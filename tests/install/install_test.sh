#!/usr/bin/env bash
# The installed program, checked as a desktop and a packager would check it:
#   install_test.sh files BUILD_DIR SOURCE_DIR VERSION WINDOW
#       a DESTDIR install under another prefix: exactly the listed files, the desktop
#       entry, AppStream metadata and manual pages passing their validators, the icon's
#       sizes, --version of each installed program (the window's without a display)
#   install_test.sh completion BUILD_DIR SOURCE_DIR
#       the bash completion sourced in bash and asked as <TAB> asks it
#   install_test.sh package BUILD_DIR SOURCE_DIR VERSION DEB
#       the Debian package (./dev.sh package): its name, its files (dpkg-deb -c), its
#       dependencies from dpkg-shlibdeps, and lintian without errors
#   install_test.sh documented BUILD_DIR SOURCE_DIR WINDOW
#       every command and option of each program's usage, and every setting the loader
#       reads, in the manual pages and the completion, and nothing there that the
#       programs do not have
set -uo pipefail
what=$1
build=$(cd "$2" && pwd) source=$(cd "$3" && pwd)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The validators' own messages in a locale every Debian has, so that a machine whose
# LANG names a missing locale does not add a warning of its own.
export LC_ALL=C.UTF-8
unset MANPAGER PAGER

# The files of data/installed-files.txt, for a build with (WINDOW=ON) or without the window.
expected_files() {
  local window=$1
  grep -v '^#' "$source/data/installed-files.txt" | while read -r first rest; do
    if [ "$first" = window ]; then
      [ "$window" = ON ] && echo "$rest"
    else
      echo "$first"
    fi
  done | sort
}

# The width and height of a PNG file, from its IHDR chunk.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

check_files() {
  local version=$1 window=$2 prefix=/opt/bucketdesk
  local root=$scratch/root
  if ! DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "cmake --install failed"
    return
  fi
  local installed
  installed=$(cd "$root$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
  if [ "$installed" != "$(expected_files "$window")" ]; then
    fail "installed files differ from data/installed-files.txt:"
    diff <(expected_files "$window") <(echo "$installed") >&2
  fi
  # Nothing lands outside DESTDIR and the prefix.
  [ "$(ls -A "$root")" = "${prefix#/}" ] || [ "$(ls -A "$root")" = opt ] || fail "files outside the prefix: $(ls -A "$root")"

  local share=$root$prefix/share
  for page in "$share"/man/man1/*.1.gz; do
    local name
    name=$(basename "$page" .1.gz)
    local warnings
    warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || fail "groff -ww -z warns on $name(1): $warnings"
    local rendered
    rendered=$(MANWIDTH=80 man -l "$page" 2>"$scratch/man.err")
    [ -s "$scratch/man.err" ] && fail "man -l $name(1) says: $(cat "$scratch/man.err")"
    grep -q "^NAME" <<<"$rendered" || fail "man -l $name(1) shows no NAME section"
    grep -q "^EXIT STATUS" <<<"$rendered" || fail "$name(1) has no EXIT STATUS section"
    grep -q "Bucketdesk $version" <<<"$rendered" || fail "$name(1) does not carry the version $version"
  done

  local program
  for program in bucketdesk-cli bucketdesk-sandbox; do
    local shown
    shown=$(env -i "$root$prefix/bin/$program" --version 2>&1)
    [ "$shown" = "$program $version" ] || fail "$program --version printed '$shown'"
  done

  [ "$window" = ON ] || return
  local id=org.bucketdesk.Bucketdesk
  desktop-file-validate "$share/applications/$id.desktop" >"$scratch/desktop.log" 2>&1 ||
    fail "desktop-file-validate: $(cat "$scratch/desktop.log")"
  [ -s "$scratch/desktop.log" ] && fail "desktop-file-validate says: $(cat "$scratch/desktop.log")"
  grep -qx "Exec=bucketdesk %F" "$share/applications/$id.desktop" || fail "the desktop entry does not run bucketdesk with the files"
  appstreamcli validate --no-net "$share/metainfo/$id.metainfo.xml" >"$scratch/appstream.log" 2>&1 ||
    fail "appstreamcli validate: $(cat "$scratch/appstream.log")"
  grep -q "<release version=\"$version\" date=\"2026-12-21\"" "$share/metainfo/$id.metainfo.xml" ||
    fail "the metadata's release is not $version"
  for size in 48 256; do
    local png=$share/icons/hicolor/${size}x${size}/apps/$id.png
    [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png"), not ${size}x${size}"
  done
  grep -q "<svg" "$share/icons/hicolor/scalable/apps/$id.svg" || fail "the scalable icon is no SVG"
  # Without any display, before Qt starts.
  local shown
  shown=$(env -i "$root$prefix/bin/bucketdesk" --version 2>&1)
  [ "$shown" = "bucketdesk $version" ] || fail "bucketdesk --version without a display printed '$shown'"
  shown=$(env -i "$root$prefix/bin/bucketdesk" --help 2>&1)
  grep -q "^Usage: bucketdesk" <<<"$shown" || fail "bucketdesk --help without a display printed '$shown'"
  # The window itself says that it has no display, rather than Qt aborting.
  shown=$(env -i "$root$prefix/bin/bucketdesk" 2>&1)
  local status=$?
  [ "$status" -eq 1 ] && grep -q "^bucketdesk: no display to open the window on" <<<"$shown" ||
    fail "bucketdesk without a display: status $status, '$shown'"
}

# What the completion offers for the command line words (the last one being completed),
# asked the way bash asks it on <TAB>: the function that complete -p names, with the
# command, the word and the word before it.
complete_words() {
  local script=$1 folder=$2
  shift 2
  (cd "$folder" && bash --norc --noprofile -c '
    script=$1
    shift
    source "$script"
    spec=$(complete -p bucketdesk-cli) || exit 3
    function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$spec")
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" bucketdesk-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"
  ' completion "$script" "$@")
}

check_completion() {
  local script=$source/data/bucketdesk-cli.bash
  local folder=$scratch/files
  mkdir -p "$folder/photos" && touch "$folder/photos/a.jpg" "$folder/notes.txt"
  printf 'bucket = b\n[profile work]\nbucket = w \n[ profile  spaced out ]\nbucket=b\n[profiles]\n' >"$folder/settings.ini"
  mkdir -p "$scratch/config/bucketdesk"
  printf '[General]\njobs = 2\nbucket = photos\n[profile home]\n[profile work]\nbucket = reports\n' >"$scratch/config/bucketdesk/bucketdesk.ini"
  local -x XDG_CONFIG_HOME=$scratch/config
  unset BUCKETDESK_CONFIG
  local -a cases=(
    "a command from its start|bucketdesk-cli up|upload"
    "every command|bucketdesk-cli |buckets check cp delete get help list ls mv stat sync upload url"
    "commands after a global option and its value|bucketdesk-cli --config settings.ini s|stat sync"
    "the options of get|bucketdesk-cli get k --|--block-jobs --bucket --bwlimit --config --help --jobs --overwrite --profile --resume --retries --version"
    "the options of sync|bucketdesk-cli sync photos :p --d|--delete --dry-run"
    "the options of list|bucketdesk-cli list --|--bucket --config --delimiter --help --json --max --prefix --profile --retries --version"
    "global options before a command|bucketdesk-cli --c|--config"
    "the bucket options before a command|bucketdesk-cli --b|--block-jobs --bucket"
    "transfer options before a command|bucketdesk-cli --j|--jobs"
    "the options of delete|bucketdesk-cli delete --|--all --bucket --config --force --help --jobs --prefix --profile --retries --version"
    "profiles of the default file|bucketdesk-cli --profile |home work"
    "profiles of --config's file|bucketdesk-cli --config settings.ini list --profile |spaced out work"
    "a profile from its start|bucketdesk-cli --config=settings.ini --profile sp|spaced out"
    "commands after --profile and its name|bucketdesk-cli --profile work l|list ls"
    "buckets of the default file's profiles|bucketdesk-cli --bucket |photos reports"
    "buckets of --config's file|bucketdesk-cli --config settings.ini --bucket |b w"
    "commands after --bucket and its name|bucketdesk-cli --bucket w b|buckets"
    "files for upload|bucketdesk-cli upload no|notes.txt"
    "files for --config|bucketdesk-cli --config se|settings.ini"
    "nothing for a number|bucketdesk-cli upload --block-jobs |"
  )
  local entry
  for entry in "${cases[@]}"; do
    local name=${entry%%|*} rest=${entry#*|}
    local line=${rest%%|*} want=${rest#*|}
    local -a words
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    local got
    got=$(complete_words "$script" "$folder" "${words[@]}")
    [ "$got" = "$want" ] || fail "completion, $name: '$line<TAB>' offered '$got', not '$want'"
  done
}

# The words of text that look like options (-x, --name), one a line, sorted.
options_of() {
  grep -oE -- '(^|[][ |,(=*"])--?[a-zA-Z][a-zA-Z-]*' | sed -E 's/^[][ |,(=*"]//' | sort -u
}

check_documented() {
  local window=$1
  local pages=$build/data/man
  local completion=$source/data/bucketdesk-cli.bash
  local usage overview
  overview=$("$build/src/cli/bucketdesk-cli" --help)

  # The tool: its commands (two blanks in, under "Commands:") and options, those of the
  # overview and of each command's own help.
  local commands
  commands=$(sed -n '/^Commands:/,/^Global options/p' <<<"$overview" | grep -oE '^  [a-z]+' | tr -d ' ' | sort -u)
  usage=$overview
  local command
  for command in $commands; do
    usage+=$'\n'$("$build/src/cli/bucketdesk-cli" "$command" --help) || fail "bucketdesk-cli $command --help failed"
  done
  local offered
  offered=$(sed -n 's/.*local commands="\([^"]*\)".*/\1/p' "$completion" | tr ' ' '\n' | grep -v '^help$' | sort)
  [ "$commands" = "$offered" ] || fail "the completion's commands differ from the usage's: $(diff <(echo "$commands") <(echo "$offered") | grep '^[<>]' | tr '\n' ' ')"
  for command in $commands; do
    grep -qE "^\*$command\* " "$pages/bucketdesk-cli.1.scd" || fail "bucketdesk-cli(1) has no entry for the command $command"
  done
  local usage_options completion_options
  usage_options=$(options_of <<<"$usage")
  completion_options=$(grep -oE '"[^"]*"' "$completion" | options_of)
  local option
  for option in $usage_options; do
    grep -qF -- "*$option*" "$pages/bucketdesk-cli.1.scd" || fail "bucketdesk-cli(1) does not describe $option"
    grep -qxF -- "$option" <<<"$completion_options" || fail "the completion does not offer $option"
  done
  for option in $completion_options $(options_of <"$source/data/man/bucketdesk-cli.1.scd"); do
    grep -qxF -- "$option" <<<"$usage_options" || fail "$option is offered or described but bucketdesk-cli --help has no such option"
  done

  # Every setting the loader reads, with its variable, in the pages' settings section and the README.
  local keys
  keys=$(grep -oE '"[a-z_]+", "BUCKETDESK_[A-Z_]+"' "$source/src/storage/settings.cpp" |
    sed -E 's/"([a-z_]+)", "(BUCKETDESK_[A-Z_]+)"/\1 \2/' | sort -u)
  [ -n "$keys" ] || fail "no settings found in settings.cpp"
  local key variable
  while read -r key variable; do
    grep -qF -- "*$key* (*$variable*)" "$source/data/man/settings.scd" || fail "the manual pages do not describe the setting $key ($variable)"
    grep -qF -- "| \`$key\` | \`$variable\` |" "$source/README.md" || fail "the README's table has no row for $key"
    grep -qF -- "$key" <<<"$overview" || fail "bucketdesk-cli --help does not name the setting $key"
  done <<<"$keys"

  # The sandbox: its commands and options.
  local sandbox_usage
  sandbox_usage=$("$build/src/sandbox/bucketdesk-sandbox" --help)
  for option in $(options_of <<<"$sandbox_usage"); do
    grep -qF -- "*$option*" "$pages/bucketdesk-sandbox.1.scd" || fail "bucketdesk-sandbox(1) does not describe $option"
  done
  for command in $(grep -oE '^  bucketdesk-sandbox [a-z]+' <<<"$sandbox_usage" | awk '{ print $2 }' | sort -u); do
    grep -qE "^\*$command\* " "$pages/bucketdesk-sandbox.1.scd" || fail "bucketdesk-sandbox(1) has no entry for the command $command"
  done

  [ "$window" = ON ] || return
  for option in $(options_of <<<"$("$build/src/app/bucketdesk" --help)"); do
    grep -qF -- "*$option*" "$pages/bucketdesk.1.scd" || fail "bucketdesk(1) does not describe $option"
  done
}

check_package() {
  local version=$1 deb
  deb=$(realpath "$2")
  [ "$(basename "$deb")" = "bucketdesk_${version}_amd64.deb" ] || fail "the package is named $(basename "$deb")"
  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
  if [ "$files" != "$(expected_files ON)" ]; then
    fail "the package's files (dpkg-deb -c) differ from data/installed-files.txt:"
    diff <(expected_files ON) <(echo "$files") >&2
  fi
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for library in libc6 libcurl4 libqt6widgets6 libsqlite3-0 libssl3; do
    grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "the package does not depend on $library: $depends"
  done
  # apt can install it here: every dependency resolves (a simulation changes nothing).
  apt-get install --simulate --no-install-recommends "$deb" >"$scratch/apt.log" 2>&1 ||
    fail "apt-get install --simulate refused the package: $(tail -5 "$scratch/apt.log")"
  # What the package unpacks runs: the tool's version and its manual page.
  dpkg-deb -x "$deb" "$scratch/unpacked"
  local shown
  shown=$(env -i "$scratch/unpacked/usr/bin/bucketdesk-cli" --version 2>&1)
  [ "$shown" = "bucketdesk-cli $version" ] || fail "the packaged bucketdesk-cli --version printed '$shown'"
  MANWIDTH=80 man -l "$scratch/unpacked/usr/share/man/man1/bucketdesk-cli.1.gz" 2>&1 | grep -q "^SYNOPSIS" ||
    fail "the packaged bucketdesk-cli(1) does not render"
  local program
  for program in "$scratch"/unpacked/usr/bin/*; do
    readelf -d "$program" | grep -qE 'RPATH|RUNPATH' && fail "$(basename "$program") carries a library search path"
  done
  # Errors fail; anything else lintian says is shown.
  local report
  report=$(lintian --fail-on error "$deb" 2>&1)
  local status=$?
  [ -n "$report" ] && echo "$report"
  [ "$status" -eq 0 ] || fail "lintian found errors or warnings in $(basename "$deb")"
}

case $what in
  files) check_files "$4" "$5" ;;
  package) check_package "$4" "$5" ;;
  completion) check_completion ;;
  documented) check_documented "$4" ;;
  *) fail "unknown check $what" ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "passed"
